// --ota-apply: the update transaction. Its steps, numbered as in the comments
// below:
//   start  runtime directory, update lease, the update reader ("rejected")
//   1      clear an old cancel request, "installing"/"waiting"
//   2      open the overlay, /mnt/ubi_boot and the application root
//   3      wait for the shared state (boot lock, no Fenra maintenance, the
//          registration state, the installation lease), 750 ms per round;
//          the temporaries a killed run left in the application root
//   4      admission, each check its own admit_ function: the installed
//          state is exactly one this program made, the boot files and the
//          runtime entry are its own, the update is newer, the device allows
//          it, there is room, the maintenance lock, and the player held at
//          its home screen
//   5      cancel gate: from here on a cancel request no longer stops it
//   6      stage the release and build the journal in .update-prepare
//   7      the player still at home
//   8      commit point: .update-prepare becomes .update-transaction
//   9      stop the application and wait until it no longer writes
//   10     switch: settings copy, `current`, install.json
//   11     trial start with --ota-trial and readiness; .update-complete
//   12-13  result; .update-prepare gone
//   end    completion (history), final status, cleanup of the runtime files
// A failure in steps 9 to 11 rolls back through the journal; a failure before
// step 8 leaves the application root as it was (but for a stored release).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/buffer.h"
#include "base/clock.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "base/why.h"
#include "boot/env.h"
#include "boot/hook.h"
#include "fs/atomic.h"
#include "fs/dir.h"
#include "fs/read.h"
#include "fs/tree.h"
#include "install/finish.h"
#include "install/storage.h"
#include "json/json.h"
#include "locks/locks.h"
#include "native/home.h"
#include "native/identity.h"
#include "native/status.h"
#include "package/manifest.h"
#include "package/store.h"
#include "package/version.h"
#include "record/metadata.h"
#include "record/pointer.h"
#include "service/control.h"
#include "service/ready.h"
#include "uninstall/purge_record.h"
#include "update/container.h"
#include "update/journal.h"
#include "update/shared.h"
#include "update/status.h"
#include "update/update.h"

namespace {

constexpr int64_t kLeasedWaitMs = 14400000;  // 4 hours
constexpr uint64_t kUpdateMargin = 2097152;

// Results that end the command (final statuses) and the phases of "installing".
constexpr char kInstalled[] = "installed";
constexpr char kCleanupPending[] = "cleanup_pending";
constexpr char kVersionRejected[] = "version_rejected";
constexpr char kSpaceOrState[] = "space_or_state";
constexpr char kBusy[] = "busy";
constexpr char kFailed[] = "failed";
constexpr char kRecoveryRequired[] = "recovery_required";
constexpr char kRolledBack[] = "rolled_back";
constexpr char kRestoredUnconfirmed[] = "restored_start_unconfirmed";
constexpr char kInstalling[] = "installing";

// The one state of an update transaction: filled by the verification and the
// admission, read by the commit and the rollback.
struct update_txn {
  const char* lease_token = nullptr;  // --lease <n>, or null for the short form
  int64_t deadline = 0;               // monotonic ms; 0: never wait
  unique_fd runtime;                  // the --source directory
  unique_fd update_lease;             // update.lock, held for the whole command

  package_record pkg{};  // the verified update
  ota_update_info info{};

  ota_shared shared;  // overlay, boot (locked), application root, installation lease

  wiped_buffer record_bytes;  // install.json as read
  json_handle record;
  char installed[kReleaseIdLength + 1] = {};  // the installed release
  unique_fd releases;
  unique_fd config;  // the configuration directory before the switch
  boot_files env;
  np_runtime native{};
  int layout = -1;
  unique_fd shm;
  unique_fd maintenance;  // oppo-app-maintenance.lock
  unique_fd menu_lock;
  unique_fd playback_lock;

  bool trial_started = false;
  bool committing = false;  // the commit point was reached: a journal may be live
  const char* result = kFailed;
};

// Exact key bytes: a key with an embedded NUL is another key.
template <class V>
bool named(const V& key, const char* name) {
  const size_t n = strlen(name);
  return key.IsString() && key.GetStringLength() == n && memcmp(key.GetString(), name, n) == 0;
}

int root_of(const update_txn& t) {
  return t.shared.root.get();
}

void status(update_txn& t, const char* phase) {
  ota_status_write(t.runtime.get(), kInstalling, phase, t.info.version, t.info.release);
}

// Steps 3 and 4 (the maintenance lock): retries while the failure is a held
// lock and the wait allows. true once the shared state is held.
bool wait_shared(update_txn& t) {
  for (;;) {
    shared_take taken = shared_take::refused;
    {
      // A held lock is waited for, not a failure.
      const why_expect held(EWOULDBLOCK);
      taken = ota_take_shared(&t.shared);
    }
    if (taken != shared_take::busy) return taken == shared_take::held;
    if (!ota_wait(t.runtime.get(), t.deadline)) return false;
  }
}

int wait_maintenance(update_txn& t) {
  for (;;) {
    {
      const why_expect held(EWOULDBLOCK);
      t.maintenance = cfg_state_lease(t.shm.get());
    }
    if (t.maintenance.ok()) return 1;
    if (errno != EWOULDBLOCK || !ota_wait(t.runtime.get(), t.deadline)) return 0;
  }
}

// The installed state this program wrote, and nothing pending.
const char* admit_installed_state(update_txn& t) {
  const int root = root_of(t);
  if (cfg_read_private_limit(root, kRecordFile, t.record_bytes, kRecordLimit) !=
          private_read::read ||
      !json_read(t.record_bytes.data(), t.record_bytes.size(), t.record)) {
    return kFailed;
  }
  const char* release = text(field(t.record.root(), "release"), kReleaseIdLength);
  if (release == nullptr) return kFailed;
  snprintf(t.installed, sizeof t.installed, "%s", release);
  t.releases.reset(ota_private_dir(root, kReleasesDir));
  t.config.reset(ota_private_dir(root, kConfigDir));
  if (!t.releases.ok() || !t.config.ok()) return kFailed;
  if (ota_presence(root, kJournalCommitted) != 0 ||
      inst_purge_record(root, nullptr) != purge_none) {
    return kFailed;
  }
  char current[kReleaseId];
  const json_val* installed = field(t.record.root(), "installed");
  if (!inst_metadata_valid(t.record.root()) || !inst_read_pointer(root, current) ||
      strcmp(current, t.installed) != 0 || installed == nullptr || !installed->IsTrue()) {
    return kFailed;
  }
  return nullptr;
}

// The boot files, the runtime entry and the installed release.
const char* admit_installation(update_txn& t, release_inventory* inventory) {
  if (!t.shared.extras) {
    hook_layout layout{};
    if (!inst_boot_read(t.shared.overlay.get(), &t.env) ||
        !inst_hook_owned(t.env, t.record.root(), t.installed, &layout)) {
      return kFailed;
    }
  }
  // An update never changes the runtime entry.
  const char* starter = package_starter(&t.pkg);
  if (starter == nullptr || inst_matches(root_of(t), "start.sh", starter) != 1) return kFailed;
  if (!inst_release_inventory(t.releases.get(), t.installed, t.installed, false, inventory)) {
    return kFailed;
  }
  return nullptr;
}

// The revision orders releases when the record has one; the version
// then only must not go back. Without a recorded revision the version alone
// must move forward. An update's version outside the grammar cannot be
// ordered, so it is never taken for newer. An installed version outside it
// (or none: --install does not look at the version, so a hand-made package
// can bring either) leaves nothing to go back from: with a recorded revision
// the revision alone decides, without one nothing orders the two.
const char* admit_newer(const update_txn& t, const release_inventory& inventory) {
  if (strcmp(t.pkg.release, t.installed) == 0) return kVersionRejected;
  uint64_t revision = 0;
  if (!json_uint(field(t.record.root(), "revision"), &revision)) revision = 0;
  if (t.pkg.revision <= revision) return kVersionRejected;
  morvia_version before{};
  morvia_version after{};
  if (!morvia_version_parse(t.info.version, &after)) return kVersionRejected;
  if (!morvia_version_parse(inventory.version, &before)) {
    return revision == 0 ? kVersionRejected : nullptr;
  }
  const int order = morvia_version_compare(after, before);
  if (revision == 0 ? order <= 0 : order < 0) return kVersionRejected;
  return nullptr;
}

// No stop request waiting, and room for the release and the margin.
const char* admit_space(const update_txn& t) {
  if (ota_presence(t.config.get(), kStopFile) != 0) return kSpaceOrState;
  uint64_t free_bytes = 0;
  if (!inst_available(root_of(t), &free_bytes)) return kSpaceOrState;
  const uint64_t needed =
      kUpdateMargin + (inst_reuse(t.releases.get(), &t.pkg) ? 0 : uint64_t{t.pkg.total});
  return free_bytes >= needed ? nullptr : kSpaceOrState;
}

// The maintenance lock, then the player at home with the native
// menu and playback locks held.
const char* admit_player(update_txn& t) {
  t.shm.reset(open(kShmDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!t.shm.ok()) return kFailed;
  if (!wait_maintenance(t)) return kBusy;
  int menu = -1;
  int playback = -1;
  if (!ota_acquire_home(t.runtime.get(), t.deadline, t.config.get(), t.shm.get(), &t.native,
                        t.layout, &menu, &playback)) {
    return kBusy;
  }
  t.menu_lock.reset(menu);
  t.playback_lock.reset(playback);
  return nullptr;
}

// Step 4. Each refusal leaves everything as it was.
const char* admit(update_txn& t) {
  if (const char* refused = admit_installed_state(t)) return refused;
  release_inventory inventory{};
  if (const char* refused = admit_installation(t, &inventory)) return refused;
  if (const char* refused = admit_newer(t, inventory)) return refused;
  if (!inst_entry_supported() || !np_runtime_open_identity(&t.native, &t.layout, nullptr)) {
    return kFailed;
  }
  if (const char* refused = admit_space(t)) return refused;
  return admit_player(t);
}

// Step 6: the release in the store and the journal beside it, nothing live
// changed yet.
int stage(update_txn& t) {
  const int root = root_of(t);
  if (!ota_remove_tree(root, kJournalPrepare) || !ota_remove_tree(root, kJournalComplete)) {
    return 0;
  }
  unique_fd payload(ota_private_dir(t.runtime.get(), kPayloadDir));
  if (!payload.ok() || !inst_release(payload.get(), t.releases.get(), &t.pkg)) return 0;
  unique_fd journal = inst_child_dir(root, kJournalPrepare);
  if (!journal.ok()) return 0;
  char previous[kReleaseIdLength + 1];
  memcpy(previous, t.installed, kReleaseIdLength);
  previous[kReleaseIdLength] = '\n';
  return cfg_atomic(journal.get(), kRecordFile, t.record_bytes.data(), t.record_bytes.size()) &&
         cfg_atomic(journal.get(), kJournalPrevious, previous, sizeof previous) &&
         cfg_atomic(journal.get(), kJournalTarget, t.pkg.release, kReleaseIdLength);
}

// Step 9: the application stopped and quiet, the trial's settings directory
// prepared in the journal.
int stop_application(update_txn& t, int journal) {
  if (fsync(root_of(t)) != 0) return 0;
  if (!inst_stop(t.config.get())) return 0;
  if (!ota_native_home(&t.native, t.layout)) return 0;
  t.playback_lock.reset();
  if (!ota_wait_writes_quiet(t.config.get())) return 0;
  unique_fd trial = inst_child_dir(journal, kTrialConfig);
  return trial.ok() ? 1 : 0;
}

// Step 10: the trial runs on a copy of the settings; the originals wait in
// the journal until the new release is confirmed.
int switch_release(update_txn& t, int journal) {
  const int root = root_of(t);
  struct stat config {};
  if (fstat(t.config.get(), &config) != 0) return 0;
  unique_fd trial(ota_private_dir(journal, kTrialConfig));
  if (!trial.ok()) return 0;
  uint32_t entries = 0;
  uint64_t bytes = 0;
  if (!ota_tree(t.config.get(), trial.get(), config.st_dev, 0, &entries, &bytes)) return 0;
  if (!ota_move_dir(root, kConfigDir, journal, kOriginalConfig, t.config.get())) return 0;
  if (fsync(journal) != 0 || fsync(root) != 0) return 0;
  if (!ota_move_dir(journal, kTrialConfig, root, kConfigDir, trial.get())) return 0;
  if (fsync(journal) != 0 || fsync(root) != 0) return 0;
  if (!inst_write_pointer(root, t.pkg.release)) return 0;
  return ota_commit_metadata(root, t.record.root(), &t.pkg);
}

// Step 11: the new release in trial mode until it reports ready.
int trial(update_txn& t, int journal) {
  const int root = root_of(t);
  t.menu_lock.reset();
  status(t, "checking");
  unique_fd config(ota_private_dir(root, kConfigDir));
  if (!config.ok()) return 0;
  t.trial_started = true;
  if (!inst_start_mode(config.get(), true)) return 0;
  if (!ota_ready(t.pkg.release)) return 0;
  return ota_move_dir(root, kJournalCommitted, root, kJournalComplete, journal);
}

// The rollback of steps 9 to 11: the application stopped whatever runs, the
// state before the update restored from the journal, the previous release
// started again.
const char* roll_back(update_txn& t) {
  const int root = root_of(t);
  status(t, "rollback");
  t.playback_lock.reset();
  t.menu_lock.reset();
  {
    unique_fd config(ota_private_dir(root, kConfigDir));
    if (t.trial_started) {
      if (!config.ok() || !inst_stop(config.get()) || !ota_wait_writes_quiet(config.get())) {
        return kRecoveryRequired;
      }
      if (!np_runtime_same(&t.native) || inst_native_menu(&t.native, false) != kMenuHome) {
        return kRecoveryRequired;
      }
    } else if (config.ok() ? !ota_wait_writes_quiet(config.get())
                           : ota_presence(root, kConfigDir) != 0) {
      // A switch interrupted between its two renames leaves no config at
      // all: nothing can be writing there, and the restore puts it back.
      return kRecoveryRequired;
    }
  }
  {
    unique_fd journal(ota_private_dir(root, kJournalCommitted));
    if (!journal.ok() || !ota_restore(root, journal.get())) return kRecoveryRequired;
  }
  if (!ota_discard_journal(root)) return kRecoveryRequired;

  const char* result = kRestoredUnconfirmed;
  unique_fd config(ota_private_dir(root, kConfigDir));
  if (config.ok() && inst_start_mode(config.get(), false) && ota_ready(t.installed)) {
    result = kRolledBack;
  }
  ota_remove_tree(root, kJournalPrepare);
  return result;
}

// Steps 6 to 13, after the cancel gate.
const char* commit(update_txn& t) {
  const int root = root_of(t);
  if (!stage(t)) return kFailed;
  if (!ota_native_home(&t.native, t.layout)) return kBusy;
  // What is committed is the journal just written, never whatever else its
  // name may lead to by now.
  unique_fd journal(ota_private_dir(root, kJournalPrepare));
  t.committing = true;
  if (!journal.ok() ||
      !ota_move_dir(root, kJournalPrepare, root, kJournalCommitted, journal.get())) {
    return kFailed;
  }
  status(t, "restarting");

  if (!stop_application(t, journal.get()) || !switch_release(t, journal.get()) ||
      !trial(t, journal.get())) {
    journal.reset();
    return roll_back(t);
  }
  return fsync(root) == 0 ? kInstalled : kRecoveryRequired;
}

// Steps 1 to 13 after a successful read; the result.
const char* run(update_txn& t) {
  if (unlinkat(t.runtime.get(), kCancelFile, 0) != 0 && errno != ENOENT) return kFailed;
  if (!ota_status_write(t.runtime.get(), kInstalling, "waiting", t.info.version, t.info.release)) {
    return kFailed;
  }
  unlinkat(t.runtime.get(), kUpdateFile, 0);
  if (!ota_open_roots(&t.shared)) return kFailed;
  if (!wait_shared(t)) return kFailed;
  // A run killed while it rewrote the record or the pointer left its
  // temporary beside them; nothing else ever removes it.
  ota_collect_temporaries(&t.shared);
  if (const char* refused = admit(t)) return refused;
  if (!ota_begin_install(t.runtime.get(), t.info.version, t.info.release) ||
      ota_presence(root_of(t), kJournalCommitted) != 0) {
    return kFailed;
  }
  const char* result = commit(t);
  // Step 13: a journal that never became the committed one is discarded.
  if (result != kRolledBack && result != kRestoredUnconfirmed) {
    ota_remove_tree(root_of(t), kJournalPrepare);
  }
  return result;
}

// The end of every apply that got past the reader.
int finish(update_txn& t) {
  // The completion takes the installation lease again itself.
  t.shared.lease.reset();
  const char* result = t.result;
  if (result == kInstalled) {
    status(t, "cleanup");
    // Only a completion that says it finished counts: anything else leaves
    // the journal for --ota-recover, which repeats the completion.
    const bool done =
        inst_finish_install(&t.pkg) == 1 && ota_remove_tree(root_of(t), kJournalComplete);
    if (!done) result = kCleanupPending;
  }
  // A journal this run committed and could not resolve stays for
  // --ota-recover, which the service learns only from this status: neither
  // a cancel request nor an earlier result may hide it.
  if (t.committing && ota_presence(root_of(t), kJournalCommitted) != 0) result = kRecoveryRequired;
  const bool cancelled = unlinkat(t.runtime.get(), kCancelFile, 0) == 0;
  ota_status_write(t.runtime.get(), cancelled && result != kRecoveryRequired ? "cancelled" : result,
                   nullptr, t.info.version, t.info.release);
  ota_remove_tree(t.runtime.get(), kPayloadDir);
  unlinkat(t.runtime.get(), kUpdateFile, 0);
  if (t.lease_token != nullptr) unlinkat(t.runtime.get(), kInstallerFile, 0);
  return result == kInstalled || result == kCleanupPending ? 1 : 0;
}

}  // namespace

int ota_commit_metadata(int app_root, const json_val* record, const package_record* package) {
  if (record == nullptr || package == nullptr || !record->IsObject()) return 0;
  size_t installed = 0;
  bool installed_true = false;
  for (auto m = record->MemberBegin(); m != record->MemberEnd(); ++m) {
    if (named(m->name, "installed")) {
      ++installed;
      installed_true = m->value.IsTrue();
    }
  }
  if (installed != 1 || !installed_true) return 0;

  // The copy holds the record's contents and is wiped as it is freed.
  json_edit doc;
  json_copy(*record, doc);
  for (auto m = doc.MemberBegin(); m != doc.MemberEnd();) {
    m = named(m->name, "revision") || named(m->name, "release") ? doc.EraseMember(m) : m + 1;
  }
  json_edit::AllocatorType& a = doc.GetAllocator();
  doc.AddMember("revision", package->revision, a);
  doc.AddMember("release", json_edit_val(package->release, kReleaseIdLength, a), a);
  wiped_buffer bytes;
  if (json_write(doc, bytes) != 1) return 0;
  return cfg_atomic(app_root, kRecordFile, bytes.data(), bytes.size());
}

int ota_apply(const char* source, const char* lease) {
  update_txn t;
  t.lease_token = lease;
  t.runtime = runtime_directory(source, false);
  if (!t.runtime.ok()) return 0;
  t.update_lease.reset(ota_lease(t.runtime.get(), lease));
  if (!t.update_lease.ok()) return 0;
  t.deadline = lease != nullptr ? mono_ms() + kLeasedWaitMs : 0;
  ota_collect_inspections(t.runtime.get());

  if (!ota_read_update(t.runtime.get(), &t.pkg, &t.info)) {
    ota_status_write(t.runtime.get(), "rejected", nullptr, t.info.version, t.info.release);
    ota_remove_tree(t.runtime.get(), kPayloadDir);
    unlinkat(t.runtime.get(), kUpdateFile, 0);
    if (lease != nullptr) unlinkat(t.runtime.get(), kInstallerFile, 0);
    return 0;
  }
  t.result = run(t);
  const int ok = finish(t);
  inst_boot_clear(&t.env);
  return ok;
}
