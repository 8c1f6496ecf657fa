#include "digest/sha256.h"

#include <cstdint>
#include <cstring>

#include "base/wipe.h"

namespace {

constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

constexpr char kHexDigits[] = "0123456789abcdef";

inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Adds to the 64-bit bit count kept in two 32-bit words.
void add_bits(sha256_ctx* ctx, uint32_t bits) {
  uint32_t before = ctx->bits_lo;
  ctx->bits_lo += bits;
  if (ctx->bits_lo < before) ++ctx->bits_hi;
}

}  // namespace

void sha256_init(sha256_ctx* ctx) {
  memcpy(ctx->state, kInitialState, sizeof(kInitialState));
  ctx->used = 0;
  ctx->bits_lo = 0;
  ctx->bits_hi = 0;
}

void sha256_transform(sha256_ctx* ctx) {
  uint32_t w[64];
  for (unsigned i = 0; i < 16; ++i) w[i] = load_be32(ctx->block + 4 * i);
  for (unsigned i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }

  uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
  uint32_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
  for (unsigned i = 0; i < 64; ++i) {
    uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    uint32_t ch = (e & f) ^ (~e & g);
    uint32_t t1 = h + s1 + ch + kRound[i] + w[i];
    uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = s0 + maj;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
  ctx->state[4] += e;
  ctx->state[5] += f;
  ctx->state[6] += g;
  ctx->state[7] += h;
  // The schedule is derived from the hashed bytes.
  secure_wipe(w, sizeof(w));
}

void sha256_update(sha256_ctx* ctx, const void* bytes, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    size_t take = sizeof(ctx->block) - ctx->used;
    if (take > length) take = length;
    memcpy(ctx->block + ctx->used, p, take);
    ctx->used += static_cast<uint32_t>(take);
    p += take;
    length -= take;
    if (ctx->used == sizeof(ctx->block)) {
      sha256_transform(ctx);
      add_bits(ctx, 512);
      ctx->used = 0;
    }
  }
}

void sha256_final(sha256_ctx* ctx, uint8_t out[32]) {
  add_bits(ctx, ctx->used * 8);
  uint32_t bits_hi = ctx->bits_hi;
  uint32_t bits_lo = ctx->bits_lo;

  ctx->block[ctx->used++] = 0x80;
  if (ctx->used > 56) {
    memset(ctx->block + ctx->used, 0, sizeof(ctx->block) - ctx->used);
    sha256_transform(ctx);
    ctx->used = 0;
  }
  memset(ctx->block + ctx->used, 0, 56 - ctx->used);
  store_be32(ctx->block + 56, bits_hi);
  store_be32(ctx->block + 60, bits_lo);
  sha256_transform(ctx);

  for (unsigned i = 0; i < 8; ++i) store_be32(out + 4 * i, ctx->state[i]);
  // The context still holds the tail of the message.
  secure_wipe(ctx, sizeof(*ctx));
}

void sha256_text(const uint8_t digest[32], char out[kDigestText]) {
  for (unsigned i = 0; i < 32; ++i) {
    out[2 * i] = kHexDigits[digest[i] >> 4];
    out[2 * i + 1] = kHexDigits[digest[i] & 0x0f];
  }
  out[64] = '\0';
}

void inst_hash(const void* bytes, size_t length, char out[kDigestText]) {
  sha256_ctx ctx;
  uint8_t digest[32];
  sha256_init(&ctx);
  sha256_update(&ctx, bytes, length);
  sha256_final(&ctx, digest);
  sha256_text(digest, out);
  secure_wipe(digest, sizeof(digest));
}

int inst_hex(const char* text, size_t n) {
  if (text == nullptr || n == SIZE_MAX) return 0;
  // strnlen never reads past the byte that proves the text too long.
  if (strnlen(text, n + 1) != n) return 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  }
  return 1;
}
