#pragma once
// The release store: releases/<id> directories, each written once by renaming
// a fully synced stage into place and never modified afterwards.
//
//   releases/<id>          private directory, same device as releases
//   releases/<id>/manifest.json   private file, copy of the package manifest
//   releases/<id>/<component>     ours, one link, 0700 (logo.png 0600)
//   releases/.stage-<nonce>       a release being staged, or crash residue
//   releases/.gc-<id>             a release being collected
//
// Callers hold the installation lease.
#include <sys/stat.h>

#include <cstdint>

#include "digest/sha256.h"
#include "package/manifest.h"

inline constexpr char kReleasesDir[] = "releases";
inline constexpr char kStagePrefix[] = ".stage-";  // followed by a 16-character nonce
inline constexpr char kGcPrefix[] = ".gc-";        // followed by a release identifier

// What inst_release_inventory proved about a release directory.
struct release_inventory {
  uint32_t count;  // manifest entries
  bool legacy;
  bool logo;
  uint64_t total;                      // manifest.json plus the component files present
  char version[64];                    // the manifest's "version" when 1..63 bytes, else empty
  struct stat dir;                     // the release directory
  struct stat files[kComponentSlots];  // per manifest entry; all zero when absent
  struct stat manifest;                // manifest.json as read
  // Per manifest entry, the digest text the file was read and found to have;
  // empty when absent.
  char sha256[kComponentSlots][kDigestText];
};

// 1 when the entry `name` of the store (releases handle) is a valid release
// directory: private, on the store's device, a valid manifest (its release
// equal to expected_id when that is not null, an accepted inventory file set),
// every listed file present and exact (ours, one link, mode, size, digest), and
// nothing else in it. allow_missing accepts absent component files (their
// slots stay zero); only collection sets it. 0 otherwise, with the inventory
// zeroed. Changes nothing, sets no error message.
int inst_release_inventory(int releases, const char* name, const char* expected_id,
                           bool allow_missing, release_inventory* inventory);

// Stores the verified package (directory handle) as releases/<record->release>.
// An existing release is reused, without writing anything, only when it is a
// valid release holding exactly the record's files; any other existing
// directory sets "existing release differs; it was preserved" and is left
// untouched. Otherwise the package is staged under .stage-<nonce>, each file
// checked again against the record while copied, and renamed into place.
// 1 when releases/<id> now holds exactly the package. 0 otherwise; a failed
// stage is removed (a stage that cannot be removed is left for collection)
// and no message is set.
int inst_release(int package, int releases, const package_record* record);

// 1 when releases/<id> already holds a complete, valid release whose files are
// exactly those of the record (each read and hashed once, by the inventory);
// 0 otherwise, also for a negative handle. Changes nothing, sets no error
// message.
int inst_reuse(int releases, const package_record* record);
