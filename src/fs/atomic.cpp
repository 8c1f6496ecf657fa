#include "fs/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/error.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "base/why.h"
#include "base/wipe.h"
#include "digest/sha256.h"
#include "fs/dir.h"
#include "fs/private.h"
#include "fs/proven.h"
#include "fs/read.h"
#include "fs/tree.h"

namespace {

constexpr int kTempFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kTempName = 64;
constexpr const char* const kTempPrefixes[] = {".save-", ".morvia-"};
constexpr size_t kNonceLength = 16;

// A name the writers below create and nothing else does: a temporary prefix
// and exactly one nonce.
bool temp_name(const char* name) {
  for (const char* prefix : kTempPrefixes) {
    const size_t n = strlen(prefix);
    if (strncmp(name, prefix, n) != 0) continue;
    const char* nonce = name + n;
    if (strlen(nonce) != kNonceLength) return false;
    for (size_t i = 0; i < kNonceLength; ++i) {
      const char c = nonce[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  }
  return false;
}

// What a writer leaves when it is killed: a regular file with one link, owned
// by us, that nobody else may write. Its mode is 0600 until the writer gives it
// the target's permission bits (0700, 0755, 0644 for the boot files) right
// before the sync and the rename, so group and other read or execute bits are
// no sign of a foreign file; write bits would be.
bool temp_residue(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && fs_guarded(st);
}

// Writes every byte; a write of 0 bytes would otherwise loop forever. A
// failure is recorded against name in dir, the file being replaced.
bool write_all(int fd, const void* data, size_t len, int dir, const char* name) {
  const auto* p = static_cast<const unsigned char*>(data);
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why_call("write", dir, name);
    if (n == 0) why_refused_text("write-progress", dir, name, "a write took no bytes");
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A call on the file being replaced, recorded when it fails.
bool done_or_record(int result, const char* op, int dir, const char* name) {
  if (result == 0) return true;
  why_call(op, dir, name);
  return false;
}

// close() reports delayed write errors on some file systems, so its result
// counts; the descriptor is gone afterwards either way.
bool close_checked(unique_fd& fd, int dir, const char* name) {
  return done_or_record(close(fd.release()), "close", dir, name);
}

// A name that is not one directory entry is refused before any call.
bool one_entry(int dir, const char* name) {
  if (fs_component(name) != 0) return true;
  why_error("single-entry-name", dir, name, EINVAL);
  errno = EINVAL;
  return false;
}

// A fresh temporary beside the target. The name is random and created
// exclusively, so residue of a crashed run never blocks this one.
unique_fd create_temp(int dir, const char* prefix, char name[kTempName]) {
  char nonce[17];
  if (cfg_nonce(nonce) == 0) return unique_fd();
  snprintf(name, kTempName, "%s%s", prefix, nonce);
  unique_fd fd(openat(dir, name, kTempFlags, 0600));
  if (!fd.ok()) why_call("openat", dir, name);
  return fd;
}

// The removal of a failed temporary must not hide why it failed.
void drop_temp(int dir, const char* name) {
  int saved = errno;
  unlinkat(dir, name, 0);
  errno = saved;
}

// 1 when the target reads and hashes to expected; with expected null, 1 when
// nothing at all has the target's name.
bool target_as_expected(int dir, const char* name, const char* expected) {
  if (expected == nullptr) {
    struct stat st {};
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return true;
      why_call("fstatat", dir, name);
    } else {
      why_refused("absent", dir, name, st);
    }
    return false;
  }
  if (inst_matches(dir, name, expected) == 1) return true;
  why_refused_text("recorded-digest", dir, name, "not the bytes this program recorded");
  return false;
}

// Copies the file into fd; true when it was read under the rules of
// fs_read_through, had exactly size bytes and its digest text is expected.
// A file this run has already hashed (fs/proven.h) is not hashed again: the
// copy must then be of the same file with the same status, and its bytes must
// give the fingerprint taken when they were hashed. Anything else is hashed
// while it is copied.
// Failed writes are recorded against name in dir, the file being replaced.
bool copy_verified(int fd, int dir, const char* name, int from, const char* from_name, size_t size,
                   const char* expected) {
  struct copy_state {
    int to;
    int dir;
    const char* name;
    bool hash;
    sha256_ctx ctx;
    fs_fingerprint fp;
  } state{fd, dir, name, true, {}, {}};
  fs_fingerprint proven_fp;
  bool has_fp = false;
  struct stat before {};
  if (fstatat(from, from_name, &before, AT_SYMLINK_NOFOLLOW) == 0 &&
      fs_proven(before, expected, &proven_fp, &has_fp) && has_fp) {
    state.hash = false;
  }
  sha256_init(&state.ctx);
  auto pass_on = [](void* c, const unsigned char* bytes, size_t n) {
    copy_state* s = static_cast<copy_state*>(c);
    if (s->hash) {
      sha256_update(&s->ctx, bytes, n);
    } else {
      fs_fingerprint_update(&s->fp, bytes, n);
    }
    return write_all(s->to, bytes, n, s->dir, s->name);
  };
  struct stat st {};
  const int read = fs_read_through(from, from_name, size, pass_on, &state, &st);
  if (read != 1) return false;
  char found[160];
  if (st.st_size != static_cast<off_t>(size)) {
    snprintf(found, sizeof found, "%lld bytes, expected %zu", static_cast<long long>(st.st_size),
             size);
    why_refused_text("size", from, from_name, found);
    return false;
  }
  if (!state.hash) {
    // The file opened must be the one proven, unchanged since (its status),
    // and the bytes copied those that were hashed (the fingerprint).
    if (fs_proven(st, expected) && fs_fingerprint_same(state.fp, proven_fp)) return true;
    why_refused_text("unchanged-since-hashed", from, from_name, "changed since it was verified");
    return false;
  }
  uint8_t raw[32];
  sha256_final(&state.ctx, raw);
  char digest[kDigestText];
  sha256_text(raw, digest);
  secure_wipe(raw, sizeof raw);
  if (strcmp(digest, expected) == 0) return true;
  snprintf(found, sizeof found, "sha256 %s, expected %.64s", digest, expected);
  why_refused_text("digest", from, from_name, found);
  return false;
}

// The private-file replacement behind cfg_atomic and fs_atomic_copy; fill
// writes the new contents into the temporary and may refuse them.
template <class Fill>
int replace_private(int dir, const char* name, Fill fill) {
  if (!one_entry(dir, name)) return 0;
  struct stat st {};
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!fs_private_file(st)) {
      why_refused("private-file", dir, name, st);
      return 0;
    }
  } else if (errno != ENOENT) {
    why_call("fstatat", dir, name);
    return 0;
  }

  char temp[kTempName];
  unique_fd fd = create_temp(dir, ".save-", temp);
  if (!fd.ok()) return 0;
  if (!fill(fd.get()) || !done_or_record(fsync(fd.get()), "fsync", dir, name)) {
    fd.reset();
    drop_temp(dir, temp);
    return 0;
  }
  if (!close_checked(fd, dir, name) ||
      !done_or_record(renameat(dir, temp, dir, name), "renameat", dir, name)) {
    drop_temp(dir, temp);
    return 0;
  }
  // The target is already replaced here; a failed sync still counts as a
  // failure because the replacement may not survive a power loss.
  return done_or_record(fsync(dir), "fsync", dir, nullptr) ? 1 : 0;
}

}  // namespace

int cfg_atomic(int dir, const char* name, const void* data, size_t len) {
  return replace_private(dir, name, [&](int fd) { return write_all(fd, data, len, dir, name); });
}

int fs_atomic_copy(int dir, const char* name, int from, const char* from_name, size_t size,
                   const char* expected, mode_t mode) {
  if (expected == nullptr || size > kComponentLimit) return 0;
  struct stat written {};
  const int done = replace_private(dir, name, [&](int fd) {
    return copy_verified(fd, dir, name, from, from_name, size, expected) &&
           done_or_record(fchmod(fd, mode), "fchmod", dir, name) &&
           done_or_record(fstat(fd, &written), "fstat", dir, name);
  });
  if (done != 1) return done;
  // The copy is proven as written, under the status it has after the rename
  // (which moves its change time): the release it joins is inventoried later
  // in this run without reading it again. Should the name already show
  // another file, or the copy have been written to since, nothing is noted
  // and the inventory reads it.
  struct stat now {};
  if (fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == written.st_dev &&
      now.st_ino == written.st_ino && now.st_size == written.st_size &&
      now.st_mtim.tv_sec == written.st_mtim.tv_sec &&
      now.st_mtim.tv_nsec == written.st_mtim.tv_nsec) {
    fs_proven_note(now, expected, nullptr);
  }
  return 1;
}

int inst_atomic(int dir, const char* name, const void* data, size_t len, mode_t mode, uid_t uid,
                gid_t gid, const char* expected) {
  if (!one_entry(dir, name)) return 0;
  if (!target_as_expected(dir, name, expected)) {
    return inst_fail(expected != nullptr ? "target changed before atomic replacement"
                                         : "unmanaged destination already exists");
  }

  char temp[kTempName];
  unique_fd fd = create_temp(dir, ".morvia-", temp);
  if (!fd.ok()) return 0;
  // Owner before mode: fchown() clears set-user-ID and set-group-ID bits.
  bool ok = write_all(fd.get(), data, len, dir, name) &&
            done_or_record(fchown(fd.get(), uid, gid), "fchown", dir, name) &&
            done_or_record(fchmod(fd.get(), mode), "fchmod", dir, name) &&
            done_or_record(fsync(fd.get()), "fsync", dir, name);
  if (!close_checked(fd, dir, name)) ok = false;
  // Checked again right before the rename: whatever edited the target since
  // the first check must not be overwritten.
  if (!ok || !target_as_expected(dir, name, expected) ||
      !done_or_record(renameat(dir, temp, dir, name), "renameat", dir, name)) {
    drop_temp(dir, temp);
    return 0;
  }
  return done_or_record(fsync(dir), "fsync", dir, nullptr) ? 1 : 0;
}

int inst_matches(int dir, const char* name, const char* expected) {
  if (expected == nullptr) return 0;
  char digest[kDigestText];
  if (fs_hash_file(dir, name, kComponentLimit, digest) == 0) return 0;
  return strcmp(digest, expected) == 0 ? 1 : 0;
}

int inst_same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
                 a.st_mtime == b.st_mtime && a.st_nlink == b.st_nlink && a.st_mode == b.st_mode &&
                 a.st_uid == b.st_uid
             ? 1
             : 0;
}

void inst_file_attr(const struct stat& st, char out[64]) {
  snprintf(out, 64, "%llu/%llu/%o", static_cast<unsigned long long>(st.st_uid),
           static_cast<unsigned long long>(st.st_gid), static_cast<unsigned>(st.st_mode & 07777));
}

int fs_collect_temporaries(int dir) {
  dir_listing listing;
  if (!dir_open(dir, listing)) return -1;
  int removed = 0;
  for (;;) {
    bool error = false;
    const char* name = dir_next(listing, &error);
    if (error) return -1;
    if (name == nullptr) break;
    if (!temp_name(name)) continue;
    struct stat st {};
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !temp_residue(st)) continue;
    if (unlinkat(dir, name, 0) != 0) return -1;
    ++removed;
  }
  if (removed > 0 && fsync(dir) != 0) return -1;
  return removed;
}
