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
  inst_fingerprint fp;
};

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

void inst_fingerprint_update(inst_fingerprint* fp, const unsigned char* bytes, size_t n) {
  fp->length += n;
  size_t i = 0;
  // Finish a word begun by the previous piece, a byte at a time.
  while (fp->pending_bytes != 0 && i < n) {
    fp->pending |= static_cast<uint64_t>(bytes[i++]) << (8 * fp->pending_bytes);
    if (++fp->pending_bytes == 8) {
      fp->value = mix(fp->value, fp->pending);
      fp->pending = 0;
      fp->pending_bytes = 0;
    }
  }
  uint64_t h = fp->value;
  for (; i + 8 <= n; i += 8) {
    uint64_t word = 0;
    memcpy(&word, bytes + i, 8);
    h = mix(h, word);
  }
  fp->value = h;
  for (; i < n; ++i) {
    fp->pending |= static_cast<uint64_t>(bytes[i]) << (8 * fp->pending_bytes);
    ++fp->pending_bytes;
  }
}

int inst_fingerprint_same(const inst_fingerprint& a, const inst_fingerprint& b) {
  return a.value == b.value && a.length == b.length && a.pending == b.pending &&
                 a.pending_bytes == b.pending_bytes
             ? 1
             : 0;
}

void inst_proven_note(const struct stat& st, const char* digest, const inst_fingerprint* fp) {
  if (digest == nullptr || strlen(digest) != kDigestText - 1) return;
  for (proof& p : proofs) {
    if (p.used && same_status(p.st, st)) p.used = false;
  }
  proof& p = proofs[next_proof];
  next_proof = (next_proof + 1) % kProofs;
  p.used = true;
  p.st = st;
  memcpy(p.digest, digest, kDigestText);
  p.has_fp = fp != nullptr;
  p.fp = fp != nullptr ? *fp : inst_fingerprint{};
}

int inst_proven(const struct stat& st, const char* digest, inst_fingerprint* fp, bool* has_fp) {
  if (digest == nullptr) return 0;
  for (const proof& p : proofs) {
    if (!p.used || !same_status(p.st, st) || strcmp(p.digest, digest) != 0) continue;
    if (fp != nullptr) *fp = p.fp;
    if (has_fp != nullptr) *has_fp = p.has_fp;
    return 1;
  }
  return 0;
}

void inst_proven_clear() {
  for (proof& p : proofs) p = proof{};
  next_proof = 0;
}
