// The portable compression function, written for instruction count: the
// rounds are unrolled with the eight working variables renamed instead of
// shifted, the message schedule is a ring of 16 words computed just before
// each is needed, the sigma functions nest their rotations so that no copy
// of the input is kept, and Maj shares one operation with the next round.
#include <cstring>

#include "base/wipe.h"
#include "digest/sha256_engine.h"

alignas(16) const uint32_t sha256_round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace {

inline uint32_t rotr(uint32_t x, unsigned n) {
  return (x >> n) | (x << (32 - n));
}

// Big-endian word at any alignment; compilers turn this into one load and a
// byte swap where the target allows unaligned loads.
inline uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

// The rotations nested, so that only one copy of x is needed:
// rotr(rotr(rotr(x, 9) ^ x, 11) ^ x, 2) = rotr(x, 22) ^ rotr(x, 13) ^ rotr(x, 2).
inline uint32_t big_sigma0(uint32_t x) {
  return rotr(rotr(rotr(x, 9) ^ x, 11) ^ x, 2);
}
inline uint32_t big_sigma1(uint32_t x) {
  return rotr(rotr(rotr(x, 14) ^ x, 5) ^ x, 6);
}
inline uint32_t small_sigma0(uint32_t x) {
  return rotr(rotr(x, 11) ^ x, 7) ^ (x >> 3);
}
inline uint32_t small_sigma1(uint32_t x) {
  return rotr(rotr(x, 2) ^ x, 17) ^ (x >> 10);
}
// Ch with one operation fewer than its definition.
inline uint32_t choose(uint32_t e, uint32_t f, uint32_t g) {
  return ((f ^ g) & e) ^ g;
}

// One round on the renamed variables: instead of shifting all eight, the
// caller rotates the names, so only d and h change. Maj(a, b, c) is taken as
// b ^ ((a ^ b) & (b ^ c)); this round's a ^ b is the next round's b ^ c, kept
// in bc.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, k, w)                   \
  do {                                                               \
    const uint32_t t1 = h + big_sigma1(e) + choose(e, f, g) + k + w; \
    const uint32_t ab = a ^ b;                                       \
    d += t1;                                                         \
    h = t1 + big_sigma0(a) + (b ^ (ab & bc));                        \
    bc = ab;                                                         \
  } while (0)

// Schedule word j of the ring (0-15, a constant), replacing the word 16
// places back with the one for this round.
#define SHA256_NEXT(j) \
  (w[j] += small_sigma1(w[((j)-2) & 15]) + w[((j)-7) & 15] + small_sigma0(w[((j)-15) & 15]))

// Eight rounds: constants from kb on, ring words from j on (0 or 8), the
// names back where they started.
#define SHA256_EIGHT(kb, j, W)                                     \
  do {                                                             \
    SHA256_ROUND(a, b, c, d, e, f, g, h, k[(kb) + 0], W((j) + 0)); \
    SHA256_ROUND(h, a, b, c, d, e, f, g, k[(kb) + 1], W((j) + 1)); \
    SHA256_ROUND(g, h, a, b, c, d, e, f, k[(kb) + 2], W((j) + 2)); \
    SHA256_ROUND(f, g, h, a, b, c, d, e, k[(kb) + 3], W((j) + 3)); \
    SHA256_ROUND(e, f, g, h, a, b, c, d, k[(kb) + 4], W((j) + 4)); \
    SHA256_ROUND(d, e, f, g, h, a, b, c, k[(kb) + 5], W((j) + 5)); \
    SHA256_ROUND(c, d, e, f, g, h, a, b, k[(kb) + 6], W((j) + 6)); \
    SHA256_ROUND(b, c, d, e, f, g, h, a, k[(kb) + 7], W((j) + 7)); \
  } while (0)

}  // namespace

void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, size_t count) {
  const uint32_t* const k = sha256_round_constants;
  uint32_t w[16];
  for (; count > 0; --count, data += 64) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    uint32_t bc = b ^ c;

#define SHA256_LOAD(j) (w[j] = load_be32(data + 4 * (j)))
    SHA256_EIGHT(0, 0, SHA256_LOAD);
    SHA256_EIGHT(8, 8, SHA256_LOAD);
#undef SHA256_LOAD
#pragma GCC unroll 3
    for (unsigned i = 16; i < 64; i += 16) {
      SHA256_EIGHT(i, 0, SHA256_NEXT);
      SHA256_EIGHT(i + 8, 8, SHA256_NEXT);
    }

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
  // The schedule is derived from the hashed bytes.
  secure_wipe(w, sizeof w);
}

#undef SHA256_EIGHT
#undef SHA256_NEXT
#undef SHA256_ROUND
