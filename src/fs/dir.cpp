#include "fs/dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/paths.h"
#include "base/why.h"
#include "fs/private.h"

namespace {

constexpr int kRootFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kComponentFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr uint32_t kTmpfsMagic = 0x01021994;
constexpr uint32_t kRamfsMagic = 0x858458F6;

// What a walk may do when its last component is missing.
enum class last_create {
  never,
  // Created on a memory file system only; a concurrent creation is fine.
  memory_fs,
  // Created exclusively; losing a race to another creator fails the walk.
  exclusive,
};

bool dot_name(const char* name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// The opened directory fd is private (and, with memory_fs, on a memory file
// system); a refusal is recorded against the directory itself.
bool private_opened(int fd, bool memory_fs) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    why_call("fstat", fd, nullptr);
    return false;
  }
  if (!fs_private_dir(st)) {
    why_refused("private-directory", fd, nullptr, st);
    return false;
  }
  if (memory_fs && runtime_memory_fs(fd) == 0) {
    why_refused_text("memory-file-system", fd, nullptr, "not on tmpfs or ramfs");
    return false;
  }
  return true;
}

// openat of a directory component, recorded when it fails.
unique_fd open_component(int parent, const char* name) {
  unique_fd fd(openat(parent, name, kComponentFlags));
  if (!fd.ok()) why_call("openat", parent, name);
  return fd;
}

// A call that changes a directory entry, recorded when it fails.
bool done_or_record(int result, const char* op, int dir, const char* name) {
  if (result == 0) return true;
  why_call(op, dir, name);
  return false;
}

// Opens the last component after it turned out to be missing, creating it
// as the policy allows. errno is the one of the failing call.
unique_fd create_last(int parent, const char* name, last_create policy) {
  switch (policy) {
    case last_create::never:
      why_call("openat", parent, name);
      return unique_fd();
    case last_create::memory_fs:
      if (runtime_memory_fs(parent) == 0) {
        why_error("openat", parent, name, ENOENT);
        errno = ENOENT;
        return unique_fd();
      }
      if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
        why_call("mkdirat", parent, name);
        return unique_fd();
      }
      break;
    case last_create::exclusive:
      // What is written under a new directory is lost with it after a power
      // loss unless its own entry was synced.
      if (!done_or_record(mkdirat(parent, name, 0700), "mkdirat", parent, name) ||
          !done_or_record(fsync(parent), "fsync", parent, nullptr)) {
        return unique_fd();
      }
      break;
  }
  return open_component(parent, name);
}

// Walks an absolute path of at most kPathMax bytes from "/" one component at a
// time, never following a link; at most two descriptors are open at once.
// Empty components (doubled or trailing slashes) are skipped, "." and ".."
// fail. Only the last component may be created, as the policy says.
unique_fd walk(const char* path, last_create policy) {
  char copy[kPathMax + 1];
  size_t len = strnlen(path, kPathMax + 1);
  if (len > kPathMax) {
    errno = ENAMETOOLONG;
    return unique_fd();
  }
  memcpy(copy, path, len + 1);

  unique_fd cur(open("/", kRootFlags));
  if (!cur.ok()) {
    why_call("open", -1, "/");
    return cur;
  }
  char* p = copy;
  for (;;) {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    char* name = p;
    while (*p != '\0' && *p != '/') ++p;
    if (*p == '/') *p++ = '\0';
    if (dot_name(name)) {
      errno = EINVAL;
      return unique_fd();
    }
    const char* rest = p;
    while (*rest == '/') ++rest;
    bool last = *rest == '\0';

    unique_fd next(openat(cur.get(), name, kComponentFlags));
    if (!next.ok() && errno == ENOENT && last) {
      next = create_last(cur.get(), name, policy);
      if (!next.ok()) return next;
    }
    if (!next.ok()) {
      why_call("openat", cur.get(), name);
      return next;
    }
    cur = std::move(next);
  }
  return cur;
}

}  // namespace

int fs_component(const char* name) {
  return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr && !dot_name(name) ? 1
                                                                                               : 0;
}

int runtime_memory_fs(int fd) {
  struct statfs sfs {};
  if (fstatfs(fd, &sfs) != 0) return 0;
  // f_type is a signed word on 32-bit ARM, where the ramfs value is negative.
  uint32_t type = static_cast<uint32_t>(sfs.f_type);
  return type == kTmpfsMagic || type == kRamfsMagic ? 1 : 0;
}

unique_fd runtime_directory(const char* path, bool create) {
  if (path == nullptr || path[0] != '/' || path[1] == '\0') {
    errno = EINVAL;
    return unique_fd();
  }
  unique_fd fd = walk(path, create ? last_create::memory_fs : last_create::never);
  if (!fd.ok()) return fd;
  if (!private_opened(fd.get(), true)) return unique_fd();
  return fd;
}

unique_fd inst_directory(const char* path) {
  if (path == nullptr || path[0] != '/') {
    errno = EINVAL;
    return unique_fd();
  }
  // The whole text is judged before the first open, so a name that exists
  // cannot make an unacceptable path acceptable.
  size_t len = 0;
  size_t start = 0;
  for (;; ++len) {
    unsigned char c = static_cast<unsigned char>(path[len]);
    if (c == '/' || c == '\0') {
      size_t n = len - start;
      if ((n == 1 && path[start] == '.') ||
          (n == 2 && path[start] == '.' && path[start + 1] == '.')) {
        errno = EINVAL;
        return unique_fd();
      }
      if (c == '\0') break;
      start = len + 1;
      continue;
    }
    if (c == '\\' || c < 0x20 || c == 0x7F) {
      errno = EINVAL;
      return unique_fd();
    }
  }
  if (len > kPathMax) {
    errno = ENAMETOOLONG;
    return unique_fd();
  }
  return walk(path, last_create::never);
}

unique_fd cfg_dir() {
  unique_fd fd = walk(kAppRoot, last_create::exclusive);
  if (!fd.ok()) return fd;
  if (!private_opened(fd.get(), false)) return unique_fd();
  return fd;
}

unique_fd inst_child_dir(int parent, const char* name) {
  if (fs_component(name) == 0) {
    errno = EINVAL;
    return unique_fd();
  }
  if (mkdirat(parent, name, 0700) == 0) {
    if (!done_or_record(fsync(parent), "fsync", parent, nullptr)) return unique_fd();
  } else if (errno != EEXIST) {
    why_call("mkdirat", parent, name);
    return unique_fd();
  }
  unique_fd fd = open_component(parent, name);
  if (!fd.ok()) return fd;
  if (!private_opened(fd.get(), false)) return unique_fd();
  return fd;
}

unique_fd inst_apps_dir(int parent, const char* name, bool create) {
  if (fs_component(name) == 0) {
    errno = EINVAL;
    return unique_fd();
  }
  if (create) {
    if (mkdirat(parent, name, 0700) == 0) {
      // The boot scripts look for this directory after a power loss too.
      if (!done_or_record(fsync(parent), "fsync", parent, nullptr)) return unique_fd();
    } else if (errno != EEXIST) {
      why_call("mkdirat", parent, name);
      return unique_fd();
    }
  }
  unique_fd fd = open_component(parent, name);
  if (!fd.ok()) return fd;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    why_call("fstat", parent, name);
    return unique_fd();
  }
  if (!fs_guarded(st)) {
    why_refused("owned-not-writable-by-others", parent, name, st);
    fd.reset();
    errno = EPERM;
    return unique_fd();
  }
  return fd;
}
