// The service building blocks on real files and processes: the service-action
// names, the heartbeat rules, the access mode, the stop request, and the
// process check against a running copy of a real executable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "native/identity.h"
#include "service/action.h"
#include "service/control.h"
#include "service/ready.h"
#include "support/tmpdir.h"

namespace {

// service_action_index accepts only a byte-exact match of the whole given length against one of
// the names; a trailing newline or space, a truncated or differently cased name, an embedded NUL
// and empty content all fall back to idle.
TEST(ServiceAction, AStateIsExactlyOneOfTheNames) {
  struct action_case {
    std::string content;
    int index;
  };
  // The string built with an explicit length of 6 carries its NUL into the size passed on, so the
  // comparison must use the given size and not stop at the first NUL.
  const action_case cases[] = {
      {"idle", kActionIdle},
      {"restart_queued", kActionRestartQueued},
      {"restore_queued", kActionRestoreQueued},
      {"running", kActionRunning},
      {"ready", kActionReady},
      {"return_home", kActionReturnHome},
      {"failed", kActionFailed},
      {"ready\n", kActionIdle},
      {"running ", kActionIdle},
      {"runnin", kActionIdle},
      {"Running", kActionIdle},
      {std::string("ready\0", 6), kActionIdle},
      {"", kActionIdle},
  };
  for (const action_case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(service_action_index(c.content.data(), c.content.size()), c.index);
  }
}

// The table shows that only two states are rewritten: running becomes ready or failed by the
// success flag, and return_home becomes restore_queued only when restore is set, whatever the
// success; every other state is left alone.
TEST(ServiceAction, OutcomeOfALeasedRestart) {
  struct outcome_case {
    int after;
    bool succeeded;
    bool restore;
    int written;  // -1: left alone
  };
  const outcome_case cases[] = {
      {kActionRunning, true, false, kActionReady},
      {kActionRunning, true, true, kActionReady},
      {kActionRunning, false, false, kActionFailed},
      {kActionRunning, false, true, kActionFailed},
      {kActionReturnHome, false, true, kActionRestoreQueued},
      {kActionReturnHome, false, false, -1},
      {kActionReturnHome, true, true, kActionRestoreQueued},
      {kActionIdle, true, false, -1},
      {kActionIdle, false, true, -1},
      {kActionRestartQueued, false, false, -1},
      {kActionRestoreQueued, false, true, -1},
      {kActionReady, true, true, -1},
      {kActionFailed, false, false, -1},
  };
  for (const outcome_case& c : cases) {
    SCOPED_TRACE(std::string(service_action_names[c.after]) + (c.succeeded ? " ok" : " failed") +
                 (c.restore ? " restore" : " restart"));
    EXPECT_EQ(service_action_outcome(c.after, c.succeeded, c.restore), c.written);
  }
}

// A heartbeat as the application writes it.
std::vector<unsigned char> heartbeat(uint64_t at, int32_t manager, int mode) {
  // The buffer starts zeroed at kHeartbeatSize, so any field not set below reads as zero; the 31-
  // and 33-byte cases show the length must match exactly.
  std::vector<unsigned char> b(kHeartbeatSize, 0);
  // The timestamp is stored little-endian in bytes 0 to 7; for 1000000 (0x0F4240) that gives
  // b[0]=0x40, b[1]=0x42, b[2]=0x0F and zeros above.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(at >> (8 * i));
  // Bytes 8 and 9 are read as one word that must be 1; setting byte 9 to 1 makes it 257 and the
  // heartbeat is rejected.
  b[8] = 1;
  for (int i = 0; i < 4; ++i) {
    // The manager number goes little-endian into bytes 12 to 15; the cast to uint32_t first keeps
    // the shift defined for negative numbers.
    b[12 + i] = static_cast<unsigned char>(static_cast<uint32_t>(manager) >> (8 * i));
  }
  // Byte 18 holds the access mode that must equal the mode the caller expects.
  b[18] = static_cast<unsigned char>(mode);
  // Byte 19 must be exactly 13; the case with 12 there is rejected.
  b[19] = 13;
  return b;
}

// A heartbeat is accepted while now minus its time is 0 to 4999 ms: 5000 ms old is too old, and a
// time 1 ms ahead of now is also refused.
TEST(ServiceHeartbeat, AgeFlagsModeAndSize) {
  const uint64_t at = 1000000;
  struct beat_case {
    const char* what;
    std::vector<unsigned char> bytes;
    int64_t now;
    int mode;
    bool accepted;
  };
  std::vector<beat_case> cases = {
      {"fresh", heartbeat(at, 321, 5), at, 5, true},
      {"4999 ms old", heartbeat(at, 321, 5), at + 4999, 5, true},
      {"5000 ms old", heartbeat(at, 321, 5), at + 5000, 5, false},
      {"from the future", heartbeat(at, 321, 5), at - 1, 5, false},
      {"other access mode", heartbeat(at, 321, 11), at, 5, false},
      {"access mode 11 expected", heartbeat(at, 321, 11), at, 11, true},
  };
  // Each such case copies a valid heartbeat, changes one byte and expects rejection, so the change
  // alone is what makes it fail.
  auto changed = [&](const char* what, size_t offset, unsigned char value) {
    beat_case c{what, heartbeat(at, 321, 5), static_cast<int64_t>(at), 5, false};
    c.bytes[offset] = value;
    cases.push_back(c);
  };
  changed("word at 8 is 2", 8, 2);
  changed("word at 8 is 1 + 2^8", 9, 1);
  changed("byte at 19 is 12", 19, 12);
  beat_case shorter{"31 bytes", heartbeat(at, 321, 5), static_cast<int64_t>(at), 5, false};
  shorter.bytes.pop_back();
  cases.push_back(shorter);
  beat_case longer{"33 bytes", heartbeat(at, 321, 5), static_cast<int64_t>(at), 5, false};
  longer.bytes.push_back(0);
  cases.push_back(longer);
  // The bytes that are not read may hold anything.
  beat_case noise{"unread bytes set", heartbeat(at, 321, 5), static_cast<int64_t>(at), 5, true};
  // Bytes 16, 17 and 20 onward are not checked, so filling them must not change the verdict.
  noise.bytes[16] = noise.bytes[17] = 0xff;
  for (size_t i = 20; i < 32; ++i) noise.bytes[i] = 0xaa;
  cases.push_back(noise);

  for (const beat_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from -7 shows the manager number is written only when the heartbeat is accepted and
    // left untouched otherwise.
    int32_t manager = -7;
    EXPECT_EQ(service_heartbeat(c.bytes.data(), c.bytes.size(), c.now, c.mode, &manager),
              c.accepted ? 1 : 0);
    EXPECT_EQ(manager, c.accepted ? 321 : -7);
  }
}

// Each test gets a fresh temporary directory, opened as the config directory whose descriptor the
// service functions take.
class ServiceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = dir_.open();
    ASSERT_TRUE(config_.ok());
  }
  std::string path(const char* name) const { return dir_ / name; }

  temp_dir dir_;
  unique_fd config_;
};

// Only a regular file holding exactly the two bytes "on" with mode 0600, or no file at all, gives
// the default mode; a trailing newline, other text, group or other read bits, or a symlink to a
// valid file give the other mode.
TEST_F(ServiceFiles, AccessModeFollowsEntryAccess) {
  EXPECT_EQ(service_access_mode(config_.get()), kAccessDefault) << "absent";
  struct access_case {
    const char* what;
    std::string content;
    int mode;
    int expected;
  };
  const access_case cases[] = {
      {"on", "on", 0600, kAccessDefault},
      {"on and a newline", "on\n", 0600, kAccessOther},
      {"off", "off", 0600, kAccessOther},
      {"one byte", "o", 0600, kAccessOther},
      {"ON", "ON", 0600, kAccessOther},
      {"nine bytes", "on-------", 0600, kAccessOther},
      {"on, readable by others", "on", 0644, kAccessOther},
  };
  for (const access_case& c : cases) {
    SCOPED_TRACE(c.what);
    // write_file replaces the same file each time, so every case is judged on its own content and
    // mode.
    write_file(path(kEntryAccessFile), c.content, c.mode);
    EXPECT_EQ(service_access_mode(config_.get()), c.expected);
  }
  ASSERT_EQ(unlink(path(kEntryAccessFile).c_str()), 0);
  write_file(path("target"), "on", 0600);
  ASSERT_EQ(symlink("target", path(kEntryAccessFile).c_str()), 0);
  EXPECT_EQ(service_access_mode(config_.get()), kAccessOther) << "a link";
}

// With no lock held the stop writes the request and returns 1 at once; the request is
// "installer\n" with mode 0600, and an existing request is left as it is.
TEST_F(ServiceFiles, StopWithEveryLockFreeLeavesTheRequestAndReturns) {
  // Lock files left by components that have gone count as free.
  for (const char* lock : {"manager.lock", "browser.lock", "web-supervisor.lock", "service.lock"}) {
    // Empty lock files that no process has locked.
    write_file(path(lock), "", 0600);
  }
  ASSERT_EQ(inst_stop(config_.get()), 1) << inst_error;
  EXPECT_EQ(read_file(path(kStopFile)), "installer\n");
  struct stat st {};
  ASSERT_EQ(lstat(path(kStopFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second stop keeps the request as it is.
  write_file(path(kStopFile), "please stop\n", 0600);
  ASSERT_EQ(inst_stop(config_.get()), 1) << inst_error;
  EXPECT_EQ(read_file(path(kStopFile)), "please stop\n");
}

// The thread plays a component: it holds its lock, polls up to 1000 times every 10 ms for the
// request, waits 300 ms more, then releases; left is set before the release, so a stop that
// returned early sees it still false.
TEST_F(ServiceFiles, StopWaitsForEachComponentToReleaseItsLock) {
  // A component holds its lock until it sees the request, then leaves a
  // little later. playback.lock is no component's: holding it delays nothing.
  unique_fd playing(open(path("playback.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(playing.ok());
  ASSERT_EQ(flock(playing.get(), LOCK_EX | LOCK_NB), 0);
  for (const char* lock : {"manager.lock", "browser.lock", "web-supervisor.lock", "service.lock"}) {
    SCOPED_TRACE(lock);
    // The previous iteration's request is removed so that this thread only sees the request
    // written by this iteration's stop.
    unlink(path(kStopFile).c_str());
    unique_fd held(open(path(lock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held.ok());
    ASSERT_EQ(flock(held.get(), LOCK_EX | LOCK_NB), 0);
    std::atomic<bool> left{false};
    std::thread component([&] {
      for (int i = 0; i < 1000 && !exists(path(kStopFile)); ++i) sleep_ms(10);
      sleep_ms(300);
      left = true;
      held.reset();
    });
    EXPECT_EQ(inst_stop(config_.get()), 1) << inst_error;
    EXPECT_TRUE(left) << "the stop returned while the lock was held";
    component.join();
  }
}

// For each unsafe request (a symlink, a dangling symlink, group-readable, hard-linked, a
// directory, a FIFO) the stop fails with a message, the start fails silently and launches no
// child, and the request keeps its inode and mode.
TEST_F(ServiceFiles, UnsafeStopRequestsAreRefusedAndKept) {
  struct request_case {
    const char* what;
    void (*make)(const std::string& request, const std::string& dir);
  };
  const request_case cases[] = {
      {"a link to a private file",
       [](const std::string& r, const std::string& d) {
         write_file(d + "/target", "installer\n", 0600);
         ASSERT_EQ(symlink("target", r.c_str()), 0);
       }},
      {"a dangling link",
       [](const std::string& r, const std::string&) {
         ASSERT_EQ(symlink("/nonexistent", r.c_str()), 0);
       }},
      {"mode 0640",
       [](const std::string& r, const std::string&) { write_file(r, "installer\n", 0640); }},
      {"two links",
       [](const std::string& r, const std::string& d) {
         write_file(r, "installer\n", 0600);
         ASSERT_EQ(link(r.c_str(), (d + "/second").c_str()), 0);
       }},
      {"a directory",
       [](const std::string& r, const std::string&) { ASSERT_EQ(mkdir(r.c_str(), 0700), 0); }},
      {"a FIFO",
       [](const std::string& r, const std::string&) { ASSERT_EQ(mkfifo(r.c_str(), 0600), 0); }},
  };
  const std::string request = path(kStopFile);
  for (const request_case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(request, dir_.path());
    struct stat before {};
    ASSERT_EQ(lstat(request.c_str(), &before), 0);

    // inst_error is reset before each call so the check sees only what that call wrote.
    inst_error = "installation rejected";
    EXPECT_EQ(inst_stop(config_.get()), 0);
    EXPECT_STREQ(inst_error, "private stop request rejected");
    inst_error = "installation rejected";
    EXPECT_EQ(inst_start_mode(config_.get(), false), 0);
    EXPECT_STREQ(inst_error, "installation rejected") << "a start sets no message";
    EXPECT_EQ(inst_start_child, 0);

    struct stat after {};
    ASSERT_EQ(lstat(request.c_str(), &after), 0) << "the request is kept";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // The request is removed according to its type so that the next case starts with none.
    if (S_ISDIR(after.st_mode)) {
      rmdir(request.c_str());
    } else {
      unlink(request.c_str());
    }
    unlink(path("second").c_str());
    unlink(path("target").c_str());
  }
}

// Whether a request is safe and whether it is the installer's own are two
// verdicts: only the installer's own text is ever removed, safe or not, as
// the install clean-up and the update's restore have always done.
TEST_F(ServiceFiles, TheInstallersOwnRequestIsToldApartAndOnlyItRemoved) {
  struct request_case {
    const char* what;
    const char* content;  // null: absent
    int mode;
    bool second_link;
    stop_request found;
    int installer;
  };
  // Being the installer's depends on the exact text "installer\n" and holds even at mode 0640, but
  // a second hard link makes it not the installer's; the drop removes the file exactly when it is.
  const request_case cases[] = {
      {"absent", nullptr, 0600, false, stop_request::absent, 0},
      {"the installer's", "installer\n", 0600, false, stop_request::valid, 1},
      {"the installer's, open to the group", "installer\n", 0640, false, stop_request::unsafe, 1},
      {"another's", "stop\n", 0600, false, stop_request::valid, 0},
      {"without its newline", "installer", 0600, false, stop_request::valid, 0},
      {"the installer's with two links", "installer\n", 0600, true, stop_request::unsafe, 0},
  };
  const std::string request = path(kStopFile);
  for (const request_case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.content != nullptr) write_file(request, c.content, c.mode);
    if (c.second_link) {
      ASSERT_EQ(link(request.c_str(), path("second").c_str()), 0);
    }
    EXPECT_EQ(service_stop_request(config_.get()), c.found);
    EXPECT_EQ(service_installer_request(config_.get()), c.installer);
    EXPECT_EQ(service_drop_installer_request(config_.get()),
              c.installer == 1 ? request_drop::removed : request_drop::kept);
    // The request survives only when it existed and was not the installer's.
    EXPECT_EQ(exists(request), c.content != nullptr && c.installer == 0);
    unlink(request.c_str());
    unlink(path("second").c_str());
  }
}

// The descriptor of a removed directory stays open, but no file can be created in it, so writing
// the request fails and the stop reports the same message as an unsafe request.
TEST_F(ServiceFiles, AStopRequestThatCannotBeWrittenIsRefused) {
  // A config directory removed after it was opened cannot take the request.
  ASSERT_EQ(mkdir(path("gone").c_str(), 0700), 0);
  unique_fd gone(open(path("gone").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(rmdir(path("gone").c_str()), 0);
  inst_error = "installation rejected";
  EXPECT_EQ(inst_stop(gone.get()), 0);
  EXPECT_STREQ(inst_error, "private stop request rejected");
}

// A real executable copied into a release directory and a process running it.
class ProcessCheck : public ::testing::Test {
 protected:
  // A copy of /bin/sleep under the component's name runs from the release directory; its start
  // time from osd_started must be nonzero so the checks can pair the process number with it.
  void SetUp() override {
    release_ = dir_.path();
    copy("/bin/sleep", dir_ / "morvia-manager", 0700);
    pid_ = start(dir_ / "morvia-manager");
    ASSERT_GT(pid_, 1);
    started_ = osd_started(pid_);
    ASSERT_NE(started_, 0u);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  static void copy(const std::string& from, const std::string& to, int mode) {
    write_file(to, read_file(from), mode);
  }

  // Starts `path 600` and returns once the child runs that file.
  static pid_t start(const std::string& path) {
    // If exec fails the child exits with 127; its exe never matches the copied file, so start
    // gives up and returns -1.
    pid_t pid = fork();
    if (pid == 0) {
      execl(path.c_str(), "sleep", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    struct stat want {};
    // Before exec, /proc/PID/exe still names the test binary; waiting for the copied file's inode,
    // for up to 500 polls of 10 ms (5 seconds), makes sure the check sees the process running the
    // release's file.
    if (pid < 0 || stat(path.c_str(), &want) != 0) return -1;
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    for (int i = 0; i < 500; ++i) {
      struct stat now {};
      if (stat(exe.c_str(), &now) == 0 && now.st_ino == want.st_ino) return pid;
      sleep_ms(10);
    }
    return -1;
  }

  int check(const char* component = "morvia-manager") const {
    return service_ready_process(pid_, started_, release_.c_str(), component);
  }

  temp_dir dir_;
  std::string release_;
  pid_t pid_ = -1;
  uint64_t started_ = 0;
};

// A pass needs the process number, its exact start time, and the component's file in the given
// release directory; a changed or zero start time, process 1, a missing component or another
// directory each fail.
TEST_F(ProcessCheck, TheRunningComponentOfTheReleasePasses) {
  EXPECT_EQ(check(), 1);
  EXPECT_EQ(service_ready_process(pid_, started_ + 1, release_.c_str(), "morvia-manager"), 0)
      << "another start time: a reused process number";
  EXPECT_EQ(service_ready_process(pid_, 0, release_.c_str(), "morvia-manager"), 0);
  EXPECT_EQ(service_ready_process(1, osd_started(1), release_.c_str(), "morvia-manager"), 0);
  EXPECT_EQ(check("morvia-entry"), 0) << "no such component";
  const std::string other = dir_.path() + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  EXPECT_EQ(service_ready_process(pid_, started_, other.c_str(), "morvia-manager"), 0)
      << "another release directory";
}

// Any group or other permission bit fails, even execute only as in 0701; 0500 has neither and
// passes.
TEST_F(ProcessCheck, AComponentFileOpenToTheGroupFails) {
  ASSERT_EQ(chmod((dir_ / "morvia-manager").c_str(), 0750), 0);
  EXPECT_EQ(check(), 0);
  ASSERT_EQ(chmod((dir_ / "morvia-manager").c_str(), 0701), 0);
  EXPECT_EQ(check(), 0);
  ASSERT_EQ(chmod((dir_ / "morvia-manager").c_str(), 0500), 0);
  EXPECT_EQ(check(), 1) << "no group or other bits: mode 0500 is fine";
}

TEST_F(ProcessCheck, AComponentFileOfAnotherOwnerFails) {
  // The file is given to another user, so the owner check must fail; the assertion requires the
  // chown to succeed, which needs the right to change a file's owner.
  ASSERT_EQ(chown((dir_ / "morvia-manager").c_str(), geteuid() + 1, getegid()), 0);
  EXPECT_EQ(check(), 0);
}

TEST_F(ProcessCheck, ACopyOfTheRunningExecutableFails) {
  // Same bytes, other inode: the process runs a file that is no longer the
  // release's.
  copy(dir_ / "morvia-manager", dir_ / "copy", 0700);
  // rename replaces the directory entry while the process keeps running the old inode, so the same
  // bytes under a new inode no longer count as the release's file.
  ASSERT_EQ(rename((dir_ / "copy").c_str(), (dir_ / "morvia-manager").c_str()), 0);
  EXPECT_EQ(check(), 0);
}

TEST_F(ProcessCheck, ALinkInPlaceOfTheComponentFails) {
  ASSERT_EQ(rename((dir_ / "morvia-manager").c_str(), (dir_ / "real").c_str()), 0);
  // A symlink to the file the process really runs still fails: the component path itself must not
  // be a link.
  ASSERT_EQ(symlink("real", (dir_ / "morvia-manager").c_str()), 0);
  EXPECT_EQ(check(), 0);
}

// The release path is the fixed application root plus "/releases/" and the id; an empty or null id
// fails, and a 40-byte buffer cannot hold the 67-character path plus its NUL, so the call returns
// 0.
TEST(ServiceReleaseDir, TheReleaseUnderTheApplicationRoot) {
  char out[4097];
  ASSERT_EQ(service_release_dir("0123456789abcdef0123456789abcdef", out, sizeof out), 1);
  EXPECT_STREQ(out, "/mnt/ubi_boot/oppo-morvia/releases/0123456789abcdef0123456789abcdef");
  EXPECT_EQ(service_release_dir("", out, sizeof out), 0);
  EXPECT_EQ(service_release_dir(nullptr, out, sizeof out), 0);
  char small[40];
  EXPECT_EQ(service_release_dir("0123456789abcdef0123456789abcdef", small, sizeof small), 0);
}

}  // namespace
