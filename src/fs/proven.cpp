/*
 * Keeps a fixed ring of proofs, each a file status with the digest read from it and, optionally, a
 * fingerprint of those bytes. fs_proven_note stores one, dropping any earlier proof with the same
 * status. fs_proven looks one up by status and digest. fs_fingerprint_update and
 * fs_fingerprint_same build and compare the fingerprint that callers take beside a digest.
 */
#include "fs/proven.h"

#include <cstring>

namespace {

// A package has at most 13 files; a run proves a package, its stage and a few
// stored releases. Older proofs give way to newer ones, which only costs a
// read.
constexpr size_t kProofs = 64;

struct proof {
  bool used;
  struct stat st;
  char digest[kDigestText];
  bool has_fp;
  fs_fingerprint fp;
};

// A ring: next_proof names the slot the next note overwrites, so the 65th note replaces the first
// whatever it held.
proof proofs[kProofs];
size_t next_proof = 0;

bool same_status(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

uint64_t mix(uint64_t h, uint64_t word) {
  h = (h ^ word) * 0x9e3779b97f4a7c15ull;
  return h ^ (h >> 29);
}

}  // namespace

namespace {

// One round: four 8-byte words, each into its own chain, so that the
// multiplications do not wait for each other.
void round32(uint64_t lane[4], const unsigned char* bytes) {
  for (int k = 0; k < 4; ++k) {
    uint64_t word = 0;
    memcpy(&word, bytes + 8 * k, 8);
    lane[k] = mix(lane[k], word);
  }
}

}  // namespace

void fs_fingerprint_update(fs_fingerprint* fp, const unsigned char* bytes, size_t n) {
  fp->length += n;
  size_t i = 0;
  // Bytes left from an earlier call are completed to a 32-byte round first, so the lanes see the
  // same rounds however the input was split. For example, 20 then 20 bytes run one round and keep
  // 8 pending.
  if (fp->pending_bytes != 0) {
    const size_t take = n < 32 - fp->pending_bytes ? n : 32 - fp->pending_bytes;
    memcpy(fp->pending + fp->pending_bytes, bytes, take);
    fp->pending_bytes += static_cast<unsigned>(take);
    i = take;
    if (fp->pending_bytes < 32) return;
    round32(fp->lane, fp->pending);
    fp->pending_bytes = 0;
  }
  for (; i + 32 <= n; i += 32) round32(fp->lane, bytes + i);
  if (i < n) {
    memcpy(fp->pending, bytes + i, n - i);
    fp->pending_bytes = static_cast<unsigned>(n - i);
  }
}

int fs_fingerprint_same(const fs_fingerprint& a, const fs_fingerprint& b) {
  // Only the first pending_bytes of pending are compared, so bytes beyond them from an earlier
  // round do not matter.
  return memcmp(a.lane, b.lane, sizeof a.lane) == 0 && a.length == b.length &&
                 a.pending_bytes == b.pending_bytes &&
                 memcmp(a.pending, b.pending, a.pending_bytes) == 0
             ? 1
             : 0;
}

void fs_proven_note(const struct stat& st, const char* digest, const fs_fingerprint* fp) {
  if (digest == nullptr || strlen(digest) != kDigestText - 1) return;
  for (proof& p : proofs) {
    // Any older proof with the same status is dropped, so a status maps to at most one digest.
    if (p.used && same_status(p.st, st)) p.used = false;
  }
  proof& p = proofs[next_proof];
  next_proof = (next_proof + 1) % kProofs;
  p.used = true;
  p.st = st;
  memcpy(p.digest, digest, kDigestText);
  p.has_fp = fp != nullptr;
  p.fp = fp != nullptr ? *fp : fs_fingerprint{};
}

int fs_proven(const struct stat& st, const char* digest, fs_fingerprint* fp, bool* has_fp) {
  if (digest == nullptr) return 0;
  for (const proof& p : proofs) {
    if (!p.used || !same_status(p.st, st) || strcmp(p.digest, digest) != 0) continue;
    if (fp != nullptr) *fp = p.fp;
    if (has_fp != nullptr) *has_fp = p.has_fp;
    return 1;
  }
  return 0;
}

void fs_proven_clear() {
  for (proof& p : proofs) p = proof{};
  next_proof = 0;
}
