// A managed service action goes through these steps:
//   1. open the application root and take the installation lease; with
//      nothing installed, refuse before creating either
//   2. read and validate install.json
//   3. verify the installed entry (installed flag, release pointer, boot
//      ownership, start script digest); a start script left by an
//      interrupted switch of releases is put back first
//   4. open (or create) config
//   5. cancel a deferred first start in the record
//   6. act: start, stop, or restart and wait for readiness
// Every handle, the record and the lease are released on every path.
#include "service/manage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "boot/env.h"
#include "boot/hook.h"
#include "fs/atomic.h"
#include "fs/dir.h"
#include "fs/private.h"
#include "json/json.h"
#include "locks/locks.h"
#include "native/home.h"
#include "record/metadata.h"
#include "record/pointer.h"
#include "service/action.h"
#include "service/control.h"
#include "service/entry.h"
#include "service/ready.h"

namespace {

constexpr char kEntryDiffers[] = "installed entry differs; service unchanged";
constexpr char kRestartFailed[] = "service restart did not become ready";
constexpr char kLeaseFile[] = "install.lock";

// Step 1. The application root as it is: a refusal creates nothing, so a
// player with nothing installed keeps no trace of having been asked.
unique_fd existing_root() {
  unique_fd root = inst_directory(kAppRoot);
  if (!root.ok()) return root;
  struct stat st {};
  if (fstat(root.get(), &st) != 0 || !fs_private(st)) {
    return unique_fd();
  }
  return root;
}

// Step 1. The lease file is made here only for an installation made without
// one; where neither the lease file nor the record exists, nothing is
// installed and there is nothing to lease.
unique_fd take_lease(int root) {
  struct stat st {};
  if (fstatat(root, kLeaseFile, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
      fstatat(root, kRecordFile, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return unique_fd();
  }
  return inst_lease(root, true);
}

// Step 3. The release comes from the record; 1 when everything verifies.
int installed_entry(int root, bool extras_mode, const boot_files* env, const json_val* record,
                    const char** release) {
  const json_val* installed = field(record, "installed");
  if (installed == nullptr || !installed->IsTrue()) return 0;

  const char* recorded = text(field(record, "release"), kReleaseId - 1);
  char current[kReleaseId];
  if (recorded == nullptr || !inst_read_pointer(root, current) || strcmp(current, recorded) != 0) {
    return 0;
  }

  if (!extras_mode) {
    hook_layout layout;
    if (env == nullptr || !inst_hook_owned(*env, record, recorded, &layout)) return 0;
  }

  const char* starter = text(field(record, "starter_hash"), kDigestText - 1);
  if (starter == nullptr) return 0;
  if (!inst_matches(root, kEntryFile, starter) &&
      inst_undo_entry_switch(root, record) != entry_switch::undone) {
    return 0;
  }
  *release = recorded;
  return 1;
}

// Step 5. Any explicit start, stop or restart cancels a deferred first start:
// the parsed record is written back with only that value changed.
int cancel_deferred_start(int root, json_handle& record) {
  const json_val* deferred = field(record.root(), "start_deferred");
  if (deferred == nullptr || !deferred->IsTrue()) return 1;
  for (auto m = record.doc->MemberBegin(); m != record.doc->MemberEnd(); ++m) {
    if (m->name.GetStringLength() == sizeof "start_deferred" - 1 &&
        memcmp(m->name.GetString(), "start_deferred", sizeof "start_deferred" - 1) == 0) {
      m->value.SetBool(false);
    }
  }
  return inst_write_receipt(root, *record.doc);
}

int restart(int config, const char* release) {
  if (!ota_native_idle()) {
    service_action_write(kActionReturnHome);
    return 0;
  }
  if (!inst_stop(config) || !inst_start_mode(config, false) ||
      !inst_restarted_entry(release, config)) {
    return inst_fail(kRestartFailed);
  }
  return 1;
}

}  // namespace

int inst_manage(bool extras_mode, const boot_files* env, int action) {
  if (action != kManageStop && action != kManageStart && action != kManageRestart) return 0;
  unique_fd root = existing_root();
  if (!root.ok()) return 0;
  unique_fd lease = take_lease(root.get());
  if (!lease.ok()) return 0;

  json_handle record;
  if (!inst_metadata(root.get(), record) || !inst_metadata_valid(record.root())) return 0;
  const char* release = nullptr;
  if (!installed_entry(root.get(), extras_mode, env, record.root(), &release)) {
    return inst_fail(kEntryDiffers);
  }

  unique_fd config = inst_child_dir(root.get(), kConfigDir);
  if (!config.ok()) return 0;
  if (!cancel_deferred_start(root.get(), record)) return 0;

  if (action == kManageStart) return inst_start_mode(config.get(), false);
  if (action == kManageStop) return inst_stop(config.get());
  return restart(config.get(), release);
}
