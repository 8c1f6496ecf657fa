#include <unistd.h>

#include <cstring>

#include "fs/read.h"
#include "update/container.h"

namespace {

constexpr unsigned char kLocalSignature[] = {0x50, 0x4B, 0x03, 0x04};
constexpr unsigned char kCentralSignature[] = {0x50, 0x4B, 0x01, 0x02};
constexpr unsigned char kEndSignature[] = {0x50, 0x4B, 0x05, 0x06};
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kNameMax = 63;

uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The name entry i must carry in an archive with `files` release files.
const char* zip_entry_name(uint32_t i, uint32_t files) {
  if (i == 0) return kManifestFile;
  if (i == 1) return kSignatureFile;
  return inst_component_name(i - 2, false, files == 12);
}

// Reads a name of exactly the expected length at offset and compares it.
bool name_at(int fd, uint64_t offset, const char* expected, size_t length) {
  char name[kNameMax + 1];
  if (length == 0 || length > kNameMax) return false;
  if (!ota_zip_read(fd, offset, name, length)) return false;
  return memcmp(name, expected, length) == 0;
}

// One central header and the local header it points at. running is where
// the local header must be; on success it moves past the entry's data.
bool zip_entry(int fd, uint64_t central, uint64_t directory, const char* expected,
               uint64_t* running, ota_zip_entry* out) {
  unsigned char c[kCentralSize];
  if (!ota_zip_read(fd, central, c, sizeof c)) return false;
  const size_t name_length = strlen(expected);
  if (memcmp(c, kCentralSignature, 4) != 0) return false;
  if (le16(c + 8) != 0 || le16(c + 10) != 0) return false;  // flags, method
  if (le16(c + 28) != name_length) return false;
  if (le16(c + 30) != 0 || le16(c + 32) != 0 || le16(c + 34) != 0) return false;
  if (le32(c + 42) != *running) return false;
  if (!name_at(fd, central + kCentralSize, expected, name_length)) return false;
  // The top nibble of the external attributes is the Unix file type: 0 (none
  // given) or 8 (regular file); a directory, link or device is refused.
  const uint32_t type = le32(c + 38) >> 28;
  if (type != 0 && type != 8) return false;
  const uint32_t size = le32(c + 24);
  if (le32(c + 20) != size) return false;

  unsigned char l[kLocalSize];
  if (!ota_zip_read(fd, *running, l, sizeof l)) return false;
  if (memcmp(l, kLocalSignature, 4) != 0) return false;
  if (memcmp(l + 4, c + 6, 24) != 0) return false;
  if (le16(l + 28) != 0) return false;
  if (!name_at(fd, *running + kLocalSize, expected, name_length)) return false;

  const uint64_t data = *running + kLocalSize + name_length;
  const uint64_t end = data + size;
  if (end > directory) return false;
  out->offset = data;
  out->size = size;
  *running = end;
  return true;
}

}  // namespace

int ota_zip_read(int fd, uint64_t offset, void* buffer, size_t length) {
  if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) return 0;
  return ota_read(fd, buffer, length);
}

int ota_zip_open(int fd, uint64_t file_size, ota_zip_table* table) {
  if (table == nullptr || file_size < kEndSize) return 0;
  const uint64_t end_offset = file_size - kEndSize;
  unsigned char e[kEndSize];
  if (!ota_zip_read(fd, end_offset, e, sizeof e)) return 0;
  if (memcmp(e, kEndSignature, 4) != 0) return 0;
  if (le16(e + 4) != 0 || le16(e + 6) != 0 || le16(e + 20) != 0) return 0;
  const uint32_t count = le16(e + 8);
  if (le16(e + 10) != count || (count != 13 && count != 14)) return 0;
  const uint64_t directory = le32(e + 16);
  if (directory + le32(e + 12) != end_offset) return 0;

  ota_zip_table t{};
  t.files = count - 2;
  uint64_t central = directory;
  uint64_t running = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const char* expected = zip_entry_name(i, t.files);
    if (expected == nullptr) return 0;
    if (!zip_entry(fd, central, directory, expected, &running, &t.entries[i])) return 0;
    central += kCentralSize + strlen(expected);
  }
  if (central != end_offset || running != directory) return 0;
  if (t.entries[1].size != kUpdateSignatureSize) return 0;
  if (t.entries[0].size < 1 || t.entries[0].size > kUpdateManifestLimit) return 0;
  *table = t;
  return 1;
}
