#include "digest/sha256.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "base/wipe.h"
#include "digest/sha256_engine.h"

namespace {

constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr char kHexDigits[] = "0123456789abcdef";

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Adds the bits of count whole blocks to the 64-bit bit count kept in two
// 32-bit words. size_t may be 32 bits wide, so the sum is made in 64.
void add_blocks(sha256_ctx* ctx, size_t count) {
  const uint64_t bits = ((uint64_t{ctx->bits_hi} << 32) | ctx->bits_lo) + uint64_t{count} * 512;
  ctx->bits_lo = static_cast<uint32_t>(bits);
  ctx->bits_hi = static_cast<uint32_t>(bits >> 32);
}

int always() {
  return 1;
}

// Portable first; the processor's own instructions after it, so the last
// supported entry is the fastest.
constexpr sha256_engine kEngines[] = {
    {"portable", always, sha256_blocks_portable},
#if defined(__x86_64__) || defined(__i386__)
    {"x86-sha", sha256_x86_supported, sha256_blocks_x86},
#endif
#if defined(__arm__)
    {"arm-sha2", sha256_arm_supported, sha256_blocks_arm},
#endif
};

const sha256_engine* automatic_engine() {
#ifdef MORVIA_BENCH_PORTABLE_SHA
  // A benchmark tree counting the instructions of the player's engine.
  return &kEngines[0];
#endif
  const sha256_engine* best = &kEngines[0];
  for (const sha256_engine& e : kEngines) {
    if (e.supported()) best = &e;
  }
  return best;
}

// Set only by tests; the program itself always runs the automatic choice.
std::atomic<const sha256_engine*> chosen_engine{nullptr};

sha256_blocks_fn engine_blocks() {
  return sha256_engine_active()->blocks;
}

}  // namespace

void sha256_init(sha256_ctx* ctx) {
  memcpy(ctx->state, kInitialState, sizeof(kInitialState));
  ctx->used = 0;
  ctx->bits_lo = 0;
  ctx->bits_hi = 0;
}

void sha256_transform(sha256_ctx* ctx) {
  engine_blocks()(ctx->state, ctx->block, 1);
}

void sha256_update(sha256_ctx* ctx, const void* bytes, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  if (length == 0) return;
  const sha256_blocks_fn blocks = engine_blocks();
  if (ctx->used > 0) {
    size_t take = sizeof(ctx->block) - ctx->used;
    if (take > length) take = length;
    memcpy(ctx->block + ctx->used, p, take);
    ctx->used += static_cast<uint32_t>(take);
    p += take;
    length -= take;
    if (ctx->used < sizeof(ctx->block)) return;
    blocks(ctx->state, ctx->block, 1);
    add_blocks(ctx, 1);
    ctx->used = 0;
  }
  // Whole blocks straight from the caller's bytes, without the copy into
  // the block buffer.
  const size_t whole = length / sizeof(ctx->block);
  if (whole > 0) {
    blocks(ctx->state, p, whole);
    add_blocks(ctx, whole);
    p += whole * sizeof(ctx->block);
    length -= whole * sizeof(ctx->block);
  }
  memcpy(ctx->block, p, length);
  ctx->used = static_cast<uint32_t>(length);
}

void sha256_final(sha256_ctx* ctx, uint8_t out[32]) {
  // At most 504 bits in the buffer: the carry below is the only one possible.
  const uint32_t tail_bits = ctx->used * 8;
  uint32_t bits_lo = ctx->bits_lo + tail_bits;
  uint32_t bits_hi = ctx->bits_hi + (bits_lo < tail_bits ? 1 : 0);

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

const sha256_engine* sha256_engines(size_t* count) {
  *count = sizeof kEngines / sizeof kEngines[0];
  return kEngines;
}

const sha256_engine* sha256_engine_active() {
  if (const sha256_engine* chosen = chosen_engine.load(std::memory_order_relaxed)) return chosen;
  // Decided once: cpuid and the auxiliary vector do not change while we run.
  static const sha256_engine* const automatic = automatic_engine();
  return automatic;
}

int sha256_engine_use(const sha256_engine* engine) {
  if (engine != nullptr && !engine->supported()) return 0;
  chosen_engine.store(engine, std::memory_order_relaxed);
  return 1;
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
