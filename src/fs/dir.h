#pragma once
// Anchored directory handles: every path is walked from "/" one component at a
// time with O_NOFOLLOW, so nothing can redirect a later *at call by swapping a
// component for a link. None of these set the error message; on failure they
// return an invalid handle and leave errno as the failing call left it. A
// refused path text or name sets EINVAL (ENAMETOOLONG above 4096 bytes); a
// directory refused for its owner, mode or file system leaves errno as it was,
// except in inst_apps_dir (EPERM). A failure never leaves a descriptor open.
#include "base/unique_fd.h"

// Runtime directory under a memory file system; only the last component is
// created (mode 0700, and only when its parent is a memory file system).
// The result is a private directory on tmpfs or ramfs.
unique_fd runtime_directory(const char* path, bool create);
// 1 when fd lies on tmpfs or ramfs, else 0 (also when fstatfs fails).
int runtime_memory_fs(int fd);
// A fixed system path or the package directory: no ownership or mode check.
unique_fd inst_directory(const char* path);
// Opens the application root /mnt/ubi_boot/oppo-morvia (not the settings
// directory `config` inside it), creating it (0700, its parent synced) when
// absent; it must be private.
unique_fd cfg_dir();
// Private child of parent, created (0700, parent synced) when absent.
unique_fd inst_child_dir(int parent, const char* name);
// Registration directory: owned by us, not writable by group or others.
// A present but unsafe directory fails with errno EPERM; an absent one, a link
// or a non-directory fails with the errno of the open.
unique_fd inst_apps_dir(int parent, const char* name, bool create);
// 1 when name is one directory entry: not null or empty, no slash, not "." or
// "..". Every operation taking (handle, name) refuses other names with EINVAL,
// because openat() would resolve a slash-separated name through intermediate
// links.
int fs_component(const char* name);
