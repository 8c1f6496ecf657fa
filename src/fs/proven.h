#pragma once
// Files whose digest this run has computed from their bytes, remembered by
// status, so that a file read and hashed once is not read again to prove the
// same digest: the package's files between their verification and their
// copy into the stage, the staged files when the new release is inventoried,
// a stored release checked twice in one run.
//
// A status names the file and its contents only as far as the status tells:
// device, inode, size and the full modification and change times. Any write
// moves both times, and the change time cannot be set from user space; a
// kernel with coarse timestamps may leave them unmoved by a write within the
// same tick, so a copy that must be exactly the proven bytes also compares
// the fingerprint taken when they were hashed.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "digest/sha256.h"

// A cheap checksum of a file's bytes, taken beside the digest whatever the
// pieces they were read in. It only tells a change from the bytes that were
// hashed, never stands for the digest.
struct fs_fingerprint {
  uint64_t lane[4] = {0, 0, 0, 0};  // four independent chains, 32 bytes a round
  uint64_t length = 0;
  unsigned char pending[32] = {};  // the bytes of an unfinished round
  unsigned pending_bytes = 0;
};
void fs_fingerprint_update(fs_fingerprint* fp, const unsigned char* bytes, size_t n);
// 1 when both were taken over the same bytes (as far as the checksum tells).
int fs_fingerprint_same(const fs_fingerprint& a, const fs_fingerprint& b);

// Remembers that the file with this status had this digest (and, when given,
// this fingerprint) when it was read.
void fs_proven_note(const struct stat& st, const char* digest, const fs_fingerprint* fp);

// 1 when a file with exactly this status was read in this run and had this
// digest; *fp (when given) then gets the fingerprint taken with it, and
// *has_fp whether there was one. 0 otherwise.
int fs_proven(const struct stat& st, const char* digest, fs_fingerprint* fp = nullptr,
              bool* has_fp = nullptr);

// Forgets every proof (tests; a run never needs it).
void fs_proven_clear();
