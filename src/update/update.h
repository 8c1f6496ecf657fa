#pragma once
// The update commands run by the application's update service. They report
// only through status.json in the runtime directory and their exit status;
// --ota-inspect alone has a result, which the command line prints. Each
// returns 1 for exit status 0 and 0 for exit status 3; the command line has
// been checked and the file-creation mask set to 077 by the dispatcher.
#include <cstdint>

#include "json/json.h"
#include "package/manifest.h"
#include "update/container.h"

// What --ota-inspect reports: the manifest's version, the release identifier
// and the revision.
struct ota_identity {
  char version[kVersionText];
  char release[kReleaseIdLength + 1];
  uint32_t revision;
};

// --ota-inspect --source <dir>: verifies the update file in dir; 1 with the
// identity filled. Writes no status document, leaves nothing behind and never
// touches `payload`, which may belong to an apply waiting for its locks.
int ota_inspect(const char* source, ota_identity* identity);

// Removes what killed inspections left in the runtime directory: their
// ".inspect-<nonce>" directories that are not empty and that no inspection
// holds locked any more. Silent; whatever cannot be removed stays.
void ota_collect_inspections(int runtime);

// --ota-apply --source <dir> [--lease <n>]: verifies and installs the update,
// with a trial start and a rollback to the previous release when the new one
// does not become ready. lease is the inherited descriptor's number, or null
// for the short form (which takes the update lease itself and never waits).
int ota_apply(const char* source, const char* lease);

// --ota-recover: resolves a journal left by an interrupted update, backwards
// for an unconfirmed one, forwards for a confirmed one.
int ota_recover();

// Rewrites install.json for the new release: the parsed record (which must
// have exactly one "installed", true) copied with every "revision" and
// "release" member removed, then "revision" and "release" of the package
// appended; the other members keep their order and values. 1 replaced.
int ota_commit_metadata(int app_root, const json_val* record, const package_record* package);
