// The preparation half of an install. Nothing of the running installation
// changes here; the only writes are the application root's private
// directories and lease, the pre-install backups of a first install, and the
// safe history cleanup when space is short. Steps, in order:
//   1. start from an empty settings record
//   2-3. open the application root and its private children; remember the
//        boot script as found
//   4. boot overlay: the shared apps loader in place, the registration safe
//   5. take the installation lease
//   6-7. read `current` and install.json
//   8. settings gate: the stored settings must be ones the release can take over
//   9. the record is valid; a rollback returns exactly to its "previous",
//      or finishes its own run that was stopped after the first record
//   10. the stop request as found
//   11. the runtime entry start.sh as found
//   12. an entry without a hook: only the remains of an interrupted install
//       of this same package may be resumed
//   13. classify the boot script: first managed install, managed upgrade,
//       legacy recovery (also one stopped after its first record)
//   14. Extras mode instead of 13
//   15. the runtime entry is the one recorded, or is put back to it when an
//       interrupted switch of releases left another release's entry
//   16. space, with the safe history cleanup when short
//   17. render the new boot script
//   18. the revision to record
//   19-20. a resumed install or rollback matches its receipt, a resumed
//          install its saved startup
//   21. commit (commit.cpp)
// Every refusal runs the clean-up with nothing to undo, which releases
// everything held.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/paths.h"
#include "base/report.h"
#include "base/why.h"
#include "boot/env.h"
#include "boot/hook.h"
#include "boot/registration.h"
#include "boot/saved.h"
#include "boot/text.h"
#include "fs/atomic.h"
#include "fs/dir.h"
#include "fs/private.h"
#include "fs/read.h"
#include "install/finish.h"
#include "install/install.h"
#include "install/storage.h"
#include "install/transaction.h"
#include "locks/locks.h"
#include "package/collect.h"
#include "package/manifest.h"
#include "package/store.h"
#include "record/metadata.h"
#include "service/control.h"
#include "service/entry.h"
#include "settings/settings.h"

namespace {

constexpr char kSettingsRejected[] = "existing private configuration rejected; it was preserved";
constexpr char kRecordInvalid[] = "installed metadata invalid; boot files preserved";
constexpr char kRecordUnreadable[] = "installed metadata unreadable; boot files preserved";
constexpr char kRollbackRefused[] =
    "rollback source must be the verified installed previous package";
constexpr char kEntryUnsafe[] = "runtime entry unavailable or unsafe; it was preserved";
constexpr char kNotResumable[] =
    "interrupted Overlay installation does not match this package or boot files; preserved";
constexpr char kBlocksAmbiguous[] =
    "application startup blocks changed or ambiguous; user boot script preserved";
constexpr char kLegacyBackup[] = "unmanaged legacy backup exists";
constexpr char kLegacyEntry[] = "unrecognized legacy runtime entry; it was preserved";
constexpr char kEntryEdited[] = "runtime entry was edited; it was preserved";
constexpr char kSpaceUnavailable[] = "writable space unavailable";
constexpr char kNoSpace[] =
    "insufficient writable space after safe cleanup; current installation and settings "
    "preserved";
constexpr char kReceiptChanged[] = "interrupted Overlay installation receipt changed; preserved";
constexpr char kSavedChanged[] =
    "saved user startup changed during interrupted installation; preserved";

const json_val* record_root(const install_txn* txn) {
  return txn->has_record ? txn->old_record.root() : nullptr;
}

const char* record_text(const install_txn* txn, const char* name, size_t max) {
  return text(field(record_root(txn), name), max);
}

bool record_true(const install_txn* txn, const char* name) {
  const json_val* v = field(record_root(txn), name);
  return v != nullptr && v->IsTrue();
}

// A numeric member as an attribute of the boot script: 0 when absent or not
// an unsigned integer of 32 bits.
uint32_t record_u32(const install_txn* txn, const char* name) {
  uint64_t v = 0;
  if (!json_uint(field(record_root(txn), name), &v) || v > UINT32_MAX) return 0;
  return static_cast<uint32_t>(v);
}

// Occurrences of a member, duplicates included (field() hides duplicates).
size_t member_count(const json_val* object, const char* name) {
  if (object == nullptr || !object->IsObject()) return 0;
  const size_t n = strlen(name);
  size_t count = 0;
  for (auto m = object->MemberBegin(); m != object->MemberEnd(); ++m) {
    if (m->name.GetStringLength() == n && memcmp(m->name.GetString(), name, n) == 0) ++count;
  }
  return count;
}

bool same_text(const char* a, const char* b) {
  return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

// Steps 2-3.
int open_root(install_txn* txn) {
  txn->root = cfg_dir();
  if (!txn->root.ok()) return 0;
  txn->config = inst_child_dir(txn->root.get(), kConfigDir);
  txn->releases = inst_child_dir(txn->root.get(), kReleasesDir);
  txn->backup = inst_child_dir(txn->root.get(), kBackupDir);
  return txn->config.ok() && txn->releases.ok() && txn->backup.ok();
}

// Step 4. The loader check is the one of the managed hook: it also refuses a
// second "# OPPO_APPS_" right at the end of the loader.
int check_overlay(const install_txn* txn) {
  size_t loader = 0;
  if (!inst_loader_prefix(txn->env->autostart.data(), txn->env->autostart.size(), &loader)) {
    return 0;
  }
  return inst_morvia_registration(txn->overlay, registration_op::check, nullptr);
}

// Steps 6-7.
int read_installed(install_txn* txn) {
  if (!inst_read_pointer(txn->root.get(), txn->old_current)) return 0;
  wiped_buffer bytes;
  if (cfg_read_private_limit(txn->root.get(), kRecordFile, bytes, kRecordLimit) ==
          private_read::read &&
      json_read(bytes.data(), bytes.size(), txn->old_record)) {
    txn->has_record = true;
    txn->record_file = true;
  }
  return 1;
}

// Step 8. Only the verdict is used; the values are wiped at once.
int settings_gate(const install_txn* txn) {
  cfg_settings settings;
  const int ok = cfg_settings_read(txn->config.get(), settings);
  cfg_settings_clear(settings);
  return ok ? 1 : inst_fail(kSettingsRejected);
}

// Step 9, a rollback that cannot start as one: the remains of a rollback to
// this package killed after its first record. That record names this
// package, not installed, with "previous" emptied, and the pointer still
// names the release being left or already this one. The application was
// stopped before anything was written, so a stop request is there, and the
// overlay still carries the managed hook. The receipt check (step 19)
// then wants exactly the bytes this run would have written; anything else
// is refused as before.
bool interrupted_rollback(const install_txn* txn) {
  if (!txn->has_record || txn->old_current[0] == '\0') return false;
  const json_val* installed = field(record_root(txn), "installed");
  const json_val* previous = field(record_root(txn), "previous");
  if (installed == nullptr || !installed->IsFalse() || previous == nullptr ||
      !previous->IsString() || previous->GetStringLength() != 0 ||
      !same_text(record_text(txn, "release", kReleaseIdLength), txn->pkg->release)) {
    return false;
  }
  if (service_stop_request(txn->config.get()) != stop_request::valid) return false;
  return txn->overlay < 0 ||
         inst_has_morvia_hook(txn->env->autostart.data(), txn->env->autostart.size()) == 1;
}

// Step 9.
int check_record(install_txn* txn) {
  if (txn->has_record) {
    if (!inst_metadata_valid(txn->old_record.root())) return inst_fail(kRecordInvalid);
  } else {
    struct stat st {};
    if (fstatat(txn->root.get(), kRecordFile, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      return inst_fail(kRecordUnreadable);
    }
  }
  txn->installed = record_true(txn, "installed");
  if (!txn->rollback) return 1;
  const char* release = record_text(txn, "release", kReleaseIdLength);
  const char* previous = record_text(txn, "previous", kReleaseIdLength);
  if (txn->has_record && txn->installed && same_text(release, txn->old_current) &&
      !same_text(txn->old_current, txn->pkg->release) && same_text(txn->pkg->release, previous)) {
    return 1;
  }
  if (!interrupted_rollback(txn)) return inst_fail(kRollbackRefused);
  txn->resume = resume_kind::rollback;
  return 1;
}

// Step 10. A stop request this run did not leave tells an interrupted install
// apart from a running application.
void read_stop_request(install_txn* txn) {
  struct stat st {};
  const bool present = fstatat(txn->config.get(), kStopFile, &st, AT_SYMLINK_NOFOLLOW) == 0;
  txn->stop_absent = !present;
  txn->installer_stop = false;
  if (txn->rollback || txn->installed || !present) return;
  txn->installer_stop =
      cfg_private(txn->config.get(), kStopFile) && service_installer_request(txn->config.get());
}

// Step 11.
int read_entry(install_txn* txn) {
  struct stat st {};
  // A first install finds no runtime entry.
  const why_expect absent(ENOENT);
  if (!inst_read(txn->root.get(), kEntryFile, kRecordLimit, txn->old_entry, &st)) {
    if (fstatat(txn->root.get(), kEntryFile, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      return inst_fail(kEntryUnsafe);
    }
    return 1;
  }
  txn->has_entry = true;
  inst_hash(txn->old_entry.data(), txn->old_entry.size(), txn->old_entry_digest);
  txn->entry_private = fs_owned_exactly(st, 0700);
  return 1;
}

// `current` names a release that is not stored (an earlier run
// stopped before its stage was renamed into place).
bool current_missing(const install_txn* txn) {
  if (txn->old_current[0] == '\0' || strcmp(txn->old_current, txn->pkg->release) == 0) {
    return false;
  }
  struct stat st {};
  return fstatat(txn->releases.get(), txn->old_current, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
         errno == ENOENT;
}

// The interrupted run had already taken the old boot hook away.
bool was_detached(const install_txn* txn, const char* rel, bool missing) {
  if (!same_text(rel, txn->old_current)) return false;
  const json_val* revision = field(record_root(txn), "revision");
  double value = 0;
  if (revision != nullptr && (!json_real(revision, &value) || value != 0)) return false;
  const json_val* previous = field(record_root(txn), "previous");
  if (previous == nullptr || !previous->IsString() || previous->GetStringLength() != 0) {
    return false;
  }
  if (member_count(record_root(txn), "start_deferred") != 0) return false;
  if (!missing && txn->pkg->revision == 0) return false;
  return inst_overlay_detached(txn->overlay, txn->env->autostart.data(),
                               txn->env->autostart.size()) == 1;
}

// The remains are this package's own: the installer's stop request, a
// private start.sh of this package, a record (and `current`) of this release
// or of a run that had already detached, the pre-install backups of the boot
// files as found, and a stored stage identical to the package.
// detached receives whether the interrupted run had already taken the old
// hook away.
bool resumable(const install_txn* txn, bool* detached) {
  const char* rel = record_text(txn, "release", kReleaseIdLength);
  const bool missing = current_missing(txn);
  *detached = was_detached(txn, rel, missing);
  if (!txn->installer_stop || !txn->entry_private ||
      !same_text(txn->old_entry_digest, txn->starter)) {
    return false;
  }
  const bool record_test = txn->has_record && !inst_extras_only(record_root(txn)) &&
                           (*detached || same_text(rel, txn->pkg->release));
  if (txn->old_current[0] == '\0') {
    if (txn->has_record && !record_test) return false;
  } else if (!txn->has_record || !(strcmp(txn->old_current, txn->pkg->release) == 0 || missing) ||
             !record_test) {
    return false;
  }
  const boot_files* env = txn->env;
  return cfg_private(txn->backup.get(), kConfigFile) &&
         cfg_private(txn->backup.get(), kAutostartFile) &&
         inst_matches(txn->backup.get(), kConfigFile, env->config_digest) &&
         inst_matches(txn->backup.get(), kAutostartFile, env->autostart_digest) &&
         inst_resume_payload(txn->src, txn->releases.get(), txn->pkg);
}

// Step 12.
int check_interrupted(install_txn* txn) {
  if (txn->overlay < 0 || !txn->has_entry || txn->rollback || txn->installed) return 1;
  if (inst_has_morvia_hook(txn->env->autostart.data(), txn->env->autostart.size())) return 1;
  bool detached = false;
  if (!resumable(txn, &detached)) return inst_fail(kNotResumable);
  txn->resume = detached ? resume_kind::install_detached : resume_kind::install;
  return 1;
}

// Step 13, first managed install: the user's script is still in
// autostart.sh; the commit moves it into the saved user startup.
int first_managed_install(install_txn* txn) {
  // The user's script comes back at uninstall as it is: one holding a
  // marker line or the runtime entry's path would read as a hook of ours
  // still there, and the overlay would never count as detached again.
  const boot_files* env = txn->env;
  if (inst_has_morvia_hook(env->autostart.data(), env->autostart.size()) ||
      boot_contains(env->autostart.data(), env->autostart.size(), kRuntimeEntry)) {
    return inst_fail(kBlocksAmbiguous);
  }
  struct stat st {};
  const bool saved_present = fstatat(txn->overlay, kSavedStartup, &st, AT_SYMLINK_NOFOLLOW) == 0;
  const int saved_errno = errno;
  if (!(!saved_present && saved_errno == ENOENT) &&
      !(saved_present && txn->resuming() && txn->has_record)) {
    return inst_fail(kLegacyBackup);
  }
  const wiped_buffer& config = txn->pre_config.bytes;
  const wiped_buffer& script = txn->pre_autostart.bytes;
  if (!txn->resuming() &&
      (!cfg_atomic(txn->backup.get(), kConfigFile, config.data(), config.size()) ||
       !cfg_atomic(txn->backup.get(), kAutostartFile, script.data(), script.size()))) {
    return 0;
  }
  txn->kind = install_kind::first;
  txn->saved_existed = saved_present;
  return 1;
}

// Step 13, read the saved user startup: the user's script already lives in
// the saved startup and stands in for autostart.sh from here on.
int take_saved_startup(install_txn* txn, const uint32_t waits[2]) {
  wiped_buffer saved;
  char digest[kDigestText];
  if (!inst_saved_read(txn->overlay, record_root(txn), txn->old_current, saved, digest)) return 0;
  boot_files* env = txn->env;
  env->autostart = static_cast<wiped_buffer&&>(saved);
  memcpy(env->autostart_digest, digest, kDigestText);
  const mode_t type = env->autostart_status.st_mode & S_IFMT;
  if (txn->kind == install_kind::legacy) {
    env->autostart_status.st_mode = type | 0755;
    env->network = waits[0];
    env->usb = waits[1];
  } else {
    env->autostart_status.st_mode = type | (record_u32(txn, "script_mode") & 0777);
    env->autostart_status.st_uid = record_u32(txn, "script_uid");
    env->autostart_status.st_gid = record_u32(txn, "script_gid");
    env->network = record_u32(txn, "network");
    env->usb = record_u32(txn, "usb");
  }
  return 1;
}

// Step 13, a legacy recovery that cannot start as one: the remains of a
// legacy recovery with this package killed after its first record and before
// autostart.sh was replaced. The record names this package, not installed;
// `current` is not set or names this package; the stop request the run left
// is there; and autostart.sh is still exactly the earlier installer's hook.
// The receipt check (step 19) then wants exactly the bytes this run would
// have written first, so the commit only repeats what the interrupted one
// began; anything else is refused as before.
bool interrupted_legacy(const install_txn* txn, uint32_t waits[2]) {
  if (!txn->has_record || !txn->record_file || txn->installed || !txn->installer_stop ||
      !same_text(record_text(txn, "release", kReleaseIdLength), txn->pkg->release)) {
    return false;
  }
  const json_val* installed = field(record_root(txn), "installed");
  if (installed == nullptr || !installed->IsFalse()) return false;
  if (txn->old_current[0] != '\0' && strcmp(txn->old_current, txn->pkg->release) != 0) return false;
  return inst_recover_waits(*txn->env, waits) == 1;
}

// Step 13.
int classify_boot_script(install_txn* txn) {
  const boot_files* env = txn->env;
  if (!boot_snapshot_take(env->autostart, env->autostart_status, env->autostart_digest,
                          &txn->pre_autostart) ||
      !boot_snapshot_take(env->config, env->config_status, env->config_digest, &txn->pre_config)) {
    return 0;
  }
  uint32_t waits[2] = {};
  if (!txn->has_record || inst_extras_only(record_root(txn))) {
    if (txn->old_current[0] == '\0' && inst_recover_waits(*env, waits)) {
      txn->kind = install_kind::legacy;
      return take_saved_startup(txn, waits);
    }
    return first_managed_install(txn);
  }
  const char* managed_script = record_text(txn, "managed_script", 64);
  const char* original_script = record_text(txn, "original_script", 64);
  if (managed_script != nullptr &&
      inst_hook_owned(*env, record_root(txn), txn->old_current, &txn->owned)) {
    txn->kind = txn->owned.exact ? install_kind::upgrade : install_kind::migrate;
    // The migration drops the direct start block from between the user's
    // lines: where that would change them, refuse now, before anything is
    // reported or cleaned up.
    if (txn->kind == install_kind::migrate && !txn->owned.loader_form &&
        !inst_hook_detachable(env->autostart.data(), env->autostart.size(), txn->owned, false)) {
      return inst_fail(kBlocksAmbiguous);
    }
    return take_saved_startup(txn, waits);
  }
  if (interrupted_legacy(txn, waits)) {
    txn->kind = install_kind::legacy;
    txn->resume = resume_kind::legacy;
    return take_saved_startup(txn, waits);
  }
  const char* release = record_text(txn, "release", kReleaseIdLength);
  if (original_script == nullptr || txn->installed ||
      (!txn->resuming() && !same_text(txn->old_current, release)) ||
      inst_has_morvia_hook(env->autostart.data(), env->autostart.size())) {
    return inst_fail(kBlocksAmbiguous);
  }
  return first_managed_install(txn);
}

// Step 14: no boot-overlay file is involved; the Extras registration's
// digest stands in for the boot script's.
int classify_extras(install_txn* txn) {
  if (!txn->has_record && txn->old_current[0] != '\0') return 0;
  if (txn->has_record && txn->installed) {
    if (!same_text(record_text(txn, "release", kReleaseIdLength), txn->old_current)) return 0;
    txn->kind = install_kind::upgrade;
  } else {
    txn->kind = install_kind::first;
    // A record left by an overlay installation whose traces are all gone
    // says nothing about this one.
    if (txn->has_record && !inst_extras_only(record_root(txn)) && inst_extras_detached_overlay()) {
      txn->has_record = false;
    }
  }
  if (!inst_extras_boot(txn->env, record_root(txn), txn->new_digest)) {
    return inst_fail(kRecordInvalid);
  }
  return 1;
}

// Step 15.
int check_entry(install_txn* txn) {
  if (!txn->has_entry) return 1;
  const bool detach_tolerant =
      txn->installer_stop && (txn->resume == resume_kind::install_detached ||
                              (!txn->has_record && !txn->managed() && txn->old_current[0] == '\0'));
  if (txn->kind == install_kind::legacy) {
    if (!txn->entry_private || !inst_known_starter(txn->old_entry_digest, txn->pkg)) {
      return inst_fail(kLegacyEntry);
    }
    return 1;
  }
  if (txn->resuming()) return 1;
  const char* recorded = record_text(txn, "starter_hash", 64);
  if (same_text(recorded, txn->old_entry_digest)) return 1;
  if (txn->installed) {
    // An earlier install or rollback stopped between writing start.sh and
    // its first record: the installation the record describes is whole
    // again once its own entry is back, and this run starts from there.
    const entry_switch undone = inst_undo_entry_switch(txn->root.get(), record_root(txn));
    if (undone == entry_switch::failed) return 0;
    if (undone == entry_switch::undone) {
      txn->old_entry.reset();
      txn->has_entry = false;
      return read_entry(txn) && txn->has_entry && same_text(recorded, txn->old_entry_digest)
                 ? 1
                 : inst_fail(kEntryEdited);
    }
  }
  if (txn->overlay < 0 && detach_tolerant && txn->entry_private &&
      same_text(txn->old_entry_digest, txn->starter) &&
      inst_resume_payload(txn->src, txn->releases.get(), txn->pkg)) {
    return 1;
  }
  return inst_fail(kEntryEdited);
}

// Only history that the running installation provably does not
// need is removed, and never the current or the package's release.
int safe_history_cleanup(install_txn* txn, uint64_t* free_bytes) {
  const char* release = record_text(txn, "release", kReleaseIdLength);
  const char* starter = record_text(txn, "starter_hash", 64);
  release_inventory inventory{};
  if (!txn->installed || txn->old_current[0] == '\0' || !same_text(txn->old_current, release) ||
      !inst_matches(txn->root.get(), kEntryFile, starter) ||
      !inst_release_inventory(txn->releases.get(), txn->old_current, txn->old_current, false,
                              &inventory)) {
    return 1;
  }
  if (!inst_clear_previous(txn->root.get(), *txn->old_record.doc)) return 0;
  collect_counters counts;
  inst_collect(txn->releases.get(), txn->old_current, txn->pkg->release, true, &counts);
  inst_report("INSTALL_CLEANUP removed=%u preserved=%u verified_bytes=%llu current_preserved=1\n",
              counts.removed, counts.preserved,
              static_cast<unsigned long long>(counts.verified_bytes));
  if (!inst_available(txn->root.get(), free_bytes)) return inst_fail(kSpaceUnavailable);
  return 1;
}

// Step 16.
int check_space(install_txn* txn) {
  uint64_t required = kStorageMargin;
  if (!inst_reuse(txn->releases.get(), txn->pkg)) required += txn->pkg->total;
  uint64_t free_bytes = 0;
  if (!inst_available(txn->root.get(), &free_bytes)) return inst_fail(kSpaceUnavailable);
  if (txn->managed() && txn->has_record && free_bytes < required &&
      !safe_history_cleanup(txn, &free_bytes)) {
    return 0;
  }
  inst_report("INSTALL_STORAGE free_bytes=%llu required_bytes=%llu read_only=0\n",
              static_cast<unsigned long long>(free_bytes),
              static_cast<unsigned long long>(required));
  if (free_bytes < required) return inst_fail(kNoSpace);
  // The exact bytes the clean-up puts back: the record as it is now, after a
  // cleanup may have cleared its "previous".
  if (txn->record_file &&
      cfg_read_private_limit(txn->root.get(), kRecordFile, txn->old_record_bytes, kRecordLimit) !=
          private_read::read) {
    return 0;
  }
  return 1;
}

// The shared blocks after the user's first line (the apps loader
// and a recognised Fenra block) move into the managed script, in front of the
// owned hook, and out of the user's text.
int move_shared_prefix(install_txn* txn) {
  boot_files* env = txn->env;
  size_t second_line = 0;
  const size_t prefix =
      inst_apps_prefix(env->autostart.data(), env->autostart.size(), &second_line);
  if (prefix == 0) return 1;
  wiped_buffer with_prefix;
  if (!inst_add_prologue(txn->new_script.data(), txn->new_script.size(),
                         env->autostart.data() + second_line, prefix, with_prefix)) {
    return 0;
  }
  txn->new_script = static_cast<wiped_buffer&&>(with_prefix);
  const size_t rest = env->autostart.size() - second_line - prefix;
  char* text_bytes = env->autostart.data();
  memmove(text_bytes + second_line, text_bytes + second_line + prefix, rest);
  env->autostart.truncate(second_line + rest);
  inst_hash(env->autostart.data(), env->autostart.size(), env->autostart_digest);
  return 1;
}

// Step 17.
int render_boot_script(install_txn* txn) {
  const boot_files* env = txn->env;
  if (txn->kind == install_kind::migrate) {
    // The layout describes autostart.sh as found, not the user's text.
    bool unsound = false;
    if (!inst_migrate_hook(txn->pre_autostart.bytes.data(), txn->pre_autostart.bytes.size(),
                           txn->owned, txn->new_script, &unsound)) {
      return unsound ? inst_fail(kBlocksAmbiguous) : 0;
    }
    inst_report("INSTALL_USER_HOOK preserved=1 owned_blocks=verified\n");
  } else if (!inst_hook(static_cast<int>(env->network), static_cast<int>(env->usb), true,
                        txn->new_script)) {
    return 0;
  }
  if (!txn->managed() && !move_shared_prefix(txn)) return 0;
  size_t loader = 0;
  if (!inst_loader_prefix(txn->new_script.data(), txn->new_script.size(), &loader)) return 0;
  if (loader == 0) {
    wiped_buffer with_loader;
    if (!inst_add_prologue(txn->new_script.data(), txn->new_script.size(), shared_apps_loader,
                           kLoaderLength, with_loader)) {
      return 0;
    }
    txn->new_script = static_cast<wiped_buffer&&>(with_loader);
  }
  inst_hash(txn->new_script.data(), txn->new_script.size(), txn->new_digest);
  return 1;
}

// Step 18.
void choose_revision(install_txn* txn) {
  txn->revision = txn->pkg->revision;
  if (txn->pkg->revision != 0 || !txn->has_record) return;
  uint64_t recorded = 0;
  if (strcmp(txn->old_current, txn->pkg->release) == 0 &&
      json_uint(field(record_root(txn), "revision"), &recorded)) {
    txn->revision = recorded;
  }
}

// Step 19: the record an interrupted run of this package wrote first. A
// rollback and a legacy recovery write it with the revision they chose and
// never defer the start.
int check_receipt(install_txn* txn) {
  switch (txn->resume) {
    case resume_kind::none:
    case resume_kind::install_detached:
      return 1;
    case resume_kind::install:
      if (!txn->has_record) return 1;
      break;
    case resume_kind::rollback:
      if (!txn->has_record || !txn->record_file) return inst_fail(kRollbackRefused);
      break;
    case resume_kind::legacy:
      break;
  }
  const bool chosen = txn->resume == resume_kind::rollback || txn->resume == resume_kind::legacy;
  record_boot boot;
  inst_record_boot(*txn->env, &boot);
  const bool deferred = !chosen && record_true(txn, "start_deferred");
  const uint64_t revision = chosen ? txn->revision : txn->pkg->revision;
  wiped_buffer expected;
  if (!inst_metadata_bytes(boot, txn->new_digest, txn->starter, txn->pkg->release,
                           {.installed = false, .start_deferred = deferred}, revision, expected) ||
      expected.size() != txn->old_record_bytes.size() ||
      memcmp(expected.data(), txn->old_record_bytes.data(), expected.size()) != 0) {
    return txn->resume == resume_kind::rollback ? inst_fail(kRollbackRefused)
                                                : inst_fail(kReceiptChanged);
  }
  return 1;
}

// Step 20.
int check_saved_copy(install_txn* txn) {
  if (!txn->saved_existed) return 1;
  struct stat st {};
  if (fstatat(txn->overlay, kSavedStartup, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !fs_owned_exactly(st, 0600) ||
      !inst_matches(txn->overlay, kSavedStartup, txn->env->autostart_digest)) {
    return inst_fail(kSavedChanged);
  }
  return 1;
}

// Steps 3-20 with the application root open.
int prepare(install_txn* txn) {
  if (txn->overlay >= 0 && !check_overlay(txn)) return 0;
  txn->lease = inst_lease(txn->root.get(), true);
  if (!txn->lease.ok()) return 0;
  if (!read_installed(txn) || !settings_gate(txn) || !check_record(txn)) return 0;
  read_stop_request(txn);
  if (!read_entry(txn) || !check_interrupted(txn)) return 0;
  if (txn->overlay >= 0 ? !classify_boot_script(txn) : !classify_extras(txn)) return 0;
  if (!check_entry(txn) || !check_space(txn)) return 0;
  if (txn->overlay >= 0 && !render_boot_script(txn)) return 0;
  choose_revision(txn);
  return check_receipt(txn) && check_saved_copy(txn);
}

}  // namespace

int inst_install(int src, int overlay, boot_files* env, const package_record* pkg, bool start,
                 bool rollback) {
  install_txn txn;
  txn.src = src;
  txn.overlay = overlay;
  txn.env = env;
  txn.pkg = pkg;
  txn.start = start;
  txn.rollback = rollback;
  txn.starter = package_starter(pkg);
  if (txn.starter == nullptr) return 0;

  if (!open_root(&txn)) return txn.root.ok() ? inst_cleanup(&txn) : 0;
  if (!prepare(&txn)) return inst_cleanup(&txn);
  return inst_commit(&txn);
}
