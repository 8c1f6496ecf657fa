#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/unique_fd.h"

namespace {

// A directory stream over a duplicate of dir_fd, so the caller keeps its own
// descriptor and offset.
struct dir_stream {
  DIR* d = nullptr;
  explicit dir_stream(int dir_fd) {
    int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    d = ::fdopendir(fd);
    if (d == nullptr) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      return;
    }
    ::rewinddir(d);
  }
  ~dir_stream() {
    if (d != nullptr) ::closedir(d);
  }
  dir_stream(const dir_stream&) = delete;
  dir_stream& operator=(const dir_stream&) = delete;
};

bool is_dot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

int write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return 0;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return 1;
}

// Keeps the first failing entry's name for the message; the string lives as
// long as the process (a failed copy ends it).
void name_failure(const char** what, const char* name) {
  static std::string failed;
  if (what == nullptr || *what != nullptr) return;
  failed = name;
  *what = failed.c_str();
}

int copy_link(int src_fd, int dst_fd, const char* name) {
  char target[4096];
  ssize_t n = ::readlinkat(src_fd, name, target, sizeof target);
  if (n < 0) return 0;
  if (static_cast<size_t>(n) >= sizeof target) {
    errno = ENAMETOOLONG;
    return 0;
  }
  target[n] = '\0';
  return ::symlinkat(target, dst_fd, name) == 0 ? 1 : 0;
}

}  // namespace

int sim_dir_empty(int dir_fd) {
  dir_stream s(dir_fd);
  if (s.d == nullptr) return -1;
  errno = 0;
  while (struct dirent* e = ::readdir(s.d)) {
    if (!is_dot(e->d_name)) return 0;
  }
  return errno == 0 ? 1 : -1;
}

int sim_copy_file(int src_fd, int dst_dir_fd, const char* name, int mode) {
  unique_fd out(
      ::openat(dst_dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) return 0;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(src_fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) break;
    if (!write_all(out.get(), buf, static_cast<size_t>(n))) return 0;
    off += n;
  }
  // The mode is set on the descriptor so the umask does not narrow it.
  if (::fchmod(out.get(), static_cast<mode_t>(mode)) != 0) return 0;
  return 1;
}

int sim_copy_tree(int src_fd, int dst_fd, const char** what) {
  dir_stream s(src_fd);
  if (s.d == nullptr) return 0;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(s.d);
    if (e == nullptr) return errno == 0 ? 1 : 0;
    const char* name = e->d_name;
    if (is_dot(name)) continue;
    struct stat st {};
    if (::fstatat(src_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      name_failure(what, name);
      return 0;
    }
    int mode = static_cast<int>(st.st_mode & 0777);
    int ok = 0;
    if (S_ISDIR(st.st_mode)) {
      // Created private and opened up only once filled.
      if (::mkdirat(dst_fd, name, 0700) == 0) {
        unique_fd from(::openat(src_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        unique_fd to(::openat(dst_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        ok = from.ok() && to.ok() && sim_copy_tree(from.get(), to.get(), what) &&
             ::fchmod(to.get(), static_cast<mode_t>(mode)) == 0;
      }
    } else if (S_ISREG(st.st_mode)) {
      unique_fd from(::openat(src_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      ok = from.ok() && sim_copy_file(from.get(), dst_fd, name, mode);
    } else if (S_ISLNK(st.st_mode)) {
      ok = copy_link(src_fd, dst_fd, name);
    } else {
      errno = EINVAL;  // a device, socket or FIFO has no place in a fixture
    }
    if (!ok) {
      name_failure(what, name);
      return 0;
    }
  }
}
