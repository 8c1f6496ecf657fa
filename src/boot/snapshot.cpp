/*
 * Copies a boot file's bytes, permission bits, owner and group into a snapshot, and puts them back
 * through inst_atomic, guarded by the run's own digest.
 */
#include "boot/snapshot.h"

#include <cstring>

#include "fs/atomic.h"

int boot_snapshot_take(const wiped_buffer& bytes, const struct stat& st, const char* digest,
                       boot_snapshot* out) {
  // Reset first, so a failed allocation leaves no earlier bytes in out.
  out->bytes.reset();
  if (!out->bytes.allocate(bytes.size())) return 0;
  if (bytes.size() > 0) memcpy(out->bytes.data(), bytes.data(), bytes.size());
  out->mode = st.st_mode & 0777;
  out->uid = st.st_uid;
  out->gid = st.st_gid;
  memcpy(out->digest, digest, kDigestText);
  return 1;
}

int boot_snapshot_restore(int overlay, const char* name, const boot_snapshot& found,
                          const char* ours) {
  return inst_atomic(overlay, name, found.bytes.data(), found.bytes.size(), found.mode, found.uid,
                     found.gid, ours) == 1
             ? 1
             : 0;
}
