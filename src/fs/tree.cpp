/*
 * Walks a private tree, copying it or removing it. ota_tree lists a directory through dir_open and
 * dir_next and checks each entry's status against the tree rules. It hands regular files to
 * tree_file and directories to tree_dir, which reopens and rechecks the child and recurses with
 * the same counters. ota_remove_tree checks the root, empties it through ota_tree with destination
 * -1, then removes it. Each refusal or failed call is recorded and stops the walk.
 */
#include "fs/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/buffer.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "base/why.h"
#include "fs/atomic.h"
#include "fs/dir.h"
#include "fs/private.h"
#include "fs/read.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A call of the walk, recorded when it fails.
bool done_or_record(int result, const char* op, int dir, const char* name) {
  if (result == 0) return true;
  why_call(op, dir, name);
  return false;
}

// An entry the tree rules refuse, recorded.
bool refuse(const char* rule, int dir, const char* name, const struct stat& st) {
  why_refused(rule, dir, name, st);
  return false;
}

// One regular file of the walk: checked against the tree rules, then unlinked
// (removal) or copied as a private file.
bool tree_file(int source, int destination, const char* name, const struct stat& st,
               uint64_t* bytes) {
  if (st.st_nlink != 1 || st.st_size < 0) return refuse("tree-file-one-link", source, name, st);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t total = 0;
  if (size > kComponentLimit) return refuse("tree-file-size", source, name, st);
  // The running total is checked before the file is handled but only advanced for a copy, so a
  // removal is bounded per file, never by kTreeByteLimit.
  if (__builtin_add_overflow(*bytes, size, &total) || total > kTreeByteLimit) {
    return refuse("tree-total-bytes", source, name, st);
  }
  if (destination < 0) return done_or_record(::unlinkat(source, name, 0), "unlinkat", source, name);
  *bytes = total;
  wiped_buffer data;
  struct stat read_st {};
  // inst_read opens the name again with its own one-link, size and unchanged checks; the device
  // and inode test below ties that open to the listed entry.
  if (inst_read(source, name, kComponentLimit, data, &read_st) != 1) return false;
  // The bytes copied must be those of the entry that passed the checks above.
  if (read_st.st_dev != st.st_dev || read_st.st_ino != st.st_ino) {
    return refuse("unchanged-while-copied", source, name, read_st);
  }
  return cfg_atomic(destination, name, data.data(), data.size()) == 1;
}

bool tree_dir(int source, int destination, const char* name, const struct stat& st, int depth,
              uint32_t* entries, uint64_t* bytes) {
  // Opened with O_NOFOLLOW and O_DIRECTORY and then compared with the listed status, so a name
  // replaced after fstatat is refused rather than entered.
  unique_fd child(::openat(source, name, kDirFlags));
  if (!done_or_record(child.ok() ? 0 : -1, "openat", source, name)) return false;
  struct stat opened {};
  if (!done_or_record(::fstat(child.get(), &opened), "fstat", source, name)) return false;
  if (!fs_private(opened) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return refuse("tree-private-directory", source, name, opened);
  }
  unique_fd target;
  if (destination >= 0) {
    target = inst_child_dir(destination, name);
    if (!target.ok()) return false;
  }
  // The recursion shares entries and bytes, so the limits count over the whole tree; a depth + 1
  // of 5 makes the call return 0.
  if (!ota_tree(child.get(), target.get(), st.st_dev, depth + 1, entries, bytes)) return false;
  if (destination >= 0) return true;
  return done_or_record(::unlinkat(source, name, AT_REMOVEDIR), "unlinkat", source, name);
}

}  // namespace

dir_listing::~dir_listing() {
  if (stream != nullptr) {
    // errno is kept across closedir so a caller reporting an earlier failure still sees its value.
    int saved = errno;
    ::closedir(stream);
    errno = saved;
  }
}

int dir_open(int dir, dir_listing& out) {
  if (out.stream != nullptr) return 0;
  // fdopendir takes ownership of the descriptor it is given, so a new one for "." keeps dir itself
  // open and usable.
  unique_fd self(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self.ok()) return 0;
  DIR* stream = ::fdopendir(self.get());
  if (stream == nullptr) return 0;
  (void)self.release();  // owned by the stream now
  out.stream = stream;
  return 1;
}

const char* dir_next(dir_listing& listing, bool* error) {
  *error = false;
  if (listing.stream == nullptr) {
    *error = true;
    return nullptr;
  }
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno beforehand tells them
    // apart.
    errno = 0;
    struct dirent* entry = ::readdir(listing.stream);
    if (entry == nullptr) {
      *error = errno != 0;
      return nullptr;
    }
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    return entry->d_name;
  }
}

int ota_tree(int source, int destination, dev_t device, int depth, uint32_t* entries,
             uint64_t* bytes) {
  if (source < 0 || entries == nullptr || bytes == nullptr) return 0;
  if (depth < 0 || depth > kTreeDepthLimit) return 0;
  dir_listing listing;
  if (!dir_open(source, listing)) {
    why_call("opendir", source, nullptr);
    return 0;
  }
  for (;;) {
    bool error = false;
    const char* name = dir_next(listing, &error);
    if (error) {
      why_call("readdir", source, nullptr);
      return 0;
    }
    if (name == nullptr) break;
    // Counted before the entry is examined, directories included; the 8193rd entry of the whole
    // walk fails.
    if (*entries >= kTreeEntryLimit) {
      why_refused_text("tree-entries", source, name, "more than 8192 entries");
      return 0;
    }
    ++*entries;
    struct stat st {};
    if (!done_or_record(::fstatat(source, name, &st, AT_SYMLINK_NOFOLLOW), "fstatat", source,
                        name)) {
      return 0;
    }
    if (!fs_private(st) || st.st_dev != device) return refuse("tree-private", source, name, st);
    if (S_ISREG(st.st_mode)) {
      if (!tree_file(source, destination, name, st, bytes)) return 0;
    } else if (S_ISDIR(st.st_mode)) {
      if (!tree_dir(source, destination, name, st, depth, entries, bytes)) return 0;
    } else {
      return refuse("tree-file-or-directory", source, name, st);
    }
  }
  // The directory written, or emptied on removal, is synced so its new or removed entries persist.
  const int synced = destination >= 0 ? destination : source;
  return done_or_record(::fsync(synced), "fsync", synced, nullptr) ? 1 : 0;
}

int ota_remove_tree(int dir, const char* name) {
  if (dir < 0 || !fs_component(name)) return 0;
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return 1;
    why_call("fstatat", dir, name);
    return 0;
  }
  struct stat parent {};
  if (!done_or_record(::fstat(dir, &parent), "fstat", dir, nullptr)) return 0;
  unique_fd tree(::openat(dir, name, kDirFlags));
  if (!done_or_record(tree.ok() ? 0 : -1, "openat", dir, name)) return 0;
  struct stat opened {};
  if (!done_or_record(::fstat(tree.get(), &opened), "fstat", dir, name)) return 0;
  // The device is compared with the parent's, keeping the tree on dir's file system, and the inode
  // with the fstatat result, so the directory opened is the entry checked.
  if (!fs_private(opened) || opened.st_dev != parent.st_dev || opened.st_ino != st.st_ino) {
    return refuse("tree-private-directory", dir, name, opened) ? 1 : 0;
  }
  uint32_t entries = 0;
  uint64_t bytes = 0;
  if (!ota_tree(tree.get(), -1, opened.st_dev, 0, &entries, &bytes)) return 0;
  tree.reset();
  if (!done_or_record(::unlinkat(dir, name, AT_REMOVEDIR), "unlinkat", dir, name)) return 0;
  return done_or_record(::fsync(dir), "fsync", dir, nullptr) ? 1 : 0;
}
