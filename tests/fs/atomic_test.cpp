/*
 * Tests the atomic file writers and their helpers. cfg_atomic writes private files, fs_atomic_copy
 * copies a source only when it is the declared file, and inst_atomic writes with a chosen mode and
 * owner behind a digest guard on the existing target. Alongside them come inst_matches,
 * fs_collect_temporaries for crash residue, and the stat helpers inst_same_file and
 * inst_file_attr. Each fixture test works in a fresh temporary directory held open as a descriptor
 * and passes single names relative to it. Most then check the directory listing for leftover
 * temporaries, and check that inst_error still holds the sentinel unless a particular message is
 * expected. Fanotify permission watches let some tests act in the middle of a write, and those
 * tests are skipped where the kernel offers no such events.
 */
#include "fs/atomic.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/paths.h"
#include "digest/sha256.h"
#include "fs/fs_fixture.h"
#include "support/tmpdir.h"

namespace {

// chown to these ids only succeeds with the privilege to change ownership, so the tests that use
// them need it.
constexpr uid_t kOtherUid = 12345;
constexpr gid_t kOtherGid = 54321;
// Stored in inst_error before each test. Finding it there afterwards shows that the calls in
// between set no message.
constexpr char kSentinel[] = "sentinel message";
// The exact texts inst_atomic's guard leaves in inst_error; the tests compare them by content.
constexpr char kChanged[] = "target changed before atomic replacement";
constexpr char kUnmanaged[] = "unmanaged destination already exists";
// SHA-256 of "abc" and of the empty input.
constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Writes larger than the limit fail with EFBIG while the object lives, a
// deterministic write error for the cleanup paths.
class file_size_limit {
 public:
  // The old limits are saved first so the destructor can restore them. Ignoring SIGXFSZ turns a
  // write past the soft limit into an EFBIG error instead of terminating the process. Only the
  // soft limit is lowered; the hard limit stays as it was.
  explicit file_size_limit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {bytes, old_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~file_size_limit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  // Zero-initialised, so the destructor restores defined values even if getrlimit failed.
  struct rlimit old_ {};
  sighandler_t old_handler_;
};

class AtomicTest : public ::testing::Test {
 protected:
  // dir is the descriptor of the temporary directory that every writer call is given.
  void SetUp() override {
    dir = t.open();
    ASSERT_TRUE(dir.ok());
    inst_error = kSentinel;
  }
  // Replaces the sentinel so that it cannot carry over into another test.
  void TearDown() override { inst_error = "installation rejected"; }

  // Only the target names given may be left; no temporary of any kind.
  void expect_entries(std::vector<std::string> names) {
    // Sorted so the comparison does not depend on the order the names were given in.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(list_dir(t.path()), names);
  }

  temp_dir t;
  unique_fd dir;
};

using CfgAtomic = AtomicTest;

TEST_F(CfgAtomic, CreatesAnAbsentTargetPrivate) {
  // 7 is the length of {"a":1}. The new file must end up a regular file of mode exactly 0600,
  // owned by the effective user.
  ASSERT_EQ(cfg_atomic(dir.get(), "install.json", "{\"a\":1}", 7), 1);
  EXPECT_EQ(read_file(t / "install.json"), "{\"a\":1}");
  struct stat st = lstat_of(t / "install.json");
  EXPECT_EQ(st.st_mode, S_IFREG | 0600);
  EXPECT_EQ(st.st_uid, geteuid());
  expect_entries({"install.json"});
}

TEST_F(CfgAtomic, ReplacesAPrivateTargetByRename) {
  write_file(t / "current", "old release");
  ino_t old_ino = lstat_of(t / "current").st_ino;
  // Opened before the replacement, so this descriptor keeps the old inode.
  unique_fd held(open((t / "current").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(cfg_atomic(dir.get(), "current", "new", 3), 1);
  EXPECT_EQ(read_file(t / "current"), "new");
  EXPECT_NE(lstat_of(t / "current").st_ino, old_ino);
  // A reader holding the old file still sees it whole.
  char buf[16] = {};
  // 11 is the length of "old release". The old inode is untouched after the rename replaced the
  // name.
  EXPECT_EQ(pread(held.get(), buf, sizeof buf, 0), 11);
  EXPECT_STREQ(buf, "old release");

  // Zero-length content is a valid replacement and gives an empty file.
  ASSERT_EQ(cfg_atomic(dir.get(), "current", "", 0), 1);
  EXPECT_EQ(read_file(t / "current"), "");
  EXPECT_EQ(lstat_of(t / "current").st_size, 0);
  expect_entries({"current"});
}

TEST_F(CfgAtomic, RefusesTargetsThatAreNotPrivateFiles) {
  // Each entry breaks a different condition for a private target: group and other bits, a second
  // hard link, another owner, a symbolic link, a directory and a FIFO.
  write_file(t / "shared", "keep", 0644);
  write_file(t / "linked", "keep");
  ASSERT_EQ(link((t / "linked").c_str(), (t / "second").c_str()), 0);
  write_file(t / "foreign", "keep");
  ASSERT_EQ(chown((t / "foreign").c_str(), kOtherUid, 0), 0);
  write_file(t / "referent", "keep");
  ASSERT_EQ(symlink("referent", (t / "link").c_str()), 0);
  ASSERT_EQ(mkdir((t / "dir").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);

  for (const char* name : {"shared", "linked", "foreign", "link", "dir", "fifo"}) {
    SCOPED_TRACE(name);
    struct stat before = lstat_of(t / name);
    EXPECT_EQ(cfg_atomic(dir.get(), name, "new", 3), 0);
    struct stat after = lstat_of(t / name);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
  for (const char* name : {"shared", "linked", "foreign", "referent"}) {
    EXPECT_EQ(read_file(t / name), "keep") << name;
  }
  // A name with a slash and ".." are refused too, so the target has to be one plain entry of the
  // directory.
  EXPECT_EQ(cfg_atomic(dir.get(), "dir/inner", "new", 3), 0);
  EXPECT_EQ(cfg_atomic(dir.get(), "..", "new", 3), 0);
  // None of these refusals sets a message.
  EXPECT_STREQ(inst_error, kSentinel);
  expect_entries({"dir", "fifo", "foreign", "link", "linked", "referent", "second", "shared"});
}

TEST_F(CfgAtomic, AFailedWriteLeavesTheTargetAndNoTemporary) {
  write_file(t / "install.json", "old");
  {
    // A 4-byte limit makes the 10-byte write fail. Both the replacement and the creation must
    // return 0 without leaving a temporary or a new file behind.
    file_size_limit limit(4);
    EXPECT_EQ(cfg_atomic(dir.get(), "install.json", "0123456789", 10), 0);
    EXPECT_EQ(cfg_atomic(dir.get(), "fresh", "0123456789", 10), 0);
  }
  EXPECT_EQ(read_file(t / "install.json"), "old");
  expect_entries({"install.json"});
}

// Contents of n bytes that differ from chunk to chunk of the copy.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Without the i / 65536 term, each 64 KiB chunk would repeat the first, since 65536 * 7 is a
  // multiple of 256. With it, byte 65536 is 1 while byte 0 is 0.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
  return s;
}

std::string digest_of(const std::string& s) {
  char d[kDigestText];
  // inst_hash writes NUL-terminated text, so d converts straight to a string.
  inst_hash(s.data(), s.size(), d);
  return d;
}

unique_fd open_dir(const std::string& path) {
  return unique_fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

using CfgAtomicCopy = AtomicTest;

TEST_F(CfgAtomicCopy, CopiesEveryByteWithTheGivenModeAndLeavesTheSource) {
  ASSERT_EQ(mkdir((t / "src").c_str(), 0700), 0);
  unique_fd src = open_dir(t / "src");
  ASSERT_TRUE(src.ok());
  // Sizes just below, at and just above 65536, and 200001, which is three full 65536-byte chunks
  // plus 3393 bytes.
  for (size_t size : {size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200001}}) {
    SCOPED_TRACE(size);
    const std::string bytes = pattern(size);
    // The source is 0644 while the copy must come out 0700, so the copy takes the mode argument
    // and not the source's mode.
    write_file(t / "src/component", bytes, 0644);
    const struct stat source = lstat_of(t / "src/component");
    write_file(t / "component", "an older copy");
    // The existing target holds other content, so this also covers replacing a file.
    ASSERT_EQ(fs_atomic_copy(dir.get(), "component", src.get(), "component", size,
                             digest_of(bytes).c_str(), 0700),
              1);
    EXPECT_TRUE(read_file(t / "component") == bytes);
    const struct stat copy = lstat_of(t / "component");
    EXPECT_EQ(copy.st_mode, S_IFREG | 0700);
    EXPECT_EQ(copy.st_uid, geteuid());
    EXPECT_EQ(copy.st_nlink, 1u);
    EXPECT_TRUE(read_file(t / "src/component") == bytes);
    // Same inode and content in the source, so the copy neither moves nor alters it.
    EXPECT_EQ(lstat_of(t / "src/component").st_ino, source.st_ino);
  }
  ASSERT_EQ(fs_atomic_copy(dir.get(), "logo.png", src.get(), "component", 200001,
                           digest_of(pattern(200001)).c_str(), 0600),
            1);
  EXPECT_EQ(lstat_of(t / "logo.png").st_mode, S_IFREG | 0600);
  expect_entries({"component", "logo.png", "src"});
}

TEST_F(CfgAtomicCopy, RefusesASourceThatIsNotTheDeclaredFile) {
  ASSERT_EQ(mkdir((t / "src").c_str(), 0700), 0);
  const std::string bytes = pattern(70000);
  const std::string digest = digest_of(bytes);
  write_file(t / "src/good", bytes);
  write_file(t / "src/linked", bytes);
  ASSERT_EQ(link((t / "src/linked").c_str(), (t / "src/second").c_str()), 0);
  ASSERT_EQ(symlink("good", (t / "src/link").c_str()), 0);
  ASSERT_EQ(mkfifo((t / "src/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((t / "src/dir").c_str(), 0700), 0);
  std::string other = bytes;
  // Byte 65536 is the first byte of the second chunk. The size still matches; only the digest can
  // tell the two files apart.
  other[65536] ^= 1;  // in the second chunk
  write_file(t / "src/other", other);
  unique_fd src = open_dir(t / "src");
  ASSERT_TRUE(src.ok());

  const struct {
    const char* what;
    const char* source;
    size_t size;
    const char* expected;
  } cases[] = {
      {"another digest", "other", 70000, digest.c_str()},
      {"a shorter declared size", "good", 69999, digest.c_str()},
      {"a longer declared size", "good", 70001, digest.c_str()},
      {"over the component limit", "good", kComponentLimit + 1, digest.c_str()},
      {"no digest", "good", 70000, nullptr},
      {"a second link", "linked", 70000, digest.c_str()},
      {"a symbolic link", "link", 70000, digest.c_str()},
      {"a FIFO", "fifo", 70000, digest.c_str()},
      {"a directory", "dir", 70000, digest.c_str()},
      {"missing", "missing", 70000, digest.c_str()},
      {"not one name", "../src/good", 70000, digest.c_str()},
  };
  // Every case is tried against this existing target and against an absent name. Both calls must
  // fail, keeping "kept" and creating nothing.
  write_file(t / "component", "kept");
  // Comparing descriptor counts after all 22 refused calls shows that no refusal path leaks a
  // descriptor.
  const int fds = open_fds();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fs_atomic_copy(dir.get(), "component", src.get(), c.source, c.size, c.expected, 0700),
              0);
    EXPECT_EQ(read_file(t / "component"), "kept");
    EXPECT_EQ(fs_atomic_copy(dir.get(), "fresh", src.get(), c.source, c.size, c.expected, 0700), 0);
  }
  EXPECT_EQ(open_fds(), fds);
  EXPECT_STREQ(inst_error, kSentinel);
  expect_entries({"component", "src"});
}

// A source rewritten after the copy began (the watch runs the change at its
// first read) is refused, even when the bytes that arrive are the right ones:
// the rewrite put the same byte back, only its time shows it.
TEST_F(CfgAtomicCopy, RefusesASourceChangedWhileCopied) {
  ASSERT_EQ(mkdir((t / "src").c_str(), 0700), 0);
  const std::string bytes = pattern(70000);
  write_file(t / "src/component", bytes);
  // The first read of the source runs this handler through the event's own read-write descriptor.
  // It writes back the byte that is already there and sets a fixed modification time, so the data
  // stays identical.
  perm_watch watch(t / "src/component", FAN_ACCESS_PERM, O_RDWR, [&bytes](int fd, int index) {
    if (index != 0) return;
    ASSERT_EQ(pwrite(fd, &bytes[69999], 1, 69999), 1);
    // UTIME_OMIT leaves the access time alone. Only the modification time is set, to a fixed
    // whole-second value.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(futimens(fd, times), 0);
  });
  if (!watch.ok()) GTEST_SKIP() << "no fanotify permission events here: " << strerror(errno);
  unique_fd src = open_dir(t / "src");
  write_file(t / "component", "kept");
  EXPECT_EQ(fs_atomic_copy(dir.get(), "component", src.get(), "component", bytes.size(),
                           digest_of(bytes).c_str(), 0700),
            0);
  EXPECT_GE(watch.events(), 1);
  EXPECT_EQ(read_file(t / "component"), "kept");
  expect_entries({"component", "src"});
}

// What a watch on the directory saw of each file opened in it: the name and
// the mode the file had at that moment.
struct opened_file {
  std::string name;
  mode_t mode;
};

// nullopt when the kernel offers no permission events here.
std::optional<std::vector<opened_file>> watch_opens(const std::string& dir,
                                                    const std::function<void()>& step) {
  std::vector<opened_file> seen;
  {
    // The handler resolves each opened file's name through /proc/self/fd. It records the file's
    // mode at the moment of the open, before any later chmod.
    perm_watch watch(dir, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, O_RDONLY, [&seen](int fd, int) {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      char path[4096];
      ssize_t n = readlink(link, path, sizeof path - 1);
      struct stat st {};
      fstat(fd, &st);
      // readlink does not terminate its result, so the length is used. A failed readlink gives an
      // empty name.
      std::string full(path, n > 0 ? static_cast<size_t>(n) : 0);
      // When the path has no slash, rfind returns npos and npos + 1 is 0, which keeps the whole
      // string.
      seen.push_back({full.substr(full.rfind('/') + 1), st.st_mode});
    });
    // The step is not run at all when the watch cannot be set up, so the caller can skip.
    if (!watch.ok()) return std::nullopt;
    step();
  }
  // The watch has already been destroyed at the end of the block above, so no more events are
  // added to seen.
  return seen;
}

bool temporary_name(const std::string& name, const std::string& prefix) {
  // The prefix followed by exactly 16 lowercase hex digits, for example ".save-0123456789abcdef".
  return name.size() == prefix.size() + 16 && name.compare(0, prefix.size(), prefix) == 0 &&
         name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

// Crash residue is recognised by its name, and a temporary must never be
// readable by others, whatever the mask, even before it gets its final mode.
TEST_F(AtomicTest, TemporaryIsNamedByWriterAndCreatedPrivate) {
  // With no mask, a file the writer created with open mode bits would keep them all. The 0600 seen
  // at open therefore has to come from the writer itself.
  scoped_umask mask(0);
  // Content "abc" matches kAbcDigest, so the guarded case is allowed to replace it.
  write_file(t / "autostart.sh", "abc", 0755);
  struct writer_case {
    const char* what;
    const char* prefix;
    const char* target;
    std::function<int()> write;
  };
  const int d = dir.get();
  const writer_case cases[] = {
      {"cfg_atomic", ".save-", "install.json",
       [d] { return cfg_atomic(d, "install.json", "{}", 2); }},
      {"inst_atomic new", ".morvia-", "start.sh",
       [d] { return inst_atomic(d, "start.sh", "#!/bin/sh\n", 10, 0755, 0, 0, nullptr); }},
      {"inst_atomic guarded", ".morvia-", "autostart.sh",
       [d] { return inst_atomic(d, "autostart.sh", "new", 3, 0755, 0, 0, kAbcDigest); }},
  };
  for (const writer_case& c : cases) {
    SCOPED_TRACE(c.what);
    int result = -1;
    std::optional<std::vector<opened_file>> seen =
        watch_opens(t.path(), [&] { result = c.write(); });
    if (!seen) GTEST_SKIP() << "no fanotify permission events here: " << strerror(errno);
    EXPECT_EQ(result, 1);
    int temporaries = 0;
    for (const opened_file& f : *seen) {
      if (f.name == c.target) continue;  // the guard reading the old target
      ++temporaries;
      EXPECT_TRUE(temporary_name(f.name, c.prefix)) << f.name;
      EXPECT_EQ(f.mode, S_IFREG | 0600) << f.name;
    }
    // Each write creates exactly one temporary.
    EXPECT_EQ(temporaries, 1);
  }
  expect_entries({"autostart.sh", "install.json", "start.sh"});
}

using InstAtomic = AtomicTest;

TEST_F(InstAtomic, AppliesModeOwnerAndGroupBeforeTheFileAppears) {
  struct attr_case {
    const char* name;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  // Set-ID bits survive only when the mode is applied after the owner.
  const attr_case cases[] = {
      {"start.sh", 0700, 0, 0},
      {"shared.sh", 0644, kOtherUid, kOtherGid},
      {"setid", 06750, kOtherUid, kOtherGid},
  };
  for (const attr_case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(inst_atomic(dir.get(), c.name, "#!/bin/sh\n", 10, c.mode, c.uid, c.gid, nullptr), 1);
    struct stat st = lstat_of(t / c.name);
    EXPECT_EQ(st.st_mode, S_IFREG | c.mode);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    // One link, so the name refers to the inode that was written and not to a second link to it.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(read_file(t / c.name), "#!/bin/sh\n");
  }
  EXPECT_STREQ(inst_error, kSentinel);
  expect_entries({"setid", "shared.sh", "start.sh"});
}

TEST_F(InstAtomic, ReplacesATargetThatStillHasTheExpectedDigest) {
  write_file(t / "autostart.sh", "abc", 0755);
  // The first guard matches "abc" and writes an empty file. The second then matches the empty
  // digest and writes "abc" back.
  ASSERT_EQ(inst_atomic(dir.get(), "autostart.sh", "", 0, 0755, 0, 0, kAbcDigest), 1);
  EXPECT_EQ(lstat_of(t / "autostart.sh").st_size, 0);
  EXPECT_EQ(lstat_of(t / "autostart.sh").st_mode, S_IFREG | 0755);
  ASSERT_EQ(inst_atomic(dir.get(), "autostart.sh", "abc", 3, 0700, 0, 0, kEmptyDigest), 1);
  EXPECT_EQ(read_file(t / "autostart.sh"), "abc");
  EXPECT_STREQ(inst_error, kSentinel);
  expect_entries({"autostart.sh"});
}

TEST_F(InstAtomic, GuardRefusesAnyEntryWithoutADigest) {
  write_file(t / "file", "keep");
  write_file(t / "empty", "");
  ASSERT_EQ(symlink("missing", (t / "dangling").c_str()), 0);
  ASSERT_EQ(mkdir((t / "dir").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
  // A null digest means the target must be absent. Any existing entry, even an empty file or a
  // dangling symbolic link, is refused with kUnmanaged.
  for (const char* name : {"file", "empty", "dangling", "dir", "fifo"}) {
    SCOPED_TRACE(name);
    // Reset on each pass, because every refusal here writes a message.
    inst_error = kSentinel;
    struct stat before = lstat_of(t / name);
    EXPECT_EQ(inst_atomic(dir.get(), name, "new", 3, 0700, 0, 0, nullptr), 0);
    EXPECT_STREQ(inst_error, kUnmanaged);
    EXPECT_EQ(lstat_of(t / name).st_ino, before.st_ino);
  }
  EXPECT_EQ(read_file(t / "file"), "keep");
  expect_entries({"dangling", "dir", "empty", "fifo", "file"});
}

TEST_F(InstAtomic, GuardRefusesATargetThatNoLongerHasTheDigest) {
  write_file(t / "edited", "abc edited by the user", 0755);
  write_file(t / "abc", "abc");
  ASSERT_EQ(symlink("abc", (t / "link").c_str()), 0);  // the referent matches
  write_file(t / "linked", "abc");
  ASSERT_EQ(link((t / "linked").c_str(), (t / "second").c_str()), 0);
  // With a digest given, these are refused: changed content, a symbolic link whose referent
  // matches (links are not followed), a matching file with a second link, and a missing target.
  for (const char* name : {"edited", "link", "linked", "missing"}) {
    SCOPED_TRACE(name);
    inst_error = kSentinel;
    struct stat before = lstat_of(t / name);
    EXPECT_EQ(inst_atomic(dir.get(), name, "new", 3, 0700, 0, 0, kAbcDigest), 0);
    EXPECT_STREQ(inst_error, kChanged);
    EXPECT_EQ(lstat_of(t / name).st_ino, before.st_ino);
  }
  EXPECT_EQ(read_file(t / "edited"), "abc edited by the user");
  expect_entries({"abc", "edited", "link", "linked", "second"});
}

TEST_F(InstAtomic, LaterFailuresSetNoMessageAndLeaveNoTemporary) {
  write_file(t / "autostart.sh", "abc");
  {
    // These failures come after the guard has passed: the write hits EFBIG, or the name holds a
    // slash. They return 0, leave inst_error alone, and remove their temporaries.
    file_size_limit limit(4);
    EXPECT_EQ(inst_atomic(dir.get(), "autostart.sh", "0123456789", 10, 0700, 0, 0, kAbcDigest), 0);
    EXPECT_EQ(inst_atomic(dir.get(), "fresh", "0123456789", 10, 0700, 0, 0, nullptr), 0);
  }
  EXPECT_EQ(inst_atomic(dir.get(), "a/b", "x", 1, 0700, 0, 0, nullptr), 0);
  EXPECT_STREQ(inst_error, kSentinel);
  EXPECT_EQ(read_file(t / "autostart.sh"), "abc");
  expect_entries({"autostart.sh"});
}

// The second guard runs after the temporary is written; a watch lets the
// test edit the target exactly there.
TEST_F(InstAtomic, SecondGuardCatchesAnEditDuringTheWrite) {
  write_file(t / "autostart.sh", "abc");
  // Open 0 is the first guard's read, open 1 the second guard's.
  perm_watch watch(t / "autostart.sh", FAN_OPEN_PERM, O_RDWR, [](int fd, int index) {
    if (index == 1) {
      // The target becomes "xyz" with the same length, so only its digest shows the edit.
      ASSERT_EQ(pwrite(fd, "xyz", 3, 0), 3);
    }
  });
  if (!watch.ok()) GTEST_SKIP() << "no fanotify permission events here: " << strerror(errno);
  EXPECT_EQ(inst_atomic(dir.get(), "autostart.sh", "new", 3, 0700, 0, 0, kAbcDigest), 0);
  // Exactly two opens of the target, one per guard. The second guard's refusal sets no message,
  // unlike the first guard's.
  EXPECT_EQ(watch.events(), 2);
  EXPECT_STREQ(inst_error, kSentinel);
  EXPECT_EQ(read_file(t / "autostart.sh"), "xyz");
  expect_entries({"autostart.sh"});
}

TEST_F(InstAtomic, SecondGuardCatchesAnEntryCreatedDuringTheWrite) {
  // The only open inside the directory is the creation of the temporary; a
  // file appears under the target name right then (made without an open, so
  // the watch does not hold back its own step).
  int dirfd = dir.get();
  ino_t created = 0;
  perm_watch watch(t.path(), FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, O_RDONLY,
                   [dirfd, &created](int, int index) {
                     if (index != 0) return;
                     // mknodat creates an empty 0644 regular file without opening it.
                     ASSERT_EQ(mknodat(dirfd, "start.sh", S_IFREG | 0644, 0), 0);
                     struct stat st {};
                     ASSERT_EQ(fstatat(dirfd, "start.sh", &st, AT_SYMLINK_NOFOLLOW), 0);
                     created = st.st_ino;
                   });
  if (!watch.ok()) GTEST_SKIP() << "no fanotify permission events here: " << strerror(errno);
  EXPECT_EQ(inst_atomic(dir.get(), "start.sh", "new", 3, 0700, 0, 0, nullptr), 0);
  EXPECT_EQ(watch.events(), 1);
  EXPECT_STREQ(inst_error, kSentinel);
  struct stat st = lstat_of(t / "start.sh");
  // The entry is still the inode made by the handler, with size 0, so the writer did not rename
  // over an entry that appeared while it wrote.
  EXPECT_EQ(st.st_ino, created);
  EXPECT_EQ(st.st_size, 0);
  expect_entries({"start.sh"});
}

TEST_F(InstAtomic, MatchesComparesTheExactDigestText) {
  write_file(t / "abc", "abc");
  write_file(t / "empty", "");
  std::string upper = kAbcDigest;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_EQ(inst_matches(dir.get(), "abc", kAbcDigest), 1);
  EXPECT_EQ(inst_matches(dir.get(), "empty", kEmptyDigest), 1);
  // The comparison is exact text: upper case, another digest, a 63-character prefix, a missing
  // file and null all give 0.
  EXPECT_EQ(inst_matches(dir.get(), "abc", upper.c_str()), 0);
  EXPECT_EQ(inst_matches(dir.get(), "abc", kEmptyDigest), 0);
  EXPECT_EQ(inst_matches(dir.get(), "abc", std::string(kAbcDigest, 63).c_str()), 0);
  EXPECT_EQ(inst_matches(dir.get(), "missing", kEmptyDigest), 0);
  EXPECT_EQ(inst_matches(dir.get(), "abc", nullptr), 0);
}

using CollectTemporaries = AtomicTest;

TEST_F(CollectTemporaries, RemovesOnlyWhatAKilledWriterLeaves) {
  // Residue: both prefixes, private or with the mode a boot file's
  // temporary gets right before its rename.
  const char* const residue[] = {".save-0123456789abcdef", ".morvia-0123456789abcdef",
                                 ".morvia-fedcba9876543210"};
  // Residue counts as such with mode 0600, 0755 or 0644, because group and other may read it but
  // not write it.
  write_file(t / residue[0], "{}", 0600);
  write_file(t / residue[1], "#!/bin/sh\n", 0755);
  write_file(t / residue[2], "WAIT=1\n", 0644);
  // Not residue: other names, other types, a second link, writable by others,
  // another owner.
  const std::vector<std::string> kept = {
      ".save-0123456789ABCDEF",
      ".save-0123456789abcde",
      ".save-0123456789abcdef0",
      ".morvia0123456789abcdef",
      "save-0123456789abcdef",
      ".morvia-0123456789abcdeg",
      "autostart.sh",
      ".morvia-1111111111111111",
      ".morvia-2222222222222222",
      ".save-3333333333333333",
      ".save-4444444444444444",
      ".save-5555555555555555",
      ".save-6666666666666666",
      ".save-7777777777777777",
  };
  // Indices 0 to 6 are regular private files whose names break the pattern: upper-case hex, 15 or
  // 17 digits, a missing dash or dot, a non-hex 'g', or an unrelated name.
  for (size_t i = 0; i < 7; ++i) write_file(t / kept[i], "x", 0600);
  ASSERT_EQ(symlink((t / "autostart.sh").c_str(), (t / kept[7]).c_str()), 0);
  ASSERT_EQ(mkdir((t / kept[8]).c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((t / kept[9]).c_str(), 0600), 0);
  write_file(t / kept[10], "x", 0600);
  ASSERT_EQ(link((t / kept[10]).c_str(), (t / kept[11]).c_str()), 0);
  write_file(t / kept[12], "x", 0620);
  // The chmod is repeated because a usual umask would clear the group-write bit at creation, and
  // that bit is what makes this file one to keep.
  ASSERT_EQ(chmod((t / kept[12]).c_str(), 0620), 0);
  write_file(t / kept[13], "x", 0600);
  ASSERT_EQ(chown((t / kept[13]).c_str(), kOtherUid, kOtherGid), 0);

  // Only the 3 residue files are removed. A second run finds nothing, and neither run sets a
  // message.
  EXPECT_EQ(fs_collect_temporaries(dir.get()), 3);
  expect_entries(kept);
  EXPECT_EQ(fs_collect_temporaries(dir.get()), 0);
  expect_entries(kept);
  EXPECT_STREQ(inst_error, kSentinel);
}

TEST(InstSameFile, ComparesIdentityContentAndAttributes) {
  struct stat base {};
  base.st_dev = 1;
  base.st_ino = 2;
  base.st_size = 3;
  base.st_mtim = {4, 5};
  base.st_nlink = 1;
  base.st_mode = S_IFREG | 0600;
  base.st_uid = 7;
  base.st_gid = 8;
  base.st_atim = {9, 0};
  base.st_ctim = {10, 0};

  struct field_case {
    const char* field;
    void (*change)(struct stat&);
    int same;
  };
  // Device, inode, size, modification seconds, link count, mode including type, and owner must all
  // match. Group, modification nanoseconds, access time and change time are ignored.
  const field_case cases[] = {
      {"nothing", [](struct stat&) {}, 1},
      {"device", [](struct stat& s) { s.st_dev = 11; }, 0},
      {"inode", [](struct stat& s) { s.st_ino = 11; }, 0},
      {"size", [](struct stat& s) { s.st_size = 11; }, 0},
      {"mtime seconds", [](struct stat& s) { s.st_mtim.tv_sec = 11; }, 0},
      {"links", [](struct stat& s) { s.st_nlink = 2; }, 0},
      {"mode", [](struct stat& s) { s.st_mode = S_IFREG | 0644; }, 0},
      {"type", [](struct stat& s) { s.st_mode = S_IFDIR | 0600; }, 0},
      {"owner", [](struct stat& s) { s.st_uid = 11; }, 0},
      {"group", [](struct stat& s) { s.st_gid = 11; }, 1},
      {"mtime nanoseconds", [](struct stat& s) { s.st_mtim.tv_nsec = 11; }, 1},
      {"atime", [](struct stat& s) { s.st_atim.tv_sec = 11; }, 1},
      {"ctime", [](struct stat& s) { s.st_ctim.tv_sec = 11; }, 1},
  };
  for (const field_case& c : cases) {
    struct stat other = base;
    c.change(other);
    EXPECT_EQ(inst_same_file(base, other), c.same) << c.field;
    // Checked in both argument orders, so the comparison has to be symmetric.
    EXPECT_EQ(inst_same_file(other, base), c.same) << c.field;
  }
}

TEST(InstFileAttr, FormatsOwnerGroupAndPermissionBits) {
  struct attr_case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    const char* text;
  };
  // The text is uid/gid/permission bits in octal without leading zeros. Type bits are dropped,
  // while set-ID and sticky bits are kept.
  const attr_case cases[] = {
      {0, 0, S_IFREG | 0755, "0/0/755"},
      {0, 0, S_IFREG | 0, "0/0/0"},
      {kOtherUid, kOtherGid, S_IFDIR | 04750, "12345/54321/4750"},
      {4294967294u, 4294967294u, S_IFREG | 07777, "4294967294/4294967294/7777"},
  };
  for (const attr_case& c : cases) {
    struct stat st {};
    st.st_uid = c.uid;
    st.st_gid = c.gid;
    st.st_mode = c.mode;
    char out[64];
    // Filled with 'Z' so a missing terminator or a short write shows in the comparison.
    memset(out, 'Z', sizeof out);
    inst_file_attr(st, out);
    EXPECT_STREQ(out, c.text);
  }
}

}  // namespace
