/*
 * Tests that a boot snapshot records a file's bytes, mode, owner and digest as read, and that
 * restoring it writes them back only when the file still matches the digest the caller names. The
 * fixture writes the found text with a foreign group, reads it through a directory descriptor and
 * takes the snapshot. It then overwrites the file with other bytes, so each test starts from a
 * replaced file.
 */
#include "boot/snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "digest/sha256.h"
#include "fs/read.h"
#include "support/tmpdir.h"

namespace {

// Group given to the found file so that a restore must set it back itself; SetUp asserts that the
// chown succeeds.
constexpr gid_t kOtherGid = 12345;

std::string digest_of(const std::string& text) {
  char out[kDigestText];
  inst_hash(text.data(), text.size(), out);
  return out;
}

// A snapshot of a boot file as read, then the file replaced by "ours".
class BootSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(t / "autostart.sh", kFound, 0755);
    ASSERT_EQ(chown((t / "autostart.sh").c_str(), geteuid(), kOtherGid), 0);
    dir = t.open();
    ASSERT_TRUE(dir.ok());
    wiped_buffer bytes;
    struct stat st {};
    ASSERT_EQ(inst_read(dir.get(), "autostart.sh", 65536, bytes, &st), 1);
    ASSERT_EQ(boot_snapshot_take(bytes, st, digest_of(kFound).c_str(), &found), 1);
    write_file(t / "autostart.sh", kOurs, 0700);
  }

  static constexpr char kFound[] = "#!/bin/sh\nuser line\n";
  static constexpr char kOurs[] = "#!/bin/sh\nmanaged\n";
  temp_dir t;
  unique_fd dir;
  boot_snapshot found;
};

TEST_F(BootSnapshot, TakesBytesAttributesAndDigest) {
  EXPECT_EQ(std::string(found.bytes.data(), found.bytes.size()), kFound);
  EXPECT_EQ(found.mode, 0755u);
  EXPECT_EQ(found.uid, geteuid());
  EXPECT_EQ(found.gid, kOtherGid);
  EXPECT_STREQ(found.digest, digest_of(kFound).c_str());
}

// Only the bytes this run wrote are replaced: anything else is left as it is.
TEST_F(BootSnapshot, RestoresOnlyOverOurOwnBytes) {
  // This digest does not match the file's current bytes: restore returns 0 and leaves kOurs in
  // place.
  EXPECT_EQ(boot_snapshot_restore(dir.get(), "autostart.sh", found, digest_of("edited").c_str()),
            0);
  EXPECT_EQ(read_file(t / "autostart.sh"), kOurs);

  ASSERT_EQ(boot_snapshot_restore(dir.get(), "autostart.sh", found, digest_of(kOurs).c_str()), 1);
  EXPECT_EQ(read_file(t / "autostart.sh"), kFound);
  struct stat st {};
  ASSERT_EQ(fstatat(dir.get(), "autostart.sh", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_gid, kOtherGid);
}

}  // namespace
