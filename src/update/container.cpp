/*
 * Reads an update file in either its stream or ZIP form and unpacks its release files.
 * ota_read_head decides the form from the first bytes and loads the signature and manifest text,
 * leaving the descriptor just past the manifest. ota_parse_container then checks that manifest and
 * works out where each release file lies. ota_extract_file copies one file from wherever the
 * descriptor stands, so each file is extracted only after seeking to its offset.
 */
#include "update/container.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "base/wipe.h"
#include "digest/sha256.h"
#include "fs/dir.h"
#include "fs/proven.h"
#include "fs/read.h"
#include "json/json.h"

namespace {

constexpr unsigned char kLocalSignature[] = {0x50, 0x4B, 0x03, 0x04};
// Stream form: 8 bytes of magic, then a 4-byte big-endian manifest length.
constexpr size_t kHeadSize = 12;

// For example, bytes 00 00 01 00 give 256.
uint32_t be32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Retries on EINTR and resumes after short writes; a zero-byte write counts as failure so the loop
// cannot spin.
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

bool seek_to(int fd, uint64_t offset) {
  // lseek's -1 on failure never equals a valid offset, so any error returns false.
  return lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

}  // namespace

int ota_read_head(int fd, uint64_t file_size, ota_update_head* head) {
  if (head == nullptr) return 0;
  head->zip = false;
  head->table = ota_zip_table{};
  head->file_size = file_size;
  head->data = 0;
  head->manifest.reset();

  unsigned char first[kHeadSize];
  if (!ota_zip_read(fd, 0, first, sizeof first)) return 0;
  head->zip = memcmp(first, kLocalSignature, 4) == 0;
  // Anything that is neither a ZIP local header nor the stream magic is rejected.
  if (!head->zip && memcmp(first, kStreamMagic, 8) != 0) return 0;
  uint32_t length = 0;
  if (head->zip) {
    if (!ota_zip_open(fd, file_size, &head->table)) return 0;
    if (!ota_zip_read(fd, head->table.entries[1].offset, head->signature, kUpdateSignatureSize)) {
      return 0;
    }
    // The signature was read from entry 1 out of order, so the position is moved to entry 0 for
    // the manifest read below.
    if (!seek_to(fd, head->table.entries[0].offset)) return 0;
    length = head->table.entries[0].size;
  } else {
    // The 12-byte read left the position at byte 12, where the signature follows directly.
    if (!ota_read(fd, head->signature, kUpdateSignatureSize)) return 0;
    length = be32(first + 8);
  }
  if (length < 1 || length > kUpdateManifestLimit) return 0;
  if (!head->manifest.allocate(length) || !ota_read(fd, head->manifest.data(), length)) return 0;
  // For a 1000-byte manifest, files begin at 12 + 256 + 1000 = 1268.
  if (!head->zip) head->data = kHeadSize + kUpdateSignatureSize + length;
  return 1;
}

int ota_parse_container(const ota_update_head* head, package_record* record, ota_update_info* info,
                        ota_release_layout* layout) {
  if (head == nullptr || record == nullptr || info == nullptr || layout == nullptr) return 0;
  json_handle doc;
  if (!json_read(head->manifest.data(), head->manifest.size(), doc)) return 0;
  package_record r{};
  char version[kVersionText] = {};
  if (!ota_update_manifest(doc.root(), &r, version)) return 0;
  json_release(doc);
  if (head->zip && r.count != head->table.files) return 0;
  // info is filled before the layout checks, so it survives a later rejection.
  memcpy(info->version, version, sizeof version);
  memcpy(info->release, r.release, sizeof r.release);

  // A stream file's release files follow one another from the end of the
  // manifest; a ZIP's lie where their entries say, each of the size the
  // signed manifest gives it. None may reach past the end of the file.
  ota_release_layout l{};
  l.count = r.count;
  uint64_t next = head->data;
  for (uint32_t i = 0; i < r.count; ++i) {
    if (head->zip) {
      // Entries 0 and 1 hold the manifest and signature, so file i is entry i + 2.
      const ota_zip_entry& entry = head->table.entries[i + 2];
      if (entry.size != r.files[i].size) return 0;
      next = entry.offset;
    }
    l.offset[i] = next;
    next += r.files[i].size;
    // With file_size 5000, data 1268 and sizes 2000 and 1800, the second file ends at 5068 and is
    // rejected.
    if (next > head->file_size) return 0;
  }
  l.end = next;
  *record = r;
  *layout = l;
  return 1;
}

int ota_extract_file(int fd, int dir, const char* name, uint32_t size, const char* expected) {
  // O_EXCL and O_NOFOLLOW refuse an existing name or a symlink planted there.
  if (fs_component(name) == 0 || expected == nullptr) return 0;
  unique_fd out(openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) return 0;
  unsigned char chunk[kExtractChunk];
  sha256_ctx ctx;
  sha256_init(&ctx);
  fs_fingerprint fp;
  uint32_t left = size;
  bool ok = true;
  while (ok && left > 0) {
    const size_t n = left < sizeof chunk ? left : sizeof chunk;
    ok = ota_read(fd, chunk, n) == 1 && write_all(out.get(), chunk, n);
    if (ok) {
      sha256_update(&ctx, chunk, n);
      fs_fingerprint_update(&fp, chunk, n);
      left -= static_cast<uint32_t>(n);
    }
  }
  secure_wipe(chunk, sizeof chunk);
  uint8_t raw[32];
  sha256_final(&ctx, raw);
  char digest[kDigestText];
  sha256_text(raw, digest);
  secure_wipe(raw, sizeof raw);
  // The digest is finished even after a failed copy so the context is always closed.
  if (!ok || strcmp(digest, expected) != 0) return 0;
  if (fsync(out.get()) != 0) return 0;
  // The package reader and the staging that follow take these bytes as
  // proven while the file keeps this status (fs/proven.h).
  struct stat st {};
  // A failed fstat skips the note but does not fail the extraction.
  if (fstat(out.get(), &st) == 0) fs_proven_note(st, digest, &fp);
  // close() may report a delayed write error; the descriptor is gone either way.
  return close(out.release()) == 0 ? 1 : 0;
}
