// sha256-check: a self-contained check of every SHA-256 engine this processor
// runs, without the test framework, so that it also runs on the device
// build under an emulator; and a file digest with a chosen engine, for
// comparing engines with each other and with other tools on large files.
//
//   sha256-check                   known digests and every length 0-4096 (one
//                                  call and in pieces) for each engine, and a
//                                  16 MiB buffer; exits 0 when all agree
//   sha256-check FILE [ENGINE]     prints "DIGEST  FILE" like sha256sum, with
//                                  the named engine or the automatic choice
//
// The first form prints one line per engine ("engine NAME ok", "engine NAME
// unsupported") and "active NAME" for the automatic choice.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "digest/sha256.h"
#include "digest/sha256_engine.h"

namespace {

// splitmix64: a fixed sequence, so a failure can be reproduced.
struct random_bytes {
  uint64_t s = 0x6d6f72766961ULL;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  void fill(std::vector<uint8_t>* v) {
    for (uint8_t& b : *v) b = static_cast<uint8_t>(next() >> 56);
  }
};

std::string digest_of(const uint8_t* data, size_t length, const std::vector<size_t>& pieces) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  size_t at = 0;
  for (size_t i = 0; at < length; ++i) {
    size_t n = pieces.empty() ? length : pieces[i % pieces.size()];
    if (n > length - at) n = length - at;
    sha256_update(&ctx, data + at, n);
    at += n;
  }
  uint8_t digest[32];
  sha256_final(&ctx, digest);
  char text[kDigestText];
  sha256_text(digest, text);
  return text;
}

struct known {
  std::string input;
  const char* digest;
};

// The engine in use must agree with the table and, on every length, with the
// portable engine's digests in reference.
bool check_engine(const sha256_engine& engine, const std::vector<std::string>& reference,
                  const std::vector<uint8_t>& data, const std::string& large_reference,
                  const std::vector<uint8_t>& large) {
  const known table[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  bool ok = true;
  for (const known& k : table) {
    const auto* p = reinterpret_cast<const uint8_t*>(k.input.data());
    if (digest_of(p, k.input.size(), {}) != k.digest) {
      printf("engine %s: wrong digest of a known input of %zu bytes\n", engine.name,
             k.input.size());
      ok = false;
    }
  }
  // Odd piece sizes and an odd start address: partial buffers, whole blocks
  // straight from unaligned input, and both mixed.
  const std::vector<size_t> pieces = {1, 63, 200, 5, 64, 129};
  for (size_t length = 0; length < reference.size(); ++length) {
    const uint8_t* p = data.data() + 1;
    if (digest_of(p, length, {}) != reference[length] ||
        digest_of(p, length, pieces) != reference[length]) {
      printf("engine %s: wrong digest of %zu random bytes\n", engine.name, length);
      ok = false;
      break;
    }
  }
  if (digest_of(large.data(), large.size(), {}) != large_reference ||
      digest_of(large.data(), large.size(), {65536, 4095, 1 << 20}) != large_reference) {
    printf("engine %s: wrong digest of %zu random bytes\n", engine.name, large.size());
    ok = false;
  }
  return ok;
}

int self_check() {
  size_t count = 0;
  const sha256_engine* engines = sha256_engines(&count);
  std::vector<uint8_t> data(4096 + 1);
  std::vector<uint8_t> large((16u << 20) + 37);
  random_bytes random;
  random.fill(&data);
  random.fill(&large);

  // The portable engine is checked first against the table, then stands as
  // the reference for the others.
  std::vector<std::string> reference;
  if (!sha256_engine_use(&engines[0])) return 1;
  for (size_t length = 0; length <= 4096; ++length) {
    reference.push_back(digest_of(data.data() + 1, length, {}));
  }
  const std::string large_reference = digest_of(large.data(), large.size(), {});

  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    if (!sha256_engine_use(&engines[i])) {
      printf("engine %s unsupported\n", engines[i].name);
      continue;
    }
    const bool good = check_engine(engines[i], reference, data, large_reference, large);
    printf("engine %s %s\n", engines[i].name, good ? "ok" : "FAILED");
    ok = ok && good;
  }
  sha256_engine_use(nullptr);
  printf("active %s\n", sha256_engine_active()->name);
  return ok ? 0 : 1;
}

int file_digest(const char* path, const char* engine_name) {
  if (engine_name != nullptr) {
    size_t count = 0;
    const sha256_engine* engines = sha256_engines(&count);
    const sha256_engine* found = nullptr;
    for (size_t i = 0; i < count; ++i) {
      if (strcmp(engines[i].name, engine_name) == 0) found = &engines[i];
    }
    if (found == nullptr || !sha256_engine_use(found)) {
      fprintf(stderr, "sha256-check: engine %s not available\n", engine_name);
      return 2;
    }
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "sha256-check: %s: %s\n", path, strerror(errno));
    return 2;
  }
  std::vector<uint8_t> buf(1 << 20);
  sha256_ctx ctx;
  sha256_init(&ctx);
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fprintf(stderr, "sha256-check: %s: %s\n", path, strerror(errno));
      close(fd);
      return 2;
    }
    if (n == 0) break;
    sha256_update(&ctx, buf.data(), static_cast<size_t>(n));
  }
  close(fd);
  uint8_t digest[32];
  sha256_final(&ctx, digest);
  char text[kDigestText];
  sha256_text(digest, text);
  printf("%s  %s\n", text, path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return self_check();
  if (argc == 2 || argc == 3) return file_digest(argv[1], argc == 3 ? argv[2] : nullptr);
  fprintf(stderr, "usage: sha256-check [FILE [ENGINE]]\n");
  return 2;
}
