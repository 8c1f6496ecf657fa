// The in-use check, in two halves:
//   1. the views of the tree: the path itself and every other path under
//      which this mount namespace shows part of it (a bind mount of a
//      directory inside it, or of one above it, elsewhere), read from the
//      mount table
//   2. the walk of /proc: every thread of every process, since a process
//      whose main thread has ended shows nothing at its own level while its
//      other threads still hold files; each thread's executable, mappings and
//      descriptors are compared with every view
#include "fs/inuse.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/buffer.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "fs/dir.h"
#include "fs/mount.h"
#include "fs/tree.h"

namespace {

constexpr size_t kProcessLimit = 65536;
constexpr size_t kThreadLimit = 65536;
constexpr size_t kDescriptorLimit = 65536;
constexpr size_t kLinkSize = 8191;
constexpr size_t kLineSize = 8192;
constexpr size_t kReleasePathSize = 4224;
constexpr size_t kDeviceSize = 32;
// More views than this cannot be checked; the tree then counts as busy.
constexpr size_t kViewLimit = 32;
// A view holds at most a release path (a longer path cannot be checked).
constexpr size_t kViewSize = kReleasePathSize;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

enum class use { clear, busy, gone };

// ENOENT: the one thing looked at does not exist (no executable, descriptor
// closed meanwhile). ESRCH: the kernel's answer once the process or thread
// itself was reaped after its /proc directory was opened; it can no longer
// use anything.
bool vanished(int err) {
  return err == ENOENT;
}
bool reaped(int err) {
  return err == ESRCH;
}
// A listing of a thread's or process's own /proc directory fails with either
// once it has been reaped.
bool listing_gone(int err) {
  return vanished(err) || reaped(err);
}

bool all_digits(const char* name) {
  if (name[0] == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// Every path under which the tree can be reached, each kViewSize bytes.
struct tree_views {
  wiped_buffer paths;
  size_t count = 0;
  const char* at(size_t i) const { return paths.data() + i * kViewSize; }
};

// Adds a view unless it is already there; 0 when there is no room.
int add_view(tree_views& views, const char* base, const char* tail) {
  // The root "/" joined with a tail is the tail; both empty are the root.
  if (strcmp(base, "/") == 0) base = "";
  if (base[0] == '\0' && tail[0] == '\0') tail = "/";
  const size_t a = strlen(base);
  const size_t b = strlen(tail);
  if (a + b >= kViewSize) return 0;
  char path[kViewSize];
  memcpy(path, base, a);
  memcpy(path + a, tail, b + 1);
  for (size_t i = 0; i < views.count; ++i) {
    if (strcmp(views.at(i), path) == 0) return 1;
  }
  if (views.count == kViewLimit) return 0;
  memcpy(views.paths.data() + views.count * kViewSize, path, a + b + 1);
  ++views.count;
  return 1;
}

// When path is prefix or lies below it, *tail is what follows the prefix
// ("" or "/..."); the root "/" is above every absolute path.
bool below(const char* prefix, const char* path, const char** tail) {
  if (strcmp(prefix, "/") == 0) {
    if (path[0] != '/') return false;
    *tail = strcmp(path, "/") == 0 ? "" : path;
    return true;
  }
  const size_t n = strlen(prefix);
  if (strncmp(path, prefix, n) != 0 || (path[n] != '\0' && path[n] != '/')) return false;
  *tail = path + n;
  return true;
}

// One line of the mount table, decoded.
struct mount_entry {
  char device[kDeviceSize];
  char root[kViewSize];
  char point[kViewSize];
};

bool copy_field(const char* line, size_t length, int index, char* out, size_t size) {
  const char* field = nullptr;
  size_t n = 0;
  if (!inst_mount_field(line, length, index, &field, &n) || n >= size) return false;
  memcpy(out, field, n);
  out[n] = '\0';
  return true;
}

// The next entry of the table: 1 read, 0 end, -1 unreadable or not parsed.
int next_mount(line_reader& r, char* line, mount_entry& m) {
  size_t length = 0;
  int got = read_line(r, line, kLineSize, &length);
  if (got <= 0) return got;
  const char* root = nullptr;
  size_t root_size = 0;
  const char* point = nullptr;
  size_t point_size = 0;
  if (!copy_field(line, length, kMountDeviceField, m.device, sizeof m.device) ||
      !inst_mount_field(line, length, kMountRootField, &root, &root_size) ||
      !inst_mount_field(line, length, kMountPointField, &point, &point_size) ||
      !inst_mount_decode(root, root_size, m.root) ||
      !inst_mount_decode(point, point_size, m.point)) {
    return -1;
  }
  return 1;
}

unique_fd mount_table() {
  unique_fd proc = inst_directory("/proc");
  if (!proc.ok()) return proc;
  return unique_fd(::openat(proc.get(), "self/mountinfo", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

// Half 1. The mount that shows the path (the one with the longest mount
// point above it; of equal ones the later, mounted on top) gives its file
// system and the tree's place in it; every mount of that file system whose
// root lies above that place, or inside it, shows (part of) the tree too.
int tree_views_of(const char* path, tree_views& views) {
  if (!views.paths.allocate(kViewLimit * kViewSize - 1)) return 0;
  if (!add_view(views, path, "")) return 0;

  char line[kLineSize];
  mount_entry m;
  char device[kDeviceSize] = "";
  char inside[kViewSize] = "";  // the tree's place within its file system
  size_t best = 0;
  bool found = false;
  {
    unique_fd table = mount_table();
    if (!table.ok()) return 0;
    line_reader r;
    r.fd = table.get();
    for (;;) {
      int got = next_mount(r, line, m);
      if (got < 0) return 0;
      if (got == 0) break;
      const char* tail = nullptr;
      const size_t n = strlen(m.point);
      if (!below(m.point, path, &tail) || (found && n < best)) continue;
      // The mount's root joined with what follows its mount point.
      const char* root = strcmp(m.root, "/") == 0 ? "" : m.root;
      if (root[0] == '\0' && tail[0] == '\0') tail = "/";
      const size_t a = strlen(root);
      const size_t b = strlen(tail);
      if (a + b >= sizeof inside) return 0;
      memcpy(inside, root, a);
      memcpy(inside + a, tail, b + 1);
      memcpy(device, m.device, sizeof device);
      best = n;
      found = true;
    }
  }
  if (!found) return 1;

  unique_fd table = mount_table();
  if (!table.ok()) return 0;
  line_reader r;
  r.fd = table.get();
  for (;;) {
    int got = next_mount(r, line, m);
    if (got < 0) return 0;
    if (got == 0) return 1;
    if (strcmp(m.device, device) != 0) continue;
    const char* tail = nullptr;
    if (below(m.root, inside, &tail)) {
      if (!add_view(views, m.point, tail)) return 0;
    } else if (below(inside, m.root, &tail)) {
      if (!add_view(views, m.point, "")) return 0;
    }
  }
}

bool inside_any(const char* target, const tree_views& views) {
  for (size_t i = 0; i < views.count; ++i) {
    if (inst_path_inside(target, views.at(i))) return true;
  }
  return false;
}

// Reads a link into buf (kLinkSize + 1 bytes). A target that fills the buffer
// may have been cut short, so it counts as busy.
use link_use(int dir, const char* name, char* buf, const tree_views& views) {
  ssize_t n = ::readlinkat(dir, name, buf, kLinkSize);
  if (n < 0) {
    if (vanished(errno)) return use::clear;
    if (reaped(errno)) return use::gone;
    return use::busy;
  }
  if (static_cast<size_t>(n) >= kLinkSize) return use::busy;
  buf[n] = '\0';
  return inside_any(buf, views) ? use::busy : use::clear;
}

// Any line naming a view (a mapped library or data file below it) is busy.
use maps_use(int task_dir, const tree_views& views) {
  unique_fd maps(::openat(task_dir, "maps", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!maps.ok()) {
    if (vanished(errno)) return use::clear;
    if (reaped(errno)) return use::gone;
    return use::busy;
  }
  line_reader r;
  r.fd = maps.get();
  char line[kLineSize];
  for (;;) {
    size_t length = 0;
    // A line too long for the buffer fails without an errno of its own.
    errno = 0;
    int got = read_line(r, line, sizeof line, &length);
    if (got < 0) return reaped(errno) ? use::gone : use::busy;
    if (got == 0) return use::clear;
    for (size_t i = 0; i < views.count; ++i) {
      if (memmem(line, length, views.at(i), strlen(views.at(i))) != nullptr) return use::busy;
    }
  }
}

use fd_use(int task_dir, const tree_views& views, char* buf) {
  unique_fd fds(::openat(task_dir, "fd", kDirFlags));
  if (!fds.ok()) {
    if (vanished(errno)) return use::clear;
    if (reaped(errno)) return use::gone;
    return use::busy;
  }
  dir_listing listing;
  if (!dir_open(fds.get(), listing)) return listing_gone(errno) ? use::gone : use::busy;
  size_t seen = 0;
  for (;;) {
    bool error = false;
    const char* name = dir_next(listing, &error);
    if (error) return listing_gone(errno) ? use::gone : use::busy;
    if (name == nullptr) return use::clear;
    if (name[0] == '.') continue;
    if (++seen > kDescriptorLimit) return use::busy;
    use u = link_use(fds.get(), name, buf, views);
    if (u != use::clear) return u;
  }
}

// One thread: its process's executable and mappings as it sees them, and its
// descriptor table (threads may have tables of their own).
use thread_use(int tasks, const char* tid, const tree_views& views, char* buf) {
  unique_fd dir(::openat(tasks, tid, kDirFlags));
  if (!dir.ok()) return vanished(errno) || reaped(errno) ? use::gone : use::busy;
  use u = link_use(dir.get(), "exe", buf, views);
  if (u != use::clear) return u;
  u = maps_use(dir.get(), views);
  if (u != use::clear) return u;
  return fd_use(dir.get(), views, buf);
}

// Half 2 for one process. A thread that ended meanwhile uses nothing; the
// process's other threads are still looked at.
use process_use(int proc, const char* pid, const tree_views& views, char* buf) {
  unique_fd dir(::openat(proc, pid, kDirFlags));
  if (!dir.ok()) return vanished(errno) || reaped(errno) ? use::gone : use::busy;
  unique_fd tasks(::openat(dir.get(), "task", kDirFlags));
  if (!tasks.ok()) return vanished(errno) || reaped(errno) ? use::gone : use::busy;
  dir_listing listing;
  if (!dir_open(tasks.get(), listing)) return listing_gone(errno) ? use::gone : use::busy;
  size_t threads = 0;
  for (;;) {
    bool error = false;
    const char* tid = dir_next(listing, &error);
    if (error) return listing_gone(errno) ? use::gone : use::busy;
    if (tid == nullptr) return use::clear;
    if (!all_digits(tid)) continue;
    if (++threads > kThreadLimit) return use::busy;
    if (thread_use(tasks.get(), tid, views, buf) == use::busy) return use::busy;
  }
}

}  // namespace

int inst_tree_idle(const char* path) {
  if (path == nullptr || path[0] != '/') return 0;
  if (!inst_tree_unmounted(path)) return 0;
  tree_views views;
  if (!tree_views_of(path, views)) return 0;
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
    if (process_use(proc.get(), name, views, buf) == use::busy) return 0;
  }
}

int inst_release_idle(const char* name) {
  if (name == nullptr) return 0;
  char path[kReleasePathSize];
  int n = snprintf(path, sizeof path, "%s/releases/%s", kAppRoot, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return 0;
  return inst_tree_idle(path);
}
