#pragma once
// Atomic replacement: a fresh temporary in the target's directory, written,
// synced, renamed over the target, then the directory synced. The only writers
// of files in the program. On any failure before the rename the target is
// untouched and the temporary (".save-" or ".morvia-" and a nonce) is removed;
// a failed sync of the directory after the rename also returns 0. A name must
// be a single directory entry (fs_component).
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// Replaces (or creates) any private file of the program (install.json,
// `current`, purge.pending, settings, status.json, ...) with mode 0600; an
// existing target must be private. Unguarded: no digest is compared.
int cfg_atomic(int dir, const char* name, const void* data, size_t len);
// Replaces (or creates) a private file, like cfg_atomic, with a copy of the
// file from_name in the directory from, read through one small buffer (the
// file is never held whole) under the rules of inst_read: a regular file with
// one link that does not change while it is copied. It must have exactly size
// bytes (at most 16 MiB) and the digest text expected, else nothing replaces
// the target. The copy gets the permission bits mode before it is synced and
// renamed into place.
int fs_atomic_copy(int dir, const char* name, int from, const char* from_name, size_t size,
                   const char* expected, mode_t mode);
// Guarded replacement of a boot file. With expected (64 lowercase hex), the
// current target must hash to it ("target changed before atomic replacement");
// with expected null, the name must not exist ("unmanaged destination already
// exists"). The new file gets mode, uid and gid before it becomes visible.
// The same guard is repeated right before the rename; that second failure,
// like every other one, returns 0 without setting a message.
int inst_atomic(int dir, const char* name, const void* data, size_t len, mode_t mode, uid_t uid,
                gid_t gid, const char* expected);
// 1 when the file reads (16 MiB limit) and its digest text equals expected.
int inst_matches(int dir, const char* name, const char* expected);
// 1 when device, inode, size, mtime seconds, link count, mode and owner agree.
int inst_same_file(const struct stat& a, const struct stat& b);
// "%llu/%llu/%o" of uid, gid and mode & 07777 into a 64-byte buffer.
void inst_file_attr(const struct stat& st, char out[64]);
// Removes from dir what the writers above leave when they are killed before
// their rename: entries named ".save-" or ".morvia-" followed by exactly 16
// lowercase hex digits that are regular files with one link, owned by the
// effective user and not writable by group or others. Anything else under
// such a name stays. Only for directories these writers alone write, under
// the boot-partition lock, so that no writer still runs. The directory is
// synced after a removal. The number removed, or -1 when the listing, an
// unlink or the sync failed (what was removed stays removed).
int fs_collect_temporaries(int dir);
