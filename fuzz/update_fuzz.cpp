// The update file's untrusted structure from arbitrary bytes: the ZIP reader
// over the bytes as a file, and the update manifest rules over them as JSON.
// Besides memory safety it checks what the extraction relies on: an accepted
// archive's entries lie inside the file, in order, without overlap, with the
// signature 256 bytes and the manifest 1..65536, each entry's data right after
// its own local header, which follows the previous entry's data without a gap
// and carries the entry's expected name, byte for byte;
// an accepted manifest names
// an update file set with a revision and a version of the allowed form, and
// says the same once written again and read back.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "json/json.h"
#include "package/version.h"
#include "update/container.h"

namespace {

void check_table(const ota_zip_table& t, const uint8_t* data, uint64_t size) {
  FUZZ_CHECK(t.files == 11 || t.files == 12);
  FUZZ_CHECK(t.entries[1].size == kUpdateSignatureSize);
  FUZZ_CHECK(t.entries[0].size >= 1 && t.entries[0].size <= kUpdateManifestLimit);
  uint64_t end = 0;
  for (uint32_t i = 0; i < t.files + 2; ++i) {
    // Packed without gaps: 30 bytes of local header and the entry's own name
    // right after the previous entry's data, then its data.
    const char* name = i == 0   ? kManifestFile
                       : i == 1 ? kSignatureFile
                                : inst_component_name(i - 2, false, t.files == 12);
    FUZZ_CHECK(name != nullptr);
    const size_t name_length = strlen(name);
    FUZZ_CHECK(t.entries[i].offset == end + 30 + name_length && t.entries[i].offset <= size);
    FUZZ_CHECK(memcmp(data + end, "PK\x03\x04", 4) == 0);
    FUZZ_CHECK(data[end + 26] + 256u * data[end + 27] == name_length);
    FUZZ_CHECK(memcmp(data + end + 30, name, name_length) == 0);
    end = t.entries[i].offset + t.entries[i].size;
    FUZZ_CHECK(end <= size);
  }
  // The central directory and its end record follow: at least 13 central
  // headers of 46 bytes and the 22-byte end record.
  FUZZ_CHECK(end + 13 * 46 + 22 <= size);
}

bool same_record(const package_record& a, const package_record& b) {
  if (a.legacy != b.legacy || a.logo != b.logo || a.count != b.count || a.revision != b.revision ||
      a.total != b.total || strcmp(a.release, b.release) != 0) {
    return false;
  }
  for (uint32_t i = 0; i < a.count; ++i) {
    if (a.files[i].size != b.files[i].size || strcmp(a.files[i].sha256, b.files[i].sha256) != 0)
      return false;
  }
  return true;
}

void check_manifest(const package_record& r, const char* version) {
  FUZZ_CHECK(r.count == 11 || r.count == 12);
  FUZZ_CHECK(r.logo == (r.count == 12) && !r.legacy);
  FUZZ_CHECK(r.revision >= 1 && r.revision <= 2147483647u);
  FUZZ_CHECK(morvia_version_text(version) && inst_release_id(r.release));
  FUZZ_CHECK(r.total <= kPackageTotalLimit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("update", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ota_zip_table table{};
  if (done == size && ota_zip_open(fd, size, &table)) check_table(table, data, size);
  close(fd);

  json_handle doc;
  if (json_read(reinterpret_cast<const char*>(data), size, doc)) {
    package_record record{};
    char version[kVersionText] = {};
    if (ota_update_manifest(doc.root(), &record, version)) {
      check_manifest(record, version);
      // Written compactly and read back, the manifest says the same.
      wiped_buffer written;
      json_handle again;
      FUZZ_CHECK(json_write(*doc.root(), written) == 1);
      FUZZ_CHECK(json_read(written.data(), written.size(), again) == 1);
      package_record reread{};
      char reread_version[kVersionText] = {};
      FUZZ_CHECK(ota_update_manifest(again.root(), &reread, reread_version) == 1);
      FUZZ_CHECK(same_record(record, reread) && strcmp(version, reread_version) == 0);
    }
  }
  return 0;
}
