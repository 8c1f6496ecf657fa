// The commit half of an install, in this fixed order:
//   1-2. confirm the player closed, stop the application
//   3.   stage the release (or confirm the stored copy is identical)
//   4.   the saved user startup is still the user's text
//   5-6. replace the runtime entry start.sh with the staged one
//   7.   create the overlay registration
//   8.   write install.json with "installed" false
//   9.   write `current`
//   10.  boot files: guard autostart.sh, create the saved user startup,
//        replace autostart.sh (write_boot_script); switch off both waits in
//        config.ini (switch_off_waits); verify both (verify_boot_files)
//   11.  write install.json with "installed" true
//   12.  start the application and wait until it is ready
// Each change sets its flag in the undo record as it happens. A failure
// before autostart.sh is replaced runs the clean-up; once it is replaced, the
// rollback first puts the boot files back. The clean-up undoes, in this
// order: the overlay registration, the saved user startup, `current`,
// install.json, start.sh, and then the start mode and the stop request this
// run left. Every undo is guarded by the digest this run wrote: a file
// someone else changed meanwhile is left as it is, and the run then ends with
// the edited-files message instead of overwriting it. An undo that cannot
// write (a full or failing boot partition) stops the rollback the same way,
// so that what is left is the commit as far as it got, and says so.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/paths.h"
#include "base/report.h"
#include "boot/env.h"
#include "boot/registration.h"
#include "boot/saved.h"
#include "boot/snapshot.h"
#include "fs/atomic.h"
#include "fs/private.h"
#include "fs/read.h"
#include "install/install.h"
#include "install/transaction.h"
#include "native/status.h"
#include "package/manifest.h"
#include "package/store.h"
#include "record/metadata.h"
#include "record/pointer.h"
#include "service/control.h"
#include "service/ready.h"

namespace {

constexpr char kStagedEntryChanged[] = "staged runtime entry changed";
constexpr char kSavedChanged[] = "saved user startup changed during installation; preserved";
constexpr char kScriptChanged[] = "user boot script changed during installation; preserved";
constexpr char kScriptChangedInCommit[] = "user boot script changed during commit; preserved";
constexpr char kNotReady[] = "new native entry did not become ready; rolling back application";
constexpr char kCleanupUnconfirmed[] =
    "new application cleanup unconfirmed; recovery backup preserved";
constexpr char kEditedFiles[] =
    "rollback encountered edited files; application stopped, recovery backup preserved";
constexpr char kUndoUnwritten[] =
    "rollback could not write the boot partition; application stopped, recovery backup "
    "preserved";

// How a failed commit step is answered.
enum class undo {
  clean_up,     // autostart.sh not replaced: no boot file to put back
  boot_script,  // autostart.sh may be ours, config.ini was not written
  boot_files,   // both boot files were written
  none,         // the new application could not be confirmed stopped
};

// What one undo step found.
enum class undone {
  ok,      // put back, or there was nothing of this run's to put back
  edited,  // the file is not what this run left there; it is kept
  failed,  // the file is this run's, but putting it back failed
};

// The user's own startup text as classified: what the saved user startup
// holds or will hold.
const char* user_digest(const install_txn* txn) {
  return txn->env->autostart_digest;
}

// Steps 1-2.
int stop_application(install_txn* txn) {
  if (!inst_native_closed(false)) return 0;
  txn->stopped = true;
  return inst_stop(txn->config.get());
}

// Steps 3-4.
int stage_release(install_txn* txn) {
  if (!inst_release(txn->src, txn->releases.get(), txn->pkg)) return 0;
  if (txn->managed() && txn->overlay >= 0 &&
      !inst_matches(txn->overlay, kSavedStartup, user_digest(txn))) {
    return inst_fail(kSavedChanged);
  }
  return 1;
}

// Steps 5-6: the runtime entry comes from the staged release, not from the
// package directory, and only when it is still the package's.
int write_entry(install_txn* txn) {
  unique_fd stored(openat(txn->releases.get(), txn->pkg->release,
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!stored.ok()) return 0;
  wiped_buffer entry;
  if (!inst_read(stored.get(), kEntryFile, kRecordLimit, entry)) return 0;
  char digest[kDigestText];
  inst_hash(entry.data(), entry.size(), digest);
  if (strcmp(digest, txn->starter) != 0) return inst_fail(kStagedEntryChanged);
  txn->entry_written = true;
  return inst_atomic(txn->root.get(), kEntryFile, entry.data(), entry.size(), 0700, geteuid(),
                     getegid(), txn->has_entry ? txn->old_entry_digest : nullptr);
}

// Step 7.
int register_application(install_txn* txn) {
  if (txn->overlay < 0) return 1;
  int created = 0;
  if (!inst_morvia_registration(txn->overlay, registration_op::create, &created)) return 0;
  txn->registration_created = created == 1;
  return 1;
}

bool record_as_found(const install_txn* txn) {
  char digest[kDigestText];
  inst_hash(txn->old_record_bytes.data(), txn->old_record_bytes.size(), digest);
  return inst_matches(txn->root.get(), kRecordFile, digest) == 1;
}

int save_record(install_txn* txn, bool installed) {
  record_boot boot;
  inst_record_boot(*txn->env, &boot);
  return inst_save_metadata(txn->root.get(), boot, txn->new_digest, txn->starter, txn->pkg->release,
                            installed, txn->revision);
}

// Steps 8-9. A replacement whose directory sync failed has already renamed
// the new file into place: the record then goes back to the bytes found
// (they are this run's own copy), and `current` is put back by its guarded
// undo, which touches it only while it names this release. Without that the
// old application would restart under a record or pointer of the new one.
int write_record_and_pointer(install_txn* txn) {
  const int saved = save_record(txn, false);
  txn->record_written = true;
  if (!saved) {
    // Nothing to put back while install.json still holds the bytes found.
    txn->record_written = !txn->record_file || !record_as_found(txn);
    return 0;
  }
  const int pointed = inst_write_pointer(txn->root.get(), txn->pkg->release);
  txn->current_written = true;
  return pointed;
}

// Step 10 up to the new autostart.sh; the saved user startup is created
// first, so the user's text is never only in the script being replaced.
int write_boot_script(install_txn* txn) {
  const int overlay = txn->overlay;
  if (!inst_matches(overlay, kAutostartFile, txn->pre_autostart.digest)) {
    return inst_fail(kScriptChanged);
  }
  const boot_files* env = txn->env;
  if (!txn->managed() && !txn->saved_existed) {
    struct stat st {};
    const bool absent =
        fstatat(overlay, kSavedStartup, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    if (!inst_atomic(overlay, kSavedStartup, env->autostart.data(), env->autostart.size(), 0600,
                     geteuid(), getegid(), nullptr)) {
      // A failure after the rename (the directory sync) leaves our copy in
      // place; the clean-up takes it away again while it holds the user's
      // text, or it would block every later install.
      txn->saved_written = absent && inst_matches(overlay, kSavedStartup, user_digest(txn)) == 1;
      return 0;
    }
    txn->saved_written = true;
  }
  if (txn->saved_existed && !inst_matches(overlay, kSavedStartup, user_digest(txn))) {
    return inst_fail(kSavedChanged);
  }
  if (strcmp(txn->new_digest, txn->pre_autostart.digest) == 0) return 1;
  if (!inst_atomic(overlay, kAutostartFile, txn->new_script.data(), txn->new_script.size(), 0700,
                   geteuid(), getegid(), txn->pre_autostart.digest)) {
    // A failure after the rename (the directory sync) leaves our script in
    // place; the guarded restore of the rollback then puts the user's back.
    txn->autostart_written = inst_matches(overlay, kAutostartFile, txn->new_digest) == 1;
    return 0;
  }
  txn->autostart_written = true;
  return 1;
}

// Step 10, the waits: the managed script does the waiting now, in the
// background. *written tells whether config.ini holds the new bytes, also
// when the replacement failed after its rename.
int switch_off_waits(install_txn* txn, bool* written) {
  *written = false;
  const boot_snapshot& found = txn->pre_config;
  wiped_buffer config;
  if (!config.allocate(found.bytes.size())) return 0;
  memcpy(config.data(), found.bytes.data(), found.bytes.size());
  for (uint32_t offset : txn->env->wait_offsets) {
    if (offset >= config.size()) return 0;
    config.data()[offset] = '0';
  }
  inst_hash(config.data(), config.size(), txn->config_digest);
  if (!inst_atomic(txn->overlay, kConfigFile, config.data(), config.size(), found.mode, found.uid,
                   found.gid, found.digest)) {
    *written = inst_matches(txn->overlay, kConfigFile, txn->config_digest) == 1;
    return 0;
  }
  *written = true;
  return 1;
}

// Step 10, last: both boot files hold what this run wrote.
int verify_boot_files(install_txn* txn) {
  if ((txn->managed() || txn->saved_existed) &&
      !inst_matches(txn->overlay, kSavedStartup, user_digest(txn))) {
    return inst_fail(kSavedChanged);
  }
  if (!inst_matches(txn->overlay, kAutostartFile, txn->new_digest)) {
    return inst_fail(kScriptChangedInCommit);
  }
  return 1;
}

// Step 12. A legacy release cannot report readiness; it is only started.
undo start_application(install_txn* txn, bool* ok) {
  *ok = false;
  if (!inst_start_mode(txn->config.get(), false)) return undo::boot_files;
  if (txn->pkg->legacy || inst_entry_ready(txn->pkg->release)) {
    *ok = true;
    return undo::none;
  }
  inst_error = kNotReady;
  if (!inst_stop(txn->config.get()) || !inst_native_closed(false)) {
    inst_error = kCleanupUnconfirmed;
    return undo::none;
  }
  inst_error = kNotReady;
  return undo::boot_files;
}

// Steps 1-12; *ok tells success apart from a failure that undoes nothing.
undo commit_steps(install_txn* txn, bool* ok) {
  *ok = false;
  if (!stop_application(txn) || !stage_release(txn) || !write_entry(txn) ||
      !register_application(txn) || !write_record_and_pointer(txn)) {
    return undo::clean_up;
  }
  if (txn->overlay >= 0) {
    if (!write_boot_script(txn)) {
      return txn->autostart_written ? undo::boot_script : undo::clean_up;
    }
    bool config_written = false;
    if (!switch_off_waits(txn, &config_written)) {
      return config_written ? undo::boot_files : undo::boot_script;
    }
    if (!verify_boot_files(txn)) return undo::boot_files;
  }
  if (!save_record(txn, true)) return undo::boot_files;
  if (!txn->start) {
    *ok = true;
    return undo::none;
  }
  return start_application(txn, ok);
}

// A failed undo marks the transaction unclean, so nothing after it is
// touched; what it found decides the message.
void settle(install_txn* txn, undone result) {
  switch (result) {
    case undone::ok:
      return;
    case undone::edited:
      txn->edited = true;
      break;
    case undone::failed:
      break;
  }
  txn->clean = false;
}

// A boot file goes back to the bytes found while it holds this run's (ours).
// After a failure it still holds ours, or the bytes found with the sync
// failed: the partition failed, nobody edited it.
undone restore_boot_file(int overlay, const char* name, const boot_snapshot& found,
                         const char* ours) {
  if (boot_snapshot_restore(overlay, name, found, ours) == 1) return undone::ok;
  return inst_matches(overlay, name, ours) == 1 || inst_matches(overlay, name, found.digest) == 1
             ? undone::failed
             : undone::edited;
}

// Rollback: the boot files first, each guarded by what this run wrote, then
// everything else through the clean-up.
int roll_back(install_txn* txn, bool config_written) {
  const int overlay = txn->overlay;
  if (overlay >= 0 && config_written) {
    settle(txn, restore_boot_file(overlay, kConfigFile, txn->pre_config, txn->config_digest));
  }
  if (txn->autostart_written) {
    settle(txn, restore_boot_file(overlay, kAutostartFile, txn->pre_autostart, txn->new_digest));
  }
  txn->stopped = true;
  txn->entry_written = true;
  txn->record_written = true;
  txn->current_written = true;
  return inst_cleanup(txn);
}

// A removal the undo makes is synced like every replacement: a file of this
// run that came back after a power loss would contradict what is left.
undone remove_synced(int dir, const char* name) {
  return unlinkat(dir, name, 0) == 0 && fsync(dir) == 0 ? undone::ok : undone::failed;
}

// A registration still ours (or already gone) after a failed
// removal means the removal itself failed.
undone undo_registration(const install_txn* txn) {
  if (inst_morvia_registration(txn->overlay, registration_op::remove, nullptr) == 1) {
    return undone::ok;
  }
  return inst_morvia_registration(txn->overlay, registration_op::check, nullptr) == 1
             ? undone::failed
             : undone::edited;
}

// Only the text this run saved.
undone undo_saved(const install_txn* txn) {
  wiped_buffer saved;
  if (!inst_read(txn->overlay, kSavedStartup, kComponentLimit, saved)) return undone::edited;
  char digest[kDigestText];
  inst_hash(saved.data(), saved.size(), digest);
  if (strcmp(digest, user_digest(txn)) != 0) return undone::edited;
  return remove_synced(txn->overlay, kSavedStartup);
}

// `current` goes back only while it names this release; one that
// still names the old release was never switched.
undone undo_current(const install_txn* txn) {
  char id[kReleaseId];
  if (!inst_read_pointer(txn->root.get(), id)) return undone::edited;
  if (strcmp(id, txn->pkg->release) != 0) {
    return strcmp(id, txn->old_current) == 0 ? undone::ok : undone::edited;
  }
  if (txn->old_current[0] != '\0') {
    return inst_write_pointer(txn->root.get(), txn->old_current) ? undone::ok : undone::failed;
  }
  return remove_synced(txn->root.get(), kPointerFile);
}

// install.json: the exact bytes found before the commit.
undone undo_record(const install_txn* txn) {
  const int root = txn->root.get();
  if (txn->record_file) {
    if (cfg_atomic(root, kRecordFile, txn->old_record_bytes.data(), txn->old_record_bytes.size())) {
      return undone::ok;
    }
    // The replacement refuses a record that is no longer a private file.
    return cfg_private(root, kRecordFile) ? undone::failed : undone::edited;
  }
  struct stat st {};
  if (fstatat(root, kRecordFile, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return undone::ok;
  }
  return remove_synced(root, kRecordFile);
}

// The runtime entry goes back only while it is the one this run
// wrote; an entry never replaced is left alone.
undone undo_entry(const install_txn* txn) {
  const int root = txn->root.get();
  wiped_buffer entry;
  if (!inst_read(root, kEntryFile, kComponentLimit, entry)) {
    struct stat st {};
    return !txn->has_entry && fstatat(root, kEntryFile, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                   errno == ENOENT
               ? undone::ok
               : undone::edited;
  }
  char digest[kDigestText];
  inst_hash(entry.data(), entry.size(), digest);
  entry.reset();
  if (strcmp(digest, txn->starter) != 0) {
    return txn->has_entry && strcmp(digest, txn->old_entry_digest) == 0 ? undone::ok
                                                                        : undone::edited;
  }
  if (!txn->has_entry) return remove_synced(root, kEntryFile);
  if (inst_atomic(root, kEntryFile, txn->old_entry.data(), txn->old_entry.size(), 0700, geteuid(),
                  getegid(), txn->starter)) {
    return undone::ok;
  }
  return inst_matches(root, kEntryFile, txn->starter) == 1 ||
                 inst_matches(root, kEntryFile, txn->old_entry_digest) == 1
             ? undone::failed
             : undone::edited;
}

// A legacy installation had no stop request of its own; the one
// this run left must not keep it from starting at the next boot.
void remove_stop_request(const install_txn* txn) {
  (void)service_drop_installer_request(txn->config.get());
}

}  // namespace

// The undo policy of an install: the boot files go back first (roll_back),
// each tried whatever the other did; the clean-up steps then run newest
// first, and only while every undo before them succeeded. A file of this run
// left in place (edited by someone else, or not writable) may rely on the
// older changes (the managed autostart.sh runs the saved user startup and the
// runtime entry), so those stay with it, and the message says which of the
// two stopped the rollback. The uninstall's rollback differs after the boot
// files on purpose; uninstall.cpp says why.
int inst_cleanup(install_txn* txn) {
  if (txn->registration_created && txn->clean) settle(txn, undo_registration(txn));
  if (txn->saved_written && txn->clean) settle(txn, undo_saved(txn));
  if (txn->current_written && txn->clean) settle(txn, undo_current(txn));
  if (txn->record_written && txn->clean) settle(txn, undo_record(txn));
  if (txn->entry_written && txn->clean) settle(txn, undo_entry(txn));
  const bool ours = txn->stopped && txn->stop_absent && txn->clean;
  if (ours && txn->installed) inst_start_mode(txn->config.get(), false);
  if (ours && txn->kind == install_kind::legacy) remove_stop_request(txn);
  if (!txn->clean) inst_error = txn->edited ? kEditedFiles : kUndoUnwritten;
  return 0;
}

int inst_commit(install_txn* txn) {
  bool ok = false;
  switch (commit_steps(txn, &ok)) {
    case undo::clean_up:
      return inst_cleanup(txn);
    case undo::boot_script:
      return roll_back(txn, false);
    case undo::boot_files:
      return roll_back(txn, true);
    case undo::none:
      break;
  }
  if (!ok) return 0;
  if (txn->kind == install_kind::legacy)
    inst_report("INSTALL_LEGACY_RECOVERED original_autostart_preserved=1\n");
  return 1;
}
