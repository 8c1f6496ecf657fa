/*
 * Checks that no mount point in a mountinfo table lies inside a given path. inst_tree_unmounted
 * opens /proc/self/mountinfo and passes it to fs_mounts_clear. That loop pulls lines through
 * read_line, which refills a line_reader through fill, takes the mount point with fs_mount_field,
 * undoes octal escapes with fs_mount_decode and tests it with fs_path_inside. The first mount
 * inside, a read error or a malformed line ends the scan with 0.
 */
#include "fs/mount.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/paths.h"
#include "base/unique_fd.h"
#include "fs/dir.h"

namespace {

constexpr size_t kLineSize = 8192;
constexpr char kDeleted[] = " (deleted)";

// -1 read error, 0 end of file, 1 more bytes buffered.
int fill(line_reader& r) {
  // Bytes left from the previous read are served first; eof is sticky, so no read follows the
  // first end of file.
  if (r.pos < r.len) return 1;
  if (r.eof) return 0;
  for (;;) {
    ssize_t n = ::read(r.fd, r.buf, sizeof r.buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    r.pos = 0;
    r.len = static_cast<size_t>(n);
    if (n == 0) {
      r.eof = true;
      return 0;
    }
    return 1;
  }
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_octal(char c) {
  return c >= '0' && c <= '7';
}

}  // namespace

int fs_mount_field(const char* line, size_t length, int index, const char** start, size_t* size) {
  size_t i = 0;
  // Each pass skips blanks, then one run of non-blanks; only the pass equal to index stores it.
  // For "36 35 98:0 / /mnt rw", index 4 gives "/mnt" with size 4.
  for (int field = 0; field <= index; ++field) {
    while (i < length && is_blank(line[i])) ++i;
    if (i == length) return 0;
    size_t begin = i;
    while (i < length && !is_blank(line[i])) ++i;
    if (field == index) {
      *start = line + begin;
      *size = i - begin;
    }
  }
  return 1;
}

// An escape of byte 0 or above 0377 is refused because no path holds it.
int fs_mount_decode(const char* s, size_t n, char* out) {
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    // Checked before every byte written, so at most kPathMax bytes land in out and the terminator
    // at out[kPathMax] still fits.
    if (o >= kPathMax) return 0;
    if (s[i] == '\\' && n - i >= 4 && is_octal(s[i + 1]) && is_octal(s[i + 2]) &&
        is_octal(s[i + 3])) {
      // Three octal digits reach 0777. For \040 the value is 0*64 + 4*8 + 0 = 32, a space. 0 and
      // 0400..0777 are refused; a backslash without three octal digits after it is copied as it
      // is.
      unsigned value = (static_cast<unsigned>(s[i + 1] - '0') << 6) |
                       (static_cast<unsigned>(s[i + 2] - '0') << 3) |
                       static_cast<unsigned>(s[i + 3] - '0');
      if (value == 0 || value > 0377) return 0;
      out[o++] = static_cast<char>(value);
      i += 4;
    } else {
      out[o++] = s[i++];
    }
  }
  out[o] = '\0';
  return 1;
}

int fs_path_inside(const char* p, const char* tree) {
  if (p == nullptr || tree == nullptr) return 0;
  size_t n = strlen(tree);
  if (strncmp(p, tree, n) != 0) return 0;
  const char* rest = p + n;
  return rest[0] == '\0' || rest[0] == '/' || strcmp(rest, kDeleted) == 0;
}

int read_line(line_reader& r, char* out, size_t size, size_t* length) {
  *length = 0;
  if (size < 2) return -1;
  size_t n = 0;
  // n + 1 < size keeps one byte for the NUL: with size 8192 at most 8191 bytes of a line are
  // stored.
  while (n + 1 < size) {
    int f = fill(r);
    if (f < 0) return -1;
    if (f == 0) break;
    char c = r.buf[r.pos++];
    out[n++] = c;
    if (c == '\n') {
      out[n] = '\0';
      *length = n;
      return 1;
    }
  }
  out[n] = '\0';
  *length = n;
  if (n + 1 == size) {
    // The buffer filled without a newline: acceptable only as the file's last line.
    int f = fill(r);
    if (f != 0) return -1;
  }
  return n == 0 ? 0 : 1;
}

int fs_mounts_clear(int fd, const char* path) {
  if (fd < 0 || path == nullptr) return 0;
  line_reader r;
  r.fd = fd;
  char line[kLineSize];
  char point[kPathMax + 1];
  for (;;) {
    size_t length = 0;
    int got = read_line(r, line, sizeof line, &length);
    if (got < 0) return 0;
    if (got == 0) return 1;
    const char* field = nullptr;
    size_t field_size = 0;
    if (!fs_mount_field(line, length, kMountPointField, &field, &field_size)) return 0;
    // A longer field could only be compared after truncation, which might hide
    // a mount inside the path.
    if (field_size > kPathMax) return 0;
    // The field is compared decoded, so a mount point holding an escaped space matches the path as
    // it is spelled.
    if (!fs_mount_decode(field, field_size, point)) return 0;
    if (fs_path_inside(point, path)) return 0;
  }
}

int inst_tree_unmounted(const char* path) {
  if (path == nullptr) return 0;
  unique_fd proc = inst_directory("/proc");
  if (!proc.ok()) return 0;
  // "self" is the kernel's own link to this process; only the last component
  // is refused as a link.
  unique_fd table(::openat(proc.get(), "self/mountinfo", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!table.ok()) return 0;
  return fs_mounts_clear(table.get(), path);
}
