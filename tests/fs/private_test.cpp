/*
 * Checks every ownership predicate and cfg_private against one directory of entries that differ in
 * mode, owner, group, link count and type, each compared with a row of expected verdicts.
 */
#include "fs/private.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/tmpdir.h"

namespace {

// Ids other than the test process's own; chown to them succeeds only with the privilege to give
// files away.
constexpr uid_t kOtherUid = 12345;
constexpr gid_t kOtherGid = 12345;

// Every ownership verdict over one directory of files and directories of
// each shape, judged on statuses taken without following links.
TEST(FsPrivate, EveryVerdictOverHostileEntries) {
  temp_dir t;
  write_file(t / "private", "x", 0600);
  write_file(t / "exec", "x", 0700);
  write_file(t / "group_read", "x", 0640);
  write_file(t / "other_read", "x", 0604);
  write_file(t / "boot", "x", 0755);
  write_file(t / "group_write", "x", 0775);
  write_file(t / "setuid", "x", 0700);
  // Mode 04700 keeps the private and private-file verdicts but loses exactly 0700, which only
  // exec's plain 0700 passes.
  ASSERT_EQ(chmod((t / "setuid").c_str(), 04700), 0);
  write_file(t / "foreign", "x", 0600);
  ASSERT_EQ(chown((t / "foreign").c_str(), kOtherUid, getegid()), 0);
  write_file(t / "other_group", "x", 0700);
  ASSERT_EQ(chown((t / "other_group").c_str(), geteuid(), kOtherGid), 0);
  write_file(t / "linked", "x", 0600);
  // Gives linked and second a link count of 2: the table keeps linked private but denies it the
  // private-file verdict.
  ASSERT_EQ(link((t / "linked").c_str(), (t / "second").c_str()), 0);
  ASSERT_EQ(symlink("private", (t / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((t / "dir").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((t / "open_dir").c_str(), 0750), 0);
  unique_fd dir = t.open();
  ASSERT_TRUE(dir.ok());

  struct verdicts {
    const char* name;
    bool ours, priv, file, directory, guarded, exactly_0700;
  };
  // group_write (0775) and boot (0755) differ only in group write, and only boot is guarded;
  // foreign, owned by another uid, fails every verdict.
  const verdicts cases[] = {
      {"private", true, true, true, false, true, false},
      {"exec", true, true, true, false, true, true},
      {"group_read", true, false, false, false, true, false},
      {"other_read", true, false, false, false, true, false},
      {"boot", true, false, false, false, true, false},
      {"group_write", true, false, false, false, false, false},
      {"setuid", true, true, true, false, true, false},
      {"foreign", false, false, false, false, false, false},
      {"other_group", true, true, true, false, true, false},
      {"linked", true, true, false, false, true, false},
      {"link", true, false, false, false, false, false},  // a link's mode is 0777
      {"fifo", true, true, false, false, true, false},
      {"dir", true, true, false, true, true, true},
      {"open_dir", true, false, false, false, true, false},
  };
  for (const verdicts& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW judges link as the link itself, with its 0777 mode, not as the file it
    // names.
    ASSERT_EQ(fstatat(dir.get(), c.name, &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(fs_ours(st), c.ours);
    EXPECT_EQ(fs_private(st), c.priv);
    EXPECT_EQ(fs_private_file(st), c.file);
    EXPECT_EQ(fs_private_dir(st), c.directory);
    EXPECT_EQ(fs_guarded(st), c.guarded);
    EXPECT_EQ(fs_owned_exactly(st, 0700), c.exactly_0700);
    // An absent name passes cfg_private too; present, it is the file verdict.
    EXPECT_EQ(cfg_private(dir.get(), c.name), c.file ? 1 : 0);
  }
  // A name that does not exist yields 1, the same as a private file.
  EXPECT_EQ(cfg_private(dir.get(), "absent"), 1);
}

}  // namespace
