#include "fs/inuse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/clock.h"
#include "support/tmpdir.h"
#include "tree/private_ns.h"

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
      {"descriptor",
       [](const std::string& file) {
         return ::open(file.c_str(), O_RDONLY) >= 0;  // kept open on purpose
       },
       "10011"},
      {"mapping without a descriptor",
       [](const std::string& file) {
         int fd = ::open(file.c_str(), O_RDONLY);
         if (fd < 0) return false;
         void* m = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
         ::close(fd);
         return m != MAP_FAILED;
       },
       "10001"},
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
