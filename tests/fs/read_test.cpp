/*
 * Tests the file readers. inst_read and fs_hash_file must refuse every entry but a single-link
 * regular file, leave their outputs cleared and no descriptor open, honour an inclusive size
 * limit, and refuse a file that a fanotify permission watch changes between their fstat and their
 * read. cfg_read_private_limit must tell an absent file from a refused one, ota_read must read an
 * exact length, and cfg_nonce must produce a fixed format.
 */
#include "fs/read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/paths.h"
#include "digest/sha256.h"
#include "fs/fs_fixture.h"
#include "support/tmpdir.h"

namespace {

// An owner id other than the test's; chown to it needs the privilege to give files away.
constexpr uid_t kOtherUid = 12345;

// A directory with one entry of every kind a reader must refuse, plus good files.
class hostile_dir : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(t / "target", "referent");
    ASSERT_EQ(symlink("target", (t / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((t / "dir").c_str(), 0700), 0);
    write_file(t / "dir/inner", "inner");
    write_file(t / "linked", "two links");
    // Hard link: linked and second now have a link count of 2, which the readers refuse.
    ASSERT_EQ(link((t / "linked").c_str(), (t / "second").c_str()), 0);
    dir = t.open();
    ASSERT_TRUE(dir.ok());
  }

  temp_dir t;
  unique_fd dir;
};

using InstRead = hostile_dir;

TEST_F(InstRead, RefusesEverythingButASingleLinkRegularFile) {
  // Counted before the loop and compared after it, so a refusal path that leaks a descriptor fails
  // the test.
  int fds = open_fds();
  // Besides the link, fifo, directory and doubly linked file, the list holds a missing name, a
  // nested path, an empty name and the parent.
  for (const char* name : {"link", "fifo", "dir", "linked", "missing", "dir/inner", "", ".."}) {
    SCOPED_TRACE(name);
    wiped_buffer out;
    // Allocated before the call so that the emptiness checks show the refusal released it.
    ASSERT_TRUE(out.allocate(3));  // stale contents must not survive
    struct stat st {};
    // Preset to 99 so that the zero checks below prove the refusal cleared the status.
    st.st_size = 99;
    EXPECT_EQ(inst_read(dir.get(), name, kRecordLimit, out, &st), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_ino, 0u);
  }
  EXPECT_EQ(open_fds(), fds);
}

using InstHashFile = hostile_dir;

TEST_F(InstHashFile, RefusesWhatInstReadRefuses) {
  int fds = open_fds();
  for (const char* name : {"link", "fifo", "dir", "linked", "missing", "dir/inner", "", ".."}) {
    SCOPED_TRACE(name);
    // Preset text that must survive a refusal unchanged.
    char digest[kDigestText] = "untouched";
    struct stat st {};
    st.st_size = 99;
    EXPECT_EQ(fs_hash_file(dir.get(), name, kRecordLimit, digest, &st), 0);
    EXPECT_STREQ(digest, "untouched");
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_EQ(open_fds(), fds);
}

// The digest of the whole file whatever its length against the chunks it is
// read in, the limit inclusive, and the status of the file read.
TEST_F(InstHashFile, DigestOfEveryByteUpToTheLimit) {
  // Sizes sit at zero, one, either side of 65536, and past three multiples of it.
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{3 * 65536 + 5}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // i / 65536 shifts the pattern in each later 65536-byte span, so spans do not repeat one
    // another.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + i / 65536);
    write_file(t / "component", bytes, 0755);
    char want[kDigestText];
    inst_hash(bytes.data(), bytes.size(), want);
    char got[kDigestText] = {};
    struct stat st {};
    // The limit equals the size, so acceptance shows the limit is inclusive.
    ASSERT_EQ(fs_hash_file(dir.get(), "component", size, got, &st), 1);
    EXPECT_STREQ(got, want);
    EXPECT_EQ(st.st_ino, lstat_of(t / "component").st_ino);
    EXPECT_EQ(st.st_size, static_cast<off_t>(size));
    EXPECT_EQ(st.st_mode, S_IFREG | 0755);
    if (size > 0) {
      // One byte under the size, the same file is refused.
      EXPECT_EQ(fs_hash_file(dir.get(), "component", size - 1, got), 0);
    }
  }
}

TEST_F(InstRead, ReadsContentAndHandsOutTheStatus) {
  write_file(t / "boot.sh", std::string("a\0b", 3), 0644);
  // The file belongs to another uid, and inst_read still reads it and hands that owner out in the
  // status.
  ASSERT_EQ(chown((t / "boot.sh").c_str(), kOtherUid, kOtherUid), 0);
  wiped_buffer out;
  struct stat st {};
  ASSERT_EQ(inst_read(dir.get(), "boot.sh", kRecordLimit, out, &st), 1);
  EXPECT_EQ(std::string(out.data(), out.size()), std::string("a\0b", 3));
  // A terminating NUL sits one past the last content byte.
  EXPECT_EQ(out.data()[3], '\0');
  struct stat disk = lstat_of(t / "boot.sh");
  EXPECT_EQ(st.st_ino, disk.st_ino);
  EXPECT_EQ(st.st_uid, kOtherUid);
  EXPECT_EQ(st.st_mode, S_IFREG | 0644);
  EXPECT_EQ(st.st_size, 3);

  write_file(t / "empty", "");
  // An empty file under a limit of 0 is read, and its buffer is still allocated and terminated.
  ASSERT_EQ(inst_read(dir.get(), "empty", 0, out), 1);
  EXPECT_EQ(out.size(), 0u);
  ASSERT_NE(out.data(), nullptr);
  EXPECT_EQ(out.data()[0], '\0');
}

TEST_F(InstRead, LimitIsInclusive) {
  for (size_t limit : {size_t{8}, kRecordLimit}) {
    write_file(t / "at", std::string(limit, 'x'));
    write_file(t / "over", std::string(limit + 1, 'x'));
    wiped_buffer out;
    EXPECT_EQ(inst_read(dir.get(), "at", limit, out), 1) << limit;
    EXPECT_EQ(out.size(), limit);
    EXPECT_EQ(inst_read(dir.get(), "over", limit, out), 0) << limit;
    EXPECT_TRUE(out.empty());
  }
}

// The watch runs the change after the first fstat and before the bytes are
// read, the one window a concurrent writer has.
struct change_case {
  const char* what;
  void (*change)(int fd);
};

// Each change leaves a single-link regular file; only the size, the content or the modification
// time differs from what the first fstat saw.
const change_case kChanges[] = {
    {"grown", [](int fd) { ASSERT_EQ(pwrite(fd, "more", 4, 10), 4); }},
    {"shrunk", [](int fd) { ASSERT_EQ(ftruncate(fd, 4), 0); }},
    {"rewritten in place",
     [](int fd) {
       ASSERT_EQ(pwrite(fd, "9876543210", 10, 0), 10);
       // UTIME_OMIT keeps the access time; the modification time becomes one second after the
       // epoch while the size stays 10.
       struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
       ASSERT_EQ(futimens(fd, times), 0);
     }},
    {"rewritten within the same second",
     [](int fd) {
       struct stat st {};
       ASSERT_EQ(fstat(fd, &st), 0);
       ASSERT_EQ(pwrite(fd, "9876543210", 10, 0), 10);
       // Moves the modification time back one nanosecond within the same second (500 becomes 499,
       // and 0 becomes 1), so a check on whole seconds would miss it.
       long nsec = st.st_mtim.tv_nsec == 0 ? 1 : st.st_mtim.tv_nsec - 1;
       struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec, nsec}};
       ASSERT_EQ(futimens(fd, times), 0);
     }},
};

// Both readers: the one that keeps the bytes and the one that only hashes them.
int read_whole(int dir, const char* name) {
  wiped_buffer out;
  int got = inst_read(dir, name, kRecordLimit, out);
  // The buffer must be empty exactly when the read is refused.
  EXPECT_EQ(out.empty(), got == 0);
  return got;
}

int hash_only(int dir, const char* name) {
  char digest[kDigestText];
  return fs_hash_file(dir, name, kRecordLimit, digest);
}

TEST(InstReadChange, RefusesAFileChangedWhileRead) {
  for (int (*reader)(int, const char*) : {read_whole, hash_only}) {
    for (const change_case& c : kChanges) {
      SCOPED_TRACE(std::string(c.what) + (reader == read_whole ? " (inst_read)" : " (hash)"));
      temp_dir t;
      write_file(t / "autostart.sh", "0123456789");
      // O_RDWR lets the handler write through the event descriptor, which raises no event of its
      // own; index 0 limits the change to the first access.
      perm_watch watch(t / "autostart.sh", FAN_ACCESS_PERM, O_RDWR, [&](int fd, int index) {
        if (index == 0) c.change(fd);
      });
      if (!watch.ok()) GTEST_SKIP() << "no fanotify permission events here: " << strerror(errno);
      unique_fd dir = t.open();
      EXPECT_EQ(reader(dir.get(), "autostart.sh"), 0);
      // At least one event shows that the watch held the read, so the change landed inside it.
      EXPECT_GE(watch.events(), 1);
    }
  }
}

TEST(InstReadChange, AcceptsTheSameFileWhenNothingChanges) {
  temp_dir t;
  write_file(t / "autostart.sh", "0123456789");
  // A handler that changes nothing: acceptance here shows the refusals above come from the change
  // alone.
  perm_watch watch(t / "autostart.sh", FAN_ACCESS_PERM, O_RDONLY, [](int, int) {});
  if (!watch.ok()) GTEST_SKIP() << "no fanotify permission events here: " << strerror(errno);
  unique_fd dir = t.open();
  wiped_buffer out;
  EXPECT_EQ(inst_read(dir.get(), "autostart.sh", kRecordLimit, out), 1);
  EXPECT_EQ(std::string(out.data(), out.size()), "0123456789");
  EXPECT_GE(watch.events(), 1);
}

using CfgReadPrivate = hostile_dir;

TEST_F(CfgReadPrivate, TellsAbsentFromRefused) {
  write_file(t / "one", "x");
  write_file(t / "empty", "");
  write_file(t / "group", "{}", 0640);
  write_file(t / "other", "{}", 0604);
  write_file(t / "foreign", "{}");
  ASSERT_EQ(chown((t / "foreign").c_str(), kOtherUid, 0), 0);
  // Thirty-three bytes are refused under kServiceActionLimit, while the 32 of full are read.
  write_file(t / "big", std::string(33, 'x'));
  write_file(t / "ok", "{}");
  write_file(t / "full", std::string(32, 'y'));
  // With mode 0600, linked is refused only for its second link.
  ASSERT_EQ(chmod((t / "linked").c_str(), 0600), 0);

  struct read_case {
    const char* name;
    private_read result;
  };
  const read_case cases[] = {
      {"missing", private_read::absent}, {"one", private_read::refused},
      {"empty", private_read::refused},  {"group", private_read::refused},
      {"other", private_read::refused},  {"foreign", private_read::refused},
      {"big", private_read::refused},    {"linked", private_read::refused},
      {"link", private_read::refused},   {"fifo", private_read::refused},
      {"dir", private_read::refused},    {"dir/inner", private_read::refused},
      {"ok", private_read::read},        {"full", private_read::read},
  };
  int fds = open_fds();
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.name);
    wiped_buffer out;
    ASSERT_TRUE(out.allocate(3));
    EXPECT_EQ(cfg_read_private_limit(dir.get(), c.name, out, kServiceActionLimit), c.result);
    if (c.result == private_read::read) {
      EXPECT_EQ(std::string(out.data(), out.size()), read_file(t / c.name));
      // The contents read are followed by a NUL.
      EXPECT_EQ(out.data()[out.size()], '\0');
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
  EXPECT_EQ(open_fds(), fds);
}

TEST(OtaRead, ReadsExactlyOrFails) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Two writes arrive as two short reads; both are needed for 6 bytes.
  ASSERT_EQ(write(p[1], "abc", 3), 3);
  ASSERT_EQ(write(p[1], "defgh", 5), 5);
  char buf[8] = {};
  EXPECT_EQ(ota_read(p[0], buf, 6), 1);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  // A zero-length read succeeds.
  EXPECT_EQ(ota_read(p[0], buf, 0), 1);
  close(p[1]);
  EXPECT_EQ(ota_read(p[0], buf, 3), 0);  // 2 bytes, then end of file
  close(p[0]);
  EXPECT_EQ(ota_read(p[0], buf, 1), 0);  // closed descriptor
}

TEST(CfgNonce, SixteenLowercaseHexDigits) {
  char a[17];
  char b[17];
  // Filled with 'Z' so the length check proves cfg_nonce wrote its own terminator.
  memset(a, 'Z', sizeof a);
  ASSERT_EQ(cfg_nonce(a), 1);
  ASSERT_EQ(cfg_nonce(b), 1);
  EXPECT_EQ(strlen(a), 16u);
  EXPECT_EQ(strspn(a, "0123456789abcdef"), 16u);
  // Two calls in a row give different nonces.
  EXPECT_STRNE(a, b);
}

}  // namespace
