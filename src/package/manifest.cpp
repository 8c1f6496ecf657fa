/*
 * Verifies a package directory against its manifest.json. Component names are never stored: they
 * follow from a position plus two form flags (home-watch at entry 5, logo.png at entry 8), and
 * each reader row accepts only certain counts of those forms. inst_package_read parses the
 * manifest and hands it to inst_manifest_record, which checks the header, the forms, the count and
 * every entry, keeping a capped running total. Only after that does it hash each component through
 * component_matches. Proven files are remembered so that staging can copy them without hashing
 * them again.
 */
#include "package/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "base/buffer.h"
#include "base/error.h"
#include "base/paths.h"
#include "base/why.h"
#include "fs/proven.h"
#include "fs/read.h"

// Order is manifest order. A manifest without the logo form skips index 8, so every later name
// there moves down one place.
const char* const inst_names[kComponentSlots] = {
    "morvia-manager", "morvia-playback", "morvia-browser", "emby-client", "scene-builder",
    "morvia-entry",   "morvia-config",   "lvgl-morvia",    "logo.png",    "start.sh",
    "morvia-install", "oppo-osd",        "morvia-smb",
};

namespace {

constexpr char kRejected[] = "package version, file set or digest rejected";

// Reads the component all through, as the store will copy it, and proves
// that the bytes and the name's current size are the ones the manifest
// declares.
// The file's status, digest and fingerprint are remembered: staging copies
// exactly these bytes without hashing them again (fs/proven.h).
int component_matches(int dir, const char* name, const package_file& file) {
  // A file this run wrote after hashing its bytes (an update's payload) is
  // not read again while it keeps the status it was written with.
  struct stat now {};
  // The shortcut needs a regular file with one link and the declared size. fs_proven must also
  // confirm this status with a fingerprint, so anything else falls through to a full read.
  if (fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) &&
      now.st_nlink == 1 && now.st_size == static_cast<off_t>(file.size)) {
    bool has_fp = false;
    if (fs_proven(now, file.sha256, nullptr, &has_fp) && has_fp) return 1;
  }
  char digest[kDigestText];
  struct stat read_st {};
  fs_fingerprint fp;
  if (!fs_hash_file(dir, name, kComponentLimit, digest, &read_st, &fp)) return 0;
  char found[160];
  // The size compared is the one taken while hashing, so a file that grew past the declared size
  // is caught even if the digest text somehow matched.
  if (read_st.st_size != static_cast<off_t>(file.size) || strcmp(digest, file.sha256) != 0) {
    snprintf(found, sizeof found, "%lld bytes, sha256 %s", static_cast<long long>(read_st.st_size),
             digest);
    why_refused_text("manifest-size-and-digest", dir, name, found);
    return 0;
  }
  // A second look by name after the read. A file truncated or replaced by one of another size
  // while it was being hashed is refused instead of being noted as proven.
  struct stat st {};
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    why_call("fstatat", dir, name);
    return 0;
  }
  if (st.st_size != static_cast<off_t>(file.size)) {
    why_refused("unchanged-while-read", dir, name, st);
    return 0;
  }
  // Noted only after both checks pass, so a refused file never seeds the shortcut above.
  fs_proven_note(read_st, digest, &fp);
  return 1;
}

}  // namespace

// Example without the logo form: index 8 maps to slot 9, "start.sh"; index 11 maps to slot 12,
// "morvia-smb"; index 12 maps to slot 13 and returns null. With the logo form, index 12 is
// "morvia-smb" and index 13 is null.
const char* inst_component_name(uint32_t index, bool legacy, bool logo) {
  if (legacy && index == kHomeWatchIndex) return kHomeWatchName;
  if (index < kLogoIndex) return inst_names[index];
  uint32_t slot = logo ? index : index + 1;
  return slot < kComponentSlots ? inst_names[slot] : nullptr;
}

const char* package_starter(const package_record* pkg) {
  // Bounded by both count and the slot count, so a corrupt count cannot index past files.
  for (uint32_t i = 0; i < pkg->count && i < kComponentSlots; ++i) {
    const char* name = inst_component_name(i, pkg->legacy, pkg->logo);
    if (name != nullptr && strcmp(name, kEntryFile) == 0) return pkg->files[i].sha256;
  }
  return nullptr;
}

mode_t inst_component_mode(uint32_t index, bool logo) {
  // Without the logo form, index 8 is start.sh and therefore gets 0700.
  return logo && index == kLogoIndex ? 0600 : 0700;
}

int inst_file_set_accepted(file_set row, uint32_t count, bool legacy, bool logo) {
  // Without the logo form, only 11 entries of the non-legacy kind are accepted, for every row. A
  // legacy logo manifest of 13 passes the rollback and inventory rows but not install or update.
  if (!logo) return count == 11 && !legacy ? 1 : 0;
  switch (row) {
    case file_set::install:
      return count == 12 ? 1 : 0;
    case file_set::rollback:
      return count == 12 || (legacy && (count == 11 || count == 13)) ? 1 : 0;
    case file_set::update:
      return count == 12 && !legacy ? 1 : 0;
    case file_set::inventory:
      return count == 11 || count == 12 || (count == 13 && legacy) ? 1 : 0;
  }
  return 0;
}

int inst_manifest_entry(const json_val* files, uint32_t index, bool legacy, bool logo,
                        package_file* out) {
  // Index is bounds-checked before the array is subscripted.
  if (files == nullptr || out == nullptr || !files->IsArray() || index >= files->Size()) return 0;
  const char* expected = inst_component_name(index, legacy, logo);
  if (expected == nullptr) return 0;
  const json_val* entry = &(*files)[static_cast<rapidjson::SizeType>(index)];
  const json_val* size = field(entry, "size");
  if (size == nullptr) return 0;
  char name[64];
  if (!cfg_str(entry, "name", name, sizeof name, false) || strcmp(name, expected) != 0) return 0;
  package_file file{};
  if (!cfg_str(entry, "sha256", file.sha256, sizeof file.sha256, false) ||
      !inst_hex(file.sha256, 64)) {
    return 0;
  }
  uint64_t value = 0;
  // The 16 MiB cap makes the narrowing to uint32_t below lossless.
  if (!json_uint(size, &value) || value < 1 || value > kComponentSizeLimit) return 0;
  file.size = static_cast<uint32_t>(value);
  *out = file;
  return 1;
}

int inst_release_id(const char* text) {
  return inst_hex(text, kReleaseIdLength);
}

int inst_manifest_name(const json_val* files, size_t index, const char* name) {
  if (files == nullptr || name == nullptr || !files->IsArray() || index >= files->Size()) return 0;
  const json_val* entry = &(*files)[static_cast<rapidjson::SizeType>(index)];
  const char* actual = text(field(entry, "name"), 63);
  return actual != nullptr && strcmp(actual, name) == 0 ? 1 : 0;
}

int inst_manifest_record(const json_val* root, file_set row, package_record* record) {
  if (root == nullptr || record == nullptr) return 0;
  package_record r{};
  const json_val* files = field(root, "files");
  int64_t schema = 0;
  if (!json_int(field(root, "schema"), &schema) || schema != 1) return 0;
  if (!cfg_str(root, "release", r.release, sizeof r.release, false) ||
      !inst_release_id(r.release)) {
    return 0;
  }
  if (files == nullptr || !files->IsArray()) return 0;

  const json_val* revision = field(root, "revision");
  if (revision != nullptr) {
    uint64_t value = 0;
    if (!json_uint(revision, &value) || value < 1 || value > kRevisionMax) return 0;
    r.revision = static_cast<uint32_t>(value);
  }

  // Forms are detected from the names at their fixed positions before the count is judged, because
  // the accepted counts depend on them.
  r.legacy = inst_manifest_name(files, kHomeWatchIndex, kHomeWatchName) != 0;
  r.logo = inst_manifest_name(files, kLogoIndex, kLogoName) != 0;
  // Checked before any entry is written, so files[] of 13 slots cannot overflow.
  if (files->Size() > kComponentSlots) return 0;
  r.count = files->Size();
  if (!inst_file_set_accepted(row, r.count, r.legacy, r.logo)) return 0;

  for (uint32_t i = 0; i < r.count; ++i) {
    if (!inst_manifest_entry(files, i, r.legacy, r.logo, &r.files[i])) return 0;
    uint32_t total = 0;
    // Thirteen files of 16 MiB each would reach 208 MiB, so this cap, not the per-file limit,
    // bounds what gets hashed; exactly 64 MiB passes.
    if (__builtin_add_overflow(r.total, r.files[i].size, &total) || total > kPackageTotalLimit) {
      return 0;
    }
    r.total = total;
  }
  *record = r;
  return 1;
}

int inst_package_read(int dir, package_record* record, bool rollback) {
  if (record == nullptr) return 0;
  *record = package_record{};
  wiped_buffer bytes;
  if (!inst_read(dir, kManifestFile, kRecordLimit, bytes)) {
    return inst_fail("package manifest unavailable");
  }
  json_handle doc;
  int parsed = json_read(bytes.data(), bytes.size(), doc);
  // The manifest bytes are wiped as soon as they are parsed.
  bytes.reset();
  if (!parsed) {
    why_refused_text("strict-json", dir, kManifestFile, "not one strict JSON document");
    return 0;
  }

  // Every entry is checked, and the declared total capped, before any file of
  // the set is read: a manifest cannot make the reader hash more than it allows.
  package_record r{};
  if (!inst_manifest_record(doc.root(), rollback ? file_set::rollback : file_set::install, &r)) {
    why_refused_text("manifest-fields", dir, kManifestFile,
                     "schema, release, revision, version, product or file list not accepted");
    return inst_fail(kRejected);
  }
  for (uint32_t i = 0; i < r.count; ++i) {
    if (!component_matches(dir, inst_component_name(i, r.legacy, r.logo), r.files[i])) {
      return inst_fail(kRejected);
    }
  }
  json_release(doc);
  *record = r;
  return 1;
}
