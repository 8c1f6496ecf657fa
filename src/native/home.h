#pragma once
// Whether the player sits idle at its home screen, and bringing it there for
// the update transaction while holding the locks that keep the Fenra
// application and the Morvia application's playback off the native menu.
// None of these sets the error message; callers report in their own words.
#include <cstdint>

#include "native/identity.h"

// 1 when nobody owns the remote-control route: /tmp/oppo-poster-demo is
// absent, or it is ours, not writable by group or others, and its
// ir-route.lock is free.
int ota_ir_free();

// 1 when the route is free, the status probe gives the home menu and the
// process memory shows the home state, for an identified process.
int ota_native_home(const np_runtime* runtime, int layout_index);

// The same for whatever native process runs now: the Fenra native-menu lock
// must be free (checked before anything is asked), and the process is
// identified here.
int ota_native_idle();

// Waits until the player is at home, attempt after attempt, pressing HOME at
// most once per call when the player is idle elsewhere. deadline is an absolute
// mono_ms() time, or 0 for one attempt without pressing anything. Each
// attempt takes oppo-fenra-native-menu.lock in shm_dir, then playback.lock in
// config_dir; "cancel" in cancel_dir ends the wait.
// 1 with both locks held: their descriptors are in *menu_lock and
// *playback_lock and belong to the caller. 0 with both set to -1 and nothing
// held.
int ota_acquire_home(int cancel_dir, int64_t deadline, int config_dir, int shm_dir,
                     const np_runtime* runtime, int layout_index, int* menu_lock,
                     int* playback_lock);
