#pragma once
// A boot file as a transaction found it before its first change, and the one
// way of putting it back. Install and uninstall both keep one of each boot
// file they replace; the restore is guarded by the digest of what the run
// itself wrote, so a file someone else changed meanwhile is never
// overwritten.
#include <sys/stat.h>
#include <sys/types.h>

#include "base/buffer.h"
#include "digest/sha256.h"

struct boot_snapshot {
  wiped_buffer bytes;  // owned; wiped before it is freed
  mode_t mode = 0;     // permission bits only
  uid_t uid = 0;
  gid_t gid = 0;
  char digest[kDigestText] = {};  // of bytes
};

// Copies the bytes, the permission bits, owner and group of st, and digest
// (the digest text of the bytes, as the caller computed it) into out. 1
// taken; 0 the copy could not be allocated (out then holds no bytes).
int boot_snapshot_take(const wiped_buffer& bytes, const struct stat& st, const char* digest,
                       boot_snapshot* out);

// Puts found back at name in overlay while the file there still hashes to
// ours, the digest of the bytes this run wrote (inst_atomic with found's
// bytes, mode, owner and group, guarded by ours). 1 put back; 0 otherwise,
// with whatever message inst_atomic left.
int boot_snapshot_restore(int overlay, const char* name, const boot_snapshot& found,
                          const char* ours);
