#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/buffer.h"
#include "base/unique_fd.h"
#include "base/wipe.h"
#include "digest/sha256.h"
#include "fs/atomic.h"
#include "fs/dir.h"
#include "fs/read.h"
#include "fs/tree.h"
#include "json/json.h"
#include "package/signature.h"
#include "update/container.h"

namespace {

constexpr unsigned char kLocalSignature[] = {0x50, 0x4B, 0x03, 0x04};
constexpr size_t kHeadSize = 12;

uint32_t be32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

bool write_all(int fd, const unsigned char* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Opens `package` and checks it before a byte of it is read: a private
// regular file with one link, 1 to 65 MiB.
unique_fd open_update(int runtime, uint64_t* size) {
  unique_fd fd(openat(runtime, kUpdateFile, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return fd;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      st.st_nlink != 1 || (st.st_mode & 077) != 0 || st.st_size < 1 ||
      static_cast<uint64_t>(st.st_size) > kUpdateFileLimit) {
    return unique_fd();
  }
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

bool seek_to(int fd, uint64_t offset) {
  return lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

// A stream-form file ends exactly after its last release file.
bool at_end(int fd) {
  unsigned char byte = 0;
  for (;;) {
    ssize_t n = read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

// Steps 5: the manifest and its signature go into payload, openssl verifies
// them there, and the key and signature leave again.
bool verify_manifest(int payload, const wiped_buffer& manifest, const unsigned char* signature) {
  if (!cfg_atomic(payload, kManifestFile, manifest.data(), manifest.size())) return false;
  if (!cfg_atomic(payload, kSignatureFile, signature, kUpdateSignatureSize)) return false;
  if (!morvia_verify_signature(payload)) return false;
  const bool key_gone = unlinkat(payload, kPublicKeyFile, 0) == 0;
  const bool signature_gone = unlinkat(payload, kSignatureFile, 0) == 0;
  return key_gone && signature_gone;
}

}  // namespace

int ota_extract_file(int fd, int dir, const char* name, uint32_t size, const char* expected) {
  if (inst_component(name) == 0 || expected == nullptr) return 0;
  unique_fd out(openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) return 0;
  unsigned char chunk[kExtractChunk];
  sha256_ctx ctx;
  sha256_init(&ctx);
  uint32_t left = size;
  bool ok = true;
  while (ok && left > 0) {
    const size_t n = left < sizeof chunk ? left : sizeof chunk;
    ok = ota_read(fd, chunk, n) == 1 && write_all(out.get(), chunk, n);
    if (ok) {
      sha256_update(&ctx, chunk, n);
      left -= static_cast<uint32_t>(n);
    }
  }
  secure_wipe(chunk, sizeof chunk);
  uint8_t raw[32];
  sha256_final(&ctx, raw);
  char digest[kDigestText];
  sha256_text(raw, digest);
  secure_wipe(raw, sizeof raw);
  if (!ok || strcmp(digest, expected) != 0) return 0;
  if (fsync(out.get()) != 0) return 0;
  // close() may report a delayed write error; the descriptor is gone either way.
  return close(out.release()) == 0 ? 1 : 0;
}

int ota_read_update(int runtime, package_record* record, ota_update_info* info) {
  if (record == nullptr || info == nullptr) return 0;
  *record = package_record{};
  *info = ota_update_info{};

  // Step 1: a fresh payload and a file that is ours.
  if (!ota_remove_tree(runtime, kPayloadDir)) return 0;
  unique_fd payload = inst_child_dir(runtime, kPayloadDir);
  if (!payload.ok()) return 0;
  uint64_t size = 0;
  unique_fd file = open_update(runtime, &size);
  if (!file.ok()) return 0;
  const int fd = file.get();

  // Steps 2-4: the form, the signature and the manifest.
  unsigned char head[kHeadSize];
  if (!ota_read(fd, head, sizeof head)) return 0;
  const bool zip = memcmp(head, kLocalSignature, 4) == 0;
  if (!zip && memcmp(head, kStreamMagic, 8) != 0) return 0;
  ota_zip_table table{};
  unsigned char signature[kUpdateSignatureSize];
  uint32_t length = 0;
  if (zip) {
    if (!ota_zip_open(fd, size, &table)) return 0;
    if (!ota_zip_read(fd, table.entries[1].offset, signature, sizeof signature)) return 0;
    if (!seek_to(fd, table.entries[0].offset)) return 0;
    length = table.entries[0].size;
  } else {
    if (!ota_read(fd, signature, sizeof signature)) return 0;
    length = be32(head + 8);
  }
  if (length < 1 || length > kUpdateManifestLimit) return 0;
  wiped_buffer manifest;
  if (!manifest.allocate(length) || !ota_read(fd, manifest.data(), length)) return 0;

  // Step 5: from here on the manifest is the publisher's.
  if (!verify_manifest(payload.get(), manifest, signature)) return 0;

  // Step 6.
  json_handle doc;
  if (!json_read(manifest.data(), manifest.size(), doc)) return 0;
  manifest.reset();
  package_record r{};
  char version[kVersionText] = {};
  if (!ota_update_manifest(doc.root(), &r, version)) return 0;
  json_release(doc);
  if (zip && r.count != table.files) return 0;
  memcpy(info->version, version, sizeof version);
  memcpy(info->release, r.release, sizeof r.release);

  // Step 7: every release file against its digest.
  for (uint32_t i = 0; i < r.count; ++i) {
    if (zip) {
      const ota_zip_entry& entry = table.entries[i + 2];
      if (entry.size != r.files[i].size || !seek_to(fd, entry.offset)) return 0;
    }
    if (!ota_extract_file(fd, payload.get(), inst_component_name(i, false, r.logo), r.files[i].size,
                          r.files[i].sha256)) {
      return 0;
    }
  }
  // Step 8.
  if (!zip && !at_end(fd)) return 0;

  // Step 9: the package reader has the last word on the directory as a whole.
  package_record read{};
  if (!inst_package_read(payload.get(), &read, false)) return 0;
  if (fsync(payload.get()) != 0) return 0;
  *record = read;
  return 1;
}
