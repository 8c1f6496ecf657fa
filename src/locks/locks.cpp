#include "locks/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "base/error.h"
#include "base/why.h"
#include "fs/dir.h"
#include "fs/private.h"
#include "fs/watch.h"

namespace {

constexpr const char kUpdateLock[] = "update.lock";
constexpr const char kInstallLock[] = "install.lock";
constexpr const char kMaintenanceLock[] = "oppo-app-maintenance.lock";
constexpr const char kCancel[] = "cancel";
constexpr const char* const kWriterLocks[] = {"manager.lock", "browser.lock", "service.lock",
                                              "playback.lock"};

constexpr int64_t kRetrySleepMs = 750;
constexpr int kQuietProbeMs = 100;
constexpr int64_t kQuietDeadlineMs = 5000;

// O_NONBLOCK: a FIFO planted under a lock name would otherwise block a
// read-only open until some writer appears; with it the open returns and the
// type check below refuses the FIFO. It has no effect on flock.
constexpr int kLockFlags = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// Opens name in dir with flags, requires a private file and takes the lock.
// On an unsafe file errno is EPERM, so that a caller retrying on EWOULDBLOCK
// cannot mistake it for a busy lock. opened tells the caller whether the
// failure came after the open.
unique_fd take_lock(int dir, const char* name, int flags, bool* opened) {
  *opened = false;
  unique_fd fd(openat(dir, name, flags | kLockFlags, 0600));
  if (!fd.ok()) {
    why_call("openat", dir, name);
    return fd;
  }
  *opened = true;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    why_call("fstat", dir, name);
    return unique_fd();
  }
  if (!fs_private_file(st)) {
    why_refused("private-file", dir, name, st);
    fd.reset();
    errno = EPERM;
    return fd;
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    why_call("flock", dir, name);
    fd.reset();  // reset keeps errno
  }
  return fd;
}

// A lease token is the decimal number of an inherited descriptor: 1 to 8
// digits, value at least 3 (0, 1 and 2 are the standard streams).
int lease_token_fd(const char* token) {
  if (token == nullptr) return -1;
  size_t len = strnlen(token, 9);
  if (len == 0 || len > 8) return -1;
  int value = 0;
  for (size_t i = 0; i < len; ++i) {
    if (token[i] < '0' || token[i] > '9') return -1;
    value = value * 10 + (token[i] - '0');  // at most 99999999: no overflow
  }
  return value >= 3 ? value : -1;
}

// The entry is known absent: ENOENT from a no-follow lookup. Any other answer
// (present, or a lookup error) ends a wait.
bool cancel_absent(int dir) {
  struct stat st {};
  return fstatat(dir, kCancel, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

}  // namespace

int ota_lease(int dir, const char* token) {
  if (token == nullptr) {
    bool opened = false;
    return take_lock(dir, kUpdateLock, O_RDWR | O_CREAT, &opened).release();
  }
  // The descriptor belongs to the parent: nothing below closes it.
  int fd = lease_token_fd(token);
  if (fd < 0) {
    why_refused_text("lease-token", dir, kUpdateLock, "not a descriptor number of 3 or more");
    return -1;
  }
  struct stat held {};
  if (fstat(fd, &held) != 0) {
    why_call("fstat", dir, kUpdateLock);
    return -1;
  }
  struct stat named {};
  if (fstatat(dir, kUpdateLock, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    why_call("fstatat", dir, kUpdateLock);
    return -1;
  }
  if (!fs_private_file(named)) {
    why_refused("private-file", dir, kUpdateLock, named);
    return -1;
  }
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    why_refused_text("inherited-lease", dir, kUpdateLock, "the descriptor is another file");
    return -1;
  }
  // Succeeds when the parent holds the lock through this same open file
  // description; a lock held through any other description refuses it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    why_call("flock", dir, kUpdateLock);
    return -1;
  }
  int fd_flags = fcntl(fd, F_GETFD);
  if (fd_flags < 0 || fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0) return -1;
  return fd;
}

unique_fd inst_lease(int root, bool create) {
  bool opened = false;
  unique_fd fd = take_lock(root, kInstallLock, create ? (O_RDWR | O_CREAT) : O_RDONLY, &opened);
  if (!fd.ok() && opened) inst_error = "another installer or unsafe installation lease";
  return fd;
}

int inst_lease_drop(int root, int lease) {
  struct stat held {};
  struct stat named {};
  if (fstat(lease, &held) != 0 || fstatat(root, kInstallLock, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return 0;
  }
  return unlinkat(root, kInstallLock, 0) == 0 && fsync(root) == 0 ? 1 : 0;
}

unique_fd cfg_state_lease(int dir) {
  bool opened = false;
  return take_lock(dir, kMaintenanceLock, O_RDWR | O_CREAT, &opened);
}

int inst_lock_free(int dir, const char* name) {
  // One directory entry only, as every (handle, name) operation: "" would be
  // absent, hence free, and a path would be resolved through whatever links
  // lie on it.
  if (fs_component(name) == 0) return 0;
  struct stat st {};
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 1 : 0;
  bool opened = false;
  // The probe lock is released when the descriptor closes at the end of scope.
  // A lock held elsewhere is this function's answer, not a failure.
  const why_expect held(EWOULDBLOCK);
  unique_fd fd = take_lock(dir, name, O_RDWR, &opened);
  return fd.ok() ? 1 : 0;
}

int ota_wait(int dir, int64_t deadline) {
  if (deadline == 0) return 0;
  if (mono_ms() >= deadline) return 0;
  if (!cancel_absent(dir)) return 0;
  sleep_ms(static_cast<int>(kRetrySleepMs));
  if (mono_ms() >= deadline) return 0;
  return cancel_absent(dir) ? 1 : 0;
}

int ota_wait_writes_quiet(int config) {
  const int64_t start = mono_ms();
  // A writer that finishes closes its lock file: the pause ends then.
  dir_watch watch;
  dir_watch_add(&watch, config, watch_for::closes);
  for (;;) {
    bool all_free = true;
    for (const char* name : kWriterLocks) {
      if (inst_lock_free(config, name) != 1) {
        all_free = false;
        break;
      }
    }
    if (all_free) return 1;
    dir_watch_drain(&watch);
    if (mono_ms() - start >= kQuietDeadlineMs) return 0;
    dir_watch_pause(&watch, kQuietProbeMs);
  }
}
