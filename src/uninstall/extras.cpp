// The registration-only uninstall, in this order:
//   1  no application root: a plain uninstall only removes the registration
//   2  take the installation lease
//   3  no mount in the root, the bootstrap not running, no update journal
//   4  read the purge record
//   5  a plain uninstall over a pending full purge continues it
//   6  read and check install.json, the purge record and the registration
//   7  keep the record's release
//   8  private settings; stop the service
//   9  record the intent (keep-settings record and new install.json, or the
//      full-purge record; a pending keep-settings record only gives back the
//      install.json it holds)
//   10 remove the Extras registration
//   11 purge (purge.h)
#include "uninstall/extras.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/buffer.h"
#include "base/error.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "base/wipe.h"
#include "boot/env.h"
#include "boot/registration.h"
#include "digest/sha256.h"
#include "fs/atomic.h"
#include "fs/dir.h"
#include "fs/mount.h"
#include "fs/read.h"
#include "json/json.h"
#include "locks/locks.h"
#include "record/metadata.h"
#include "record/pointer.h"
#include "service/control.h"
#include "uninstall/purge.h"
#include "uninstall/purge_record.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr char kBootstrapLock[] = "bootstrap.lock";
constexpr char kPurgeIncomplete[] = "application purge incomplete; run the uninstaller again";

// The keep-settings record's wiped bytes, for as long as one run needs them.
struct keep_bytes {
  char bytes[kKeepSize] = {};
  keep_bytes() = default;
  keep_bytes(const keep_bytes&) = delete;
  keep_bytes& operator=(const keep_bytes&) = delete;
  ~keep_bytes() { secure_wipe(bytes, sizeof bytes); }
};

// Step 6: the installation is Extras-only and registered as such, or it no
// longer claims to be active.
bool extras_installation(int boot, const json_val* record, purge_kind pending, const char* keep) {
  if (!inst_metadata_valid(record) || !inst_extras_only(record)) return false;
  if (pending != purge_none && pending != purge_keep) return false;
  if (pending == purge_keep && !inst_keep_uses_extras(keep, kKeepSize)) return false;
  const extra_state registered = inst_extra(boot, registration_op::check);
  if (registered == extra_ours) return true;
  // An unsafe registration would fail its removal later, after the purge
  // record was written; refuse it while nothing has changed.
  if (registered == extra_unsafe) return false;
  const json_val* installed = field(record, "installed");
  return pending == purge_keep || installed == nullptr || !installed->IsTrue();
}

// Step 9, a first keep-settings run: the Extras form of the keep-settings
// record, whose new record is the current one with "installed" false and its
// revision kept.
int write_keep_record(int app_root, const json_val* record, const char* release) {
  boot_files env;
  char managed[kDigestText];
  if (!inst_extras_boot(&env, record, managed)) return 0;
  record_boot values;
  inst_record_boot(env, &values);
  uint64_t revision = 0;
  if (json_uint(field(record, "revision"), &revision) != 1) revision = 0;
  wiped_buffer bytes;
  if (!inst_metadata_bytes(values, managed, text(field(record, "starter_hash"), kDigestText - 1),
                           release, {.installed = false}, revision, bytes) ||
      bytes.size() >= kKeepRecordTextSize) {
    return 0;
  }
  keep_bytes keep;
  memcpy(keep.bytes, kKeepMagic, kKeepMagicSize);
  for (size_t slot : kKeepDigestSlots) memcpy(keep.bytes + slot, extras_only_hash, kDigestText);
  memcpy(keep.bytes + kKeepRecordText, bytes.data(), bytes.size());
  return cfg_atomic(app_root, kPurgeFile, keep.bytes, kKeepSize) &&
         cfg_atomic(app_root, kRecordFile, bytes.data(), bytes.size());
}

// Step 9.
int record_intent(int app_root, const json_val* record, const char* release, purge_kind pending,
                  const char* keep, bool keep_settings) {
  if (!keep_settings) return cfg_atomic(app_root, kPurgeFile, kPurgeFullText, kPurgeFullSize);
  if (pending == purge_none) return write_keep_record(app_root, record, release);
  const char* retained = keep + kKeepRecordText;
  return cfg_atomic(app_root, kRecordFile, retained, strnlen(retained, kKeepRecordTextSize));
}

// Steps 3 to 11, with the lease held.
int uninstall_extras(int boot_dir, int root, bool keep_settings) {
  struct stat st {};
  if (!inst_tree_unmounted(kAppRoot) || !inst_lock_free(root, kBootstrapLock) ||
      fstatat(root, kUpdateJournal, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    return 0;
  }

  keep_bytes keep;
  const purge_kind pending = inst_purge_record(root, keep.bytes);
  if (!keep_settings && pending == purge_full) {
    // A registration already gone was removed by an earlier run, which may
    // have been killed before the sync that followed.
    const extra_state registered = inst_extra(boot_dir, registration_op::remove);
    if (registered == extra_unsafe) return 0;
    if (registered == extra_absent && !inst_sync_uninstalled(boot_dir, -1)) {
      return inst_fail(kPurgeIncomplete);
    }
    return inst_purge_app(boot_dir, root, -1, false, nullptr);
  }

  json_handle record;
  {
    wiped_buffer bytes;
    if (cfg_read_private_limit(root, kRecordFile, bytes, kRecordLimit) != private_read::read ||
        !json_read(bytes.data(), bytes.size(), record)) {
      return 0;
    }
  }
  if (!extras_installation(boot_dir, record.root(), pending, keep.bytes)) return 0;
  const char* release = text(field(record.root(), "release"), kReleaseId - 1);
  if (release == nullptr) return 0;

  unique_fd config(openat(root, kConfigDir, kDirFlags));
  struct stat root_st {};
  if (!config.ok() || fstat(root, &root_st) != 0 ||
      !inst_private_state(config.get(), root_st.st_dev, 0) || !inst_stop(config.get())) {
    return 0;
  }
  if (!record_intent(root, record.root(), release, pending, keep.bytes, keep_settings)) {
    return 0;
  }
  if (inst_extra(boot_dir, registration_op::remove) == extra_unsafe) return 0;
  return inst_purge_app(boot_dir, root, config.get(), false, keep_settings ? release : nullptr);
}

}  // namespace

int inst_uninstall_extras(int boot_dir, bool keep_settings) {
  unique_fd root = inst_directory(kAppRoot);
  if (!root.ok()) {
    if (keep_settings || errno != ENOENT) return 0;
    if (inst_extra(boot_dir, registration_op::remove) == extra_unsafe) return 0;
    return inst_sync_uninstalled(boot_dir, -1) ? 1 : inst_fail(kPurgeIncomplete);
  }
  struct stat st {};
  const bool absent =
      fstatat(root.get(), kLeaseFile, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  unique_fd lease = inst_lease(root.get(), true);
  if (!lease.ok()) return 0;
  const int result = uninstall_extras(boot_dir, root.get(), keep_settings);
  // As in the overlay uninstall: a lease file this run created goes again
  // when the run fails leaving no purge record.
  if (result == 0 && absent && inst_purge_record(root.get(), nullptr) == purge_none) {
    (void)inst_lease_drop(root.get(), lease.get());
  }
  return result;
}
