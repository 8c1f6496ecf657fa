#pragma once
// Bounded reads. Every open uses O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC so neither a
// FIFO nor a link can trap or redirect the reader. A name must be a single
// directory entry (fs_component); anything else is refused like an unsafe file.
#include <sys/stat.h>

#include <cstddef>

#include "base/buffer.h"
#include "digest/sha256.h"
#include "fs/proven.h"

// Reads a regular, single-link file of at most limit bytes that did not change
// while it was read (device, inode, size and the full modification time are
// the same before and after). Owner and mode are not examined. 1 read (out
// holds the bytes, NUL-terminated; st, when given, the first status); 0
// otherwise (out empty, st zeroed).
int inst_read(int dir, const char* name, size_t limit, wiped_buffer& out,
              struct stat* st = nullptr);
// Reads a file accepted by the rules of inst_read through one small buffer,
// so that it is never held whole, handing every piece in order to
// each(context, bytes, n); the buffer is wiped afterwards. 1 when the whole
// file was read, each accepted every piece and the file did not change
// meanwhile (st, when given, gets the first status); 0 otherwise (st zeroed).
int fs_read_through(int dir, const char* name, size_t limit,
                    bool (*each)(void* context, const unsigned char* bytes, size_t n),
                    void* context, struct stat* st = nullptr);
// The digest text of a file accepted by the rules of inst_read, computed
// while it is read through (fs_read_through). 1 with out (and st, when
// given, the first status; fp, when given, the fingerprint of the same bytes);
// 0 otherwise (out untouched, st zeroed).
int fs_hash_file(int dir, const char* name, size_t limit, char out[kDigestText],
                 struct stat* st = nullptr, fs_fingerprint* fp = nullptr);
// What cfg_read_private_limit found. An absent file is told apart from one
// that is there but refused, so that a missing record can count as a fresh
// state while one that is present but unsafe stops the caller.
enum class private_read : int {
  refused = -1,  // present but unsafe, too large or small, or unreadable
  absent = 0,    // ENOENT
  read = 1,      // out holds the bytes
};
// Reads any private file of the program, settings or not (fs_private_file:
// ours, one link, no group/other bits) of 2..limit bytes; out is empty unless
// the file was read.
private_read cfg_read_private_limit(int dir, const char* name, wiped_buffer& out, size_t limit);
// 1 when exactly n bytes were read (EINTR retried); 0 on end of file or error.
int ota_read(int fd, void* buf, size_t n);
// A random name suffix (the atomic writers' temporaries, staging names): 16
// lowercase hex characters from 8 bytes of /dev/urandom; out holds 17 bytes.
// 0 when /dev/urandom cannot be read (out untouched).
int cfg_nonce(char out[17]);
