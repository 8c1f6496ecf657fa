/*
 * Validates a parsed update manifest and returns 1 only when every check passes. It then copies
 * the file record and the version text out; on any failure it returns 0 and leaves both outputs as
 * they were. The product, update_format 1, schema 1, a revision from 1 to kRevisionMax, an
 * accepted version and a files array of 11 or 12 entries come first. inst_manifest_record then
 * checks the rest.
 */
#include <cstdio>
#include <cstring>

#include "json/json.h"
#include "package/version.h"
#include "update/container.h"

int ota_update_manifest(const json_val* root, package_record* record, char version[kVersionText]) {
  if (root == nullptr || record == nullptr || version == nullptr) return 0;
  const json_val* files = field(root, "files");
  if (files == nullptr || !files->IsArray()) return 0;
  const json_val* revision = field(root, "revision");
  if (revision == nullptr) return 0;
  const char* product = text(field(root, "product"), sizeof kProductName - 1);
  if (product == nullptr || strcmp(product, kProductName) != 0) return 0;
  int64_t format = 0;
  if (!json_int(field(root, "update_format"), &format) || format != 1) return 0;
  int64_t schema = 0;
  if (!json_int(field(root, "schema"), &schema) || schema != 1) return 0;
  uint64_t value = 0;
  if (!json_uint(revision, &value) || value < 1 || value > kRevisionMax) return 0;
  const char* v = text(field(root, "version"), kVersionText - 1);
  if (v == nullptr || !morvia_version_text(v)) return 0;
  if (files->Size() != 11 && files->Size() != 12) return 0;

  // The file set, names, digests, sizes, the total and the release.
  package_record r{};
  // Filled into a local first, so a failure here leaves *record unchanged.
  if (!inst_manifest_record(root, file_set::update, &r)) return 0;
  *record = r;
  snprintf(version, kVersionText, "%s", v);
  return 1;
}
