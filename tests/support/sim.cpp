/*
 * Runs this build's morvia-sim as a child process and returns its exit status and both output
 * streams as a sim_result. sim_run builds the morvia-sim command line: the build-tree binds, the
 * state directory, the native modes, then "--" and the command or an `sh -c` script. sim_invoke
 * adds the program path, and sim_invoke_at forks, execs, drains both streams under one deadline
 * and reaps the child. The path helpers map host paths under MORVIA_BUILD_DIR into the player and
 * remove the checkout's entry from listings; kOverlaid is shared by sim_checkout_entry and
 * sim_run. sim_test points every run at its own boot directory, which SetUp fills with a first
 * run.
 */
#include "support/sim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "base/unique_fd.h"

namespace {

// Joins the arguments with single spaces for failure messages, without quoting, so {"a", "b c"}
// reads as "a b c".
std::string describe(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// Standard input as an in-memory file: no writer to keep alive, and no
// SIGPIPE when the command does not read it.
unique_fd stdin_file(const std::string& text) {
  // dup2 onto descriptor 0 gives a copy without close-on-exec, so only the child's standard input
  // survives exec.
  unique_fd fd(::memfd_create("sim-stdin", MFD_CLOEXEC));
  if (!fd.ok()) return fd;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes or a failed write gives an empty handle, which sim_invoke_at reports
    // as a failure to set up the streams.
    if (n <= 0) return unique_fd();
    off += static_cast<size_t>(n);
  }
  // Rewinds so the child reads from the first byte; the dup2 copy shares this offset.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return unique_fd();
  return fd;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const sim_result& r) {
  return os << "status " << r.status << "\n--- stdout:\n" << r.out << "--- stderr:\n" << r.err;
}

std::string sim_bin(const std::string& program) {
  return std::string(MORVIA_BIN_DIR) + "/" + program;
}

std::string sim_path(const std::string& host_path) {
  const std::string build = MORVIA_BUILD_DIR;
  // The prefix must end at a path boundary. With build "/b", "/b/pkg" maps to kSimBuildInPlayer +
  // "/pkg" and "/b" maps to kSimBuildInPlayer itself, but "/bx" fails the test.
  if (host_path.compare(0, build.size(), build) == 0 &&
      (host_path.size() == build.size() || host_path[build.size()] == '/')) {
    return kSimBuildInPlayer + host_path.substr(build.size());
  }
  ADD_FAILURE() << host_path << " is outside the build tree " << build
                << ", which is all a player sees of the host's files";
  return host_path;
}

namespace {
constexpr const char* kOverlaid[] = {"/mnt/", "/tmp/", "/dev/shm/", "/usr/local/bin/"};
}  // namespace

std::string sim_checkout_entry() {
  const std::string build = MORVIA_BUILD_DIR;
  for (const char* overlaid : kOverlaid) {
    const std::string dir = overlaid;
    // For build "/tmp/t3/out", the search for '/' starts at index 5 and finds index 7, giving
    // "/tmp/t3". A build of exactly "/tmp/t3" finds no slash and is returned whole.
    if (build.rfind(dir, 0) == 0) return build.substr(0, build.find('/', dir.size()));
  }
  return "";
}

std::string sim_hide_checkout(const std::string& listing) {
  const std::string entry = sim_checkout_entry();
  if (entry.empty()) return listing;
  // The entry's last component, e.g. "t3", is what a plain listing of the overlaid directory
  // shows.
  const std::string name = entry.substr(entry.rfind('/') + 1);
  std::string out;
  for (const std::string& line : sim_lines(listing)) {
    if (line == name) continue;
    std::string kept;
    size_t start = 0;
    // Splits on single spaces and rejoins the kept words with single spaces. "/tmp/t3 /tmp/x"
    // becomes "/tmp/x", and a line holding only the entry becomes an empty line rather than
    // vanishing.
    while (start <= line.size()) {
      size_t end = line.find(' ', start);
      if (end == std::string::npos) end = line.size();
      const std::string word = line.substr(start, end - start);
      if (word != entry) kept += (kept.empty() ? "" : " ") + word;
      start = end + 1;
    }
    out += kept + "\n";
  }
  return out;
}

std::vector<std::string> sim_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // "a\nb" and "a\n" give {"a","b"} and {"a"}, and "" gives no lines. A trailing line feed adds no
  // empty last line, but "a\n\nb" keeps its empty middle line.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

sim_result sim_invoke(const std::vector<std::string>& sim_args, const std::string& stdin_text,
                      int timeout_ms) {
  return sim_invoke_at(sim_bin(), sim_args, stdin_text, timeout_ms);
}

sim_result sim_invoke_at(const std::string& program, const std::vector<std::string>& sim_args,
                         const std::string& stdin_text, int timeout_ms) {
  sim_result r;
  std::vector<std::string> args{program};
  args.insert(args.end(), sim_args.begin(), sim_args.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change size before execv.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  unique_fd in = stdin_file(stdin_text);
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the child's original pipe ends from outliving exec. Only the dup2 copies
  // on 1 and 2 remain, so end of file arrives once the player's processes are gone.
  if (!in.ok() || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot set up the streams for " << describe(args);
    // A setup failure returns status -1 with no output; the unique_fd members close whatever was
    // already opened.
    return r;
  }
  unique_fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot set up the streams for " << describe(args);
    return r;
  }
  unique_fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed for " << describe(args);
    return r;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (::dup2(in.get(), 0) < 0 || ::dup2(out_w.get(), 1) < 0 || ::dup2(err_w.get(), 2) < 0) {
      _exit(127);
    }
    ::execv(argv[0], argv.data());
    // A failed dup2 or execv (e.g. no such program) shows up as exit status 127, not as a test
    // failure here.
    _exit(127);
  }
  // The parent must drop its write ends and its copy of stdin; otherwise the pipes never reach end
  // of file and the loop runs until the deadline.
  out_w.reset();
  err_w.reset();
  in.reset();

  // Both pipes are drained together so that neither can fill up and stall
  // the player. They reach end of file only when every process of the player
  // is gone.
  const int64_t deadline = mono_ms() + timeout_ms;
  bool timed_out = false;
  std::string* sinks[2] = {&r.out, &r.err};
  unique_fd* sources[2] = {&out_r, &err_r};
  while (out_r.ok() || err_r.ok()) {
    int64_t left = deadline - mono_ms();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    // A closed source has fd -1, which poll ignores and the check below skips.
    struct pollfd p[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << "poll failed: " << std::strerror(errno);
      timed_out = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char buf[65536];
      ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // A read error or end of file (including a bare POLLHUP) closes that source; the loop ends
      // once both are closed.
      if (got <= 0) {
        sources[i]->reset();
      } else {
        sinks[i]->append(buf, static_cast<size_t>(got));
      }
    }
  }

  int st = 0;
  pid_t done = 0;
  // After both streams have closed, morvia-sim may still be exiting, so waitpid is polled every 5
  // ms against the same deadline.
  while (!timed_out) {
    done = ::waitpid(pid, &st, WNOHANG);
    // A waitpid error other than EINTR leaves done negative, which is reported below.
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (mono_ms() >= deadline) {
      timed_out = true;
      break;
    }
    sleep_ms(5);
  }
  if (timed_out) {
    // morvia-sim's death takes its player down with it.
    ::kill(pid, SIGKILL);
    // Reaps the killed child so that no zombie is left.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ADD_FAILURE() << "morvia-sim did not finish within " << timeout_ms
                  << " ms and was killed: " << describe(args) << "\n"
                  << r;
    return r;
  }
  if (done != pid) {
    ADD_FAILURE() << "cannot wait for morvia-sim: " << describe(args);
    return r;
  }
  // Death by a signal also leaves status at -1.
  if (!WIFEXITED(st)) {
    ADD_FAILURE() << "morvia-sim died by signal " << WTERMSIG(st) << ": " << describe(args) << "\n"
                  << r;
    return r;
  }
  r.status = WEXITSTATUS(st);
  return r;
}

sim_result sim_run(const std::vector<std::string>& argv, const sim_options& opts) {
  const std::string build = MORVIA_BUILD_DIR;
  // The build tree is always bound at kSimBuildInPlayer. The second bind at its own path is added
  // only for the first overlaid prefix that matches.
  std::vector<std::string> args{"--bind", build + ":" + kSimBuildInPlayer};
  // A build tree under a place the player overlays is also shown at its own
  // path, so a host path of it means the same file inside the player wherever
  // the checkout lives.
  for (const char* overlaid : kOverlaid) {
    if (build.rfind(overlaid, 0) == 0) {
      args.push_back("--bind");
      args.push_back(build);
      break;
    }
  }
  if (!opts.state_dir.empty()) {
    args.push_back("--state");
    args.push_back(opts.state_dir);
  }
  for (const std::string& mode : opts.native) {
    args.push_back("--native");
    args.push_back(mode);
  }
  args.push_back("--");
  if (!opts.script.empty()) {
    // The trailing "sh" becomes $0, so the argv items become $1 onwards. For script "echo $1" and
    // argv {"x"}, the command is `sh -c 'echo $1' sh x`, which prints x.
    args.insert(args.end(), {"sh", "-c", opts.script, "sh"});
  } else if (argv.empty()) {
    ADD_FAILURE() << "sim_run needs a command or a script";
    return sim_result{};
  }
  args.insert(args.end(), argv.begin(), argv.end());
  return sim_invoke(args, opts.stdin_text, opts.timeout_ms);
}

sim_result sim_sh(const std::string& script, const sim_options& opts) {
  // Works on a copy so that the caller's options keep their script.
  sim_options o = opts;
  o.script = script;
  return sim_run({}, o);
}

void sim_test::SetUp() {
  // boot_ must be set before the first run, because run passes it as the state directory; that run
  // of `true` fills the directory.
  boot_ = state_.path() + "/ubi_boot";
  sim_result r = run({"true"});
  ASSERT_EQ(r.status, 0) << "the first player run failed\n" << r;
  ASSERT_TRUE(exists(boot_ + "/jb_overlay")) << "the boot partition was not filled";
}

sim_result sim_test::run(const std::vector<std::string>& argv, sim_options opts) const {
  // opts is taken by value, so setting the state directory leaves the caller's options unchanged.
  opts.state_dir = boot_;
  return sim_run(argv, opts);
}

sim_result sim_test::sh(const std::string& script, sim_options opts) const {
  opts.state_dir = boot_;
  return sim_sh(script, opts);
}

std::string sim_test::read_boot(const std::string& rel) const {
  return read_file(boot_path(rel));
}

void sim_test::write_boot(const std::string& rel, const std::string& data, int mode) const {
  write_file(boot_path(rel), data, mode);
}

bool sim_test::boot_exists(const std::string& rel) const {
  return exists(boot_path(rel));
}

int sim_test::boot_mode(const std::string& rel) const {
  struct stat st {};
  if (::lstat(boot_path(rel).c_str(), &st) != 0) return -1;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
  return static_cast<int>(st.st_mode & 07777);
}
