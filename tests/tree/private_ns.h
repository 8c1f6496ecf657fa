#pragma once
// Runs part of a test in a small private world, like the simulated player but
// in-process: a forked child with its own mount and PID namespaces and its own
// /proc, so the test may mount file systems, cover the application root's fixed
// path and scan "every process" without touching (or being blocked by) the
// host's. The body's result travels back as bytes; assertions belong in the
// parent.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

namespace isolated_detail {

// Only EINTR is retried: any other failure (ECHILD) would otherwise spin
// forever and hang the test instead of failing it.
inline int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 255;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// In the new namespaces: a fresh /proc and, when app_root is given, a tmpfs on
// /mnt with app_root bound onto /mnt/ubi_boot/oppo-morvia, so code using the
// fixed application root sees the test's directory and the parent sees every
// change the body made there.
inline bool set_up(const std::string& app_root) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return false;
  }
  if (app_root.empty()) return true;
  if (::mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755") != 0) return false;
  if (::mkdir("/mnt/ubi_boot", 0755) != 0) return false;
  if (::mkdir("/mnt/ubi_boot/oppo-morvia", 0700) != 0) return false;
  return ::mount(app_root.c_str(), "/mnt/ubi_boot/oppo-morvia", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace isolated_detail

// Runs body as process 1 of a new PID namespace inside a new mount namespace
// (see set_up for app_root). Its return value comes back; nullopt when the
// namespaces could not be made or the body did not finish normally.
inline std::optional<std::string> run_isolated(const std::string& app_root,
                                               const std::function<std::string()>& body) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  pid_t outer = ::fork();
  if (outer < 0) return std::nullopt;
  if (outer == 0) {
    ::close(p[0]);
    if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) ::_exit(2);
    pid_t init = ::fork();  // process 1 of the new PID namespace
    if (init < 0) ::_exit(2);
    if (init == 0) {
      if (!isolated_detail::set_up(app_root)) ::_exit(3);
      std::string out = body();
      size_t off = 0;
      while (off < out.size()) {
        ssize_t n = ::write(p[1], out.data() + off, out.size() - off);
        if (n <= 0) ::_exit(4);
        off += static_cast<size_t>(n);
      }
      ::_exit(0);
    }
    ::_exit(isolated_detail::wait_exit(init));
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  if (isolated_detail::wait_exit(outer) != 0) return std::nullopt;
  return out;
}
