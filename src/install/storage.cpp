// The storage plan:
//   1. measure the free bytes of the file system that will hold the release
//   2. open the application root; absent means a first install
//   3. read the installation record and open the release store
//   4. reuse: the release is already stored identically
//   5. reclaimable: what the safe history cleanup would collect, counted only
//      for a completed installation whose current release verifies
//   6. print the read-only storage line
//   7-8. release everything, decide
#include "install/storage.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <cstring>

#include "base/buffer.h"
#include "base/error.h"
#include "base/paths.h"
#include "base/report.h"
#include "base/unique_fd.h"
#include "fs/dir.h"
#include "fs/read.h"
#include "json/json.h"
#include "package/collect.h"
#include "package/manifest.h"
#include "package/store.h"
#include "record/metadata.h"
#include "record/pointer.h"

namespace {

constexpr char kNoSpace[] =
    "insufficient writable space after eligible old releases; current installation and "
    "settings preserved";

// The record of a completed installation whose current release verifies:
// only then may its history be counted as reclaimable.
uint64_t reclaimable_bytes(int root, int releases, const json_handle& record,
                           const package_record* pkg) {
  const json_val* doc = record.root();
  if (doc == nullptr || !inst_metadata_valid(doc) || !doc->IsObject() || doc->MemberCount() == 0) {
    return 0;
  }
  const json_val* installed = field(doc, "installed");
  if (installed == nullptr || !installed->IsTrue()) return 0;
  char current[kReleaseId];
  if (!inst_read_pointer(root, current) || current[0] == '\0') return 0;
  const char* release = text(field(doc, "release"), kReleaseIdLength);
  if (release == nullptr || strcmp(release, current) != 0) return 0;
  release_inventory inventory{};
  if (!inst_release_inventory(releases, current, current, false, &inventory)) return 0;
  collect_counters counts;
  inst_collect(releases, current, pkg->release, false, &counts);
  return counts.verified_bytes;
}

}  // namespace

int inst_available(int dir, uint64_t* bytes) {
  struct statvfs vfs {};
  if (fstatvfs(dir, &vfs) != 0) return 0;
  if (vfs.f_frsize == 0) return 0;
  uint64_t product = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(vfs.f_frsize),
                             static_cast<uint64_t>(vfs.f_bavail), &product)) {
    return 0;
  }
  *bytes = product;
  return 1;
}

int inst_storage_plan(int dir, const package_record* pkg) {
  uint64_t free_bytes = 0;
  if (!inst_available(dir, &free_bytes)) return inst_fail("writable space unavailable");

  const uint64_t payload = pkg->total;
  bool reuse = false;
  uint64_t reclaimable = 0;
  {
    unique_fd root = inst_directory(kAppRoot);
    if (root.ok()) {
      json_handle record;
      {
        wiped_buffer bytes;
        if (cfg_read_private_limit(root.get(), kRecordFile, bytes, kRecordLimit) ==
            private_read::read) {
          json_read(bytes.data(), bytes.size(), record);
        }
      }
      unique_fd releases(
          openat(root.get(), kReleasesDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (releases.ok()) {
        reuse = inst_reuse(releases.get(), pkg) == 1;
        reclaimable = reclaimable_bytes(root.get(), releases.get(), record, pkg);
      }
    }
  }

  const uint64_t required = reuse ? kStorageMargin : payload + kStorageMargin;
  inst_report(
      "INSTALL_STORAGE free_bytes=%llu required_bytes=%llu reclaimable_bytes=%llu reuse=%d "
      "read_only=1\n",
      static_cast<unsigned long long>(free_bytes), static_cast<unsigned long long>(required),
      static_cast<unsigned long long>(reclaimable), reuse ? 1 : 0);
  if (free_bytes >= required || reclaimable >= required - free_bytes) return 1;
  return inst_fail(kNoSpace);
}
