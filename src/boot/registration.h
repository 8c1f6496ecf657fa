#pragma once
// The two registrations through which boot-time loaders outside this program
// start the application: the overlay registration oppo-apps.d/morvia/start.sh
// (run by the shared apps loader of the managed autostart.sh) and the Extras
// registration oppo-dv-mkv-extras/morvia/start.sh on the boot partition (run
// by the Extras boot package). Each hands over to the runtime entry and
// stands down while the other applies, so the application never starts twice.
//
// A registration on disk is ours only when it is a regular file with one link,
// owned by the effective user, permission bits exactly 0700, and its content
// is exactly the text below. Only morvia/start.sh and the morvia directory are
// ever written or removed; other applications' registrations stay untouched.
#include <cstddef>

#include "digest/sha256.h"
#include "json/json.h"

struct boot_files;

inline constexpr char morvia_registration[] =
    "#!/bin/sh\n"
    "overlay=${0%/oppo-apps.d/morvia/start.sh}\n"
    "grep -Fqx '# OPPO_MORVIA_MANAGED_V2' \"$overlay/autostart.sh\" || exit 0\n"
    "entry='/mnt/ubi_boot/oppo-morvia/start.sh'\n"
    "[ -x \"$entry\" ] || exit 0\n"
    "exec \"$entry\"\n";
static_assert(sizeof morvia_registration - 1 == 206);

inline constexpr char morvia_extra[] =
    "#!/bin/sh\n"
    "boot=${0%/oppo-dv-mkv-extras/morvia/start.sh}\n"
    "overlay=$boot/jb_overlay/oppo-apps.d/morvia/start.sh\n"
    "[ ! -e \"$overlay\" ] && [ ! -L \"$overlay\" ] || exit 0\n"
    "entry='/mnt/ubi_boot/oppo-morvia/start.sh'\n"
    "[ -x \"$entry\" ] || exit 0\n"
    "exec \"$entry\"\n";
static_assert(sizeof morvia_extra - 1 == 245);

// The SHA-256 digest of empty input: as "original_script" it marks an
// installation that changed no boot-overlay file (Extras only); it also
// stands for an absent script in records.
inline constexpr char extras_only_hash[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
static_assert(sizeof extras_only_hash == kDigestText);

inline constexpr char kAppsDir[] = "oppo-apps.d";
inline constexpr char kExtrasDir[] = "oppo-dv-mkv-extras";
inline constexpr char kMorviaDir[] = "morvia";
inline constexpr char kRegistrationFile[] = "start.sh";

// What a call does with a registration besides checking that any there is
// ours.
enum class registration_op {
  check,   // nothing more
  create,  // a missing registration is written
  remove,  // ours is deleted
};

// The overlay registration in overlay. check: 1 when it is absent or ours.
// create: a missing one is written (mode 0700, effective user and group) and
// *created_out, when given, becomes 1 (it is 0 otherwise). remove: ours is
// deleted, and the morvia directory too unless it holds something else. 0
// with the message set: "application registry unavailable or unsafe",
// "Morvia registration directory unavailable or unsafe", or "Morvia startup
// registration changed or could not be saved; other registrations preserved".
int inst_morvia_registration(int overlay, registration_op op, int* created_out);

// What a call found of the Extras registration. A plain enumeration that
// keeps the numbers the results had before they had names: an unsafe
// registration is the one answer below zero.
enum extra_state : int {
  // A failure: for the file itself with the message "Morvia Extras
  // registration is unsafe; boot files preserved", for the directories
  // without a message.
  extra_unsafe = -1,
  extra_absent = 0,  // absent, and not created
  extra_ours = 1,    // ours (removed first with remove), or just written (create)
};

// The Extras registration under boot (the /mnt/ubi_boot handle). The morvia
// directory stays after a removal.
extra_state inst_extra(int boot, registration_op op);

// 1 when the record (root of install.json) is a non-empty object whose unique
// "original_script" is extras_only_hash.
int inst_extras_only(const json_val* record);

// 1 when a keep-settings purge record (its 1572 bytes) describes an Extras-only
// installation: shared-registrations byte 0 and the autostart-before,
// autostart-after, config-before, config-after and saved-startup digests all
// extras_only_hash.
int inst_keep_uses_extras(const char* keep_record, size_t length);

// The boot values an Extras-only installation records in place of the
// overlay's: from the record ("original_script" as the autostart digest,
// "managed_script" into managed_out, each extras_only_hash unless a digest
// text; "script_mode", "script_uid", "script_gid" as the autostart status,
// each 0 when absent, duplicated or not an integer; "network" and "usb" as the
// waits, each 0 unless an unsigned 32-bit integer), or without one the
// defaults: both digests extras_only_hash, mode 0700, the effective user and
// group, no waits. Only these fields of env change, and only on 1. 0 (nothing
// changed, no message) when the record holds a mode, owner or group that is
// an integer but not one the status can keep (a mode above 0777, an owner or
// group negative or above 2^32 - 1): it is refused rather than read as 0,
// which for an owner would be root.
[[nodiscard]] int inst_extras_boot(boot_files* env, const json_val* record,
                                   char managed_out[kDigestText]);

// 1 when the boot overlay (/mnt/ubi_boot/jb_overlay) reads cleanly and carries
// no trace of the application: no marker or runtime entry path in
// autostart.sh, no saved user startup, the overlay registration check passes
// and no oppo-apps.d/morvia/start.sh exists. Leaves the error message as it was.
int inst_extras_detached_overlay();

// The hook mode of a run, with the fixed numbers of extra_state.
enum extras_mode : int {
  // Either registration is unsafe (message set as above, except for an
  // overlay entry that cannot be looked up).
  extras_unsafe = -1,
  extras_off = 0,  // the boot overlay's hook, or no registration at all
  extras_on = 1,   // registered only through the Extras registration
};

// Decides the hook mode; with overlay -1 the Extras registration alone does.
extras_mode inst_extras_mode(int boot, int overlay);

// 1 when install.json in the application root (root) is readable as a private
// file and its record is Extras-only; 0 otherwise, whatever the reason.
int inst_record_extras_only(int root);
