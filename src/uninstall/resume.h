#pragma once
// Resuming an interrupted keep-settings uninstall. Its record (purge_record.h)
// describes the boot files, the installation record and the saved user
// startup both before and after the detach, so a later run either repeats the
// detach (nothing replaced yet) or completes it (autostart.sh already
// replaced); anything else means someone changed the files in between, and
// nothing is touched.
#include "base/buffer.h"
#include "base/unique_fd.h"
#include "digest/sha256.h"

struct boot_files;

// What an uninstall does next under a pending keep-settings record.
enum class resume_next {
  failed,  // the message is set (or left as it stood)
  detach,  // the boot files are as before: detach again, writing a fresh record
  purge,   // the detach is complete: purge (with *config when it was opened)
};

// Checks the boot files against the record (keep_record, its kKeepSize bytes)
// and, when autostart.sh was already replaced, stops the service and
// completes the detach. shared is whether another application is registered
// in oppo-apps.d now, have_record whether install.json was read, detached
// the overlay's state (inst_overlay_detached). config receives the opened
// config directory when the service was stopped here.
resume_next inst_resume_pending(int app_root, int overlay, boot_files* env, const char* keep_record,
                                bool shared, bool have_record, bool detached, unique_fd* config);

// Brings config.ini, install.json and the saved user startup to the state
// the record describes, in the order the detach changes them, once
// autostart.sh already holds the restored user script. 1 when all three are
// there; 0 with "unfinished uninstall targets changed; recovery preserved user
// files" when the state is not on the recorded path (repairs made before the
// mismatch stay). A record whose text does not parse gives 0 and no message.
int inst_resume_detach(int app_root, int overlay, boot_files* env, const char* keep_record,
                       bool detached);

// What the runtime entry start.sh of a legacy installation in app_root is.
enum class legacy_entry {
  // One of the earlier releases' starters, owned by the effective user and
  // group with mode 0700 exactly: its bytes and digest are out.
  known,
  absent,
  refused,  // unknown, unsafe or unreadable
};
legacy_entry inst_legacy_entry(int app_root, wiped_buffer& bytes, char digest[kDigestText]);

// Before an install: completes an interrupted keep-settings uninstall so the
// install starts from a retained installation. boot is /mnt/ubi_boot, overlay
// the boot overlay (or -1), extras the run's Extras mode. The native program
// must be identified and idle at its home menu. 1 with "UNINSTALL_RECOVERED
// settings_preserved=1" printed; 0 with the message set.
bool inst_resume_keep_for_install(int boot, int overlay, bool extras);
