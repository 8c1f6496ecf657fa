// The in-use check, in two halves:
//   1. the views of the tree: the path itself and every other path under
//      which this mount namespace shows part of it (a bind mount of a
//      directory inside it, or of one above it, elsewhere), read from the
//      mount table
//   2. the walk of /proc: every thread of every process, since a process
//      whose main thread has ended shows nothing at its own level while its
//      other threads still hold files. The executable and the mappings belong
//      to the address space all threads of a process share, and are read
//      once per process; working and root directories and descriptors can be
//      a thread's own and are read per thread (a process of one thread, the
//      common case, is read at its own level without listing its threads).
//      What the walk finds is recorded once per scan (each text once, however
//      many threads hold it), and every tree is then compared with that
//      record: checking many trees costs one walk and a look at the record
//      per tree, not a walk per tree
#include "fs/inuse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/buffer.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "fs/dir.h"
#include "fs/mount.h"

namespace {

constexpr size_t kProcessLimit = 65536;
constexpr size_t kThreadLimit = 65536;
constexpr size_t kDescriptorLimit = 65536;
constexpr size_t kLinkSize = 8191;
constexpr size_t kLineSize = 8192;
constexpr size_t kReleasePathSize = 4224;
constexpr size_t kDeviceSize = 32;
constexpr size_t kProcListingSize = 32768;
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
  if (!fs_mount_field(line, length, index, &field, &n) || n >= size) return false;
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
      !fs_mount_field(line, length, kMountRootField, &root, &root_size) ||
      !fs_mount_field(line, length, kMountPointField, &point, &point_size) ||
      !fs_mount_decode(root, root_size, m.root) || !fs_mount_decode(point, point_size, m.point)) {
    return -1;
  }
  return 1;
}

unique_fd mount_table() {
  unique_fd proc = inst_directory("/proc");
  if (!proc.ok()) return proc;
  return unique_fd(::openat(proc.get(), "self/mountinfo", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

// Calls visit with every entry of this process's mount table in order: 1 at
// its end; 0 when it cannot be read or parsed, or visit answers false.
template <typename Visit>
int each_mount(Visit&& visit) {
  unique_fd table = mount_table();
  if (!table.ok()) return 0;
  line_reader r;
  r.fd = table.get();
  char line[kLineSize];
  mount_entry m;
  for (;;) {
    const int got = next_mount(r, line, m);
    if (got < 0) return 0;
    if (got == 0) return 1;
    if (!visit(m)) return 0;
  }
}

// Half 1. The mount that shows the path (the one with the longest mount
// point above it; of equal ones the later, mounted on top) gives its file
// system and the tree's place in it; every mount of that file system whose
// root lies above that place, or inside it, shows (part of) the tree too.
int tree_views_of(const char* path, tree_views& views) {
  if (!views.paths.allocate(kViewLimit * kViewSize - 1)) return 0;
  if (!add_view(views, path, "")) return 0;

  char device[kDeviceSize] = "";
  char inside[kViewSize] = "";  // the tree's place within its file system
  size_t best = 0;
  bool found = false;
  const int read = each_mount([&](const mount_entry& m) {
    const char* tail = nullptr;
    const size_t n = strlen(m.point);
    if (!below(m.point, path, &tail) || (found && n < best)) return true;
    // The mount's root joined with what follows its mount point.
    const char* root = strcmp(m.root, "/") == 0 ? "" : m.root;
    if (root[0] == '\0' && tail[0] == '\0') tail = "/";
    const size_t a = strlen(root);
    const size_t b = strlen(tail);
    if (a + b >= sizeof inside) return false;
    memcpy(inside, root, a);
    memcpy(inside + a, tail, b + 1);
    memcpy(device, m.device, sizeof device);
    best = n;
    found = true;
    return true;
  });
  if (!read) return 0;
  if (!found) return 1;

  return each_mount([&](const mount_entry& m) {
    if (strcmp(m.device, device) != 0) return true;
    const char* tail = nullptr;
    if (below(m.root, inside, &tail)) return add_view(views, m.point, tail) != 0;
    if (below(inside, m.root, &tail)) return add_view(views, m.point, "") != 0;
    return true;
  });
}

bool inside_any(const char* target, const tree_views& views) {
  for (size_t i = 0; i < views.count; ++i) {
    if (fs_path_inside(target, views.at(i))) return true;
  }
  return false;
}

bool names_any(const char* line, size_t length, const tree_views& views) {
  for (size_t i = 0; i < views.count; ++i) {
    if (memmem(line, length, views.at(i), strlen(views.at(i))) != nullptr) return true;
  }
  return false;
}

// Where what a thread holds goes: compared with the views of one tree at
// once, or recorded in a scan for every tree checked later.
struct holdings {
  const tree_views* views = nullptr;
  inuse_scan* scan = nullptr;
  // The link count of /proc/PID/task is 2 plus the number of threads on
  // this kernel (established on this process before the walk): a process
  // whose count is 3 has one thread, its leader, and is read at its own level
  // without listing its threads.
  bool links_count_threads = false;
};

use held_link(holdings& h, const char* target) {
  if (h.views != nullptr) return inside_any(target, *h.views) ? use::busy : use::clear;
  // Every view is an absolute path: only an absolute target can lie inside one.
  if (target[0] != '/') return use::clear;
  return fs_scan_record(h.scan, target, strlen(target), kScanLink) ? use::clear : use::busy;
}

use held_mapping(holdings& h, const char* line, size_t length) {
  if (h.views != nullptr) return names_any(line, length, *h.views) ? use::busy : use::clear;
  // The fields before the path hold no "/", and every view begins with one:
  // whatever can name a view lies from the first "/" on.
  const char* slash = static_cast<const char*>(memchr(line, '/', length));
  if (slash == nullptr) return use::clear;
  const size_t rest = length - static_cast<size_t>(slash - line);
  return fs_scan_record(h.scan, slash, rest, kScanMapping) ? use::clear : use::busy;
}

// The answer for a look that failed with err.
use failed(int err) {
  if (vanished(err)) return use::clear;
  if (reaped(err)) return use::gone;
  return use::busy;
}

// Reads a link into buf (kLinkSize + 1 bytes). A target that fills the buffer
// may have been cut short, so it counts as busy. *read tells whether there
// was a target to look at.
use link_use(int dir, const char* name, char* buf, holdings& h, bool* read = nullptr) {
  ssize_t n = ::readlinkat(dir, name, buf, kLinkSize);
  if (n < 0) return failed(errno);
  if (read != nullptr) *read = true;
  if (static_cast<size_t>(n) >= kLinkSize) return use::busy;
  buf[n] = '\0';
  return held_link(h, buf);
}

// Any line naming a view (a mapped library or data file below it) is busy.
// The kernel hands out at most a page of the table per read, so the lines are
// cut from the bytes as they come rather than copied out one by one; a line
// longer than kLineSize - 1 bytes (its newline included) cannot be judged and
// counts as busy, the last one of the table without a newline as it is. *read
// tells whether the table had any line: a thread without an address space
// (a kernel thread, a main thread that has ended) shows none.
use maps_use(int task_dir, holdings& h, bool* read) {
  unique_fd maps(::openat(task_dir, "maps", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!maps.ok()) return failed(errno);
  char data[2 * kLineSize];
  size_t have = 0;
  for (;;) {
    ssize_t n = ::read(maps.get(), data + have, sizeof data - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return reaped(errno) ? use::gone : use::busy;
    const bool end = n == 0;
    have += static_cast<size_t>(n);
    size_t at = 0;
    for (;;) {
      const char* nl = static_cast<const char*>(memchr(data + at, '\n', have - at));
      if (nl == nullptr && !(end && at < have)) break;
      const size_t length = nl == nullptr ? have - at : static_cast<size_t>(nl - data) + 1 - at;
      if (length > kLineSize - 1) return use::busy;
      *read = true;
      if (held_mapping(h, data + at, length) == use::busy) return use::busy;
      at += length;
    }
    if (end) return use::clear;
    have -= at;
    if (have > kLineSize - 1) return use::busy;
    memmove(data, data + at, have);
  }
}

// Calls visit with every name of the opened /proc directory but those that
// begin with "." (itself, its parent, and what a descriptor table ignores),
// reading the entries straight into buf: no second descriptor, no status.
// What visit answers other than clear ends the listing with that answer.
template <typename Visit>
use each_name(int dir, void* buf, size_t size, Visit&& visit) {
  for (;;) {
    const ssize_t n = ::getdents64(dir, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return listing_gone(errno) ? use::gone : use::busy;
    if (n == 0) return use::clear;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(static_cast<char*>(buf) + at);
      at += entry->d_reclen;
      if (entry->d_name[0] == '.') continue;
      const use u = visit(entry->d_name);
      if (u != use::clear) return u;
    }
  }
}

// A listing of a thread list or descriptor table; /proc itself takes a larger
// one.
struct small_listing {
  alignas(struct dirent64) char bytes[4096];
};

use fd_use(int task_dir, holdings& h, char* buf) {
  unique_fd fds(::openat(task_dir, "fd", kDirFlags));
  if (!fds.ok()) return failed(errno);
  small_listing listing;
  size_t seen = 0;
  return each_name(fds.get(), listing.bytes, sizeof listing.bytes, [&](const char* name) {
    if (++seen > kDescriptorLimit) return use::busy;
    return link_use(fds.get(), name, buf, h);
  });
}

// What the threads of one process have shown so far. Threads of one process
// always share its address space (a thread cannot be created without it), so
// its executable and mappings are read from the first thread that shows them
// and not again; working and root directories and descriptor tables can be
// a thread's own, and are read for every thread.
struct shared_space {
  bool exe = false;
  bool maps = false;
};

// One thread (or a process of one thread), read below its /proc directory.
use thread_use(int dir, holdings& h, char* buf, shared_space& space) {
  use u = use::clear;
  if (!space.exe && (u = link_use(dir, "exe", buf, h, &space.exe)) != use::clear) return u;
  if (!space.maps && (u = maps_use(dir, h, &space.maps)) != use::clear) return u;
  if ((u = link_use(dir, "cwd", buf, h)) != use::clear) return u;
  if ((u = link_use(dir, "root", buf, h)) != use::clear) return u;
  return fd_use(dir, h, buf);
}

use opened(int dir, const char* name, unique_fd& out) {
  out.reset(::openat(dir, name, kDirFlags));
  if (out.ok()) return use::clear;
  return vanished(errno) || reaped(errno) ? use::gone : use::busy;
}

// Half 2 for one process. A thread that ended meanwhile uses nothing; the
// process's other threads are still looked at.
use process_use(int proc, const char* pid, holdings& h, char* buf) {
  unique_fd dir;
  use u = opened(proc, pid, dir);
  if (u != use::clear) return u;
  shared_space space;
  if (h.links_count_threads) {
    struct stat st {};
    if (::fstatat(dir.get(), "task", &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return vanished(errno) || reaped(errno) ? use::gone : use::busy;
    }
    if (st.st_nlink == 3) return thread_use(dir.get(), h, buf, space);
  }
  unique_fd tasks;
  if ((u = opened(dir.get(), "task", tasks)) != use::clear) return u;
  small_listing listing;
  size_t threads = 0;
  u = each_name(tasks.get(), listing.bytes, sizeof listing.bytes, [&](const char* tid) {
    if (!all_digits(tid)) return use::clear;
    if (++threads > kThreadLimit) return use::busy;
    unique_fd thread;
    use t = opened(tasks.get(), tid, thread);
    if (t == use::clear) t = thread_use(thread.get(), h, buf, space);
    return t == use::busy ? use::busy : use::clear;
  });
  return u;
}

// Whether this kernel counts threads in the link count of a thread list:
// this process's own, against its own listing.
bool links_count_threads(int proc) {
  struct stat st {};
  if (::fstatat(proc, "self/task", &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  unique_fd tasks(::openat(proc, "self/task", kDirFlags));
  if (!tasks.ok()) return false;
  small_listing listing;
  size_t threads = 0;
  const use u = each_name(tasks.get(), listing.bytes, sizeof listing.bytes, [&](const char*) {
    ++threads;
    return use::clear;
  });
  return u == use::clear && st.st_nlink == 2 + threads;
}

// This process, looked at now: unlike every other, it changes what it holds
// between the scan and the checks (it opens and closes the trees it works
// on), so it is never part of a scan.
bool self_holds(const tree_views& views) {
  unique_fd proc = inst_directory("/proc");
  if (!proc.ok()) return true;
  char pid[16];
  snprintf(pid, sizeof pid, "%d", static_cast<int>(::getpid()));
  holdings h;
  h.views = &views;
  char buf[kLinkSize + 1];
  return process_use(proc.get(), pid, h, buf) == use::busy;
}

constexpr size_t kScanTextLimit = size_t{4} << 20;
constexpr size_t kScanFirstSlots = 1024;
constexpr uint32_t kEmptySlot = UINT32_MAX;

uint32_t text_hash(const char* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(p[i]);
    h *= 16777619u;
  }
  return h;
}

// An entry is its kinds (one byte), its text and a NUL.
const char* entry_text(const inuse_scan* scan, uint32_t at) {
  return scan->text + at + 1;
}

bool same_entry(const inuse_scan* scan, uint32_t at, const char* p, size_t n) {
  const char* t = entry_text(scan, at);
  return strncmp(t, p, n) == 0 && t[n] == '\0';
}

// Places an entry in the slot table (its size a power of two, at most half
// full).
void place(uint32_t* slots, size_t count, uint32_t at, uint32_t hash) {
  size_t i = hash & (count - 1);
  while (slots[i] != kEmptySlot) i = (i + 1) & (count - 1);
  slots[i] = at;
}

bool grow_slots(inuse_scan* scan) {
  const size_t count = scan->slot_count == 0 ? kScanFirstSlots : scan->slot_count * 2;
  auto* slots = static_cast<uint32_t*>(malloc(count * sizeof(uint32_t)));
  if (slots == nullptr) return false;
  memset(slots, 0xff, count * sizeof(uint32_t));
  for (size_t i = 0; i < scan->slot_count; ++i) {
    const uint32_t at = scan->slots[i];
    if (at == kEmptySlot) continue;
    const char* t = entry_text(scan, at);
    place(slots, count, at, text_hash(t, strlen(t)));
  }
  free(scan->slots);
  scan->slots = slots;
  scan->slot_count = count;
  return true;
}

}  // namespace

inuse_scan::~inuse_scan() {
  free(text);
  free(slots);
}

bool fs_scan_record(inuse_scan* scan, const char* p, size_t n, unsigned char kind) {
  // A text with a NUL of its own could not be compared whole.
  if (memchr(p, '\0', n) != nullptr) return false;
  if ((scan->entries + 1) * 2 > scan->slot_count && !grow_slots(scan)) return false;
  const uint32_t hash = text_hash(p, n);
  size_t i = hash & (scan->slot_count - 1);
  for (; scan->slots[i] != kEmptySlot; i = (i + 1) & (scan->slot_count - 1)) {
    if (same_entry(scan, scan->slots[i], p, n)) {
      scan->text[scan->slots[i]] = static_cast<char>(scan->text[scan->slots[i]] | kind);
      return true;
    }
  }
  const size_t need = n + 2;
  if (scan->used + need > kScanTextLimit) return false;
  if (scan->used + need > scan->capacity) {
    size_t capacity = scan->capacity == 0 ? 65536 : scan->capacity;
    while (capacity < scan->used + need) capacity *= 2;
    if (capacity > kScanTextLimit) capacity = kScanTextLimit;
    auto* text = static_cast<char*>(realloc(scan->text, capacity));
    if (text == nullptr) return false;
    scan->text = text;
    scan->capacity = capacity;
  }
  const auto at = static_cast<uint32_t>(scan->used);
  scan->text[at] = static_cast<char>(kind);
  memcpy(scan->text + at + 1, p, n);
  scan->text[at + 1 + n] = '\0';
  scan->used += need;
  scan->slots[i] = at;
  ++scan->entries;
  return true;
}

int fs_scan_processes(inuse_scan* scan) {
  scan->taken = true;
  scan->complete = false;
  unique_fd proc = inst_directory("/proc");
  if (!proc.ok()) return 0;
  char self[16];
  snprintf(self, sizeof self, "%d", static_cast<int>(::getpid()));
  holdings h;
  h.scan = scan;
  h.links_count_threads = links_count_threads(proc.get());
  char buf[kLinkSize + 1];
  // Some thousand processes fit one read.
  auto* listing = static_cast<char*>(aligned_alloc(alignof(struct dirent64), kProcListingSize));
  if (listing == nullptr) return 0;
  size_t processes = 0;
  const use u = each_name(proc.get(), listing, kProcListingSize, [&](const char* name) {
    if (!all_digits(name)) return use::clear;
    if (++processes > kProcessLimit) return use::busy;
    if (strcmp(name, self) == 0) return use::clear;
    return process_use(proc.get(), name, h, buf) == use::busy ? use::busy : use::clear;
  });
  free(listing);
  if (u != use::clear) return 0;
  scan->complete = true;
  return 1;
}

int inst_tree_idle_in(const inuse_scan* scan, const char* path) {
  if (scan == nullptr || !scan->complete || path == nullptr || path[0] != '/') return 0;
  if (!inst_tree_unmounted(path)) return 0;
  tree_views views;
  if (!tree_views_of(path, views)) return 0;
  for (size_t i = 0; i < scan->slot_count; ++i) {
    const uint32_t at = scan->slots[i];
    if (at == kEmptySlot) continue;
    const unsigned char kind = static_cast<unsigned char>(scan->text[at]);
    const char* t = entry_text(scan, at);
    if ((kind & kScanLink) != 0 && inside_any(t, views)) return 0;
    if ((kind & kScanMapping) != 0 && names_any(t, strlen(t), views)) return 0;
  }
  return self_holds(views) ? 0 : 1;
}

int inst_release_idle_in(const inuse_scan* scan, const char* name) {
  if (name == nullptr) return 0;
  char path[kReleasePathSize];
  int n = snprintf(path, sizeof path, "%s/releases/%s", kAppRoot, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return 0;
  return inst_tree_idle_in(scan, path);
}

int inst_release_idle_once(inuse_scan* scan, const char* name) {
  if (scan == nullptr) return 0;
  if (!scan->taken) fs_scan_processes(scan);
  return inst_release_idle_in(scan, name);
}

int inst_tree_idle(const char* path) {
  if (path == nullptr || path[0] != '/') return 0;
  if (!inst_tree_unmounted(path)) return 0;
  inuse_scan scan;
  if (!fs_scan_processes(&scan)) return 0;
  return inst_tree_idle_in(&scan, path);
}

int inst_release_idle(const char* name) {
  inuse_scan scan;
  return inst_release_idle_once(&scan, name);
}
