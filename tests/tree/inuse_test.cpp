#include "fs/inuse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "support/tmpdir.h"
#include "tree/private_ns.h"
#include "tree/reap_hook.h"

// The scan reads every process of the system; the host may hold processes
// nobody can inspect (which rightly count as busy), so every check runs in a
// PID namespace of its own where the test's processes are all there is.

namespace {

// A child process that does something inside a tree (open a file, map it) and
// then waits until it is stopped.
class holder {
 public:
  explicit holder(const std::function<bool()>& hold) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      char c = hold() ? 'y' : 'n';
      (void)!::write(p[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(p[1]);
    char c = 0;
    ready_ = pid_ > 0 && ::read(p[0], &c, 1) == 1 && c == 'y';
    ::close(p[0]);
  }
  ~holder() { stop(); }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// What a holder does to a file of the tree: keep a descriptor, or only a
// mapping.
bool hold_descriptor(const std::string& file) {
  return ::open(file.c_str(), O_RDONLY) >= 0;  // kept open on purpose
}
bool hold_mapping(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  void* m = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  return m != MAP_FAILED;
}

void make_tree(const temp_dir& t) {
  ASSERT_EQ(::mkdir((t / "sub").c_str(), 0700), 0);
  write_file(t / "sub/data", std::string(4096, 'd'), 0600);
}

std::string idle(const std::string& path) {
  return std::to_string(inst_tree_idle(path.c_str()));
}

}  // namespace

// Each result string lists inst_tree_idle answers in order.
TEST(TreeIdle, AnOpenDescriptorOrAMappingMakesTheTreeBusy) {
  struct row {
    const char* what;
    std::function<bool(const std::string& file)> hold;
    const char* expected;
  };
  // Descriptors and the executable follow the path rule; a maps line counts
  // when it holds the path anywhere, so there the sibling is busy too.
  const row rows[] = {
      {"descriptor", hold_descriptor, "10011"},
      {"mapping without a descriptor", hold_mapping, "10001"},
      {"descriptor of a directory",
       [](const std::string& file) {
         std::string dir = file.substr(0, file.rfind('/'));
         return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY) >= 0;
       },
       "10011"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir t;
    make_tree(t);
    auto out = run_isolated("", [&] {
      std::string s = idle(t.path());
      holder h([&] { return r.hold(t / "sub/data"); });
      if (!h.ready()) return std::string("holder failed");
      // The tree, its subdirectory, and a sibling merely sharing the prefix.
      s += idle(t.path()) + idle(t / "sub") + idle(t / "su");
      h.stop();
      return s + idle(t.path());
    });
    EXPECT_EQ(out.value_or("no namespace"), r.expected);
  }
}

// A program started from the tree and then deleted shows as "<path> (deleted)".
TEST(TreeIdle, ADeletedExecutableFromTheTreeMakesItBusy) {
  temp_dir t;
  const std::string prog = t / "prog";
  write_file(prog, read_file("/bin/sleep"), 0700);
  auto out = run_isolated("", [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(prog.c_str(), "prog", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    char target[4096];
    bool started = false;
    for (int64_t end = mono_ms() + 10000; !started && mono_ms() < end; sleep_ms(10)) {
      ssize_t n = ::readlink(exe.c_str(), target, sizeof target - 1);
      started = n > 0 && std::string(target, static_cast<size_t>(n)) == prog;
    }
    if (!started || ::unlink(prog.c_str()) != 0) return std::string("not started");
    std::string s = idle(t.path());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return s + idle(t.path());
  });
  EXPECT_EQ(out.value_or("no namespace"), "01");
}

TEST(TreeIdle, AMountInsideMakesTheTreeBusy) {
  temp_dir t;
  make_tree(t);
  auto out = run_isolated("", [&] {
    std::string s = idle(t.path());
    if (::mount("tmpfs", (t / "sub").c_str(), "tmpfs", 0, "mode=0700") != 0) return s + "mount";
    return s + idle(t.path()) + idle(t / "su");
  });
  EXPECT_EQ(out.value_or("no namespace"), "101");
}

TEST(ReleaseIdle, PathMustStayBelow4224Bytes) {
  // "/mnt/ubi_boot/oppo-morvia/releases/" is 35 bytes.
  const std::string fits(4223 - 35, 'a');
  const std::string too_long(4224 - 35, 'a');
  auto out = run_isolated("", [&] {
    return std::to_string(inst_release_idle(fits.c_str())) +
           std::to_string(inst_release_idle(too_long.c_str())) +
           std::to_string(inst_release_idle(nullptr));
  });
  EXPECT_EQ(out.value_or("no namespace"), "100");
}

namespace {

struct thread_hold {
  bool (*hold)(const std::string&);
  std::string file;
  int report;
};

void* hold_then_wait(void* arg) {
  auto* h = static_cast<thread_hold*>(arg);
  char c = h->hold(h->file) ? 'y' : 'n';
  (void)!::write(h->report, &c, 1);
  for (;;) ::pause();
}

}  // namespace

// Once the main thread has ended, the process's own exe, maps and fd show
// nothing; only /proc/PID/task/TID of its other threads still show the files
// they hold.
TEST(TreeIdle, AThreadOutlivingTheMainThreadKeepsTheTreeBusy) {
  struct row {
    const char* what;
    bool (*hold)(const std::string&);
  };
  const row rows[] = {{"descriptor", hold_descriptor}, {"mapping", hold_mapping}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir t;
    make_tree(t);
    auto out = run_isolated("", [&] {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return std::string("pipe");
      pid_t pid = ::fork();
      if (pid == 0) {
        static thread_hold h;
        h = {r.hold, t / "sub/data", p[1]};
        pthread_t thread;
        if (::pthread_create(&thread, nullptr, hold_then_wait, &h) != 0) ::_exit(1);
        // The main thread alone ends, unwinding nothing.
        ::syscall(SYS_exit, 0);
      }
      ::close(p[1]);
      char c = 0;
      const bool held = pid > 0 && ::read(p[0], &c, 1) == 1 && c == 'y';
      ::close(p[0]);
      // The main thread has ended once the process shows no executable.
      const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
      char target[4096];
      bool ended = false;
      for (int64_t end = mono_ms() + 10000; held && !ended && mono_ms() < end; sleep_ms(10)) {
        ended = ::readlink(exe.c_str(), target, sizeof target) < 0 && errno == ENOENT;
      }
      std::string s = held && ended ? idle(t.path()) : std::string("not held");
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return s + idle(t.path());
    });
    EXPECT_EQ(out.value_or("no namespace"), "01");
  }
}

// A bind mount shows part of the tree at another path; a process holding a
// file through it uses the tree all the same.
TEST(TreeIdle, AFileHeldThroughABindMountElsewhereMakesTheTreeBusy) {
  struct row {
    const char* what;
    const char* source;   // bound onto "elsewhere", relative to the temporary directory
    const char* file;     // the tree's sub/data as seen through it
    const char* sibling;  // a path sharing the tree's leading characters
    bool (*hold)(const std::string&);
  };
  const row rows[] = {
      {"part of the tree, descriptor", "base/tree/sub", "elsewhere/data", "base/tree/su",
       hold_descriptor},
      {"part of the tree, mapping", "base/tree/sub", "elsewhere/data", "base/tree/su",
       hold_mapping},
      {"a directory above the tree, descriptor", "base", "elsewhere/tree/sub/data", "base/tre",
       hold_descriptor},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir t;
    ASSERT_EQ(::mkdir((t / "base").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((t / "base/tree").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((t / "base/tree/sub").c_str(), 0700), 0);
    write_file(t / "base/tree/sub/data", std::string(4096, 'd'), 0600);
    ASSERT_EQ(::mkdir((t / "elsewhere").c_str(), 0700), 0);
    const std::string tree = t / "base/tree";
    auto out = run_isolated("", [&] {
      if (::mount((t / r.source).c_str(), (t / "elsewhere").c_str(), nullptr, MS_BIND, nullptr) !=
          0) {
        return std::string("mount");
      }
      std::string s = idle(tree);
      holder h([&] { return r.hold(t / r.file); });
      if (!h.ready()) return std::string("holder failed");
      s += idle(tree) + idle(t / r.sibling);
      h.stop();
      return s + idle(tree);
    });
    EXPECT_EQ(out.value_or("no namespace"), "1011");
  }
}

// A process may be reaped between the moment the scan finds it and the
// moment it looks inside; the kernel then answers ESRCH (in the process's
// own directory) or ENOENT (in a thread's), and a process that no longer
// exists uses nothing. A process of one thread is read at its own level, one
// of more threads through its thread list.
void* wait_forever(void*) {
  for (;;) ::pause();
}

TEST(TreeIdle, AProcessReapedWhileItIsLookedAtIsGone) {
  temp_dir t;
  make_tree(t);
  struct row {
    int threads;
    // The name of one look inside the process's /proc directory: the status
    // of its thread list, the opening of that list, the main thread's own
    // directory ("pid") and what is looked at there.
    const char* look;
  };
  const row rows[] = {{1, "task"}, {1, "exe"}, {1, "maps"}, {1, "fd"},  {2, "task"},
                      {2, "pid"},  {2, "exe"}, {2, "maps"}, {2, "cwd"}, {2, "fd"}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.threads) + " " + r.look);
    auto out = run_isolated("", [&] {
      std::string s;
      {
        // The holder alone makes the tree busy.
        holder h([&] { return hold_descriptor(t / "sub/data"); });
        if (!h.ready()) return std::string("holder failed");
        s += idle(t.path());
      }
      pid_t victim = ::fork();
      if (victim < 0) return std::string("fork");
      if (victim == 0) {
        if (!hold_descriptor(t / "sub/data")) ::_exit(1);
        pthread_t thread;
        if (r.threads > 1 && ::pthread_create(&thread, nullptr, wait_forever, nullptr) != 0) {
          ::_exit(1);
        }
        for (;;) ::pause();
      }
      // Until the descriptor (and the second thread) show, the victim would
      // not be looked at as the row means.
      const std::string tasks = "/proc/" + std::to_string(victim) + "/task";
      for (int64_t end = mono_ms() + 10000; mono_ms() < end; sleep_ms(10)) {
        struct stat st {};
        if (idle(t.path()) == "0" && ::stat(tasks.c_str(), &st) == 0 &&
            st.st_nlink == static_cast<nlink_t>(2 + r.threads)) {
          break;
        }
      }
      const std::string name = std::string(r.look) == "pid" ? std::to_string(victim) : r.look;
      reap_before(victim, name.c_str());
      s += idle(t.path());
      s += reap_fired() ? " fired" : " not fired";
      ::kill(victim, SIGKILL);
      ::waitpid(victim, nullptr, 0);
      return s;
    });
    EXPECT_EQ(out.value_or("no namespace"), "01 fired");
  }
}

namespace {

// A second thread of the holder leaves what it shares with the process (its
// directories, or its descriptor table) and works inside dir: only that
// thread holds anything there.
struct cwd_hold {
  std::string dir;
  int report;
};

void* chdir_then_wait(void* arg) {
  auto* h = static_cast<cwd_hold*>(arg);
  const bool ok = ::unshare(CLONE_FS) == 0 && ::chdir(h->dir.c_str()) == 0;
  char c = ok ? 'y' : 'n';
  (void)!::write(h->report, &c, 1);
  for (;;) ::pause();
}

// The file is open only in the thread's own descriptor table.
void* open_then_wait(void* arg) {
  auto* h = static_cast<cwd_hold*>(arg);
  const int report = h->report;
  const bool ok = ::unshare(CLONE_FILES) == 0 && hold_descriptor(h->dir + "/data");
  char c = ok ? 'y' : 'n';
  (void)!::write(report, &c, 1);
  for (;;) ::pause();
}

bool hold_in_thread(const std::string& file, void* (*hold)(void*)) {
  static cwd_hold h;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  h = {file.substr(0, file.rfind('/')), p[1]};
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, hold, &h) != 0) return false;
  char c = 0;
  return ::read(p[0], &c, 1) == 1 && c == 'y';
}

bool hold_thread_cwd(const std::string& file) {
  return hold_in_thread(file, chdir_then_wait);
}

bool hold_thread_descriptor(const std::string& file) {
  return hold_in_thread(file, open_then_wait);
}

bool hold_root(const std::string& file) {
  return ::chroot(file.substr(0, file.rfind('/')).c_str()) == 0;
}

std::string scanned(const inuse_scan& scan, const std::string& path) {
  return std::to_string(inst_tree_idle_in(&scan, path.c_str()));
}

}  // namespace

// One scan serves many trees. Each tree is held another way by another
// process, and a last one by nothing; later this process itself opens the last
// one, which the checks see although the scan was taken before.
TEST(TreeIdle, OneScanAnswersForEveryTreeHoweverItIsHeld) {
  struct row {
    const char* what;
    bool (*hold)(const std::string&);
  };
  const row rows[] = {{"descriptor", hold_descriptor},
                      {"mapping", hold_mapping},
                      {"working directory of a second thread", hold_thread_cwd},
                      {"descriptor of a second thread's own table", hold_thread_descriptor},
                      {"root directory", hold_root}};
  constexpr size_t kTrees = sizeof rows / sizeof rows[0] + 1;
  temp_dir t;
  std::string trees[kTrees];
  for (size_t i = 0; i < kTrees; ++i) {
    trees[i] = t / ("tree" + std::to_string(i));
    ASSERT_EQ(::mkdir(trees[i].c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((trees[i] + "/sub").c_str(), 0700), 0);
    write_file(trees[i] + "/sub/data", std::string(4096, 'd'), 0600);
  }
  auto out = run_isolated("", [&] {
    std::string s;
    inuse_scan before;
    if (!fs_scan_processes(&before)) return std::string("scan failed");
    for (const std::string& tree : trees) s += scanned(before, tree);
    s += " ";
    inuse_scan held;
    {
      std::vector<std::unique_ptr<holder>> holders;
      for (size_t i = 0; i + 1 < kTrees; ++i) {
        const std::string file = trees[i] + "/sub/data";
        auto hold = rows[i].hold;
        holders.push_back(std::make_unique<holder>([&] { return hold(file); }));
        if (!holders.back()->ready()) return std::string("holder failed: ") + rows[i].what;
      }
      if (!fs_scan_processes(&held)) return std::string("scan failed");
      for (const std::string& tree : trees) s += scanned(held, tree);
      const int own = ::open((trees[kTrees - 1] + "/sub/data").c_str(), O_RDONLY | O_CLOEXEC);
      s += " " + scanned(held, trees[kTrees - 1]);
      ::close(own);
      s += scanned(held, trees[kTrees - 1]) + " ";
    }
    // The holders have ended; the scan still says what it saw then.
    for (const std::string& tree : trees) s += scanned(held, tree);
    s += " ";
    inuse_scan after;
    if (!fs_scan_processes(&after)) return std::string("scan failed");
    for (const std::string& tree : trees) s += scanned(after, tree);
    return s;
  });
  EXPECT_EQ(out.value_or("no namespace"), "111111 000001 01 000001 111111");
}
