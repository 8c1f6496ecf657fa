#pragma once
// The state of one install transaction: filled by the preparation half
// (prepare.cpp), read by the commit half (commit.cpp), so everything the
// commit relies on is declared here. Internal to the install layer.
#include <sys/types.h>

#include <cstdint>

#include "base/buffer.h"
#include "base/unique_fd.h"
#include "boot/hook.h"
#include "boot/snapshot.h"
#include "digest/sha256.h"
#include "json/json.h"
#include "record/pointer.h"

struct boot_files;
struct package_record;

// What an earlier, interrupted run with this same package left for this run
// to finish (steps 9, 12 and 13).
enum class resume_kind {
  none,
  // An install stopped before autostart.sh held its hook: start.sh, the stop
  // request and the backups are the ones it left.
  install,
  // The same, once it had already taken the old release's hook away.
  install_detached,
  // A rollback to this package stopped after its first record.
  rollback,
  // A legacy recovery with this package stopped after its first record,
  // before autostart.sh was replaced.
  legacy,
};

// Which install this is, by what the boot script holds of ours (step 13; in
// Extras mode step 14, by whether an installation is registered).
enum class install_kind {
  // Nothing of ours: the user's script is still in autostart.sh, which the
  // commit moves to the saved user startup (Extras: nothing installed).
  first,
  // Our hook as it is rendered now; the user's script lives in the saved
  // user startup (Extras: an installed registration).
  upgrade,
  // Our hook in an earlier form, which the commit rewrites.
  migrate,
  // The earlier installer's hook, recovered.
  legacy,
};

struct install_txn {
  // Arguments.
  int src = -1;
  int overlay = -1;  // -1 in Extras mode
  boot_files* env = nullptr;
  const package_record* pkg = nullptr;
  bool start = true;
  bool rollback = false;
  const char* starter = nullptr;  // the package's start.sh digest

  // Handles; the lease is held from classification to the end.
  unique_fd root;
  unique_fd config;
  unique_fd releases;
  unique_fd backup;
  unique_fd lease;

  // What is installed now.
  char old_current[kReleaseId] = {};
  json_handle old_record;    // parsed install.json, or empty
  bool has_record = false;   // a record is used for the decisions
  bool record_file = false;  // install.json was parsed (its bytes are restored on undo)
  wiped_buffer old_record_bytes;
  bool installed = false;  // "installed" occurs once and is true
  wiped_buffer old_entry;  // start.sh of the application root
  bool has_entry = false;
  bool entry_private = false;
  char old_entry_digest[kDigestText] = {};
  bool stop_absent = false;     // config/service.stop did not exist
  bool installer_stop = false;  // it exists, private, exactly "installer\n"

  // Classification, each set once by the step that finds it.
  resume_kind resume = resume_kind::none;
  install_kind kind = install_kind::first;
  bool saved_existed = false;  // a first install found the saved user startup (a resumed one)
  hook_layout owned{};

  // The boot files as found, for the guards and the rollback.
  boot_snapshot pre_autostart;
  boot_snapshot pre_config;

  // What the commit writes.
  wiped_buffer new_script;
  char new_digest[kDigestText] = {};     // in Extras mode the stand-in of the registration
  char config_digest[kDigestText] = {};  // config.ini as the commit wrote it
  uint64_t revision = 0;

  // Undo record, set at the moment of each change.
  bool stopped = false;
  bool entry_written = false;
  bool registration_created = false;
  bool record_written = false;
  bool current_written = false;
  bool saved_written = false;
  bool autostart_written = false;
  bool clean = true;
  bool edited = false;  // an undo guard found a file changed by someone else

  // An interrupted install of this package is being finished.
  bool resuming() const {
    return resume == resume_kind::install || resume == resume_kind::install_detached;
  }
  // An installation of ours is there already: the user's script lives in the
  // saved user startup, or (Extras) the registration is installed.
  bool managed() const { return kind != install_kind::first; }
};

// The commit of a prepared transaction and, on failure, its rollback
// (commit.cpp). 1 committed; 0 with the message set and every change undone
// that could be undone safely.
int inst_commit(install_txn* txn);
// The clean-up every failing path of the transaction ends with: the guarded
// undo of whatever the undo record says was changed. Always returns 0.
int inst_cleanup(install_txn* txn);
