#pragma once
// The uninstall of an installation that never changed the boot overlay (the
// application is started through its Extras registration only), and of any
// installation on a player without a boot overlay directory: stop the
// service, remove the Extras registration, purge the application root fully
// or down to the private settings (purge.h).

// boot_dir is /mnt/ubi_boot. 1 on success: the purge's result line is
// printed, except when there was no application root (plain uninstall),
// where nothing is printed. 0 on failure with the message of the failing
// operation, or left as it stood; this function sets none of its own.
int inst_uninstall_extras(int boot_dir, bool keep_settings);
