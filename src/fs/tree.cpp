#include "fs/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/buffer.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "fs/atomic.h"
#include "fs/dir.h"
#include "fs/private.h"
#include "fs/read.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One regular file of the walk: checked against the tree rules, then unlinked
// (removal) or copied as a private file.
bool tree_file(int source, int destination, const char* name, const struct stat& st,
               uint64_t* bytes) {
  if (st.st_nlink != 1 || st.st_size < 0) return false;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t total = 0;
  if (size > kComponentLimit) return false;
  if (__builtin_add_overflow(*bytes, size, &total) || total > kTreeByteLimit) return false;
  if (destination < 0) return ::unlinkat(source, name, 0) == 0;
  *bytes = total;
  wiped_buffer data;
  struct stat read_st {};
  if (inst_read(source, name, kComponentLimit, data, &read_st) != 1) return false;
  // The bytes copied must be those of the entry that passed the checks above.
  if (read_st.st_dev != st.st_dev || read_st.st_ino != st.st_ino) return false;
  return cfg_atomic(destination, name, data.data(), data.size()) == 1;
}

bool tree_dir(int source, int destination, const char* name, const struct stat& st, int depth,
              uint32_t* entries, uint64_t* bytes) {
  unique_fd child(::openat(source, name, kDirFlags));
  if (!child.ok()) return false;
  struct stat opened {};
  if (::fstat(child.get(), &opened) != 0) return false;
  if (!fs_private(opened) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return false;
  }
  unique_fd target;
  if (destination >= 0) {
    target = inst_child_dir(destination, name);
    if (!target.ok()) return false;
  }
  if (!ota_tree(child.get(), target.get(), st.st_dev, depth + 1, entries, bytes)) return false;
  if (destination >= 0) return true;
  return ::unlinkat(source, name, AT_REMOVEDIR) == 0;
}

}  // namespace

dir_listing::~dir_listing() {
  if (stream != nullptr) {
    int saved = errno;
    ::closedir(stream);
    errno = saved;
  }
}

int dir_open(int dir, dir_listing& out) {
  if (out.stream != nullptr) return 0;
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
  if (!dir_open(source, listing)) return 0;
  for (;;) {
    bool error = false;
    const char* name = dir_next(listing, &error);
    if (error) return 0;
    if (name == nullptr) break;
    if (*entries >= kTreeEntryLimit) return 0;
    ++*entries;
    struct stat st {};
    if (::fstatat(source, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (!fs_private(st) || st.st_dev != device) return 0;
    if (S_ISREG(st.st_mode)) {
      if (!tree_file(source, destination, name, st, bytes)) return 0;
    } else if (S_ISDIR(st.st_mode)) {
      if (!tree_dir(source, destination, name, st, depth, entries, bytes)) return 0;
    } else {
      return 0;
    }
  }
  return ::fsync(destination >= 0 ? destination : source) == 0 ? 1 : 0;
}

int ota_remove_tree(int dir, const char* name) {
  if (dir < 0 || !fs_component(name)) return 0;
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 1 : 0;
  struct stat parent {};
  if (::fstat(dir, &parent) != 0) return 0;
  unique_fd tree(::openat(dir, name, kDirFlags));
  if (!tree.ok()) return 0;
  struct stat opened {};
  if (::fstat(tree.get(), &opened) != 0) return 0;
  if (!fs_private(opened) || opened.st_dev != parent.st_dev || opened.st_ino != st.st_ino) {
    return 0;
  }
  uint32_t entries = 0;
  uint64_t bytes = 0;
  if (!ota_tree(tree.get(), -1, opened.st_dev, 0, &entries, &bytes)) return 0;
  tree.reset();
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) return 0;
  return ::fsync(dir) == 0 ? 1 : 0;
}
