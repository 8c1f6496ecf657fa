#pragma once
// SHA-256 (FIPS 180-4) and the digest text: 64 lowercase hex characters + NUL,
// the only form in which digests are stored and compared. The compression
// function is the fastest one the processor runs (digest/sha256_engine.h);
// every choice gives the same digests.
#include <cstddef>
#include <cstdint>

struct sha256_ctx {
  uint8_t block[64];
  uint32_t used;     // bytes in block, 0-63
  uint32_t bits_lo;  // message length in bits, low word
  uint32_t bits_hi;  // high word
  uint32_t state[8];
};

inline constexpr size_t kDigestText = 65;  // 64 hex characters and NUL

void sha256_init(sha256_ctx* ctx);
void sha256_update(sha256_ctx* ctx, const void* bytes, size_t length);
void sha256_transform(sha256_ctx* ctx);
// Writes the digest and wipes the context (sha256_init before reusing it).
void sha256_final(sha256_ctx* ctx, uint8_t out[32]);

// Formats a binary digest as digest text.
void sha256_text(const uint8_t digest[32], char out[kDigestText]);
// Digest text of a buffer; the binary digest is wiped after formatting.
void inst_hash(const void* bytes, size_t length, char out[kDigestText]);
// 1 when text is non-null, exactly n bytes long and only "0123456789abcdef".
int inst_hex(const char* text, size_t n);
