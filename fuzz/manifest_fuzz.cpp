// Package manifests from arbitrary bytes, checked against every file-set row.
// An accepted record keeps its promises independently of the reader: a
// 32-character release, a count and forms the row admits, each entry named as
// its position and forms say, with a 64-character digest and a size of 1 byte
// to 16 MiB, and a total that is the sum of the sizes and within 64 MiB. The
// rows nest (update within install within rollback and the inventory), the
// record does not depend on the row, and the document written again reads back
// to the same record.
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "package/manifest.h"

namespace {

bool lower_hex(const char* s, size_t n) {
  if (strlen(s) != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

void check_record(const json_val* root, file_set row, const package_record& r) {
  FUZZ_CHECK(lower_hex(r.release, kReleaseIdLength));
  FUZZ_CHECK(r.revision <= kRevisionMax);
  FUZZ_CHECK(r.count <= kComponentSlots);
  FUZZ_CHECK(inst_file_set_accepted(row, r.count, r.legacy, r.logo) == 1);
  const json_val* files = field(root, "files");
  FUZZ_CHECK(files != nullptr && files->IsArray() && files->Size() == r.count);
  uint64_t total = 0;
  for (uint32_t i = 0; i < r.count; ++i) {
    const package_file& f = r.files[i];
    FUZZ_CHECK(f.size >= 1 && f.size <= kComponentSizeLimit);
    FUZZ_CHECK(lower_hex(f.sha256, 64));
    total += f.size;
    const json_val* entry = &(*files)[static_cast<rapidjson::SizeType>(i)];
    const char* name = text(field(entry, "name"), 63);
    const char* expected = inst_component_name(i, r.legacy, r.logo);
    FUZZ_CHECK(name != nullptr && expected != nullptr && strcmp(name, expected) == 0);
    const char* digest = text(field(entry, "sha256"), 64);
    FUZZ_CHECK(digest != nullptr && strcmp(digest, f.sha256) == 0);
  }
  FUZZ_CHECK(total == r.total && total <= kPackageTotalLimit);
  // The two forms are what the entries themselves say.
  FUZZ_CHECK(r.legacy == (r.count > kHomeWatchIndex &&
                          inst_manifest_name(files, kHomeWatchIndex, kHomeWatchName)));
  FUZZ_CHECK(r.logo == (r.count > kLogoIndex && inst_manifest_name(files, kLogoIndex, kLogoName)));
}

bool same_record(const package_record& a, const package_record& b) {
  if (a.legacy != b.legacy || a.logo != b.logo || a.count != b.count || a.revision != b.revision ||
      a.total != b.total || strcmp(a.release, b.release) != 0) {
    return false;
  }
  for (uint32_t i = 0; i < a.count; ++i) {
    if (a.files[i].size != b.files[i].size || strcmp(a.files[i].sha256, b.files[i].sha256) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json_handle doc;
  if (!json_read(reinterpret_cast<const char*>(data), size, doc)) return 0;
  const json_val* root = doc.root();

  static constexpr file_set kRows[] = {file_set::install, file_set::rollback, file_set::update,
                                       file_set::inventory};
  package_record records[4];
  int accepted[4] = {};
  for (int i = 0; i < 4; ++i) {
    memset(&records[i], 0xA5, sizeof records[i]);
    package_record before = records[i];
    accepted[i] = inst_manifest_record(root, kRows[i], &records[i]);
    if (!accepted[i]) {
      FUZZ_CHECK(memcmp(&before, &records[i], sizeof before) == 0);
      continue;
    }
    check_record(root, kRows[i], records[i]);
  }
  // update within install; install within rollback and the inventory.
  if (accepted[2]) FUZZ_CHECK(accepted[0]);
  if (accepted[0]) FUZZ_CHECK(accepted[1] && accepted[3]);
  int first = -1;
  for (int i = 0; i < 4; ++i) {
    if (!accepted[i]) continue;
    if (first < 0) first = i;
    FUZZ_CHECK(same_record(records[i], records[first]));
  }
  if (first < 0) return 0;

  wiped_buffer written;
  json_handle again;
  FUZZ_CHECK(fuzz_json_again(*root, written, again) == 1);
  package_record reread;
  FUZZ_CHECK(inst_manifest_record(again.root(), kRows[first], &reread) == 1);
  FUZZ_CHECK(same_record(reread, records[first]));
  return 0;
}
