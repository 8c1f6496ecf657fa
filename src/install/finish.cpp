// Completion of a committed install:
//   1. open the application root
//   2. take the installation lease
//   3. read and validate the installation record
//   4. the record and `current` name the committed release, installed
//   5. the stored release is complete and identical to the package
//   6. remember a deferred start
//   7. clear "previous": nothing may return to a release about to be collected
//   8. collect every other release
//   9-11. count what is left; exactly the current release must remain, no
//         removal may have failed its sync, and the store is synced so that
//         this survives a power loss
//   12. end a deferred start in the record
// Every failure after step 1 leaves the committed release as it is and asks
// for the same install again, which resumes here.
#include "install/finish.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/buffer.h"
#include "base/error.h"
#include "base/paths.h"
#include "base/report.h"
#include "base/unique_fd.h"
#include "digest/sha256.h"
#include "fs/dir.h"
#include "fs/read.h"
#include "fs/tree.h"
#include "json/json.h"
#include "locks/locks.h"
#include "package/collect.h"
#include "package/manifest.h"
#include "package/store.h"
#include "record/metadata.h"
#include "record/pointer.h"

namespace {

constexpr char kHistoryIncomplete[] =
    "installed release committed; history cleanup incomplete, retry with the same package";

unique_fd open_releases(int root) {
  return unique_fd(openat(root, kReleasesDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Steps 3-4.
int read_committed_record(int root, const package_record* pkg, json_handle& record) {
  {
    wiped_buffer bytes;
    if (cfg_read_private_limit(root, kRecordFile, bytes, kRecordLimit) != private_read::read) {
      return 0;
    }
    if (!json_read(bytes.data(), bytes.size(), record)) return 0;
  }
  const json_val* doc = record.root();
  if (!inst_metadata_valid(doc) || !doc->IsObject() || doc->MemberCount() == 0) return 0;
  const json_val* installed = field(doc, "installed");
  if (installed == nullptr || !installed->IsTrue()) return 0;
  const char* release = text(field(doc, "release"), kReleaseIdLength);
  if (release == nullptr || strcmp(release, pkg->release) != 0) return 0;
  char current[kReleaseId];
  return inst_read_pointer(root, current) && strcmp(current, pkg->release) == 0;
}

// Steps 9-11: every entry of the store other than the current release counts.
// The count stops at the collection's own limit, so a flooded store cannot
// keep this walk busy.
int only_current_remains(int root, const char* current, uint32_t removed) {
  unique_fd releases = open_releases(root);
  if (!releases.ok()) return 0;
  dir_listing listing;
  if (!dir_open(releases.get(), listing)) return 0;
  bool error = false;
  bool current_seen = false;
  uint32_t others = 0;
  while (const char* name = dir_next(listing, &error)) {
    if (strcmp(name, current) == 0) {
      current_seen = true;
      continue;
    }
    if (++others == kCollectEntryLimit) {
      inst_report("INSTALL_HISTORY removed=%u remaining=%u\n", removed, others);
      return 0;
    }
  }
  inst_report("INSTALL_HISTORY removed=%u remaining=%u\n", removed, others);
  // The store is synced once more before it is reported as holding the
  // current release alone: a removal the collection could not sync is no
  // longer listed here (the caller refuses that case on its own).
  return !error && current_seen && others == 0 && fsync(releases.get()) == 0;
}

// Step 12: only this value changes; every other member stays as written.
int end_deferred_start(int root, json_handle& record) {
  for (auto m = record.doc->MemberBegin(); m != record.doc->MemberEnd(); ++m) {
    if (m->name.GetStringLength() == sizeof "start_deferred" - 1 &&
        memcmp(m->name.GetString(), "start_deferred", sizeof "start_deferred" - 1) == 0) {
      m->value.SetBool(false);
    }
  }
  return inst_write_receipt(root, *record.doc);
}

int finish(int root, const package_record* pkg) {
  unique_fd lease = inst_lease(root, false);
  if (!lease.ok()) return 0;
  json_handle record;
  if (!read_committed_record(root, pkg, record)) return 0;
  unique_fd releases = open_releases(root);
  if (!releases.ok() || !inst_reuse(releases.get(), pkg)) return 0;

  const json_val* deferred = field(record.root(), "start_deferred");
  const bool was_deferred = deferred != nullptr && deferred->IsTrue();
  if (!inst_clear_previous(root, *record.doc)) return 0;

  collect_counters counts;
  inst_collect(releases.get(), pkg->release, nullptr, true, &counts);
  releases.reset();
  // A removal whose sync failed is gone from the listing, yet a later sync
  // that succeeds does not prove it reached the disk: the run fails, and the
  // same install again finds the store settled and syncs it anew.
  if (!only_current_remains(root, pkg->release, counts.removed) || counts.unsynced != 0) return 0;
  return !was_deferred || end_deferred_start(root, record);
}

}  // namespace

int inst_finish_install(const package_record* pkg) {
  unique_fd root = inst_directory(kAppRoot);
  if (!root.ok()) return 0;
  if (!finish(root.get(), pkg)) return inst_fail(kHistoryIncomplete);
  return 1;
}

int inst_resume_payload(int src, int releases, const package_record* pkg) {
  if (!inst_reuse(releases, pkg)) return 0;
  unique_fd stored(openat(releases, pkg->release, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!stored.ok()) return 0;
  wiped_buffer given;
  wiped_buffer kept;
  if (!inst_read(src, kManifestFile, kRecordLimit, given) ||
      !inst_read(stored.get(), kManifestFile, kComponentLimit, kept)) {
    return 0;
  }
  char given_digest[kDigestText];
  char kept_digest[kDigestText];
  inst_hash(given.data(), given.size(), given_digest);
  inst_hash(kept.data(), kept.size(), kept_digest);
  return strcmp(given_digest, kept_digest) == 0;
}
