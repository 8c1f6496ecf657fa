#pragma once
// The uninstall of an installation that manages the boot overlay's
// autostart.sh: the user's startup script and wait settings go back into the
// overlay, the registration is removed, and the application root is purged
// entirely or down to the user's private settings (purge.h). Every state an
// interrupted run can leave is recognised by the next one, from the purge
// record or from the boot files and the application root, and the same
// command finishes the work or says why it will not.
struct boot_files;

// boot_dir is /mnt/ubi_boot (its lock held by the caller), overlay_dir the
// boot overlay, env the boot overlay as read (its config text receives the
// new wait digits). keep_settings selects --uninstall-keep-settings.
// 1 on success, with "UNINSTALL_NOT_INSTALLED", "UNINSTALL_RETAINED
// settings_preserved=1" or "UNINSTALL_PURGED application_root_removed=1"
// printed; 0 with the message set, or left as it stood where the failing
// building block sets none. The service is stopped before the first boot file
// changes and is never started again by a failed run.
int inst_uninstall(int boot_dir, int overlay_dir, boot_files* env, bool keep_settings);
