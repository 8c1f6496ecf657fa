#pragma once
// Bounded recursive copy and removal of private trees (the settings copy of an
// update, staging and payload trees, releases, the application itself).
//
// Tree rules: every entry is owned by the effective user, has no group or
// other permission bits and lies on the required device; only regular files
// (one link, at most 16 MiB) and directories; at most 8192 entries counted over
// all levels; the root's contents are level 0 and nothing below level 4 is
// entered; a copy moves at most 65 MiB of file data. A symbolic link, device,
// FIFO or socket anywhere fails the operation.
//
// A failure stops at once and leaves what was already copied or removed; the
// caller retries or cleans up with ota_remove_tree. No error message is set.
#include <dirent.h>
#include <sys/types.h>

#include <cstdint>

inline constexpr uint32_t kTreeEntryLimit = 8192;
inline constexpr int kTreeDepthLimit = 4;
inline constexpr uint64_t kTreeByteLimit = 68157440;

// Copies the contents of source into destination, or, with destination -1,
// removes the contents of source. device is the required device of every
// entry; depth starts at 0; *entries and *bytes are running counters shared by
// the whole recursion, starting at 0. The written (or emptied) directory is
// synced at the end. 1 success; 0 failure.
int ota_tree(int source, int destination, dev_t device, int depth, uint32_t* entries,
             uint64_t* bytes);

// 1 when the private tree `name` below dir no longer exists (also when it never
// did); 0 otherwise. The tree must lie on dir's device; the parent is synced
// after the removal.
int ota_remove_tree(int dir, const char* name);

// A listing of a directory handle through a fresh descriptor of its ".", so the
// handle itself stays usable for the *at calls. Closed once by the destructor.
struct dir_listing {
  DIR* stream = nullptr;
  dir_listing() = default;
  dir_listing(const dir_listing&) = delete;
  dir_listing& operator=(const dir_listing&) = delete;
  ~dir_listing();
};
// 1 opened; 0 failed (errno as the failing call left it).
int dir_open(int dir, dir_listing& out);
// The next name other than "." and "..", valid until the next call; null at the
// end, with *error true when the listing failed rather than ended.
const char* dir_next(dir_listing& listing, bool* error);
