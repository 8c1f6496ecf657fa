#pragma once
// Lock files shared with the application and its siblings. Every lock file is
// a private file; an unsafe one is never used or repaired. Locks are always
// taken with flock(LOCK_EX | LOCK_NB); waiting is done by retrying after a sleep.
// When a take fails, errno is EWOULDBLOCK for a lock held elsewhere, EPERM for
// a lock file that is present but unsafe, else what the failing call left.
// Lock files are opened with O_NONBLOCK so a FIFO in their place cannot hang
// the open.
#include <cstdint>

#include "base/unique_fd.h"

// The update lease update.lock in dir. token null: open or create and lock.
// token set: validate the inherited descriptor it names (1-8 digits, >= 3,
// same file as dir/update.lock), re-assert the lock and mark it close-on-exec.
// Returns the descriptor or -1. An inherited descriptor is never closed here;
// the caller owns the returned one either way.
int ota_lease(int dir, const char* token);
// install.lock in the application root; create or require existing. On an
// unsafe or held lock sets "another installer or unsafe installation lease";
// when the open itself fails (e.g. absent without create) sets no message.
unique_fd inst_lease(int root, bool create);
// For a run that created install.lock and then failed leaving nothing to
// resume: removes install.lock from root while the lease (the descriptor
// inst_lease returned) still holds it, and only when the name still is that
// file; then syncs root. Every other
// taker of the lease holds the boot-partition lock too, so none can be
// waiting on the file removed. 1 removed; 0 left as it is.
int inst_lease_drop(int root, int lease);
// Takes the maintenance lock oppo-app-maintenance.lock in dir (a /dev/shm
// handle; created when absent): a lock of no one application, which the
// update holds for its whole run. Despite the name, nothing about settings.
// An invalid handle with errno as flock left it when it is held or unsafe.
unique_fd cfg_state_lease(int dir);
// 1 when nobody holds dir/name at this instant (absent counts as free); 0 when
// held, unsafe or not checkable, or when name is not one directory entry.
// Never creates the file; holds nothing after.
int inst_lock_free(int dir, const char* name);
// 1 when the caller should try again after a 750 ms sleep; 0 to give up
// (deadline 0 or passed, or a "cancel" entry in dir). Deadline: mono_ms().
int ota_wait(int dir, int64_t deadline);
// 1 when manager.lock, browser.lock, service.lock and playback.lock in config
// are all free at once within 5000 ms.
int ota_wait_writes_quiet(int config);
