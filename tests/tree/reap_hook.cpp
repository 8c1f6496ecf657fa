// The interposed calls go straight to the kernel. No libc header that
// declares them (fcntl.h, or unistd.h with its fortified wrappers) may be
// seen here, or these definitions would clash with its inline ones.
#undef _FORTIFY_SOURCE
#include "tree/reap_hook.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" long syscall(long number, ...) noexcept;  // NOLINT: from unistd.h

namespace {

pid_t victim_pid = 0;
char trigger[64];
bool fired = false;

// O_CREAT and __O_TMPFILE, the flags that bring a mode argument, as the
// kernel defines them on the architectures this test runs on.
constexpr int kNeedsMode = 0100 | 020000000;

// 1 when dirfd is /proc/<victim> or a directory below it.
bool in_victim_dir(int dirfd) {
  char self[64];
  char target[256];
  snprintf(self, sizeof self, "/proc/self/fd/%d", dirfd);
  long n = syscall(SYS_readlinkat, -100 /* AT_FDCWD */, self, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  char prefix[64];
  int len = snprintf(prefix, sizeof prefix, "/proc/%d", static_cast<int>(victim_pid));
  return strncmp(target, prefix, static_cast<size_t>(len)) == 0 &&
         (target[len] == '\0' || target[len] == '/');
}

void maybe_reap(int dirfd, const char* name) {
  if (victim_pid <= 0 || fired || strcmp(name, trigger) != 0 || !in_victim_dir(dirfd)) return;
  const int saved = errno;
  kill(victim_pid, SIGKILL);
  while (waitpid(victim_pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  fired = true;
  errno = saved;
}

int hooked_openat(int dirfd, const char* name, int flags, va_list args) {
  unsigned mode = (flags & kNeedsMode) != 0 ? va_arg(args, unsigned) : 0;
  maybe_reap(dirfd, name);
  return static_cast<int>(syscall(SYS_openat, dirfd, name, flags, mode));
}

}  // namespace

void reap_before(pid_t victim, const char* name) {
  victim_pid = victim;
  snprintf(trigger, sizeof trigger, "%s", name);
  fired = false;
}

bool reap_fired() {
  bool was = fired;
  victim_pid = 0;
  fired = false;
  return was;
}

// Every name under which the C library's headers may route the calls
// (large-file and fortified forms).
extern "C" {
int openat(int dirfd, const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = hooked_openat(dirfd, name, flags, args);
  va_end(args);
  return fd;
}
int openat64(int dirfd, const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = hooked_openat(dirfd, name, flags, args);
  va_end(args);
  return fd;
}
int __openat_2(int dirfd, const char* name, int flags) {
  maybe_reap(dirfd, name);
  return static_cast<int>(syscall(SYS_openat, dirfd, name, flags, 0));
}
int __openat64_2(int dirfd, const char* name, int flags) {
  maybe_reap(dirfd, name);
  return static_cast<int>(syscall(SYS_openat, dirfd, name, flags, 0));
}
ssize_t readlinkat(int dirfd, const char* name, char* buf, size_t size) {
  maybe_reap(dirfd, name);
  return syscall(SYS_readlinkat, dirfd, name, buf, size);
}
ssize_t __readlinkat_chk(int dirfd, const char* name, char* buf, size_t size, size_t) {
  maybe_reap(dirfd, name);
  return syscall(SYS_readlinkat, dirfd, name, buf, size);
}
// The status of a thread list (how many threads it has).
#ifdef SYS_newfstatat
int fstatat(int dirfd, const char* name, struct stat* st, int flags) noexcept {
  maybe_reap(dirfd, name);
  return static_cast<int>(syscall(SYS_newfstatat, dirfd, name, st, flags));
}
#else
int fstatat64(int dirfd, const char* name, struct stat64* st, int flags) noexcept {
  maybe_reap(dirfd, name);
  return static_cast<int>(syscall(SYS_fstatat64, dirfd, name, st, flags));
}
#endif
}
