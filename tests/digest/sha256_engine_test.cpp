// Every SHA-256 engine this processor runs gives the digests of the portable
// one: known answers, every length up to 4096 bytes in one call and in
// pieces from unaligned addresses, and a large file against sha256sum.
#include "digest/sha256_engine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "digest/sha256.h"
#include "support/tmpdir.h"

namespace {

// The engines to compare, each made the one in use for its turn; the
// automatic choice is restored when the test ends.
class Sha256Engines : public ::testing::Test {
 protected:
  void TearDown() override { sha256_engine_use(nullptr); }

  static std::vector<const sha256_engine*> supported() {
    size_t count = 0;
    const sha256_engine* engines = sha256_engines(&count);
    std::vector<const sha256_engine*> out;
    for (size_t i = 0; i < count; ++i) {
      if (engines[i].supported()) out.push_back(&engines[i]);
    }
    return out;
  }
};

std::string digest(const void* data, size_t length, const std::vector<size_t>& pieces = {}) {
  const auto* p = static_cast<const uint8_t*>(data);
  sha256_ctx ctx;
  sha256_init(&ctx);
  size_t at = 0;
  for (size_t i = 0; at < length; ++i) {
    size_t n = pieces.empty() ? length : pieces[i % pieces.size()];
    n = std::min(n, length - at);
    sha256_update(&ctx, p + at, n);
    at += n;
  }
  uint8_t out[32];
  sha256_final(&ctx, out);
  char text[kDigestText];
  sha256_text(out, text);
  return text;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

TEST_F(Sha256Engines, KnownDigests) {
  struct known {
    std::string input;
    const char* digest;
  };
  const known cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const sha256_engine* engine : supported()) {
    SCOPED_TRACE(engine->name);
    ASSERT_EQ(sha256_engine_use(engine), 1);
    for (const known& c : cases) {
      SCOPED_TRACE(c.input.size());
      EXPECT_EQ(digest(c.input.data(), c.input.size()), c.digest);
      EXPECT_EQ(digest(c.input.data(), c.input.size(), {1, 127}), c.digest);
    }
  }
}

TEST_F(Sha256Engines, EveryLengthUpTo4096AgreesWithThePortableEngine) {
  // One byte of offset makes every block load unaligned.
  const std::vector<uint8_t> data = random_bytes(4096 + 1, 20240611);
  const uint8_t* p = data.data() + 1;
  std::vector<std::string> reference;
  ASSERT_EQ(sha256_engine_use(supported().front()), 1);
  ASSERT_STREQ(sha256_engine_active()->name, "portable");
  for (size_t n = 0; n <= 4096; ++n) reference.push_back(digest(p, n));

  // Pieces that leave the buffer partly filled, fill it exactly, and hand
  // over runs of whole blocks with and without a buffered head.
  const std::vector<size_t> pieces = {3, 61, 64, 200, 1, 128, 63};
  for (const sha256_engine* engine : supported()) {
    SCOPED_TRACE(engine->name);
    ASSERT_EQ(sha256_engine_use(engine), 1);
    size_t wrong = 0;
    for (size_t n = 0; n <= 4096; ++n) {
      if (digest(p, n) != reference[n] || digest(p, n, pieces) != reference[n]) {
        if (++wrong <= 5) ADD_FAILURE() << "length " << n;
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST_F(Sha256Engines, LargeFileAgreesWithSha256sum) {
  temp_dir dir;
  const std::string path = dir / "large";
  const std::vector<uint8_t> data = random_bytes((24u << 20) + 7, 7);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good());
  }
  FILE* tool = popen(("sha256sum " + path).c_str(), "r");
  ASSERT_NE(tool, nullptr);
  char line[256] = {};
  const bool read = fgets(line, sizeof line, tool) != nullptr;
  ASSERT_EQ(pclose(tool), 0);
  ASSERT_TRUE(read);
  const std::string expected(line, strnlen(line, 64));
  ASSERT_EQ(expected.size(), 64u) << line;

  // The bytes in memory are the file's, written above.
  for (const sha256_engine* engine : supported()) {
    SCOPED_TRACE(engine->name);
    ASSERT_EQ(sha256_engine_use(engine), 1);
    EXPECT_EQ(digest(data.data(), data.size()), expected);
    EXPECT_EQ(digest(data.data(), data.size(), {1 << 20, 4097, 65536}), expected);
  }
}

#if defined(__x86_64__) || defined(__i386__)
TEST_F(Sha256Engines, ShaExtensionsAreUsedWhenTheProcessorHasThem) {
  // The kernel's view of the processor, independent of our own cpuid check.
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  bool sha_ni = false;
  while (std::getline(cpuinfo, line)) {
    if (line.compare(0, 5, "flags") != 0) continue;
    sha_ni = (line + " ").find(" sha_ni ") != std::string::npos;
    break;
  }
  EXPECT_STREQ(sha256_engine_active()->name, sha_ni ? "x86-sha" : "portable");
  // Only what the processor runs can be chosen.
  size_t count = 0;
  const sha256_engine* engines = sha256_engines(&count);
  for (size_t i = 0; i < count; ++i) {
    if (strcmp(engines[i].name, "x86-sha") == 0) {
      EXPECT_EQ(sha256_engine_use(&engines[i]), sha_ni ? 1 : 0);
    }
  }
}
#endif

}  // namespace
