// The interposed calls go straight to the kernel. No libc header that
// declares them (fcntl.h, or unistd.h with its fortified wrappers) may be
// seen here, or these definitions would clash with its inline ones.
#undef _FORTIFY_SOURCE
#include "tree/swap_hook.h"

#include <sys/syscall.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" long syscall(long number, ...) noexcept;  // NOLINT: from unistd.h

namespace {

constexpr int kCwd = -100;  // AT_FDCWD

bool armed = false;
bool fired = false;
char trigger[256];
char replacement_path[4096];
char stash_path[4096];

// O_CREAT and __O_TMPFILE, the flags that bring a mode argument, as the
// kernel defines them on the architectures this test runs on.
constexpr int kNeedsMode = 0100 | 020000000;

void maybe_swap(int dirfd, const char* name) {
  if (!armed || strcmp(name, trigger) != 0) return;
  armed = false;
  const int saved = errno;
  if (syscall(SYS_renameat2, dirfd, name, kCwd, stash_path, 0) == 0 &&
      syscall(SYS_renameat2, kCwd, replacement_path, dirfd, name, 0) == 0) {
    fired = true;
  }
  errno = saved;
}

int hooked_openat(int dirfd, const char* name, int flags, va_list args) {
  unsigned mode = (flags & kNeedsMode) != 0 ? va_arg(args, unsigned) : 0;
  maybe_swap(dirfd, name);
  return static_cast<int>(syscall(SYS_openat, dirfd, name, flags, mode));
}

}  // namespace

void swap_before_open(const char* name, const char* replacement, const char* stash) {
  snprintf(trigger, sizeof trigger, "%s", name);
  snprintf(replacement_path, sizeof replacement_path, "%s", replacement);
  snprintf(stash_path, sizeof stash_path, "%s", stash);
  fired = false;
  armed = true;
}

bool swap_fired() {
  bool was = fired;
  armed = false;
  fired = false;
  return was;
}

// Every name under which the C library's headers may route the call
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
  maybe_swap(dirfd, name);
  return static_cast<int>(syscall(SYS_openat, dirfd, name, flags, 0));
}
int __openat64_2(int dirfd, const char* name, int flags) {
  maybe_swap(dirfd, name);
  return static_cast<int>(syscall(SYS_openat, dirfd, name, flags, 0));
}
}
