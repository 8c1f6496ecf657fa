#pragma once
// Who may touch a file, judged on its status: one taken without following a
// link (fstatat with AT_SYMLINK_NOFOLLOW) or from the opened descriptor, so
// that the verdict is about the file itself and not about a name that can
// be swapped. Every ownership check of the program is one of these.
#include <sys/stat.h>
#include <sys/types.h>

// Owned by the effective user.
bool fs_ours(const struct stat& st);
// Ours, with no group or other permission bits, whatever the type (a
// directory opened with O_DIRECTORY needs no second type check).
bool fs_private(const struct stat& st);
// A private file: regular, ours, exactly one link (a second name could be
// written through from elsewhere), no group or other permission bits.
bool fs_private_file(const struct stat& st);
// A private directory: a directory, ours, no group or other permission bits.
bool fs_private_dir(const struct stat& st);
// Ours and writable by nobody else (no group or other write bit); others may
// read or run it, as they may a boot file.
bool fs_guarded(const struct stat& st);
// Ours, of the effective group, with exactly the permission bits mode (the
// file type and the set-id and sticky bits count: 07777).
bool fs_owned_exactly(const struct stat& st, mode_t mode);

// 1 when name in dir is absent, or is a private file (fs_private_file);
// looked up without following a link. 0 otherwise.
int cfg_private(int dir, const char* name);
