#include "service/entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/buffer.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "digest/sha256.h"
#include "fs/atomic.h"
#include "fs/private.h"
#include "fs/read.h"
#include "fs/tree.h"
#include "package/collect.h"
#include "package/store.h"
#include "record/pointer.h"
#include "service/control.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The digest of releases/<name>/start.sh; false when it cannot be read.
bool stored_entry_digest(int releases, const char* name, char out[kDigestText]) {
  unique_fd release(openat(releases, name, kDirFlags));
  return release.ok() && fs_hash_file(release.get(), kEntryFile, kRecordLimit, out) == 1;
}

// Another stored release carries exactly this entry: the one the interrupted
// run was switching to (a staged package, or the previous release of a
// rollback). The walk is bounded like the collection's.
bool stored_elsewhere(int releases, const char* installed, const char* digest) {
  dir_listing listing;
  if (!dir_open(releases, listing)) return false;
  uint32_t examined = 0;
  bool error = false;
  while (const char* name = dir_next(listing, &error)) {
    if (++examined > kCollectEntryLimit) return false;
    if (!inst_hex(name, kReleaseIdLength) || strcmp(name, installed) == 0) continue;
    char stored[kDigestText];
    if (stored_entry_digest(releases, name, stored) && strcmp(stored, digest) == 0) return true;
  }
  return false;
}

// Every commit stops the application before it writes start.sh.
bool stop_requested(int root) {
  unique_fd config(openat(root, kConfigDir, kDirFlags));
  return config.ok() && service_stop_request(config.get()) == stop_request::valid;
}

// The interrupted switch inst_undo_entry_switch describes: true with the
// recorded entry's bytes in entry and the digest of start.sh as found in
// found_digest.
bool interrupted_switch(int root, const json_val* record, wiped_buffer& entry,
                        char found_digest[kDigestText]) {
  const json_val* installed = field(record, "installed");
  const char* release = text(field(record, "release"), kReleaseIdLength);
  const char* starter = text(field(record, "starter_hash"), kDigestText - 1);
  if (installed == nullptr || !installed->IsTrue() || !inst_hex(release, kReleaseIdLength) ||
      !inst_hex(starter, kDigestText - 1)) {
    return false;
  }
  char current[kReleaseId];
  if (!inst_read_pointer(root, current) || strcmp(current, release) != 0) return false;
  if (!stop_requested(root)) return false;

  wiped_buffer found;
  struct stat st {};
  if (!inst_read(root, kEntryFile, kRecordLimit, found, &st)) return false;
  if (!fs_owned_exactly(st, 0700)) return false;
  inst_hash(found.data(), found.size(), found_digest);
  found.reset();
  if (strcmp(found_digest, starter) == 0) return false;

  unique_fd releases(openat(root, kReleasesDir, kDirFlags));
  if (!releases.ok() || !stored_elsewhere(releases.get(), release, found_digest)) return false;
  unique_fd own(openat(releases.get(), release, kDirFlags));
  if (!own.ok() || !inst_read(own.get(), kEntryFile, kRecordLimit, entry)) return false;
  char digest[kDigestText];
  inst_hash(entry.data(), entry.size(), digest);
  return strcmp(digest, starter) == 0;
}

}  // namespace

entry_switch inst_undo_entry_switch(int root, const json_val* record) {
  wiped_buffer entry;
  char found_digest[kDigestText];
  if (!interrupted_switch(root, record, entry, found_digest)) return entry_switch::not_found;
  return inst_atomic(root, kEntryFile, entry.data(), entry.size(), 0700, geteuid(), getegid(),
                     found_digest) == 1
             ? entry_switch::undone
             : entry_switch::failed;
}
