#pragma once
// Deleting the application root once the boot files no longer refer to it:
// entirely (a full purge), or down to the user's private settings (a
// keep-settings purge, which leaves a retained installation: config,
// install.json with "installed" false, and current). The purge record
// (purge_record.h) is written before the first deletion and removed after the
// last, so every later run recognises an interrupted purge and continues it.
//
// Every walk works on directory handles, never follows a link and compares
// device and inode numbers, so a directory swapped for a link or a mount
// during the purge stops it instead of leading it elsewhere.
#include <sys/types.h>

#include "base/paths.h"

// The entries a purge leaves alone while it runs (spare_top) and the retained
// files of a keep-settings purge.
inline constexpr char kLeaseFile[] = "install.lock";

// What one pass of inst_purge_tree spares, and whether it deletes. Nothing
// below the first level is ever spared.
struct purge_pass {
  bool spare_top = false;      // install.lock and purge.pending stay
  bool verify_only = false;    // nothing is deleted: only looked for
  bool keep_settings = false;  // with spare_top, config, install.json and current stay too
};

// Removes (or, with verify_only, only looks for) the entries of dir, one level,
// descending into directories, apart from what the pass spares. Every entry
// must lie on device; a subdirectory must be the same directory when opened as
// when looked up. Trees of any depth are removed with a bounded number of
// descriptors. 1 when the level is empty apart from what was spared; 0 at the
// first failure (or, with verify_only, the first entry not spared). Sets no
// message.
int inst_purge_tree(int dir, dev_t device, purge_pass pass);

// 1 when dir and everything under it are private: on device, owned by the
// effective user, no group or other permission bits, only directories (at most
// 16 levels below the one given with depth 0) and regular files with one link.
// 0 otherwise. Sets no message.
int inst_private_state(int dir, dev_t device, int depth);

// Turns a root that holds only the retained files into a retained
// installation of release: install.json must say exactly "installed": false
// for that release, config must be private, the lock files of the
// application's processes in config are removed (each only when nobody holds
// it), and current is written again. 1 done; 0 at the first failure (what was
// removed stays removed). Sets no message.
int inst_finish_retention(int app_root, dev_t device, const char* release);

// Purges the application root app_root (a handle of /mnt/ubi_boot/oppo-morvia
// below boot_dir): with release (a keep-settings purge, which needs a pending
// keep-settings record) down to a retained installation of that release,
// without it entirely, removing the root itself. config is the handle of
// config when the caller has already stopped the service, else -1 (the
// service is then stopped here). verify_empty refuses a root that holds
// anything but install.lock and purge.pending, and stops nothing.
// 1 with "UNINSTALL_RETAINED settings_preserved=1" or "UNINSTALL_PURGED
// application_root_removed=1" printed; 0 with the message set (a failed stop
// keeps the stop's message; an unsafe config directory leaves it as it stood).
int inst_purge_app(int boot_dir, int app_root, int config, bool verify_empty, const char* release);

// What an uninstall that finds nothing installed reports must hold after a
// power cut: an earlier run killed after it removed the application root (or
// a registration) and before the sync that followed left that removal in
// memory only. Syncs boot_dir, the Extras registration directories below it,
// and, with overlay >= 0, the overlay and its apps registry. A directory that
// does not open (absent, or not a plain directory) was not written through
// and is passed over. 1 when every sync made succeeded. Sets no message.
int inst_sync_uninstalled(int boot_dir, int overlay);
