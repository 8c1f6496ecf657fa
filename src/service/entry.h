#pragma once
// The runtime entry left behind by an interrupted switch of releases.
//
// An install or a rollback replaces start.sh with the new release's entry
// before its record names that release; a crash in between leaves a record
// that still names the installed release beside the entry of the release
// being switched to. The application was stopped first, so its stop request
// is there too. Nothing but this program writes that combination, and the
// record still describes a complete installation, so the interrupted switch is
// undone: start.sh gets the installed release's own entry back.
#include "json/json.h"

// Recognises exactly that state in the application root (root handle, the
// validated record): "installed" once and true; `current` naming the
// record's release; a valid config/service.stop; start.sh a private entry
// (owner and group the effective ones, mode 0700) whose digest differs from
// the record's "starter_hash" and equals the start.sh of another release in
// the store; releases/<release>/start.sh with the recorded digest. Then
// start.sh is replaced by that recorded entry (0700, guarded by the digest
// found). Callers hold the installation lease.
enum class entry_switch {
  undone,     // start.sh holds the recorded entry again
  not_found,  // not that state; nothing changed
  // That state, but the replacement failed: start.sh is as found, or already
  // put back but not synced; the message of the atomic replacement, if any,
  // is set.
  failed,
};
entry_switch inst_undo_entry_switch(int root, const json_val* record);
