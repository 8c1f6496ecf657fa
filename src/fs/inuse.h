#pragma once
// In-use check before a tree is deleted: nothing mounted inside it, and no
// process on the system running from it, mapping a file of it, holding a
// descriptor into it or working in it. The scan of /proc is a snapshot;
// callers hold the installation lease and have stopped the application first.
// Whatever cannot be established counts as busy. Nothing here sets the error
// message.
#include <cstddef>
#include <cstdint>

// What every other process held when /proc was scanned: the targets of each
// thread's executable, working directory, root directory and descriptors, and
// its mappings, each text once. Owned; freed with the scan. A scan that could
// not be completed (an unreadable process, a limit reached) makes every tree
// busy. This process is never part of a scan: the checks look at it afresh,
// since it opens and closes the very trees it checks.
struct inuse_scan {
  inuse_scan() = default;
  inuse_scan(const inuse_scan&) = delete;
  inuse_scan& operator=(const inuse_scan&) = delete;
  ~inuse_scan();

  bool taken = false;     // a scan was attempted
  bool complete = false;  // and read every process
  char* text = nullptr;   // entries: a kind byte, the text, a NUL
  size_t used = 0;
  size_t capacity = 0;
  uint32_t* slots = nullptr;  // offsets of the entries in text, by hash
  size_t slot_count = 0;
  size_t entries = 0;
};

inline constexpr unsigned char kScanLink = 1;     // compared by the path rule
inline constexpr unsigned char kScanMapping = 2;  // a maps line from its first "/"

// Scans every process but this one into scan (which must be fresh). 1 when
// every process was read; 0 otherwise, and the scan then makes every tree
// busy.
int fs_scan_processes(inuse_scan* scan);
// Adds one text of the given kind; false when it cannot be kept (no room, or a
// NUL inside), which must end the scan as incomplete.
bool fs_scan_record(inuse_scan* scan, const char* text, size_t length, unsigned char kind);

// 1 when inst_tree_unmounted(path) holds, no text of a complete scan lies
// inside path (by the rule of fs_path_inside) or, for a mapping, names it
// anywhere, and this process, looked at now, uses nothing inside it; every
// other mount of the path's file system that shows part of the tree (a bind
// mount of a directory in it or above it) is checked the same way. 0
// otherwise, also for a path of 4224 bytes or more.
int inst_tree_idle_in(const inuse_scan* scan, const char* path);
// inst_tree_idle_in of "<application root>/releases/<name>"; 0 when that path
// would need 4224 bytes or more.
int inst_release_idle_in(const inuse_scan* scan, const char* name);
// As inst_release_idle_in, scanning first when scan was not taken yet: the
// first check of a walk over many releases pays for the one scan.
int inst_release_idle_once(inuse_scan* scan, const char* name);

// A fresh scan checked against one tree: inst_tree_idle_in after
// fs_scan_processes.
int inst_tree_idle(const char* path);
// inst_tree_idle of "<application root>/releases/<name>"; 0 when that path
// would need 4224 bytes or more.
int inst_release_idle(const char* name);
