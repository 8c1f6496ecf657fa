#include "fs/inuse.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/paths.h"
#include "base/unique_fd.h"
#include "fs/dir.h"
#include "fs/mount.h"
#include "fs/tree.h"

namespace {

constexpr size_t kProcessLimit = 65536;
constexpr size_t kDescriptorLimit = 65536;
constexpr size_t kLinkSize = 8191;
constexpr size_t kLineSize = 8192;
constexpr size_t kReleasePathSize = 4224;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

enum class use { clear, busy, gone };

// ENOENT: the one thing looked at does not exist (no executable, descriptor
// closed meanwhile). ESRCH: the kernel's answer once the process itself was
// reaped after its /proc directory was opened; it can no longer use anything.
bool vanished(int err) {
  return err == ENOENT;
}
bool reaped(int err) {
  return err == ESRCH;
}

bool all_digits(const char* name) {
  if (name[0] == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// Reads a link into buf (kLinkSize + 1 bytes). A target that fills the buffer
// may have been cut short, so it counts as busy.
use link_use(int dir, const char* name, char* buf, const char* path) {
  ssize_t n = ::readlinkat(dir, name, buf, kLinkSize);
  if (n < 0) {
    if (vanished(errno)) return use::clear;
    if (reaped(errno)) return use::gone;
    return use::busy;
  }
  if (static_cast<size_t>(n) >= kLinkSize) return use::busy;
  buf[n] = '\0';
  return inst_path_inside(buf, path) ? use::busy : use::clear;
}

// Any line naming the path (a mapped library or data file below it) is busy.
use maps_use(int pid_dir, const char* path) {
  unique_fd maps(::openat(pid_dir, "maps", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!maps.ok()) {
    if (vanished(errno)) return use::clear;
    if (reaped(errno)) return use::gone;
    return use::busy;
  }
  line_reader r;
  r.fd = maps.get();
  char line[kLineSize];
  size_t path_length = strlen(path);
  for (;;) {
    size_t length = 0;
    int got = read_line(r, line, sizeof line, &length);
    if (got < 0) return use::busy;
    if (got == 0) return use::clear;
    if (memmem(line, length, path, path_length) != nullptr) return use::busy;
  }
}

use fd_use(int pid_dir, const char* path, char* buf) {
  unique_fd fds(::openat(pid_dir, "fd", kDirFlags));
  if (!fds.ok()) {
    if (vanished(errno)) return use::clear;
    if (reaped(errno)) return use::gone;
    return use::busy;
  }
  dir_listing listing;
  if (!dir_open(fds.get(), listing)) return use::busy;
  size_t seen = 0;
  for (;;) {
    bool error = false;
    const char* name = dir_next(listing, &error);
    if (error) return use::busy;
    if (name == nullptr) return use::clear;
    if (name[0] == '.') continue;
    if (++seen > kDescriptorLimit) return use::busy;
    use u = link_use(fds.get(), name, buf, path);
    if (u != use::clear) return u;
  }
}

use process_use(int proc, const char* pid, const char* path, char* buf) {
  unique_fd dir(::openat(proc, pid, kDirFlags));
  if (!dir.ok()) return vanished(errno) || reaped(errno) ? use::gone : use::busy;
  use u = link_use(dir.get(), "exe", buf, path);
  if (u != use::clear) return u;
  u = maps_use(dir.get(), path);
  if (u != use::clear) return u;
  return fd_use(dir.get(), path, buf);
}

}  // namespace

int inst_tree_idle(const char* path) {
  if (path == nullptr || path[0] != '/') return 0;
  if (!inst_tree_unmounted(path)) return 0;
  unique_fd proc = inst_directory("/proc");
  if (!proc.ok()) return 0;
  dir_listing listing;
  if (!dir_open(proc.get(), listing)) return 0;
  char buf[kLinkSize + 1];
  size_t processes = 0;
  for (;;) {
    bool error = false;
    const char* name = dir_next(listing, &error);
    if (error) return 0;
    if (name == nullptr) return 1;
    if (!all_digits(name)) continue;
    if (++processes > kProcessLimit) return 0;
    if (process_use(proc.get(), name, path, buf) == use::busy) return 0;
  }
}

int inst_release_idle(const char* name) {
  if (name == nullptr) return 0;
  char path[kReleasePathSize];
  int n = snprintf(path, sizeof path, "%s/releases/%s", kAppRoot, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return 0;
  return inst_tree_idle(path);
}
