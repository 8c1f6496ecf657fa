/*
 * Exercises ota_tree and ota_remove_tree on temporary trees. Given a destination descriptor,
 * ota_tree copies a private tree; given -1, it empties the tree in place. ota_remove_tree removes
 * a named private directory below a parent descriptor. Helpers build a small tree, open the temp
 * directories and pass the source's own device. The tests cover counting, refusal of hostile
 * entries, limits on depth, size and entry count, and a mount inside the tree made in a private
 * namespace.
 */
#include "fs/tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/tmpdir.h"
#include "tree/private_ns.h"

namespace {

void make_dir(const std::string& path, mode_t mode = 0700) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  // mkdir applies the umask, so chmod sets the exact mode the layouts rely on, such as 0750 for
  // the group-bits case.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Only the permission bits are kept; a missing entry yields 0.
  return st.st_mode & 07777;
}

dev_t dev_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_dev;
}

// A small valid tree: two levels of directories and three files.
void base_tree(const temp_dir& t) {
  make_dir(t / "a");
  make_dir(t / "a/b");
  write_file(t / "top", "top\n", 0600);
  write_file(t / "a/middle", "", 0600);
  write_file(t / "a/b/deep", "deep bytes", 0400);
}

int copy_tree(const temp_dir& from, const temp_dir& to, uint32_t* entries, uint64_t* bytes) {
  unique_fd s = from.open();
  unique_fd d = to.open();
  // Returns 1 on success and 0 when the tree breaks a rule.
  return ota_tree(s.get(), d.get(), dev_of(s.get()), 0, entries, bytes);
}

int empty_tree(const temp_dir& t) {
  unique_fd s = t.open();
  uint32_t entries = 0;
  uint64_t bytes = 0;
  // A destination of -1 selects removal, and both counters start at zero.
  return ota_tree(s.get(), -1, dev_of(s.get()), 0, &entries, &bytes);
}

}  // namespace

TEST(OtaTree, CopyMakesPrivateFilesAndDirectoriesAndCountsEntriesAndBytes) {
  temp_dir from, to;
  base_tree(from);
  uint32_t entries = 0;
  uint64_t bytes = 0;
  // The five entries are a, a/b, top, a/middle and a/b/deep, and the bytes are 4 + 0 + 10 = 14.
  // Copies get 0600 for files and 0700 for directories, whatever the source had.
  ASSERT_EQ(copy_tree(from, to, &entries, &bytes), 1);
  EXPECT_EQ(entries, 5u);
  EXPECT_EQ(bytes, 14u);
  EXPECT_EQ(read_file(to / "top"), "top\n");
  EXPECT_EQ(read_file(to / "a/middle"), "");
  EXPECT_EQ(read_file(to / "a/b/deep"), "deep bytes");
  EXPECT_EQ(mode_of(to / "a/b/deep"), 0600u);
  EXPECT_EQ(mode_of(to / "a/b"), 0700u);
  // The source is left as it was.
  EXPECT_EQ(mode_of(from / "a/b/deep"), 0400u);
}

TEST(OtaTree, RemovalEmptiesTheSourceAndKeepsItsRoot) {
  temp_dir t;
  base_tree(t);
  ASSERT_EQ(empty_tree(t), 1);
  EXPECT_FALSE(exists(t / "a"));
  EXPECT_FALSE(exists(t / "top"));
  EXPECT_TRUE(exists(t.path()));
}

// Each layout breaks one tree rule; both copy and removal refuse it, and the
// removal leaves the offending entry in place.
TEST(OtaTree, HostileLayoutsFailCopyAndRemoval) {
  struct layout {
    const char* name;
    const char* offender;
    std::function<void(const temp_dir&)> make;
  };
  // The refused entries are a symlink, a group-readable file, a 0750 directory, a file with a link
  // count of 2, a fifo, a file of 16777217 bytes (one over 16 MiB), and an empty directory as deep
  // as a file that the next test accepts.
  const layout layouts[] = {
      {"symbolic link", "link",
       [](const temp_dir& t) { ASSERT_EQ(::symlink("top", (t / "link").c_str()), 0); }},
      {"file with group read", "shared",
       [](const temp_dir& t) { write_file(t / "shared", "x", 0640); }},
      {"directory with group bits", "open", [](const temp_dir& t) { make_dir(t / "open", 0750); }},
      {"second hard link", "alias",
       [](const temp_dir& t) { ASSERT_EQ(::link((t / "top").c_str(), (t / "alias").c_str()), 0); }},
      {"fifo", "fifo",
       [](const temp_dir& t) { ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0); }},
      {"file of 16 MiB + 1", "big",
       [](const temp_dir& t) {
         write_file(t / "big", "", 0600);
         ASSERT_EQ(::truncate((t / "big").c_str(), 16777217), 0);
       }},
      {"directory at the sixth level", "a/b/c/d/e",
       [](const temp_dir& t) {
         make_dir(t / "a/b/c");
         make_dir(t / "a/b/c/d");
         make_dir(t / "a/b/c/d/e");
       }},
  };
  for (const layout& l : layouts) {
    SCOPED_TRACE(l.name);
    temp_dir from, to;
    base_tree(from);
    l.make(from);
    uint32_t entries = 0;
    uint64_t bytes = 0;
    // Only the offender's survival is checked, so the removal must refuse before it deletes that
    // entry.
    EXPECT_EQ(copy_tree(from, to, &entries, &bytes), 0);
    EXPECT_EQ(empty_tree(from), 0);
    EXPECT_TRUE(exists(from / l.offender));
  }
}

TEST(OtaTree, FilesAtLevelFourAreTheDeepestAllowed) {
  temp_dir from, to;
  base_tree(from);
  make_dir(from / "a/b/c");
  make_dir(from / "a/b/c/d");
  write_file(from / "a/b/c/d/leaf", "leaf", 0600);
  uint32_t entries = 0;
  uint64_t bytes = 0;
  // A file four directories down is accepted by both walks, while an empty directory at that depth
  // was refused above.
  ASSERT_EQ(copy_tree(from, to, &entries, &bytes), 1);
  EXPECT_EQ(read_file(to / "a/b/c/d/leaf"), "leaf");
  EXPECT_EQ(empty_tree(from), 1);
}

// The counters are shared with the caller: a copy may not take the running
// byte total past 65 MiB, whatever was counted before.
TEST(OtaTree, ByteLimitCountsAcrossTheWholeOperation) {
  struct row {
    uint64_t before;
    int expected;
  };
  // 68157440 is 65 MiB. Starting 100 below it, the 100-byte file lands exactly on the limit and
  // passes; starting 99 below, the copy fails and the file is never created.
  const row rows[] = {{68157440 - 100, 1}, {68157440 - 99, 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.before);
    temp_dir from, to;
    write_file(from / "hundred", std::string(100, 'x'), 0600);
    uint32_t entries = 0;
    uint64_t bytes = r.before;
    EXPECT_EQ(copy_tree(from, to, &entries, &bytes), r.expected);
    EXPECT_EQ(exists(to / "hundred"), r.expected == 1);
  }
}

// Removal reads nothing: the running total bounds only a copy, so a tree of
// more than 65 MiB can still be removed; each file keeps its 16 MiB limit.
TEST(OtaTree, RemovalIsNotBoundByTheCopyTotal) {
  temp_dir t;
  for (int i = 0; i < 5; ++i) {
    std::string name = t / ("f" + std::to_string(i));
    write_file(name, "", 0600);
    // Each file is exactly 16777216 bytes, on the per-file limit; five of them make 80 MiB, past
    // the 65 MiB copy total.
    ASSERT_EQ(::truncate(name.c_str(), 16777216), 0);
  }
  unique_fd s = t.open();
  uint32_t entries = 0;
  uint64_t bytes = 0;
  EXPECT_EQ(ota_tree(s.get(), -1, dev_of(s.get()), 0, &entries, &bytes), 1);
  EXPECT_EQ(entries, 5u);
  // Removal counts entries but adds no bytes.
  EXPECT_EQ(bytes, 0u);
  EXPECT_FALSE(exists(t / "f0"));
}

TEST(OtaTree, EntryLimitIs8192AcrossLevels) {
  for (int total : {8192, 8193}) {
    SCOPED_TRACE(total);
    temp_dir t;
    make_dir(t / "sub");
    for (int i = 1; i < total; ++i) {
      // Odd indices go into sub and even ones into the root. With sub itself the count is exactly
      // total, so 8192 passes and 8193 fails.
      std::string name = (i % 2 ? t / "sub" : t.path()) + "/f" + std::to_string(i);
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    EXPECT_EQ(empty_tree(t), total == 8192 ? 1 : 0);
  }
}

TEST(OtaRemoveTree, RemovesTheTreeAndToleratesItsAbsence) {
  temp_dir t;
  make_dir(t / "victim");
  write_file(t / "victim/file", "x", 0600);
  make_dir(t / "victim/sub");
  unique_fd parent = t.open();
  EXPECT_EQ(ota_remove_tree(parent.get(), "victim"), 1);
  EXPECT_FALSE(exists(t / "victim"));
  // A second call on the name that is now missing still returns 1.
  EXPECT_EQ(ota_remove_tree(parent.get(), "victim"), 1);
}

TEST(OtaRemoveTree, RefusesWhatIsNotAPrivateDirectory) {
  temp_dir t;
  make_dir(t / "shared", 0755);
  write_file(t / "shared/file", "x", 0600);
  write_file(t / "plain", "x", 0600);
  make_dir(t / "target");
  ASSERT_EQ(::symlink("target", (t / "link").c_str()), 0);
  unique_fd parent = t.open();
  // 0755 carries group and other bits, so the directory is not private; the refusal leaves its
  // file in place.
  EXPECT_EQ(ota_remove_tree(parent.get(), "shared"), 0);
  EXPECT_TRUE(exists(t / "shared/file"));
  EXPECT_EQ(ota_remove_tree(parent.get(), "plain"), 0);
  EXPECT_EQ(ota_remove_tree(parent.get(), "link"), 0);
  EXPECT_TRUE(exists(t / "link"));
  // A name that leaves the parent through .. is refused.
  EXPECT_EQ(ota_remove_tree(parent.get(), "../x"), 0);
}

// A file system mounted inside the tree, or on the tree itself, has another
// device: the removal stops there instead of reaching into it.
TEST(OtaRemoveTree, StopsAtAMountInsideTheTree) {
  for (const char* point : {"victim/mnt", "victim"}) {
    SCOPED_TRACE(point);
    temp_dir t;
    make_dir(t / "victim");
    make_dir(t / "victim/mnt");
    // The body returns the removal's result plus whether the file on the mounted tmpfs survived,
    // so "0kept" means a refusal that left the other device untouched.
    auto out = run_isolated("", [&]() -> std::string {
      std::string at = t / point;
      if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0700") != 0) return "mount";
      int fd = ::open((at + "/inside").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return "create";
      ::close(fd);
      unique_fd parent = t.open();
      std::string s = std::to_string(ota_remove_tree(parent.get(), "victim"));
      struct stat st {};
      return s + (::stat((at + "/inside").c_str(), &st) == 0 ? "kept" : "lost");
    });
    EXPECT_EQ(out.value_or("no namespace"), "0kept");
  }
}
