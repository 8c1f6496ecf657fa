#pragma once
// The --start, --stop and --restart-services commands: one service action on
// a verified installation, under the installation lease.

struct boot_files;

inline constexpr int kManageStop = 0;
inline constexpr int kManageStart = 1;
inline constexpr int kManageRestart = 2;

// Starts (1), stops (0) or restarts (2) the installed application. Nothing
// is started or stopped unless the installation verifies: "installed" is
// true, `current` names the record's release, the managed autostart.sh is
// proven ours for it (unless extras_mode; env is the boot overlay as read),
// and start.sh has the record's "starter_hash" ("installed entry differs;
// service unchanged" otherwise). A start.sh left by an interrupted switch of
// releases (inst_undo_entry_switch) is put back before that check. A
// deferred first start is cancelled first (the record's start_deferred
// rewritten as false). A restart while the player is not idle at its home
// screen writes the service action "return_home" and fails; any other failed
// restart step sets "service restart did not become ready". A player with
// nothing installed (no application root, or neither install.lock nor
// install.json in it) is refused without creating either. 1 on success; 0
// otherwise.
int inst_manage(bool extras_mode, const boot_files* env, int action);
