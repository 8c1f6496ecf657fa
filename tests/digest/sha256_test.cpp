/*
 * Tests the SHA-256 primitives: the one-shot inst_hash that writes digest text, the streaming
 * sha256_init, sha256_update and sha256_final with sha256_text, the split bit counter bits_lo and
 * bits_hi, and the inst_hex check of digest text. Digests are compared with fixed expected texts,
 * and streamed results are compared with the one-shot result over many chunk patterns, so that
 * block buffering and padding are exercised from both sides.
 */
#include "digest/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The buffer is filled with 'x' first. If inst_hash left it unterminated, strnlen stops at the
// buffer size and the stray characters make the comparison fail instead of reading past the array.
std::string hash_text(const std::string& data) {
  char out[kDigestText];
  memset(out, 'x', sizeof(out));
  inst_hash(data.data(), data.size(), out);
  return std::string(out, strnlen(out, sizeof(out)));
}

// Chunk sizes repeat in turn and the last piece is clipped to what remains, so 5 bytes with {2} go
// in as 2, 2, 1. Empty data never enters the loop, which also keeps chunks from being indexed.
std::string stream_text(const std::string& data, const std::vector<size_t>& chunks) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  size_t pos = 0;
  for (size_t i = 0; pos < data.size(); ++i) {
    size_t n = std::min(chunks[i % chunks.size()], data.size() - pos);
    sha256_update(&ctx, data.data() + pos, n);
    pos += n;
  }
  uint8_t digest[32];
  sha256_final(&ctx, digest);
  char out[kDigestText];
  sha256_text(digest, out);
  return out;
}

struct vector_case {
  std::string input;
  const char* digest;
};

// FIPS 180-4 examples and the padding boundaries around one block: 55 bytes
// leave room for the length in the same block, 56 do not, 64 fill it exactly.
// Expected values computed with sha256sum.
TEST(Sha256, KnownDigests) {
  const vector_case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
       "mnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(hash_text(c.input), c.digest);
    // One byte per update, so every block is assembled in the context's buffer before it is
    // compressed.
    EXPECT_EQ(stream_text(c.input, {1}), c.digest);
  }
}

TEST(Sha256, MillionAStreamed) {
  // Fed in pieces that never line up with the block size.
  std::string a(1000000, 'a');
  // One cycle of these sizes is 5221 bytes, which is 37 past a multiple of 64, so block boundaries
  // fall at a new offset inside the pattern on every cycle.
  EXPECT_EQ(stream_text(a, {997, 1, 64, 4096, 63}),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, StreamingInAnyChunksEqualsOneShot) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>((i * 131 + i / 7) & 0xff));
  std::string whole = hash_text(data);
  // Sizes on both sides of 55, 56 and 64 move the padding boundary between calls. {4999} leaves a
  // single byte for a second update.
  const std::vector<std::vector<size_t>> splits = {{1},  {3},  {7, 13}, {55},          {56},
                                                   {63}, {64}, {65},    {127, 1, 128}, {4999}};
  for (const auto& s : splits) {
    SCOPED_TRACE(s.front());
    EXPECT_EQ(stream_text(data, s), whole);
  }
  // Updates of zero bytes change nothing.
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.data(), 10);
  // A null pointer with zero length must be accepted, so update may not touch the data when there
  // is nothing to add.
  sha256_update(&ctx, nullptr, 0);
  sha256_update(&ctx, data.data() + 10, data.size() - 10);
  uint8_t digest[32];
  sha256_final(&ctx, digest);
  char out[kDigestText];
  sha256_text(digest, out);
  EXPECT_EQ(out, whole);
}

TEST(Sha256, LengthCountCarriesIntoHighWord) {
  // Start just below 2^32 bits so the next block's 512 bits carry over.
  sha256_ctx ctx;
  sha256_init(&ctx);
  // 0xFFFFFE00 plus 512 bits is 0x100000000, so the low word wraps to 0 and 1 carries into the
  // high word.
  ctx.bits_lo = 0xFFFFFE00u;
  std::string block(64, 'x');
  sha256_update(&ctx, block.data(), block.size());
  EXPECT_EQ(ctx.bits_lo, 0u);
  EXPECT_EQ(ctx.bits_hi, 1u);

  // Several whole blocks in one update, counted together across the carry.
  sha256_init(&ctx);
  // 5 blocks are 2560 bits (0xA00). 0xFFFFFC00 + 0xA00 = 0x100000600, so low becomes 0x600 and
  // high goes from 7 to 8.
  ctx.bits_lo = 0xFFFFFC00u;
  ctx.bits_hi = 7;
  const std::string blocks(5 * 64, 'x');
  sha256_update(&ctx, blocks.data(), blocks.size());
  EXPECT_EQ(ctx.bits_lo, 0x600u);
  EXPECT_EQ(ctx.bits_hi, 8u);
}

TEST(InstHex, AcceptsOnlyExactLowercaseHex) {
  const std::string good = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  std::string upper = good;
  upper[10] = 'F';
  std::string non_hex = good;
  non_hex[0] = 'g';
  std::string with_nul = good;
  with_nul[20] = '\0';
  const std::string short_text = good.substr(0, 63), long_text = good + "0";
  // inst_hex accepts exactly n lowercase hex digits followed by the end of the string. Upper case,
  // a non-hex or NUL character inside, a text one short or one long, a leading space and null are
  // refused. n of 0 with "" is accepted.
  struct hex_case {
    const char* text;
    size_t n;
    int want;
  } const cases[] = {
      {good.c_str(), 64, 1},
      {"0123456789abcdef0123456789abcdef", 32, 1},
      {upper.c_str(), 64, 0},
      {non_hex.c_str(), 64, 0},
      {with_nul.c_str(), 64, 0},
      {short_text.c_str(), 64, 0},
      {long_text.c_str(), 64, 0},
      {nullptr, 64, 0},
      {"", 0, 1},
      {" 3b0", 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(inst_hex(c.text, c.n), c.want);
  }
}

TEST(InstHash, DigestTextOfEmptyInputStandsForAbsentScript) {
  char out[kDigestText];
  // Null data with zero length yields the empty-input digest, and that text itself passes inst_hex
  // as 64 digits.
  inst_hash(nullptr, 0, out);
  EXPECT_STREQ(out, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(inst_hex(out, 64), 1);
}

}  // namespace
