#include "update/journal.h"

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
#include "fs/dir.h"
#include "fs/read.h"
#include "fs/tree.h"
#include "locks/locks.h"
#include "package/manifest.h"
#include "package/store.h"
#include "record/metadata.h"
#include "record/pointer.h"
#include "service/control.h"
#include "update/status.h"

namespace {

constexpr size_t kPreviousSize = kReleaseIdLength + 1;  // identifier and newline
constexpr char kUpdateRuntimeName[] = "app-update";     // last component of kUpdateRuntimeDir

// The previous pointer as it was written, 33 bytes with its newline.
bool read_previous(int journal, wiped_buffer& previous) {
  if (cfg_read_private_limit(journal, kJournalPrevious, previous, kRecordLimit) !=
      private_read::read) {
    return false;
  }
  return previous.size() == kPreviousSize && previous.data()[kReleaseIdLength] == '\n';
}

// The release `current` will point at again must be whole.
bool previous_release_intact(int app_root, const wiped_buffer& previous) {
  char id[kReleaseIdLength + 1];
  memcpy(id, previous.data(), kReleaseIdLength);
  id[kReleaseIdLength] = '\0';
  if (!inst_release_id(id)) return false;
  unique_fd releases(ota_private_dir(app_root, kReleasesDir));
  if (!releases.ok()) return false;
  release_inventory inventory{};
  return inst_release_inventory(releases.get(), id, id, false, &inventory) == 1;
}

// A stale trial-config.failed of an earlier, interrupted attempt is
// cleared first so the rename below cannot meet an occupied name.
bool restore_config(int app_root, int journal) {
  const int original = ota_presence(journal, kOriginalConfig);
  if (original == 0) return true;
  if (original < 0) return false;
  if (!ota_remove_tree(journal, kTrialConfigFailed)) return false;
  unique_fd original_dir(ota_private_dir(journal, kOriginalConfig));
  if (!original_dir.ok()) return false;
  const int config = ota_presence(app_root, kConfigDir);
  if (config < 0) return false;
  if (config == 1) {
    unique_fd trial(ota_private_dir(app_root, kConfigDir));
    if (!trial.ok() ||
        !ota_move_dir(app_root, kConfigDir, journal, kTrialConfigFailed, trial.get())) {
      return false;
    }
  }
  if (!ota_move_dir(journal, kOriginalConfig, app_root, kConfigDir, original_dir.get())) {
    return false;
  }
  // The name the settings now live under is made durable before the one they
  // left: synced the other way round, a power cut between the two syncs could
  // keep the journal without original-config and the application root still
  // without config, and the user's settings would be under no name at all.
  return fsync(app_root) == 0 && fsync(journal) == 0;
}

// Only the installer's own stop request may be cleared away.
bool clear_stop_request(int app_root) {
  unique_fd config(ota_private_dir(app_root, kConfigDir));
  if (!config.ok()) return false;
  const int present = ota_presence(config.get(), kStopFile);
  if (present == 0) return true;
  if (present < 0) return false;
  return service_drop_installer_request(config.get()) == request_drop::removed;
}

}  // namespace

int ota_restore(int app_root, int journal) {
  wiped_buffer previous;
  wiped_buffer record;
  if (!read_previous(journal, previous)) return 0;
  if (cfg_read_private_limit(journal, kRecordFile, record, kRecordLimit) != private_read::read) {
    return 0;
  }
  if (!previous_release_intact(app_root, previous)) return 0;
  if (!restore_config(app_root, journal)) return 0;
  if (!clear_stop_request(app_root)) return 0;
  if (!ota_remove_tree(journal, kTrialConfigFailed) || !ota_remove_tree(journal, kTrialConfig)) {
    return 0;
  }
  // Both files count: a pointer left on the new release beside the old
  // record would be a state no later run could explain.
  const int pointer = cfg_atomic(app_root, kPointerFile, previous.data(), previous.size());
  const int metadata = cfg_atomic(app_root, kRecordFile, record.data(), record.size());
  return pointer && metadata ? 1 : 0;
}

int ota_discard_journal(int app_root) {
  unique_fd journal(ota_private_dir(app_root, kJournalCommitted));
  if (!journal.ok()) return 0;
  if (!ota_move_dir(app_root, kJournalCommitted, app_root, kJournalPrepare, journal.get())) {
    return 0;
  }
  return fsync(app_root) == 0 ? 1 : 0;
}

int ota_move_dir(int from_dir, const char* from, int to_dir, const char* to, int expected) {
  struct stat want {};
  if (fstat(expected, &want) != 0) return 0;
  if (renameat(from_dir, from, to_dir, to) != 0) return 0;
  struct stat got {};
  if (fstatat(to_dir, to, &got, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (got.st_dev == want.st_dev && got.st_ino == want.st_ino) return 1;
  // Whoever swapped the name may still hold the directory meant; a link left
  // under a name of the journal would keep every later run from resolving it.
  if (S_ISLNK(got.st_mode)) unlinkat(to_dir, to, 0);
  return 0;
}

void ota_recovered(const char* status, const char* version, const char* release) {
  unique_fd runtime = runtime_directory(kRuntimeDir, true);
  if (!runtime.ok()) return;
  unique_fd update = inst_child_dir(runtime.get(), kUpdateRuntimeName);
  if (!update.ok()) return;
  // The lease is held only for the write; a service holding it means an
  // update is in progress, whose status is not ours to overwrite.
  unique_fd lease(ota_lease(update.get(), nullptr));
  if (!lease.ok()) return;
  ota_status_write(update.get(), status, nullptr, version, release);
}
