/*
 * Tests for the update, installation and maintenance leases and the lock-wait helpers declared in
 * locks.h, each run against a fresh temporary directory that is opened once and passed as the
 * directory handle to every call. Contention comes from held_by_child, a forked process that holds
 * an exclusive flock through its own open of the file until its owner is destroyed. SetUp puts
 * "sentinel" into inst_error, so a test can tell whether a call wrote its error message. Timed
 * checks read mono_ms before and after a call and allow kSlackMs past each expected bound.
 */
#include "locks/locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "support/tmpdir.h"

namespace {

// Another process holding an exclusive flock on a file, as the application's
// processes or a concurrent installer would. The child takes the lock through
// its own open file description, then waits until the parent lets it go.
class held_by_child {
 public:
  // Uses two pipes: ready carries the child's one-byte result, 'y' or 'n', and release stays open
  // in the parent so the child blocks reading it until the destructor closes it. If a pipe cannot
  // be made, pid_ stays -1 and held() is false.
  explicit held_by_child(const std::string& path) {
    int ready[2];
    int release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = fork();
    // The child closes the ends it does not use; without closing release[1] here its own read on
    // release[0] could never see end of file.
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      // A fresh open gives the child its own open file description, so the lock is not shared with
      // any parent descriptor. LOCK_NB makes an already held lock report 'n' instead of blocking.
      char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      char c;
      // Retries only on EINTR; end of file from the closed release pipe ends the wait, and _exit
      // drops the lock.
      while (read(release[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    // Closing ready[1] here means a child that dies before writing yields end of file, so held_
    // becomes false instead of the read hanging.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char ok = 0;
    held_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
  }
  // Closing release_ lets the child exit, and waitpid returns only after it has gone, so the lock
  // is free once this destructor returns.
  ~held_by_child() {
    if (release_ >= 0) close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  // -1 means there is no child to reap.
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// A wait may end a little after its deadline (the last probe or sleep),
// never by more than this.
constexpr int64_t kSlackMs = 3000;

// Meant for open descriptors: a failing fcntl returns -1, whose bits would read as set.
bool cloexec(int fd) {
  return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// F_GETFD fails only for a descriptor that is not open; this shows whether ota_lease closed a
// descriptor it refused.
bool is_open(int fd) {
  return fcntl(fd, F_GETFD) >= 0;
}

// Without O_CLOEXEC the descriptor survives exec; O_CREAT also opens a file that already exists.
int open_plain(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_CREAT, 0600);  // inheritable, like a parent's lease
}

class LocksTest : public ::testing::Test {
 protected:
  // dir_ is the handle handed to every lock call in the tests.
  void SetUp() override {
    dir_ = tmp_.open();
    ASSERT_TRUE(dir_.ok());
    inst_error = "sentinel";
  }
  // Leaves inst_error at "installation rejected" after each test.
  void TearDown() override { inst_error = "installation rejected"; }

  temp_dir tmp_;
  unique_fd dir_;
};

// errno is saved straight after each call, before any assertion macro can change it.
TEST_F(LocksTest, UpdateLeaseCreatesPrivateLockAndExcludesOthers) {
  unique_fd first(ota_lease(dir_.get(), nullptr));
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(cloexec(first.get()));
  struct stat st {};
  ASSERT_EQ(lstat((tmp_ / "update.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  unique_fd second(ota_lease(dir_.get(), nullptr));
  int err = errno;
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(err, EWOULDBLOCK);

  first.reset();
  unique_fd third(ota_lease(dir_.get(), nullptr));
  EXPECT_TRUE(third.ok());
}

// Each layout gets its own temp_dir. A refusal must not report EWOULDBLOCK, so an unsafe lock file
// is never taken for a busy one.
TEST_F(LocksTest, UpdateLeaseRefusesUnsafeLockFile) {
  struct layout {
    const char* what;
    void (*make)(const temp_dir&);
  };
  const layout cases[] = {
      {"mode 0644", [](const temp_dir& t) { write_file(t / "update.lock", "", 0644); }},
      {"symlink",
       [](const temp_dir& t) {
         write_file(t / "target", "", 0600);
         ASSERT_EQ(symlink("target", (t / "update.lock").c_str()), 0);
       }},
      {"hard link",
       [](const temp_dir& t) {
         write_file(t / "update.lock", "", 0600);
         // The second name raises the file's link count to 2.
         ASSERT_EQ(link((t / "update.lock").c_str(), (t / "second").c_str()), 0);
       }},
      {"directory",
       [](const temp_dir& t) { ASSERT_EQ(mkdir((t / "update.lock").c_str(), 0700), 0); }},
      {"fifo", [](const temp_dir& t) { ASSERT_EQ(mkfifo((t / "update.lock").c_str(), 0600), 0); }},
  };
  for (const layout& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir t;
    c.make(t);
    unique_fd d = t.open();
    unique_fd fd(ota_lease(d.get(), nullptr));
    int err = errno;
    EXPECT_FALSE(fd.ok());
    EXPECT_NE(err, EWOULDBLOCK);
  }
}

// The tokens are decimal descriptor numbers of a held update lease.
TEST_F(LocksTest, LeaseTokenValidation) {
  // A parent's held update lease on an inheritable descriptor.
  int parent = open_plain(tmp_ / "update.lock");
  ASSERT_GE(parent, 3);
  ASSERT_EQ(flock(parent, LOCK_EX | LOCK_NB), 0);
  ASSERT_FALSE(cloexec(parent));
  int other = open_plain(tmp_ / "other.lock");
  ASSERT_GE(other, 3);

  const std::string other_token = std::to_string(other);
  // For a parent descriptor of 3 this gives "000003", six characters, within the eight-digit limit
  // that "123456789" exceeds.
  const std::string padded = "00000" + std::to_string(parent);  // still at most 8 digits
  ASSERT_LE(padded.size(), 8u);
  struct token_case {
    const char* token;
    const char* why;
  };
  const token_case refused[] = {
      {"2", "standard stream"},
      {"0", "standard stream"},
      {"", "empty"},
      {"123456789", "nine digits"},
      {"1a", "letter"},
      {"+5", "sign"},
      {" 5", "space"},
      {"99999999", "no such descriptor"},
      {other_token.c_str(), "descriptor of another file"},
  };
  for (const token_case& c : refused) {
    SCOPED_TRACE(c.why);
    // Each refused token yields -1.
    EXPECT_EQ(ota_lease(dir_.get(), c.token), -1);
  }
  EXPECT_TRUE(is_open(other)) << "a refused descriptor is the parent's and stays open";
  // Refusals leave the parent descriptor's close-on-exec flag unchanged.
  EXPECT_FALSE(cloexec(parent));

  // An accepted token returns the same descriptor and sets close-on-exec on it, so it is not
  // passed on to further children.
  EXPECT_EQ(ota_lease(dir_.get(), std::to_string(parent).c_str()), parent);
  EXPECT_TRUE(cloexec(parent));
  EXPECT_EQ(ota_lease(dir_.get(), padded.c_str()), parent);
  EXPECT_EQ(std::string(inst_error), "sentinel");
  close(other);
  close(parent);
}

// stranger names the same file, but the lock belongs to holder's open description, so the token is
// refused and stranger stays open with its flags as they were.
TEST_F(LocksTest, LeaseTokenRefusesLockHeldThroughAnotherDescription) {
  int holder = open_plain(tmp_ / "update.lock");
  ASSERT_GE(holder, 3);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  // Same file, but a separate open: the lock belongs to the other description.
  int stranger = open_plain(tmp_ / "update.lock");
  ASSERT_GE(stranger, 3);
  EXPECT_EQ(ota_lease(dir_.get(), std::to_string(stranger).c_str()), -1);
  EXPECT_TRUE(is_open(stranger));
  EXPECT_FALSE(cloexec(stranger));
  close(stranger);
  close(holder);
}

// Three refusals on one descriptor: a mode other than 0600, a second hard link, and a name that
// points at another file. Each is undone before the next is tried.
TEST_F(LocksTest, LeaseTokenRefusesUpdateLockThatIsNotPrivate) {
  int parent = open_plain(tmp_ / "update.lock");
  ASSERT_GE(parent, 3);
  ASSERT_EQ(flock(parent, LOCK_EX | LOCK_NB), 0);
  const std::string token = std::to_string(parent);

  ASSERT_EQ(fchmod(parent, 0640), 0);
  EXPECT_EQ(ota_lease(dir_.get(), token.c_str()), -1);
  ASSERT_EQ(fchmod(parent, 0600), 0);

  ASSERT_EQ(link((tmp_ / "update.lock").c_str(), (tmp_ / "alias").c_str()), 0);
  EXPECT_EQ(ota_lease(dir_.get(), token.c_str()), -1);
  ASSERT_EQ(unlink((tmp_ / "alias").c_str()), 0);

  // The name now points at a different file than the inherited descriptor.
  ASSERT_EQ(rename((tmp_ / "update.lock").c_str(), (tmp_ / "old.lock").c_str()), 0);
  // The replacement is a 0600 single-link file, so only its identity differs from the inherited
  // descriptor's.
  write_file(tmp_ / "update.lock", "", 0600);
  EXPECT_EQ(ota_lease(dir_.get(), token.c_str()), -1);
  EXPECT_TRUE(is_open(parent));
  close(parent);
}

TEST_F(LocksTest, InstallLeaseWithoutCreateNeedsExistingLock) {
  // Without create, a missing file fails silently and is not made.
  unique_fd fd = inst_lease(dir_.get(), false);
  EXPECT_FALSE(fd.ok());
  EXPECT_EQ(std::string(inst_error), "sentinel");
  EXPECT_FALSE(exists(tmp_ / "install.lock"));

  unique_fd created = inst_lease(dir_.get(), true);
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(cloexec(created.get()));
  struct stat st {};
  ASSERT_EQ(lstat((tmp_ / "install.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  created.reset();

  unique_fd existing = inst_lease(dir_.get(), false);
  EXPECT_TRUE(existing.ok());
  EXPECT_EQ(std::string(inst_error), "sentinel");
}

// Drop removes the name only while it still refers to the file held through the descriptor,
// returning 1 when it removes it and 0 otherwise.
TEST_F(LocksTest, InstallLeaseDropRemovesOnlyTheFileItHolds) {
  unique_fd lease = inst_lease(dir_.get(), true);
  ASSERT_TRUE(lease.ok());
  // Another file under the name by now: it stays.
  ASSERT_EQ(rename((tmp_ / "install.lock").c_str(), (tmp_ / "held").c_str()), 0);
  write_file(tmp_ / "install.lock", "", 0600);
  EXPECT_EQ(inst_lease_drop(dir_.get(), lease.get()), 0);
  EXPECT_TRUE(exists(tmp_ / "install.lock"));
  ASSERT_EQ(rename((tmp_ / "held").c_str(), (tmp_ / "install.lock").c_str()), 0);
  // The file held: removed, still held through the descriptor.
  EXPECT_EQ(inst_lease_drop(dir_.get(), lease.get()), 1);
  EXPECT_FALSE(exists(tmp_ / "install.lock"));
  // flock on the description that already holds the lock succeeds, showing the lease outlives the
  // removed name.
  EXPECT_EQ(flock(lease.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(inst_lease_drop(dir_.get(), lease.get()), 0);
  EXPECT_EQ(std::string(inst_error), "sentinel");
}

TEST_F(LocksTest, InstallLeaseHeldElsewhereOrUnsafe) {
  write_file(tmp_ / "install.lock", "", 0600);
  {
    held_by_child child(tmp_ / "install.lock");
    ASSERT_TRUE(child.held());
    for (bool create : {false, true}) {
      // Reset on each pass, so the second call has to write the message itself.
      inst_error = "sentinel";
      unique_fd fd = inst_lease(dir_.get(), create);
      int err = errno;
      EXPECT_FALSE(fd.ok());
      EXPECT_EQ(err, EWOULDBLOCK);
      EXPECT_STREQ(inst_error, "another installer or unsafe installation lease");
    }
  }
  // Released when the other process lets go.
  EXPECT_TRUE(inst_lease(dir_.get(), false).ok());

  ASSERT_EQ(chmod((tmp_ / "install.lock").c_str(), 0644), 0);
  inst_error = "sentinel";
  // A 0644 file is refused with EPERM even when create is requested, and it is left as it is.
  unique_fd unsafe = inst_lease(dir_.get(), true);
  int err = errno;
  EXPECT_FALSE(unsafe.ok());
  EXPECT_EQ(err, EPERM);
  EXPECT_STREQ(inst_error, "another installer or unsafe installation lease");
  struct stat st {};
  ASSERT_EQ(lstat((tmp_ / "install.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "an unsafe lock file is never repaired";
}

TEST_F(LocksTest, InstallLeaseOnFifoFailsInsteadOfHanging) {
  // A read-only open of a FIFO would wait for a writer forever.
  ASSERT_EQ(mkfifo((tmp_ / "install.lock").c_str(), 0600), 0);
  EXPECT_FALSE(inst_lease(dir_.get(), false).ok());
  EXPECT_STREQ(inst_error, "another installer or unsafe installation lease");
}

// The maintenance lease keeps busy (EWOULDBLOCK) apart from unsafe (EPERM), and never writes
// inst_error.
TEST_F(LocksTest, MaintenanceLeaseTellsBusyFromUnsafe) {
  unique_fd first = cfg_state_lease(dir_.get());
  ASSERT_TRUE(first.ok());
  struct stat st {};
  ASSERT_EQ(lstat((tmp_ / "oppo-app-maintenance.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Busy: the retry protocol waits on EWOULDBLOCK.
  unique_fd busy = cfg_state_lease(dir_.get());
  int err = errno;
  EXPECT_FALSE(busy.ok());
  EXPECT_EQ(err, EWOULDBLOCK);
  first.reset();

  // Unsafe, right after a busy attempt left EWOULDBLOCK behind: must not look busy.
  ASSERT_EQ(chmod((tmp_ / "oppo-app-maintenance.lock").c_str(), 0660), 0);
  // Preset so that a failure which left errno untouched would look busy.
  errno = EWOULDBLOCK;
  unique_fd unsafe = cfg_state_lease(dir_.get());
  err = errno;
  EXPECT_FALSE(unsafe.ok());
  EXPECT_EQ(err, EPERM);
  EXPECT_EQ(std::string(inst_error), "sentinel");
}

// Only a missing name or an unheld regular 0600 file with one link counts as free (1).
TEST_F(LocksTest, LockFreeProbe) {
  write_file(tmp_ / "free.lock", "", 0600);
  write_file(tmp_ / "held.lock", "", 0600);
  write_file(tmp_ / "open.lock", "", 0644);
  write_file(tmp_ / "linked.lock", "", 0600);
  ASSERT_EQ(link((tmp_ / "linked.lock").c_str(), (tmp_ / "linked2").c_str()), 0);
  ASSERT_EQ(symlink("free.lock", (tmp_ / "symlink.lock").c_str()), 0);
  ASSERT_EQ(symlink("missing", (tmp_ / "dangling.lock").c_str()), 0);
  ASSERT_EQ(mkdir((tmp_ / "dir.lock").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((tmp_ / "fifo.lock").c_str(), 0600), 0);
  held_by_child child(tmp_ / "held.lock");
  ASSERT_TRUE(child.held());

  struct probe {
    const char* name;
    int free;
  };
  const probe cases[] = {
      {"missing.lock", 1},  {"free.lock", 1},   {"held.lock", 0},
      {"open.lock", 0},     {"linked.lock", 0}, {"symlink.lock", 0},
      {"dangling.lock", 0}, {"dir.lock", 0},    {"fifo.lock", 0},
  };
  for (const probe& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inst_lock_free(dir_.get(), c.name), c.free);
  }
  EXPECT_FALSE(exists(tmp_ / "missing.lock")) << "a probe never creates the lock file";

  // The probe holds nothing afterwards.
  int fd = open((tmp_ / "free.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
}

// A probe takes one directory entry, like every (handle, name) operation:
// an empty name or a path is never reported free.
TEST_F(LocksTest, LockFreeProbeTakesOneNameOnly) {
  // Each name must give 0, even though sub/free.lock would be free if taken as a path.
  ASSERT_EQ(mkdir((tmp_ / "sub").c_str(), 0700), 0);
  write_file(tmp_ / "sub/free.lock", "", 0600);
  for (const char* name : {"", "sub/free.lock", "sub/missing.lock", "missing/x.lock", ".", "..",
                           static_cast<const char*>(nullptr)}) {
    // The null name is replaced for the trace message, which would otherwise be given a null
    // pointer.
    SCOPED_TRACE(name == nullptr ? "(null)" : name);
    EXPECT_EQ(inst_lock_free(dir_.get(), name), 0);
  }
}

TEST_F(LocksTest, WaitGivesUpAtOnceOnDeadlineOrCancel) {
  // A zero or past deadline returns 0 at once.
  EXPECT_EQ(ota_wait(dir_.get(), 0), 0);
  EXPECT_EQ(ota_wait(dir_.get(), mono_ms() - 1), 0);

  const int64_t far = mono_ms() + 60000;
  write_file(tmp_ / "cancel", "", 0600);
  int64_t before = mono_ms();
  EXPECT_EQ(ota_wait(dir_.get(), far), 0);
  EXPECT_LT(mono_ms() - before, 750) << "a cancel marker ends the wait without sleeping";
  ASSERT_EQ(unlink((tmp_ / "cancel").c_str()), 0);

  // Any entry counts, a dangling link included.
  ASSERT_EQ(symlink("nowhere", (tmp_ / "cancel").c_str()), 0);
  // A dangling link named cancel also ends the wait.
  EXPECT_EQ(ota_wait(dir_.get(), far), 0);
}

TEST_F(LocksTest, WaitSleepsThenAsksForRetry) {
  int64_t before = mono_ms();
  // With no marker and a far deadline, the call returns 1 after sleeping at least 750 ms.
  EXPECT_EQ(ota_wait(dir_.get(), before + 60000), 1);
  EXPECT_GE(mono_ms() - before, 750);
  EXPECT_LE(mono_ms() - before, 750 + kSlackMs);

  // A deadline that passes during the sleep gives up.
  before = mono_ms();
  // A deadline 300 ms away runs out during the sleep, so the result is 0.
  EXPECT_EQ(ota_wait(dir_.get(), before + 300), 0);
  EXPECT_GE(mono_ms() - before, 300);
}

TEST_F(LocksTest, ACancelMarkerLeftDuringTheSleepEndsTheWait) {
  // A child leaves the marker 250 ms into the wait and reports when it was
  // in place. The wait sleeps at least 750 ms, so a marker in place before
  // then was there for the look after the sleep; a later one (a very busy
  // machine) proves nothing and the attempt is made again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    (void)unlink((tmp_ / "cancel").c_str());
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const int64_t start = mono_ms();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      sleep_ms(250);
      // O_EXCL means the marker is the child's own creation; placed is read after it exists.
      int fd = open((tmp_ / "cancel").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      int64_t placed = fd >= 0 ? mono_ms() : -1;
      _exit(write(report[1], &placed, sizeof placed) == sizeof placed ? 0 : 1);
    }
    close(report[1]);
    const int got = ota_wait(dir_.get(), start + 60000);
    int64_t placed = -1;
    const bool reported = read(report[0], &placed, sizeof placed) == sizeof placed;
    close(report[0]);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(reported && placed >= 0) << "the marker could not be made";
    // With start at 1000 and placed at 1260, the marker was there before 1750, so the wait must
    // return 0; a placed of 1800 proves nothing and the loop runs again.
    if (placed < start + 750) {
      EXPECT_EQ(got, 0) << "a cancel marker that appeared during the sleep ends the wait";
      return;
    }
  }
  FAIL() << "the marker never appeared within the sleep";
}

// Returns 1 when the four writer lock files are missing or unheld; a held web-supervisor.lock does
// not count.
TEST_F(LocksTest, WritesQuietWhenAllWriterLocksFree) {
  EXPECT_EQ(ota_wait_writes_quiet(dir_.get()), 1);  // none of the files exists
  for (const char* name : {"manager.lock", "browser.lock", "service.lock", "playback.lock"}) {
    write_file(tmp_ / name, "", 0600);
  }
  // web-supervisor.lock is not one of the four.
  write_file(tmp_ / "web-supervisor.lock", "", 0600);
  held_by_child supervisor(tmp_ / "web-supervisor.lock");
  ASSERT_TRUE(supervisor.held());
  EXPECT_EQ(ota_wait_writes_quiet(dir_.get()), 1);
}

TEST_F(LocksTest, WritesQuietGivesUpAfterFiveSecondsWhilePlaybackHeld) {
  for (const char* name : {"manager.lock", "browser.lock", "service.lock", "playback.lock"}) {
    write_file(tmp_ / name, "", 0600);
  }
  held_by_child playing(tmp_ / "playback.lock");
  ASSERT_TRUE(playing.held());
  int64_t before = mono_ms();
  // A held playback.lock makes the call give up with 0 after 5000 to 8000 ms.
  EXPECT_EQ(ota_wait_writes_quiet(dir_.get()), 0);
  EXPECT_GE(mono_ms() - before, 5000);
  EXPECT_LE(mono_ms() - before, 5000 + kSlackMs);
}

}  // namespace
