#pragma once
// Package manifests: the fixed component set a release may consist of, the
// file sets each reader accepts, and the package reader that verifies a package
// directory against its manifest.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "digest/sha256.h"
#include "json/json.h"

inline constexpr uint32_t kComponentSlots = 13;
inline constexpr uint32_t kComponentSizeLimit = 16777216;  // one component file
inline constexpr uint32_t kPackageTotalLimit = 67108864;   // sum of declared sizes
inline constexpr uint32_t kRevisionMax = 2147483647;
inline constexpr size_t kReleaseIdLength = 32;
inline constexpr uint32_t kHomeWatchIndex = 5;
inline constexpr uint32_t kLogoIndex = 8;

inline constexpr char kManifestFile[] = "manifest.json";
inline constexpr char kSignatureFile[] = "manifest.sig";
inline constexpr char kPublicKeyFile[] = "public.pem";
inline constexpr char kHomeWatchName[] = "home-watch";
inline constexpr char kLogoName[] = "logo.png";
inline constexpr char kProductName[] = "oppo-morvia-app";

// Component names in manifest order. A manifest without the logo form skips
// logo.png; the legacy home-watch form has home-watch in place of entry 5.
extern const char* const inst_names[kComponentSlots];

struct package_file {
  char sha256[kDigestText];
  uint32_t size;
};

// The result of the package reader. Entry names are not stored: they follow
// from the position and the two form flags (inst_component_name).
struct package_record {
  bool legacy;  // entry 5 is home-watch: a legacy package
  bool logo;    // entry 8 is logo.png
  uint32_t count;
  uint32_t revision;  // 0 when the manifest has none
  char release[kReleaseIdLength + 1];
  package_file files[kComponentSlots];
  uint32_t total;  // sum of all sizes, at most kPackageTotalLimit
};

// The rows of accepted file sets: the package reader for install, plan and an
// update's payload; the package reader for a rollback; the update manifest;
// the release inventory.
enum class file_set { install, rollback, update, inventory };

// The name expected at index for a manifest of the given forms; null when the
// index lies beyond the list.
const char* inst_component_name(uint32_t index, bool legacy, bool logo);
// The digest text of the package's own start.sh (the runtime entry), as
// its manifest declares it; null when the package has none.
const char* package_starter(const package_record* pkg);
// Permission bits a stored component must have: 0600 for logo.png in a
// logo-form release, 0700 for every other file.
mode_t inst_component_mode(uint32_t index, bool logo);
// 1 when the count and the two forms make a file set the row accepts.
int inst_file_set_accepted(file_set row, uint32_t count, bool legacy, bool logo);
// 1 when text is exactly 32 lowercase hexadecimal characters.
int inst_release_id(const char* text);

// 1 when the array has an entry at index whose unique "name" member equals name.
int inst_manifest_name(const json_val* files, size_t index, const char* name);

// Checks entry index of a files array: its unique "size" is an unsigned
// integer 1..16 MiB, its "name" the expected name for the forms, its "sha256"
// 64 lowercase hexadecimal characters. 1 with out filled; 0 otherwise.
int inst_manifest_entry(const json_val* files, uint32_t index, bool legacy, bool logo,
                        package_file* out);

// Checks a parsed manifest without touching any file: header (schema, release,
// revision), forms and count against the row, and every entry's name, digest
// text and size, with the running total. 1 with the record filled; 0 otherwise
// (record untouched). Sets no error message.
int inst_manifest_record(const json_val* root, file_set row, package_record* record);

// Verifies the package in the directory handle: manifest.json, the file set
// (rollback selects the rollback row), every file's size and digest. 1 with the
// record filled; 0 with the record zeroed and the error message set:
// "package manifest unavailable" when manifest.json cannot be read, unchanged
// when it is not valid JSON, "package version, file set or digest rejected"
// otherwise. The component files are only read.
int inst_package_read(int dir, package_record* record, bool rollback);
