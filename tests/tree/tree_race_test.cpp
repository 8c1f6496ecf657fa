// The tree walk looks an entry up, then opens it. Whatever is opened must be
// the entry that was looked up and passed the checks: each case swaps the
// entry for another one, on the same file system and just as private, between
// the two (tree/swap_hook.h), and the walk must stop without copying or
// removing anything of the replacement.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fs/tree.h"
#include "support/tmpdir.h"
#include "tree/swap_hook.h"

namespace {

void make_dir(const std::string& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
}

dev_t dev_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_dev;
}

// Somewhere else on the same file system: what is swapped in, and where the
// original goes meanwhile.
struct elsewhere {
  temp_dir dir;
  std::string replacement = dir / "replacement";
  std::string stash = dir / "stash";
};

TEST(TreeRace, CopyTakesOnlyTheFileThatWasChecked) {
  temp_dir from, to;
  elsewhere other;
  write_file(from / "file", "checked", 0600);
  write_file(other.replacement, "not part of the tree", 0600);
  unique_fd s = from.open();
  unique_fd d = to.open();
  uint32_t entries = 0;
  uint64_t bytes = 0;
  swap_before_open("file", other.replacement.c_str(), other.stash.c_str());
  EXPECT_EQ(ota_tree(s.get(), d.get(), dev_of(s.get()), 0, &entries, &bytes), 0);
  ASSERT_TRUE(swap_fired());
  EXPECT_FALSE(exists(to / "file"));
}

TEST(TreeRace, RemovalDescendsOnlyIntoTheDirectoryThatWasChecked) {
  temp_dir tree;
  elsewhere other;
  make_dir(tree / "sub");
  write_file(tree / "sub/file", "x", 0600);
  make_dir(other.replacement);
  write_file(other.replacement + "/precious", "keep", 0600);
  unique_fd s = tree.open();
  uint32_t entries = 0;
  uint64_t bytes = 0;
  swap_before_open("sub", other.replacement.c_str(), other.stash.c_str());
  EXPECT_EQ(ota_tree(s.get(), -1, dev_of(s.get()), 0, &entries, &bytes), 0);
  ASSERT_TRUE(swap_fired());
  EXPECT_EQ(read_file(tree / "sub/precious"), "keep");
  EXPECT_EQ(read_file(other.stash + "/file"), "x");
}

TEST(TreeRace, RemoveTreeRemovesOnlyTheDirectoryThatWasChecked) {
  temp_dir parent;
  elsewhere other;
  make_dir(parent / "victim");
  write_file(parent / "victim/file", "x", 0600);
  make_dir(other.replacement);
  write_file(other.replacement + "/precious", "keep", 0600);
  unique_fd p = parent.open();
  swap_before_open("victim", other.replacement.c_str(), other.stash.c_str());
  EXPECT_EQ(ota_remove_tree(p.get(), "victim"), 0);
  ASSERT_TRUE(swap_fired());
  EXPECT_EQ(read_file(parent / "victim/precious"), "keep");
  EXPECT_EQ(read_file(other.stash + "/file"), "x");
}

}  // namespace
