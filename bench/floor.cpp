// bench-floor: the physical floor of an install, with nothing but the work
// that cannot be avoided: each package file read once, hashed with the
// project's own SHA-256 as it is written into a stage, each copy synced, the
// stage synced, renamed into the store, the store synced.
//
//   bench-floor SRC_DIR STORE_DIR NAME...   copies SRC_DIR/NAME... into
//                                           STORE_DIR/.stage, renamed to
//                                           STORE_DIR/release; prints
//                                           "DIGEST  NAME" per file
//   bench-floor --hash FILE...              hashes each file once (the
//                                           instruction-count reference)
//
// Exit status 0 on success, 1 on any failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "digest/sha256.h"

namespace {

constexpr size_t kChunk = 65536;
unsigned char chunk[kChunk];

bool write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads from (and writes to, when to >= 0) while hashing; the digest text.
bool pass(int from, int to, char out[kDigestText]) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  for (;;) {
    ssize_t n = read(from, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    sha256_update(&ctx, chunk, static_cast<size_t>(n));
    if (to >= 0 && !write_all(to, chunk, static_cast<size_t>(n))) return false;
  }
  uint8_t raw[32];
  sha256_final(&ctx, raw);
  sha256_text(raw, out);
  return true;
}

int fail(const std::string& what) {
  fprintf(stderr, "bench-floor: %s: %s\n", what.c_str(), strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "--hash") == 0) {
    for (int i = 2; i < argc; ++i) {
      int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
      char digest[kDigestText];
      if (fd < 0 || !pass(fd, -1, digest)) return fail(argv[i]);
      close(fd);
      printf("%s  %s\n", digest, argv[i]);
    }
    return 0;
  }
  if (argc < 4) {
    fprintf(stderr, "usage: bench-floor SRC_DIR STORE_DIR NAME... | --hash FILE...\n");
    return 1;
  }
  const std::string src = argv[1];
  const std::string store = argv[2];
  const std::string stage = store + "/.stage";
  if (mkdir(stage.c_str(), 0700) != 0) return fail(stage);
  for (int i = 3; i < argc; ++i) {
    const std::string name = argv[i];
    int from = open((src + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) return fail(name);
    int to = open((stage + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (to < 0) return fail(stage + "/" + name);
    char digest[kDigestText];
    if (!pass(from, to, digest) || fsync(to) != 0 || close(to) != 0) return fail(name);
    close(from);
    printf("%s  %s\n", digest, name.c_str());
  }
  int dir = open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0) return fail(stage);
  close(dir);
  if (rename(stage.c_str(), (store + "/release").c_str()) != 0) return fail("rename");
  dir = open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0) return fail(store);
  close(dir);
  return 0;
}
