/*
 * Tests for the directory-opening calls in fs/dir.h, which return a unique_fd that is invalid on
 * refusal. runtime_directory() opens or creates an owner-only directory by absolute path, and only
 * on a memory file system; runtime_memory_fs() is the test for that. inst_directory() walks an
 * absolute path without following links or checking owners. inst_child_dir() and inst_apps_dir()
 * each open one named child of an already open parent, and fs_component() decides whether a name
 * is a single component. Refusal tests check that no handle leaks, that errno explains the
 * refusal, and that no directory was created or repaired.
 */
#include "fs/dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs/fs_fixture.h"
#include "support/tmpdir.h"
#include "tree/private_ns.h"

namespace {

// Owner given to directories that must count as foreign; accepted directories are owned by the
// test's own user or by uid 0.
constexpr uid_t kOtherUid = 12345;

// A failed fstat is recorded as a non-fatal failure and returns a zeroed stat, so same_dir then
// reports false because the zero mode is not a directory.
struct stat fstat_of(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return st;
}

// Matches on device and inode. Because the path side uses lstat, a symlink at path never matches
// the directory it points to.
bool same_dir(const unique_fd& fd, const std::string& path) {
  struct stat a = fstat_of(fd.get());
  struct stat b = lstat_of(path);
  return S_ISDIR(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// path padded with slashes to exactly n bytes.
std::string padded(const std::string& path, size_t n) {
  // Inserting right after the leading slash keeps the path absolute and only adds empty
  // components. For example, padded("/a", 5) gives "////a". The tests expect 4096 bytes to be
  // accepted and 4097 to be refused.
  std::string p = path;
  p.insert(1, n - p.size(), '/');
  return p;
}

TEST(RuntimeDirectory, RefusesMalformedPaths) {
  shm_dir shm;
  ASSERT_EQ(mkdir((shm / "a").c_str(), 0700), 0);
  const std::string cases[] = {
      "",
      "relative",
      "dev/shm",
      "/",
      "/.",
      "/..",
      shm.path() + "/.",
      shm.path() + "/./a",
      shm.path() + "/a/..",
      shm.path() + "/a/../a",
      padded(shm / "a", 4097),
  };
  // Counting open descriptors before and after shows that a refusal closes anything it opened
  // partway through the walk.
  int fds = open_fds();
  for (const std::string& path : cases) {
    for (bool create : {false, true}) {
      SCOPED_TRACE(path.substr(0, 80) + (create ? " create" : ""));
      EXPECT_FALSE(runtime_directory(path.c_str(), create).ok());
    }
  }
  // A null path is refused even when creation is asked for.
  EXPECT_FALSE(runtime_directory(nullptr, true).ok());
  EXPECT_EQ(open_fds(), fds);
  // Only the setup directory remains, so none of the refused paths led to anything being created.
  EXPECT_EQ(list_dir(shm.path()), std::vector<std::string>{"a"});
}

TEST(RuntimeDirectory, EmptyComponentsNameTheSameDirectory) {
  shm_dir shm;
  ASSERT_EQ(mkdir((shm / "svc").c_str(), 0700), 0);
  const std::string canonical = shm / "svc";
  std::string doubled = canonical;
  // Adds a slash before the last component, turning ".../x/svc" into ".../x//svc".
  doubled.insert(doubled.rfind('/'), "/");
  const std::string cases[] = {canonical, doubled + "/", "//" + canonical.substr(1) + "//",
                               padded(canonical, 4096)};
  for (const std::string& path : cases) {
    SCOPED_TRACE(path.substr(0, 80));
    unique_fd fd = runtime_directory(path.c_str(), false);
    ASSERT_TRUE(fd.ok()) << strerror(errno);
    EXPECT_TRUE(same_dir(fd, canonical));
  }
}

TEST(RuntimeDirectory, RefusesUnsafeDirectoriesWithoutChangingThem) {
  shm_dir shm;
  temp_dir disk;
  // The disk case below only tests the file-system check if the temporary directory really reports
  // as non-memory.
  ASSERT_EQ(runtime_memory_fs(disk.open().get()), 0) << "the build tree must be on a disk";
  ASSERT_EQ(mkdir((shm / "private").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((shm / "open").c_str(), 0700), 0);
  // The mode is set with chmod after mkdir because mkdir's mode is reduced by the umask, while
  // chmod sets the exact bits.
  ASSERT_EQ(chmod((shm / "open").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((shm / "group").c_str(), 0700), 0);
  ASSERT_EQ(chmod((shm / "group").c_str(), 0710), 0);
  ASSERT_EQ(mkdir((shm / "foreign").c_str(), 0700), 0);
  ASSERT_EQ(chown((shm / "foreign").c_str(), kOtherUid, kOtherUid), 0);
  ASSERT_EQ(symlink((shm / "private").c_str(), (shm / "link").c_str()), 0);
  // A link in a middle component, used as "parent-link/private", checks that links are refused
  // anywhere in the path, not only at its end.
  ASSERT_EQ(symlink(shm.path().c_str(), (shm / "parent-link").c_str()), 0);
  write_file(shm / "file", "x");
  ASSERT_EQ(mkdir((disk / "private").c_str(), 0700), 0);

  const std::string cases[] = {
      shm / "open", shm / "group",    shm / "foreign", shm / "link", shm / "parent-link/private",
      shm / "file", disk / "private",
  };
  for (const std::string& path : cases) {
    // Mode and owner are compared across both calls, so a refusal must never chmod or chown the
    // directory into shape.
    struct stat before = lstat_of(path);
    for (bool create : {false, true}) {
      SCOPED_TRACE(path + (create ? " create" : ""));
      EXPECT_FALSE(runtime_directory(path.c_str(), create).ok());
    }
    struct stat after = lstat_of(path);
    EXPECT_EQ(after.st_mode, before.st_mode) << path;
    EXPECT_EQ(after.st_uid, before.st_uid) << path;
  }
  // The private directory on the same file system is still accepted, so each refusal above comes
  // from the property under test.
  EXPECT_TRUE(runtime_directory((shm / "private").c_str(), false).ok());
}

TEST(RuntimeDirectory, CreatesOnlyTheLastComponentOnAMemoryFileSystem) {
  shm_dir shm;
  temp_dir disk;
  // With the umask cleared, the 0700 check below proves the call sets the private mode itself.
  scoped_umask mask(0);

  // The parent "a" does not exist yet. Only the last component may be created, so nothing appears.
  EXPECT_FALSE(runtime_directory((shm / "a/b").c_str(), true).ok());
  EXPECT_TRUE(list_dir(shm.path()).empty());

  // Without create, a missing directory fails with ENOENT and nothing is made.
  EXPECT_FALSE(runtime_directory((shm / "svc").c_str(), false).ok());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(list_dir(shm.path()).empty());

  ASSERT_EQ(mkdir((shm / "a").c_str(), 0700), 0);
  unique_fd fd = runtime_directory((shm / "a/b").c_str(), true);
  ASSERT_TRUE(fd.ok()) << strerror(errno);
  EXPECT_TRUE(same_dir(fd, shm / "a/b"));
  EXPECT_EQ(lstat_of(shm / "a/b").st_mode, S_IFDIR | 0700);

  // Present already (for example made by a concurrent run): taken as it is.
  EXPECT_TRUE(runtime_directory((shm / "a/b/").c_str(), true).ok());

  // Creation is also refused on a disk, and it leaves no directory behind.
  EXPECT_FALSE(runtime_directory((disk / "svc").c_str(), true).ok());
  EXPECT_FALSE(exists(disk / "svc"));
}

TEST(RuntimeMemoryFs, TellsMemoryFromDisk) {
  shm_dir shm;
  temp_dir disk;
  EXPECT_EQ(runtime_memory_fs(shm.open().get()), 1);
  EXPECT_EQ(runtime_memory_fs(disk.open().get()), 0);
  // An invalid descriptor yields 0 (not memory) rather than a separate error value.
  EXPECT_EQ(runtime_memory_fs(-1), 0);
}

// ramfs reports a type that is negative as a 32-bit word; it must count as
// memory like tmpfs. The mount lives only in a private mount namespace.
TEST(RuntimeMemoryFs, AcceptsRamfs) {
  temp_dir t;
  const std::string point = t / "ramfs";
  ASSERT_EQ(mkdir(point.c_str(), 0700), 0);
  // run_isolated returns nothing when no private mount namespace can be made, which the assertion
  // below reports.
  std::optional<std::string> seen = run_isolated("", [&point]() -> std::string {
    if (mount("ramfs", point.c_str(), "ramfs", 0, "mode=0700") != 0) return "no ramfs";
    unique_fd fd(open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string out = "memory " + std::to_string(runtime_memory_fs(fd.get()));
    unique_fd created = runtime_directory((point + "/svc").c_str(), true);
    out += created.ok() ? " created" : " refused";
    struct stat st = lstat_of(point + "/svc");
    // The mode bits are formatted in decimal, so a private directory appears as 448, the decimal
    // value of 0700.
    out += " " + std::to_string(st.st_mode & 07777);
    return out;
  });
  ASSERT_TRUE(seen.has_value()) << "no private mount namespace here";
  if (*seen == "no ramfs") GTEST_SKIP() << "ramfs cannot be mounted here";
  EXPECT_EQ(*seen, "memory 1 created " + std::to_string(0700));
}

// Handles are handed to code that later starts other programs (the signature
// check, the application); none of them may leak into those.
TEST(DirectoryHandles, AreCloseOnExec) {
  shm_dir shm;
  temp_dir t;
  ASSERT_EQ(mkdir((shm / "svc").c_str(), 0700), 0);
  unique_fd parent = t.open();
  // Each way of obtaining a handle is covered, including a freshly created runtime directory and
  // the root.
  const std::pair<const char*, unique_fd> handles[] = {
      {"runtime_directory", runtime_directory((shm / "svc").c_str(), false)},
      {"runtime_directory created", runtime_directory((shm / "new").c_str(), true)},
      {"inst_directory", inst_directory(t.path().c_str())},
      {"inst_directory root", inst_directory("/")},
      {"inst_child_dir", inst_child_dir(parent.get(), "releases")},
      {"inst_apps_dir", inst_apps_dir(parent.get(), "oppo-apps.d", true)},
  };
  for (const auto& [what, fd] : handles) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(fd.ok());
    // F_GETFD returns the descriptor flags, and FD_CLOEXEC must be among them.
    int flags = fcntl(fd.get(), F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
  }
}

TEST(InstDirectory, RefusesUnacceptableTextEvenWhenTheDirectoryExists) {
  temp_dir t;
  const std::string names[] = {"tab\there", "new\nline", std::string("del\x7f"), "back\\slash",
                               std::string("\x01")};
  // The directories really exist, so their refusal must come from the text of the name and not
  // from a failed lookup.
  for (const std::string& name : names) ASSERT_EQ(mkdir((t / name).c_str(), 0700), 0);
  ASSERT_EQ(mkdir((t / "a").c_str(), 0700), 0);

  std::vector<std::string> cases = {
      "",        "relative", "tmp/x",
      t / ".",   t / "..",   t / "a/..",
      t / "./a", "/..",      padded(t / "a", 4097),
  };
  for (const std::string& name : names) cases.push_back(t / name);
  int fds = open_fds();
  for (const std::string& path : cases) {
    SCOPED_TRACE(path.substr(0, 80));
    EXPECT_FALSE(inst_directory(path.c_str()).ok());
  }
  EXPECT_FALSE(inst_directory(nullptr).ok());
  EXPECT_EQ(open_fds(), fds);
}

TEST(InstDirectory, WalksWithoutLinksAndChecksNoOwnership) {
  temp_dir t;
  ASSERT_EQ(mkdir((t / "boot").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((t / "boot/overlay").c_str(), 0700), 0);
  ASSERT_EQ(symlink((t / "boot").c_str(), (t / "boot-link").c_str()), 0);
  ASSERT_EQ(symlink((t / "boot/overlay").c_str(), (t / "boot/overlay-link").c_str()), 0);
  // A world-writable directory owned by another user is still accepted, since inst_directory
  // checks no ownership or mode.
  ASSERT_EQ(mkdir((t / "system").c_str(), 0777), 0);
  ASSERT_EQ(chmod((t / "system").c_str(), 0777), 0);
  ASSERT_EQ(chown((t / "system").c_str(), kOtherUid, kOtherUid), 0);
  // A non-ASCII UTF-8 name is accepted, unlike the control characters, DEL and backslash refused
  // above.
  ASSERT_EQ(mkdir((t / "caf\xc3\xa9").c_str(), 0700), 0);
  write_file(t / "file", "x");

  const std::pair<std::string, std::string> accepted[] = {
      {t / "boot/overlay", t / "boot/overlay"},
      {t / "boot//overlay/", t / "boot/overlay"},
      {padded(t / "boot/overlay", 4096), t / "boot/overlay"},
      {t / "system", t / "system"},
      {t / "caf\xc3\xa9", t / "caf\xc3\xa9"},
  };
  for (const auto& [path, canonical] : accepted) {
    SCOPED_TRACE(path.substr(0, 80));
    unique_fd fd = inst_directory(path.c_str());
    ASSERT_TRUE(fd.ok()) << strerror(errno);
    EXPECT_TRUE(same_dir(fd, canonical));
  }
  // A path made only of slashes names the root.
  unique_fd root = inst_directory("///");
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(same_dir(root, "/"));

  int fds = open_fds();
  // Links are refused in the middle ("boot-link/overlay") and at the end ("boot/overlay-link",
  // "boot-link"), as are a regular file and a missing middle component.
  for (const std::string& path : {t / "boot-link/overlay", t / "boot/overlay-link", t / "boot-link",
                                  t / "file", t / "missing/x"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(inst_directory(path.c_str()).ok());
  }
  EXPECT_EQ(open_fds(), fds);
}

TEST(InstChildDir, CreatesAPrivateChildWhateverTheMask) {
  temp_dir t;
  unique_fd parent = t.open();
  scoped_umask mask(0);
  unique_fd fd = inst_child_dir(parent.get(), "releases");
  ASSERT_TRUE(fd.ok()) << strerror(errno);
  EXPECT_TRUE(same_dir(fd, t / "releases"));
  EXPECT_EQ(lstat_of(t / "releases").st_mode, S_IFDIR | 0700);
  // Existing and private: opened again.
  unique_fd again = inst_child_dir(parent.get(), "releases");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(same_dir(again, t / "releases"));
}

TEST(InstChildDir, RefusesAnUnsafeChildWithoutRepairingIt) {
  temp_dir t;
  unique_fd parent = t.open();
  // Group access (0750), other access (0701), a foreign owner, a link and a regular file each make
  // a child unsafe.
  ASSERT_EQ(mkdir((t / "group").c_str(), 0750), 0);
  ASSERT_EQ(chmod((t / "group").c_str(), 0750), 0);
  ASSERT_EQ(mkdir((t / "other").c_str(), 0701), 0);
  ASSERT_EQ(chmod((t / "other").c_str(), 0701), 0);
  ASSERT_EQ(mkdir((t / "foreign").c_str(), 0700), 0);
  ASSERT_EQ(chown((t / "foreign").c_str(), kOtherUid, 0), 0);
  ASSERT_EQ(mkdir((t / "private").c_str(), 0700), 0);
  ASSERT_EQ(symlink("private", (t / "link").c_str()), 0);
  write_file(t / "file", "x");
  ASSERT_EQ(mkdir((t / "private/inner").c_str(), 0700), 0);

  int fds = open_fds();
  for (const char* name : {"group", "other", "foreign", "link", "file"}) {
    SCOPED_TRACE(name);
    struct stat before = lstat_of(t / name);
    EXPECT_FALSE(inst_child_dir(parent.get(), name).ok());
    struct stat after = lstat_of(t / name);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
  // A name that is not a single component gets EINVAL. This holds even for "private/inner", which
  // exists.
  for (const char* name : {"", ".", "..", "private/inner", "/tmp"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(inst_child_dir(parent.get(), name).ok());
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_FALSE(inst_child_dir(parent.get(), nullptr).ok());
  EXPECT_EQ(open_fds(), fds);
  // The parent still holds exactly the setup entries: nothing was created, removed or replaced.
  EXPECT_EQ(list_dir(t.path()),
            (std::vector<std::string>{"file", "foreign", "group", "link", "other", "private"}));
}

TEST(InstAppsDir, AcceptsReadableRefusesWritableByOthers) {
  temp_dir t;
  unique_fd parent = t.open();
  struct mode_case {
    const char* name;
    mode_t mode;
    uid_t uid;
    bool accepted;
  };
  // Any mode without group or other write is accepted, including the read-only 0555. Write access
  // for group or other, or an owner other than uid 0, is refused.
  const mode_case cases[] = {
      {"d0755", 0755, 0, true},
      {"d0700", 0700, 0, true},
      {"d0555", 0555, 0, true},
      {"d0775", 0775, 0, false},
      {"d0757", 0757, 0, false},
      {"d0777", 0777, 0, false},
      {"foreign", 0755, kOtherUid, false},
  };
  for (const mode_case& c : cases) {
    ASSERT_EQ(mkdir((t / c.name).c_str(), 0700), 0);
    ASSERT_EQ(chmod((t / c.name).c_str(), c.mode), 0);
    ASSERT_EQ(chown((t / c.name).c_str(), c.uid, 0), 0);
  }
  for (const mode_case& c : cases) {
    for (bool create : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (create ? " create" : ""));
      // errno is cleared so that the EPERM check cannot pass on a value left by an earlier call.
      errno = 0;
      unique_fd fd = inst_apps_dir(parent.get(), c.name, create);
      EXPECT_EQ(fd.ok(), c.accepted);
      if (!c.accepted) {
        EXPECT_EQ(errno, EPERM);
      }
      // The mode is unchanged even with create set, so an existing unsafe directory is never
      // repaired.
      EXPECT_EQ(lstat_of(t / c.name).st_mode, S_IFDIR | c.mode);
    }
  }
}

TEST(InstAppsDir, CreatesOnRequestOnly) {
  temp_dir t;
  unique_fd parent = t.open();
  scoped_umask mask(0);
  // Without create, a missing directory gives ENOENT and is not made.
  EXPECT_FALSE(inst_apps_dir(parent.get(), "oppo-apps.d", false).ok());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(exists(t / "oppo-apps.d"));

  unique_fd fd = inst_apps_dir(parent.get(), "oppo-apps.d", true);
  ASSERT_TRUE(fd.ok()) << strerror(errno);
  EXPECT_TRUE(same_dir(fd, t / "oppo-apps.d"));
  EXPECT_EQ(lstat_of(t / "oppo-apps.d").st_mode, S_IFDIR | 0700);

  // Not a directory at all: refused by the open (no EPERM), so errno says why.
  ASSERT_EQ(symlink("oppo-apps.d", (t / "link").c_str()), 0);
  write_file(t / "file", "x");
  EXPECT_FALSE(inst_apps_dir(parent.get(), "link", true).ok());
  // Either errno is accepted for the link.
  EXPECT_TRUE(errno == ENOTDIR || errno == ELOOP) << strerror(errno);
  EXPECT_FALSE(inst_apps_dir(parent.get(), "file", true).ok());
  EXPECT_EQ(errno, ENOTDIR);
  // A two-component name is refused with EINVAL before anything is created inside the existing
  // directory.
  EXPECT_FALSE(inst_apps_dir(parent.get(), "oppo-apps.d/morvia", true).ok());
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(exists(t / "oppo-apps.d/morvia"));
}

TEST(InstComponent, AcceptsOnlySingleNames) {
  // Leading dots, "..." and spaces still form one component.
  for (const char* name : {"a", "start.sh", ".save-0123456789abcdef", "...", "a b"}) {
    EXPECT_EQ(fs_component(name), 1) << name;
  }
  // Empty, ".", "..", any name containing a slash and null all give 0.
  for (const char* name : {"", ".", "..", "a/b", "/a", "a/", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(fs_component(name), 0) << (name ? name : "(null)");
  }
}

}  // namespace
