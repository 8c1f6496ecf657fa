#pragma once
// The install transaction: makes a verified package the running release of the
// application (or, for a rollback, returns to the previous release) without
// destroying anything it did not write. Called for --install and --rollback
// under the boot-partition lock, after the package was verified, the boot
// files were read and the native player was found closed.
struct boot_files;
struct package_record;

// src: the package directory. overlay: the boot overlay, or -1 in Extras mode
// (no boot-overlay file is touched). env: the boot files as read; its
// autostart.sh text, digest and attributes are replaced by the user's own
// startup during classification. start: start the application and wait until
// it is ready (false with --no-start). rollback: the command is --rollback.
// 1 when the release is committed (and, with start, ready). 0 with inst_error
// naming what was preserved; every change made by the run was undone, each
// undo guarded by the digest the run wrote, unless the message says otherwise.
int inst_install(int src, int overlay, boot_files* env, const package_record* pkg, bool start,
                 bool rollback);
