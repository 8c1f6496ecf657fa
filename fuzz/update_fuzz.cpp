// The update file's untrusted structure from arbitrary bytes: the ZIP reader
// over the bytes as a file, and the update manifest rules over them as JSON.
// Besides memory safety it checks what the extraction relies on: an accepted
// archive's entries lie inside the file, in order, without overlap, with the
// signature 256 bytes and the manifest 1..65536; an accepted manifest names
// an update file set with a revision and a version of the allowed form.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "json/json.h"
#include "package/version.h"
#include "update/container.h"

namespace {

void check_table(const ota_zip_table& t, uint64_t size) {
  if (t.files != 11 && t.files != 12) __builtin_trap();
  if (t.entries[1].size != kUpdateSignatureSize) __builtin_trap();
  if (t.entries[0].size < 1 || t.entries[0].size > kUpdateManifestLimit) __builtin_trap();
  uint64_t end = 0;
  for (uint32_t i = 0; i < t.files + 2; ++i) {
    // 30 bytes of local header and a name of at least 8 bytes before the data.
    if (t.entries[i].offset < end + 38) __builtin_trap();
    end = t.entries[i].offset + t.entries[i].size;
    if (end > size) __builtin_trap();
  }
}

void check_manifest(const package_record& r, const char* version) {
  if (r.count != 11 && r.count != 12) __builtin_trap();
  if (r.logo != (r.count == 12) || r.home_watch) __builtin_trap();
  if (r.revision < 1 || r.revision > 2147483647u) __builtin_trap();
  if (!morvia_version_text(version) || !inst_release_id(r.release)) __builtin_trap();
  if (r.total > kPackageTotalLimit) __builtin_trap();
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
  if (done == size && ota_zip_open(fd, size, &table)) check_table(table, size);
  close(fd);

  json_handle doc;
  if (json_read(reinterpret_cast<const char*>(data), size, doc)) {
    package_record record{};
    char version[kVersionText] = {};
    if (ota_update_manifest(doc.root(), &record, version)) check_manifest(record, version);
  }
  return 0;
}
