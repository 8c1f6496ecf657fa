#include "service/control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/clock.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "digest/sha256.h"
#include "fs/atomic.h"
#include "fs/private.h"
#include "fs/watch.h"
#include "locks/locks.h"

pid_t inst_start_child = 0;

namespace {

// Held by the application's components while they run; all free means every
// component has left.
constexpr const char* const kServiceLocks[] = {
    "manager.lock",
    "browser.lock",
    "web-supervisor.lock",
    "service.lock",
};
// The runtime entry of the application root.
constexpr char kEntryPath[] = "/mnt/ubi_boot/oppo-morvia/start.sh";
constexpr int64_t kStopDeadlineMs = 90000;
constexpr int kStopPollMs = 100;

bool service_locks_free(int config) {
  for (const char* name : kServiceLocks) {
    if (!inst_lock_free(config, name)) return false;
  }
  return true;
}

// An ignored signal and the signal mask survive exec. The application is a
// long-running service and must start as any service does: this process
// ignores SIGPIPE for its own sake, and whoever ran it may have ignored or
// blocked more, none of which is the application's to inherit.
void default_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    // SIGKILL and SIGSTOP cannot be changed; the C library refuses the
    // numbers it reserves for itself. Both failures are harmless.
    (void)sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Tells the launching parent why the child never became the runtime entry,
// then ends it; the parent otherwise learns of the exec only by the pipe
// closing.
[[noreturn]] void launch_failed(int report) {
  int err = errno;
  (void)!write(report, &err, sizeof err);
  _exit(127);
}

// The child side of the launch: only async-signal-safe calls until exec.
// report is the write end of the close-on-exec pipe to the parent.
[[noreturn]] void exec_runtime_entry(bool ota_trial, int report) {
  // Descriptors 0 to 2 are about to become /dev/null; a report pipe among
  // them (the parent started with a standard stream closed) moves up first.
  if (report <= 2) {
    report = fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (report < 0) _exit(127);
  }
  if (setsid() < 0) launch_failed(report);
  int null = open("/dev/null", O_RDWR);
  if (null < 0) launch_failed(report);
  if (dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) launch_failed(report);
  if (null > 2) close(null);
  default_signals();
  if (ota_trial) {
    execl(kEntryPath, kEntryPath, "--ota-trial", static_cast<char*>(nullptr));
  } else {
    execl(kEntryPath, kEntryPath, static_cast<char*>(nullptr));
  }
  launch_failed(report);
}

// Waits for a child known to be ending; only EINTR is retried.
void reap_now(pid_t child) {
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

stop_request service_stop_request(int config) {
  struct stat first {};
  if (fstatat(config, kStopFile, &first, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? stop_request::absent : stop_request::unsafe;
  }
  if (!fs_private_file(first)) return stop_request::unsafe;
  // The verdict rests on the opened file, not on the name, which may change
  // between the two looks; a request withdrawn in between counts as absent.
  unique_fd fd(openat(config, kStopFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return errno == ENOENT ? stop_request::absent : stop_request::unsafe;
  struct stat second {};
  if (fstat(fd.get(), &second) != 0) return stop_request::unsafe;
  return fs_private_file(second) ? stop_request::valid : stop_request::unsafe;
}

int service_installer_request(int config) {
  char expected[kDigestText];
  inst_hash(kStopRequest, sizeof kStopRequest - 1, expected);
  return inst_matches(config, kStopFile, expected);
}

request_drop service_drop_installer_request(int config) {
  if (service_installer_request(config) != 1) return request_drop::kept;
  return unlinkat(config, kStopFile, 0) == 0 && fsync(config) == 0 ? request_drop::removed
                                                                   : request_drop::failed;
}

start_reap service_reap_start(int* wait_status) {
  if (inst_start_child <= 0) return start_reap::nothing;
  for (;;) {
    int st = 0;
    pid_t got = waitpid(inst_start_child, &st, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) return start_reap::nothing;
    inst_start_child = 0;
    if (got < 0) return start_reap::lost;
    *wait_status = st;
    return start_reap::ended;
  }
}

int inst_stop(int config) {
  const stop_request request = service_stop_request(config);
  if (request == stop_request::unsafe) return inst_fail("private stop request rejected");
  if (request == stop_request::absent &&
      !cfg_atomic(config, kStopFile, kStopRequest, sizeof kStopRequest - 1)) {
    return inst_fail("private stop request rejected");
  }

  const int64_t deadline = mono_ms() + kStopDeadlineMs;
  // A component that leaves closes its lock file: the pause ends then.
  dir_watch watch;
  dir_watch_add(&watch, config, watch_for::closes);
  for (;;) {
    // A runtime entry that already handed over must not linger as a zombie.
    int ignored = 0;
    (void)service_reap_start(&ignored);
    if (service_locks_free(config)) return 1;
    dir_watch_drain(&watch);
    if (mono_ms() >= deadline) break;
    dir_watch_pause(&watch, kStopPollMs);
  }
  return inst_fail("application cleanup was not confirmed; boot files preserved");
}

int inst_start_mode(int config, bool ota_trial) {
  if (service_stop_request(config) == stop_request::unsafe) return 0;
  // A request that came back after a power loss would keep the application
  // from starting at every boot, so its removal is synced before the start.
  if (unlinkat(config, kStopFile, 0) == 0) {
    if (fsync(config) != 0) return 0;
  } else if (errno != ENOENT) {
    return 0;
  }

  // Until its exec the child shares every lock this process holds (the boot
  // partition, the installation lease). Returning only once the exec has
  // closed them, which also closes the write end of this pipe, keeps the next
  // run from finding them busy. A child that cannot become the runtime entry
  // (not executable, a missing interpreter) writes its errno here instead.
  int sync[2];
  if (pipe2(sync, O_CLOEXEC) != 0) return 0;
  unique_fd exec_done(sync[0]);
  unique_fd child_end(sync[1]);
  pid_t child = fork();
  if (child < 0) return 0;
  if (child == 0) exec_runtime_entry(ota_trial, child_end.get());
  inst_start_child = child;
  child_end.reset();
  int child_errno = 0;
  ssize_t got = 0;
  do {
    got = read(exec_done.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return 1;
  // The entry never ran: nothing will become ready, and nothing is left to
  // wait for but the child's own end.
  reap_now(child);
  inst_start_child = 0;
  return 0;
}
