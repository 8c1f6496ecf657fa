#include "fs/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/unique_fd.h"
#include "base/why.h"
#include "base/wipe.h"
#include "digest/sha256.h"
#include "fs/dir.h"
#include "fs/private.h"

namespace {

// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// What fs_read_through reads at a time: large enough that the system calls
// cost nothing next to the hashing, small enough to stay in the cache.
constexpr size_t kReadChunk = 65536;

// Size of a regular file when it is within limit; off_t is 64 bits even where
// size_t is 32, so compare before narrowing.
bool size_within(const struct stat& st, size_t limit, size_t* size) {
  if (st.st_size < 0) return false;
  if (static_cast<uint64_t>(st.st_size) > static_cast<uint64_t>(limit)) return false;
  *size = static_cast<size_t>(st.st_size);
  return true;
}

// The whole modification time counts: a rewrite of the same length within
// one second differs only in the nanoseconds.
bool unchanged(const struct stat& first, const struct stat& second) {
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino &&
         first.st_size == second.st_size && first.st_mtim.tv_sec == second.st_mtim.tv_sec &&
         first.st_mtim.tv_nsec == second.st_mtim.tv_nsec;
}

// An absent file is no failure to a reader that reports absence as a result
// of its own.
unique_fd open_for_read(int dir, const char* name, bool absent_fails = true) {
  if (fs_component(name) == 0) {
    why_error("openat", dir, name, EINVAL);
    errno = EINVAL;
    return unique_fd();
  }
  unique_fd fd(openat(dir, name, kReadFlags));
  if (!fd.ok() && (absent_fails || errno != ENOENT)) why_call("openat", dir, name);
  return fd;
}

// The rules every bounded read applies to the status of the opened file.
bool readable(int dir, const char* name, const struct stat& st, size_t limit, size_t* size) {
  if (S_ISREG(st.st_mode) && st.st_nlink == 1 && size_within(st, limit, size)) return true;
  why_refused("regular-one-link-within-limit", dir, name, st);
  return false;
}

// fstat of the opened file, recorded when it fails.
bool status_of(int fd, int dir, const char* name, struct stat* st) {
  if (fstat(fd, st) == 0) return true;
  why_call("fstat", dir, name);
  return false;
}

// The file did not change while it was read.
bool still_same(int fd, int dir, const char* name, const struct stat& first) {
  struct stat second {};
  if (!status_of(fd, dir, name, &second)) return false;
  if (unchanged(first, second)) return true;
  why_refused("unchanged-while-read", dir, name, second);
  return false;
}

// Reads exactly n bytes, recording a failed read or an early end. errno is
// left as ota_read leaves it, whatever it takes to tell the two apart.
bool read_exactly(int fd, int dir, const char* name, void* buf, size_t n) {
  const int before = errno;
  errno = 0;
  const bool read = ota_read(fd, buf, n) == 1;
  if (!read && errno != 0) {
    why_call("read", dir, name);
    return false;
  }
  errno = before;
  if (!read) why_refused_text("size-while-read", dir, name, "ended before its size");
  return read;
}

// Opens a regular, single-link file of at most limit bytes: *first gets its
// status, *size its length. An empty descriptor otherwise.
unique_fd open_regular(int dir, const char* name, size_t limit, struct stat* first, size_t* size) {
  unique_fd fd = open_for_read(dir, name);
  if (!fd.ok()) return fd;
  if (!status_of(fd.get(), dir, name, first)) return unique_fd();
  if (!readable(dir, name, *first, limit, size)) return unique_fd();
  return fd;
}

}  // namespace

int inst_read(int dir, const char* name, size_t limit, wiped_buffer& out, struct stat* st) {
  out.reset();
  if (st != nullptr) memset(st, 0, sizeof *st);

  struct stat first {};
  size_t size = 0;
  unique_fd fd = open_regular(dir, name, limit, &first, &size);
  if (!fd.ok()) return 0;
  wiped_buffer buf;
  if (!buf.allocate(size)) {
    why_error("malloc", dir, name, ENOMEM);
    return 0;
  }
  if (!read_exactly(fd.get(), dir, name, buf.data(), size)) return 0;

  // A writer may have replaced, grown, shrunk or rewritten the file while it
  // was read; the bytes would then be a mix of two versions.
  if (!still_same(fd.get(), dir, name, first)) return 0;

  out = std::move(buf);
  if (st != nullptr) *st = first;
  return 1;
}

int fs_read_through(int dir, const char* name, size_t limit,
                    bool (*each)(void* context, const unsigned char* bytes, size_t n),
                    void* context, struct stat* st) {
  if (st != nullptr) memset(st, 0, sizeof *st);
  struct stat first {};
  size_t size = 0;
  unique_fd fd = open_regular(dir, name, limit, &first, &size);
  if (!fd.ok()) return 0;
  unsigned char chunk[kReadChunk];
  bool ok = true;
  size_t left = size;
  while (ok && left > 0) {
    const size_t n = left < sizeof chunk ? left : sizeof chunk;
    ok = read_exactly(fd.get(), dir, name, chunk, n) && each(context, chunk, n);
    left -= n;
  }
  secure_wipe(chunk, sizeof chunk);
  // The same proof as inst_read's: one version of the file, all of it.
  if (!ok || !still_same(fd.get(), dir, name, first)) return 0;
  if (st != nullptr) *st = first;
  return 1;
}

int fs_hash_file(int dir, const char* name, size_t limit, char out[kDigestText], struct stat* st,
                 fs_fingerprint* fp) {
  struct hash_state {
    sha256_ctx ctx;
    fs_fingerprint fp;
  } state{};
  sha256_init(&state.ctx);
  auto absorb = [](void* c, const unsigned char* bytes, size_t n) {
    sha256_update(&static_cast<hash_state*>(c)->ctx, bytes, n);
    return true;
  };
  auto absorb_fp = [](void* c, const unsigned char* bytes, size_t n) {
    auto* s = static_cast<hash_state*>(c);
    sha256_update(&s->ctx, bytes, n);
    fs_fingerprint_update(&s->fp, bytes, n);
    return true;
  };
  const int read =
      fs_read_through(dir, name, limit, fp != nullptr ? +absorb_fp : +absorb, &state, st);
  uint8_t digest[32];
  sha256_final(&state.ctx, digest);
  if (read == 1) {
    sha256_text(digest, out);
    if (fp != nullptr) *fp = state.fp;
  }
  secure_wipe(digest, sizeof digest);
  return read;
}

private_read cfg_read_private_limit(int dir, const char* name, wiped_buffer& out, size_t limit) {
  out.reset();

  unique_fd fd = open_for_read(dir, name, false);
  if (!fd.ok()) return errno == ENOENT ? private_read::absent : private_read::refused;
  struct stat st {};
  if (!status_of(fd.get(), dir, name, &st)) return private_read::refused;
  size_t size = 0;
  if (!fs_private_file(st) || !size_within(st, limit, &size) || size < 2) {
    why_refused("private-file-within-limit", dir, name, st);
    return private_read::refused;
  }
  wiped_buffer buf;
  if (!buf.allocate(size)) {
    why_error("malloc", dir, name, ENOMEM);
    return private_read::refused;
  }
  if (!read_exactly(fd.get(), dir, name, buf.data(), size)) return private_read::refused;

  out = std::move(buf);
  return private_read::read;
}

int ota_read(int fd, void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t got = read(fd, p + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    done += static_cast<size_t>(got);
  }
  return 1;
}

int cfg_nonce(char out[17]) {
  unique_fd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    why_call("open", -1, "/dev/urandom");
    return 0;
  }
  unsigned char bytes[8];
  if (!read_exactly(fd.get(), -1, "/dev/urandom", bytes, sizeof bytes)) {
    secure_wipe(bytes, sizeof bytes);
    return 0;
  }
  fd.reset();
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < sizeof bytes; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  out[16] = '\0';
  secure_wipe(bytes, sizeof bytes);
  return 1;
}
