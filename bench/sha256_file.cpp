// bench-sha256: the SHA-256 of a file with a chosen engine, read the way the
// standard tools read it (32 KiB at a time), so that timing this program
// compares like with like against sha256sum and openssl dgst.
//
//   bench-sha256 --engines        the engines this processor runs, one a line,
//                                 the automatic choice last
//   bench-sha256 FILE ENGINE      prints "DIGEST  FILE"
//   bench-sha256 --memory ENGINE MIB
//                                 hashes MIB MiB held in memory and prints the
//                                 throughput in MB/s (the compression alone)
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "digest/sha256.h"
#include "digest/sha256_engine.h"

namespace {

constexpr size_t kChunk = 32768;

const sha256_engine* find_engine(const char* name) {
  size_t count = 0;
  const sha256_engine* engines = sha256_engines(&count);
  for (size_t i = 0; i < count; ++i) {
    if (strcmp(engines[i].name, name) == 0) return &engines[i];
  }
  return nullptr;
}

bool use(const char* name) {
  const sha256_engine* e = find_engine(name);
  if (e == nullptr || sha256_engine_use(e) != 1) {
    fprintf(stderr, "bench-sha256: engine %s is not available here\n", name);
    return false;
  }
  return true;
}

int list_engines() {
  size_t count = 0;
  const sha256_engine* engines = sha256_engines(&count);
  const sha256_engine* active = sha256_engine_active();
  for (size_t i = 0; i < count; ++i) {
    if (engines[i].supported() && &engines[i] != active) printf("%s\n", engines[i].name);
  }
  printf("%s\n", active->name);
  return 0;
}

int hash_file(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(path);
    return 1;
  }
  static uint8_t buffer[kChunk];
  sha256_ctx ctx;
  sha256_init(&ctx);
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      perror(path);
      close(fd);
      return 1;
    }
    if (n == 0) break;
    sha256_update(&ctx, buffer, static_cast<size_t>(n));
  }
  close(fd);
  uint8_t digest[32];
  char text[kDigestText];
  sha256_final(&ctx, digest);
  sha256_text(digest, text);
  printf("%s  %s\n", text, path);
  return 0;
}

double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int hash_memory(size_t mib) {
  std::vector<uint8_t> data(mib << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
  uint8_t digest[32];
  sha256_ctx ctx;
  // Once to warm up, then the best of three.
  double best = 0;
  for (int round = 0; round < 4; ++round) {
    const double start = now_s();
    sha256_init(&ctx);
    sha256_update(&ctx, data.data(), data.size());
    sha256_final(&ctx, digest);
    const double took = now_s() - start;
    if (round > 0 && (best == 0 || took < best)) best = took;
  }
  printf("%.0f\n", static_cast<double>(data.size()) / best / 1e6);
  return 0;
}

int usage() {
  fprintf(stderr, "usage: bench-sha256 --engines | FILE ENGINE | --memory ENGINE MIB\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--engines") == 0) return list_engines();
  if (argc == 4 && strcmp(argv[1], "--memory") == 0) {
    long mib = strtol(argv[3], nullptr, 10);
    if (mib < 1 || mib > 4096) return usage();
    return use(argv[2]) ? hash_memory(static_cast<size_t>(mib)) : 1;
  }
  if (argc == 3) return use(argv[2]) ? hash_file(argv[1]) : 1;
  return usage();
}
