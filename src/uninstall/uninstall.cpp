// The uninstall transaction, in this order (any failure releases what is held
// and returns 0):
//   1  nothing installed: no application root
//   2  no mount point in the application root
//   3  open the application root
//   4  take the installation lease
//   5  the application's bootstrap must not be running
//   6  the registration is absent or exactly ours
//   7  classify: other registrations, Fenra loader, update journal, the
//      installation record, the purge record, whether the overlay is detached
//   8  keep settings only: the record and private settings exist; a retained
//      installation is confirmed again and the run ends there
//   9  choose the path
//   10 a pending keep-settings record: resume (resume.h)
//   11 detach: locate and prove the managed hook (or a legacy one)
//   12 detach: replace the boot files, with rollback (replace_boot_files)
//      a  read the saved user startup
//      b  build the user's script as it goes back
//      c  keep what the rollback needs
//      d  config.ini with the recorded waits, in memory
//         (a to d change nothing on disk)
//      e  write the purge record
//      f  stop the application
//      g  replace autostart.sh with the user's script
//      h  replace config.ini; from here on a failure rolls back
//      i  autostart.sh still holds what g wrote
//      j  install.json says "installed" false (a legacy installation's
//         start.sh is removed instead)
//      k  remove the saved user startup
//   13 purge (purge.h)
#include "uninstall/uninstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/buffer.h"
#include "base/error.h"
#include "base/paths.h"
#include "base/report.h"
#include "base/unique_fd.h"
#include "base/wipe.h"
#include "boot/env.h"
#include "boot/hook.h"
#include "boot/profile_data.h"
#include "boot/registration.h"
#include "boot/saved.h"
#include "boot/snapshot.h"
#include "digest/sha256.h"
#include "fs/atomic.h"
#include "fs/dir.h"
#include "fs/mount.h"
#include "fs/private.h"
#include "fs/read.h"
#include "fs/tree.h"
#include "json/json.h"
#include "locks/locks.h"
#include "record/metadata.h"
#include "record/pointer.h"
#include "service/control.h"
#include "uninstall/purge.h"
#include "uninstall/purge_record.h"
#include "uninstall/resume.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr char kAppRootName[] = "oppo-morvia";
constexpr char kBootstrapLock[] = "bootstrap.lock";
constexpr char kFenraLine[] = "# OPPO_FENRA_APPS_V1\n";
constexpr mode_t kLegacyScriptMode = 0755;

constexpr char kSettingsUnavailable[] = "installed settings unavailable";
constexpr char kOrphaned[] = "orphaned boot files require application recovery data";
constexpr char kMounted[] =
    "application root contains a mount or mount list unavailable; purge deferred";
constexpr char kRegistryUnsafe[] = "application registry unavailable or unsafe";
constexpr char kUpdatePending[] = "application update recovery pending";
constexpr char kKeepUnavailable[] = "installed settings unavailable or full erase pending";
constexpr char kSettingsUnsafe[] = "private settings unsafe; application preserved";
constexpr char kNotRetained[] = "no confirmed retained installation";
constexpr char kBlocksChanged[] =
    "application startup blocks changed or ambiguous; uninstall preserved user script";
constexpr char kLegacyHook[] = "unrecognized legacy boot hook; preserved";
constexpr char kLegacyEntry[] = "unrecognized legacy runtime entry; preserved";
constexpr char kSavedChanged[] = "saved user startup changed during uninstall; preserved";
constexpr char kScriptChanged[] = "user boot script changed during uninstall; preserved";
constexpr char kRolledBack[] =
    "uninstall failed; managed hook restored and service remains stopped";
constexpr char kRegistrationUnsaved[] =
    "Morvia startup registration changed or could not be saved; other registrations preserved";
constexpr char kPurgeIncomplete[] = "application purge incomplete; run the uninstaller again";
constexpr char kInterrupted[] =
    "uninstall interrupted; recovery backup preserved; inspect boot files before retry";

// One uninstall: the inputs, what is held, what step 7 found, and what the
// detach computed before its first change and changed since (for the
// rollback, which walks these flags backwards).
struct uninstall_txn {
  int boot = -1;
  int overlay = -1;
  boot_files* env = nullptr;
  bool keep = false;

  unique_fd root;
  unique_fd lease;
  bool lease_created = false;  // install.lock did not exist before this run
  unique_fd config;

  // Step 7.
  bool shared = false;  // another application registered in oppo-apps.d
  bool fenra = false;   // the Fenra application uses the shared loader
  json_handle record;   // install.json, when present and parsed
  bool have_record = false;
  purge_kind pending = purge_none;
  char keep_record[kKeepSize] = {};
  bool detached = false;

  // Step 11.
  char pointer[kReleaseId] = {};
  uint32_t network = 0;
  uint32_t usb = 0;
  hook_layout layout;
  bool verify_empty = false;
  bool rewrite_record = false;
  bool plain_record = false;    // step 12 e wrote a record for a plain uninstall
  bool record_written = false;  // step 12 e wrote a record (either mode)
  bool have_entry = false;      // legacy start.sh read
  wiped_buffer entry;
  char entry_digest[kDigestText] = {};

  // Step 12 a-d.
  wiped_buffer saved;
  char saved_digest[kDigestText] = {};
  wiped_buffer restored;
  char restored_digest[kDigestText] = {};
  boot_snapshot found_config;  // the rollback's copies of the boot files
  boot_snapshot found_script;
  wiped_buffer record_copy;
  mode_t script_mode = 0;
  uid_t script_uid = 0;
  gid_t script_gid = 0;
  char config_after[kDigestText] = {};
  char record_after[kDigestText] = {};  // the record step 12 j writes
  boot_files after;

  // Step 12 e-k: the changes made, in order.
  bool config_replaced = false;
  bool record_rewritten = false;
  bool entry_removed = false;

  uninstall_txn() = default;
  uninstall_txn(const uninstall_txn&) = delete;
  uninstall_txn& operator=(const uninstall_txn&) = delete;
  ~uninstall_txn() { secure_wipe(keep_record, sizeof keep_record); }

  const json_val* doc() const { return have_record ? record.root() : nullptr; }
  bool loader_in_use() const { return shared || fenra; }
};

// How a step that may end the run left it.
enum class ending {
  done,    // the run is complete and reported
  failed,  // the message is set (or left as it stood)
  go_on,   // the rest of the transaction decides
};

// What step 11 found the detach has to do.
enum class located {
  failed,   // the message is set (or left as it stood)
  replace,  // a hook of ours: give the boot files back, then purge
  purge,    // nothing of ours left in the boot files: purge at once
};

bool has_text(const wiped_buffer& b, const char* needle) {
  return b.data() != nullptr && memmem(b.data(), b.size(), needle, strlen(needle)) != nullptr;
}

// A member of the record as an unsigned number; 0 when absent, duplicated or
// not an unsigned integer.
uint64_t record_number(const json_val* record, const char* name) {
  uint64_t value = 0;
  return json_uint(field(record, name), &value) == 1 ? value : 0;
}

const char* record_text(const json_val* record, const char* name, size_t max) {
  return text(field(record, name), max);
}

// Step 1. Going on means an application root exists.
ending nothing_installed(uninstall_txn& t) {
  struct stat st {};
  if (fstatat(t.boot, kAppRootName, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    return ending::go_on;
  }
  // Boot files that still start the application are reported in both modes:
  // what they need is recovery data, whatever is to be kept.
  if (!inst_overlay_detached(t.overlay, t.env->autostart.data(), t.env->autostart.size())) {
    inst_fail(kOrphaned);
    return ending::failed;
  }
  if (t.keep) {
    inst_fail(kSettingsUnavailable);
    return ending::failed;
  }
  if (!inst_morvia_registration(t.overlay, registration_op::remove, nullptr)) return ending::failed;
  if (!inst_sync_uninstalled(t.boot, t.overlay)) {
    inst_fail(kPurgeIncomplete);
    return ending::failed;
  }
  inst_report("UNINSTALL_NOT_INSTALLED\n");
  return ending::done;
}

// Steps 2 to 6.
int open_root(uninstall_txn& t) {
  if (!inst_tree_unmounted(kAppRoot)) return inst_fail(kMounted);
  t.root = cfg_dir();
  if (!t.root.ok()) return 0;
  struct stat st {};
  const bool absent =
      fstatat(t.root.get(), kLeaseFile, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  t.lease = inst_lease(t.root.get(), true);
  if (!t.lease.ok()) return 0;
  t.lease_created = absent;
  if (!inst_lock_free(t.root.get(), kBootstrapLock)) return 0;
  return inst_morvia_registration(t.overlay, registration_op::check, nullptr);
}

// Step 7: is any application other than ours registered with the shared
// apps loader? The first such entry decides.
int scan_registrations(uninstall_txn& t) {
  unique_fd apps(openat(t.overlay, kAppsDir, kDirFlags));
  if (!apps.ok()) {
    if (errno == ENOENT) return 1;
    return inst_fail(kRegistryUnsafe);
  }
  struct stat st {};
  if (fstat(apps.get(), &st) != 0 || !fs_guarded(st)) {
    return inst_fail(kRegistryUnsafe);
  }
  dir_listing listing;
  if (!dir_open(apps.get(), listing)) return 0;
  for (;;) {
    bool error = false;
    const char* name = dir_next(listing, &error);
    if (name == nullptr) return error ? 0 : 1;
    if (strcmp(name, kMorviaDir) != 0) {
      t.shared = true;
      return 1;
    }
  }
}

// Step 7.
int classify(uninstall_txn& t) {
  if (!scan_registrations(t)) return 0;
  t.fenra = has_text(t.env->autostart, kFenraLine);
  struct stat st {};
  if (fstatat(t.root.get(), kUpdateJournal, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    return inst_fail(kUpdatePending);
  }
  t.have_record = inst_metadata(t.root.get(), t.record) == 1;
  t.pending = inst_purge_record(t.root.get(), t.keep_record);
  if (t.pending == purge_invalid) return 0;
  if (t.have_record && !inst_metadata_valid(t.record.root())) return 0;
  t.detached = inst_overlay_detached(t.overlay, t.env->autostart.data(), t.env->autostart.size());
  return 1;
}

bool installed_false(const uninstall_txn& t) {
  const json_val* installed = field(t.doc(), "installed");
  return installed != nullptr && installed->IsFalse();
}

// Step 8, a retained installation: only the retained files (and our lease)
// remain, and current still names the retained release.
int confirm_retained(uninstall_txn& t, dev_t device) {
  const char* release = record_text(t.doc(), "release", kReleaseId - 1);
  char pointer[kReleaseId];
  if (!inst_purge_tree(t.root.get(), device,
                       {.spare_top = true, .verify_only = true, .keep_settings = true}) ||
      !inst_read_pointer(t.root.get(), pointer) || release == nullptr ||
      strcmp(pointer, release) != 0) {
    return inst_fail(kNotRetained);
  }
  if (!inst_morvia_registration(t.overlay, registration_op::remove, nullptr) ||
      !inst_finish_retention(t.root.get(), device, pointer) ||
      unlinkat(t.root.get(), kLeaseFile, 0) != 0 || fsync(t.root.get()) != 0) {
    return 0;
  }
  inst_report("UNINSTALL_RETAINED settings_preserved=1\n");
  return 1;
}

// Step 8. Done means a retained installation was confirmed again.
ending keep_preconditions(uninstall_txn& t) {
  struct stat root {};
  if (!t.have_record || t.pending == purge_full || fstat(t.root.get(), &root) != 0) {
    inst_fail(kKeepUnavailable);
    return ending::failed;
  }
  t.config = unique_fd(openat(t.root.get(), kConfigDir, kDirFlags));
  if (!t.config.ok() || !inst_private_state(t.config.get(), root.st_dev, 0)) {
    inst_fail(kSettingsUnsafe);
    return ending::failed;
  }
  if (t.pending == purge_none && t.detached && installed_false(t)) {
    return confirm_retained(t, root.st_dev) ? ending::done : ending::failed;
  }
  return ending::go_on;
}

// Step 13.
int purge(uninstall_txn& t) {
  // A registration already gone may have been removed by an earlier run
  // killed before the registry's sync; this run reports the removal as done.
  struct stat st {};
  unique_fd apps(openat(t.overlay, kAppsDir, kDirFlags));
  const bool gone = apps.ok() && fstatat(apps.get(), kMorviaDir, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                    errno == ENOENT;
  if (!inst_morvia_registration(t.overlay, registration_op::remove, nullptr)) return 0;
  if (gone && fsync(apps.get()) != 0) return inst_fail(kRegistrationUnsaved);
  const char* release = t.keep ? record_text(t.doc(), "release", kReleaseId - 1) : nullptr;
  return inst_purge_app(t.boot, t.root.get(), t.config.ok() ? t.config.get() : -1, t.verify_empty,
                        release);
}

// Step 11, a legacy root left nothing in the boot files: purge it, checking
// first that it is empty unless the earlier installer's own backup shows
// the overlay script it left behind.
void legacy_leftovers(uninstall_txn& t) {
  t.verify_empty = true;
  if (strcmp(t.env->autostart_digest, boot_legacy_autostart_digest) != 0) return;
  unique_fd backup(openat(t.root.get(), kBackupDir, kDirFlags));
  if (backup.ok() && inst_matches(backup.get(), kAutostartFile, boot_legacy_autostart_digest)) {
    t.verify_empty = false;
  }
}

// Step 11 for a legacy installation: its hook, its runtime entry, its layout.
located locate_legacy(uninstall_txn& t) {
  struct stat st {};
  if (fstatat(t.root.get(), kRecordFile, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT ||
      t.pointer[0] != '\0') {
    return located::failed;
  }
  const bool entry_absent =
      fstatat(t.root.get(), kEntryFile, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  if (t.detached && entry_absent) {
    legacy_leftovers(t);
    return located::purge;
  }
  uint32_t waits[2] = {};
  if (!inst_recover_waits(*t.env, waits)) {
    inst_fail(kLegacyHook);
    return located::failed;
  }
  t.network = waits[0];
  t.usb = waits[1];
  if (!entry_absent) {
    if (inst_legacy_entry(t.root.get(), t.entry, t.entry_digest) != legacy_entry::known) {
      inst_fail(kLegacyEntry);
      return located::failed;
    }
    t.have_entry = true;
  }
  return inst_hook_layout(*t.env, static_cast<int>(t.network), static_cast<int>(t.usb), &t.layout)
             ? located::replace
             : located::failed;
}

// Step 11.
located locate_hook(uninstall_txn& t) {
  if (!inst_read_pointer(t.root.get(), t.pointer)) return located::failed;
  const json_val* record = t.doc();
  t.network = static_cast<uint32_t>(record_number(record, "network"));
  t.usb = static_cast<uint32_t>(record_number(record, "usb"));
  if (record == nullptr) return locate_legacy(t);
  if (record_text(record, "managed_script", kDigestText - 1) == nullptr ||
      record_text(record, "original_script", kDigestText - 1) == nullptr ||
      !inst_hook_owned(*t.env, record, t.pointer, &t.layout)) {
    inst_fail(kBlocksChanged);
    return located::failed;
  }
  return located::replace;
}

// Step 12 b: the user's script as it goes back. A shared apps loader that no
// application needs any more is cut out, so a first install followed by an
// uninstall gives the user's file back byte for byte.
int build_restored(uninstall_txn& t) {
  const bool keep_waits = t.loader_in_use() && (t.network != 0 || t.usb != 0);
  bool unsound = false;
  if (!inst_restore_hook(*t.env, t.layout, t.saved.data(), t.saved.size(), keep_waits, t.restored,
                         &unsound)) {
    // A file whose user lines would change meaning, or that would still read
    // as carrying the application, is left for the user to mend.
    return unsound ? inst_fail(kBlocksChanged) : 0;
  }
  size_t loader = 0;
  if (!inst_loader_prefix(t.restored.data(), t.restored.size(), &loader)) return 0;
  if (!t.loader_in_use() && loader != 0) {
    const char* newline =
        static_cast<const char*>(memchr(t.restored.data(), '\n', t.restored.size()));
    const size_t first = static_cast<size_t>(newline - t.restored.data()) + 1;
    char* data = t.restored.data();
    memmove(data + first, data + first + loader, t.restored.size() - first - loader);
    t.restored.truncate(t.restored.size() - loader);
  }
  inst_hash(t.restored.data(), t.restored.size(), t.restored_digest);
  return 1;
}

// Step 12 c: what the rollback needs, and the attributes of the new script.
int keep_rollback_copies(uninstall_txn& t) {
  if (!t.config.ok()) t.config = inst_child_dir(t.root.get(), kConfigDir);
  if (!t.config.ok()) return 0;
  const boot_files& env = *t.env;
  if (!boot_snapshot_take(env.config, env.config_status, env.config_digest, &t.found_config) ||
      !boot_snapshot_take(env.autostart, env.autostart_status, env.autostart_digest,
                          &t.found_script)) {
    return 0;
  }
  const json_val* record = t.doc();
  if (record == nullptr) {
    t.script_mode = kLegacyScriptMode;
    t.script_uid = geteuid();
    t.script_gid = getegid();
    return 1;
  }
  if (cfg_read_private_limit(t.root.get(), kRecordFile, t.record_copy, kRecordLimit) !=
      private_read::read) {
    return 0;
  }
  t.script_mode = static_cast<mode_t>(record_number(record, "script_mode"));
  t.script_uid = static_cast<uid_t>(record_number(record, "script_uid"));
  t.script_gid = static_cast<gid_t>(record_number(record, "script_gid"));
  return 1;
}

// Step 12 d: the recorded waits go back into config.ini, unless another
// application still relies on the loader the boot overlay runs before its
// waits; then neither waits, and the background block keeps the waits.
int prepare_config(uninstall_txn& t) {
  if (!inst_matches(t.overlay, kSavedStartup, t.saved_digest)) return inst_fail(kSavedChanged);
  boot_files& env = *t.env;
  const uint32_t network = t.loader_in_use() ? 0 : t.network;
  const uint32_t usb = t.loader_in_use() ? 0 : t.usb;
  env.config.data()[env.wait_offsets[0]] = static_cast<char>('0' + network);
  env.config.data()[env.wait_offsets[1]] = static_cast<char>('0' + usb);
  inst_hash(env.config.data(), env.config.size(), t.config_after);

  t.after.config_status = env.config_status;
  t.after.autostart_status = env.autostart_status;
  t.after.autostart_status.st_mode = S_IFREG | t.script_mode;
  t.after.autostart_status.st_uid = t.script_uid;
  t.after.autostart_status.st_gid = t.script_gid;
  memcpy(t.after.config_digest, t.config_after, kDigestText);
  memcpy(t.after.autostart_digest, t.restored_digest, kDigestText);
  t.after.network = network;
  t.after.usb = usb;
  return 1;
}

// Step 12 e. A plain uninstall writes the record as well: without it, a run
// interrupted once autostart.sh was given back leaves neither the hook nor
// any note of the change, and every later uninstall or install refuses that
// state as an edited boot script. With it the next run resumes (and the purge
// turns the record into a full purge before it deletes anything). A legacy
// installation has no install.json to describe: its record says so, and
// carries the waits its hook held, which the restored script no longer shows.
int record_keep(uninstall_txn& t) {
  const json_val* record = t.doc();
  t.plain_record = !t.keep && !t.rewrite_record;
  const int written = record == nullptr
                          ? inst_record_keep_legacy(t.root.get(), *t.env, t.after, t.config_after,
                                                    t.have_entry ? t.entry_digest : kKeepNoRecord,
                                                    t.saved_digest, t.shared)
                          : inst_record_keep(t.root.get(), *t.env, t.after, t.config_after,
                                             record_text(record, "managed_script", kDigestText - 1),
                                             record_text(record, "starter_hash", kDigestText - 1),
                                             record_text(record, "release", kReleaseId - 1),
                                             t.saved_digest, t.shared);
  t.record_written = written == 1;
  return written;
}

// Step 12 j: the installation record says the application is no longer
// installed; a legacy installation's runtime entry goes instead.
int retire_entry(uninstall_txn& t) {
  const json_val* record = t.doc();
  if (record != nullptr) {
    const char* release = record_text(record, "release", kReleaseId - 1);
    if (release == nullptr) return 0;
    record_boot values;
    inst_record_boot(t.after, &values);
    wiped_buffer bytes;
    if (!inst_metadata_bytes(values, record_text(record, "managed_script", kDigestText - 1),
                             record_text(record, "starter_hash", kDigestText - 1), release,
                             {.installed = false}, 0, bytes)) {
      return 0;
    }
    inst_hash(bytes.data(), bytes.size(), t.record_after);
    if (cfg_atomic(t.root.get(), kRecordFile, bytes.data(), bytes.size())) {
      t.record_rewritten = true;
      return 1;
    }
    // A sync that failed after the rename leaves the new record in place:
    // the rollback must put the previous one back all the same, or the hook
    // it restores would be refused against a record that no longer names it.
    t.record_rewritten = inst_matches(t.root.get(), kRecordFile, t.record_after) == 1;
    return 0;
  }
  if (!t.have_entry) return 1;
  if (!inst_matches(t.root.get(), kEntryFile, t.entry_digest) ||
      unlinkat(t.root.get(), kEntryFile, 0) != 0) {
    return 0;
  }
  t.entry_removed = true;
  return fsync(t.root.get()) == 0 ? 1 : 0;
}

// Step 12 k.
int remove_saved(uninstall_txn& t) {
  return inst_matches(t.overlay, kSavedStartup, t.saved_digest) &&
                 unlinkat(t.overlay, kSavedStartup, 0) == 0 && fsync(t.overlay) == 0
             ? 1
             : 0;
}

// After a complete rollback the boot files, the record and the saved startup
// are as they were before step 12 e, a state every command knows without the
// record step 12 e wrote. Left in place, that record would have --start and
// --install refuse an uninstall that no longer exists. Should the removal not
// reach the disk, the record left describes boot files still "before", which
// the next uninstall verifies and detaches again.
void drop_undone_record(uninstall_txn& t) {
  if (!t.record_written) return;
  if (unlinkat(t.root.get(), kPurgeFile, 0) == 0) (void)fsync(t.root.get());
}

// Step 12, rollback: every undo is guarded by the digest this run wrote, so a
// file someone else changed since is left as it is and reported.
//
// The boot files go back as in the install's rollback (both tried, each
// guarded by what this run wrote); after them this policy differs from the
// install's clean-up on purpose, and unifying the two would change what
// either leaves:
// - one message for every failure: the uninstall's messages do not tell an
//   edited file from an unwritable partition, and the keep record, which
//   stays whenever anything failed, lets the next uninstall resume from
//   whatever it finds;
// - a legacy runtime entry is put back even after a failed boot-file undo:
//   it is only created where the name is absent, so it overwrites nothing,
//   and a legacy hook that is back needs it;
// - the installation record goes back only once both boot files did, and the
//   saved startup only once everything else did, as the install's later
//   undo steps wait for the earlier ones.
int roll_back(uninstall_txn& t) {
  bool ok = true;
  if (t.config_replaced) {
    ok = boot_snapshot_restore(t.overlay, kConfigFile, t.found_config, t.config_after) == 1;
  }
  ok = boot_snapshot_restore(t.overlay, kAutostartFile, t.found_script, t.restored_digest) == 1 &&
       ok;
  if (t.record_rewritten && ok) {
    ok = inst_matches(t.root.get(), kRecordFile, t.record_after) == 1 &&
         cfg_atomic(t.root.get(), kRecordFile, t.record_copy.data(), t.record_copy.size()) == 1;
  }
  if (t.entry_removed) {
    ok = inst_atomic(t.root.get(), kEntryFile, t.entry.data(), t.entry.size(), 0700, geteuid(),
                     getegid(), nullptr) == 1 &&
         ok;
  }
  if (ok) {
    struct stat st {};
    if (fstatat(t.overlay, kSavedStartup, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      ok = cfg_atomic(t.overlay, kSavedStartup, t.saved.data(), t.saved.size()) == 1;
    }
  }
  if (ok) drop_undone_record(t);
  return inst_fail(ok ? kRolledBack : kInterrupted);
}

// Step 12.
int replace_boot_files(uninstall_txn& t) {
  // a-d change nothing on disk.
  if (!inst_saved_read(t.overlay, t.doc(), t.pointer, t.saved, t.saved_digest) ||
      !build_restored(t) || !keep_rollback_copies(t) || !prepare_config(t)) {
    return 0;
  }
  // e-g: the record of what is about to change, the service, the script.
  if (!record_keep(t) || !inst_stop(t.config.get())) return 0;
  boot_files& env = *t.env;
  if (!inst_atomic(t.overlay, kAutostartFile, t.restored.data(), t.restored.size(), t.script_mode,
                   t.script_uid, t.script_gid, env.autostart_digest)) {
    return 0;
  }
  // h-k, each undone by the rollback. A config.ini whose sync failed after
  // its rename is in place all the same, and goes back with the rest.
  const boot_snapshot& found = t.found_config;
  if (!inst_atomic(t.overlay, kConfigFile, env.config.data(), env.config.size(), found.mode,
                   found.uid, found.gid, found.digest)) {
    t.config_replaced = inst_matches(t.overlay, kConfigFile, t.config_after) == 1;
    return roll_back(t);
  }
  t.config_replaced = true;
  if (!inst_matches(t.overlay, kAutostartFile, t.restored_digest)) {
    inst_fail(kScriptChanged);
    return roll_back(t);
  }
  if (!retire_entry(t) || !remove_saved(t)) return roll_back(t);
  // A plain uninstall's record covered only the boot files. Given back, they
  // leave a state known without it (overlay detached, "installed" false), so
  // a purge deferred from here on leaves that state and no record. Should the
  // removal not reach the disk, the record left is resumed just the same. A
  // legacy root given back is not such a state (its leftovers would have to
  // be proven ours again): its record stays until the purge replaces it.
  if (t.plain_record && t.doc() != nullptr && unlinkat(t.root.get(), kPurgeFile, 0) == 0) {
    (void)fsync(t.root.get());
  }
  return 1;
}

// Steps 11 and 12, then the purge.
int detach(uninstall_txn& t) {
  switch (locate_hook(t)) {
    case located::failed:
      return 0;
    case located::replace:
      if (!replace_boot_files(t)) return 0;
      t.verify_empty = false;
      return purge(t);
    case located::purge:
      return purge(t);
  }
  return 0;
}

// Steps 9 and 10.
int choose_path(uninstall_txn& t) {
  if (t.pending == purge_keep) {
    switch (inst_resume_pending(t.root.get(), t.overlay, t.env, t.keep_record, t.shared,
                                t.have_record, t.detached, &t.config)) {
      case resume_next::failed:
        return 0;
      case resume_next::detach:
        t.rewrite_record = true;
        return detach(t);
      case resume_next::purge:
        return purge(t);
    }
    return 0;
  }
  if (!t.detached) return detach(t);
  if (t.pending == purge_full) return purge(t);
  if (t.have_record && installed_false(t)) return purge(t);
  // No record, or one that says installed while its hook is gone: the detach
  // fails with the message of whatever it cannot find.
  return detach(t);
}

// Steps 2 to 13 once an application root exists.
int run_transaction(uninstall_txn& t) {
  if (!open_root(t) || !classify(t)) return 0;
  if (t.keep) {
    const ending retained = keep_preconditions(t);
    if (retained != ending::go_on) return retained == ending::done ? 1 : 0;
  }
  return choose_path(t);
}

}  // namespace

int inst_uninstall(int boot_dir, int overlay_dir, boot_files* env, bool keep_settings) {
  if (env == nullptr) return 0;
  uninstall_txn t;
  t.boot = boot_dir;
  t.overlay = overlay_dir;
  t.env = env;
  t.keep = keep_settings;

  const ending absent = nothing_installed(t);
  if (absent != ending::go_on) return absent == ending::done ? 1 : 0;
  const int result = run_transaction(t);
  // The lease file says nothing about the state. One this run created goes
  // again when the run fails leaving no purge record (a refusal, or a detach
  // rolled back), so that the root is left as it was found; beside a purge
  // record it stays, as the purge leaves it.
  if (result == 0 && t.lease_created && inst_purge_record(t.root.get(), nullptr) == purge_none) {
    (void)inst_lease_drop(t.root.get(), t.lease.get());
  }
  return result;
}
