#pragma once
// Mount table check and the path rule shared with the in-use check: before a
// tree is deleted nothing may be mounted inside it. Nothing here sets the
// error message.
#include <cstddef>

// 1 when p lies inside tree: p begins with tree and what follows is nothing,
// "/" and more, or exactly " (deleted)" (the kernel's mark on a removed file or
// directory). A sibling that merely shares the leading characters is outside.
int fs_path_inside(const char* p, const char* tree);

// 1 when no mount point of this process's mount table (/proc/self/mountinfo)
// lies inside path; 0 when one does, or the table cannot be read or parsed.
int inst_tree_unmounted(const char* path);
// The same check over an already opened table in mountinfo format; the
// descriptor is read to its end (or to the first mount inside path) and not closed.
int fs_mounts_clear(int fd, const char* path);

// Fields of a mountinfo line, counted from 0.
inline constexpr int kMountDeviceField = 2;  // major:minor of the file system
inline constexpr int kMountRootField = 3;    // the mounted directory within it
inline constexpr int kMountPointField = 4;   // where it is mounted
// Field `index` of a whitespace-separated mountinfo line: 1 with its start
// and size, 0 when the line has fewer fields.
int fs_mount_field(const char* line, size_t length, int index, const char** start, size_t* size);
// Decodes the kernel's \ooo escapes (space, tab, newline, backslash) of a
// mountinfo path field into out (kPathMax + 1 bytes). 0 when the result does
// not fit or an escape stands for byte 0.
int fs_mount_decode(const char* field, size_t size, char* out);

// Reads a descriptor line by line the way fgets does with a buffer of `size`
// bytes: a line is at most size - 1 bytes including its newline.
struct line_reader {
  int fd = -1;
  size_t pos = 0;
  size_t len = 0;
  bool eof = false;
  char buf[4096];
};
// 1 a line in out (NUL-terminated, *length bytes, newline kept when present);
// 0 end of file; -1 read error, or a line that does not fit and is not the
// last of the file.
int read_line(line_reader& r, char* out, size_t size, size_t* length);
