#pragma once
// Readiness of the application. Launching the runtime entry proves nothing:
// the application counts as ready only when its own processes say so in small
// documents and every claim checks out against the kernel's process table:
// the process exists, was started at the stated moment, runs exactly the
// executable file of the expected release, and is attached to the very native
// process that was identified. Nothing here sets the error message; callers
// choose the words.
#include <cstddef>
#include <cstdint>

#include "native/identity.h"

inline constexpr char kEntryReadyFile[] = "entry-ready.json";  // in /tmp/oppo-morvia-service
inline constexpr char kWebReadyFile[] = "web-ready.json";      // in /tmp/oppo-morvia-runtime
inline constexpr char kHeartbeatFile[] = "services.v1";        // in /tmp/oppo-morvia-service
inline constexpr char kEntryAccessFile[] = "entry-access";     // in config
inline constexpr size_t kHeartbeatSize = 32;
inline constexpr int64_t kHeartbeatMaxAgeMs = 4999;
// Access modes of services.v1: what entry-access asks for.
inline constexpr int kAccessDefault = 5;  // entry-access absent, or exactly "on"
inline constexpr int kAccessOther = 11;   // any other content, or unreadable

// "/mnt/ubi_boot/oppo-morvia/releases/<release>" into out (kPathMax + 1
// bytes). 1 built; 0 when release is null, empty or too long.
int service_release_dir(const char* release, char* out, size_t size);

// 1 when pid (> 1) runs component of the release: its start time is
// start_time (not 0), and the component file in release_dir is a regular file
// owned by the effective user with no group or other bits whose device and
// inode are those of the process's running executable.
int service_ready_process(int32_t pid, uint64_t start_time, const char* release_dir,
                          const char* component);

// 1 when entry-ready.json checks out for the release directory and the
// identified native process: schema 1, the bundle, the entry process (or
// "entry": 0), the native process and its start time (still the same
// process), and the manager process.
int service_ready_matches(const char* release_dir, const np_runtime* runtime);

// The access mode the heartbeat must carry, from config/entry-access.
int service_access_mode(int config);

// Checks a services.v1 heartbeat read at now (monotonic milliseconds):
// exactly 32 bytes, 0..4999 ms old, 1 at offset 8, 13 at offset 19 and mode
// at offset 18. 1 with *manager set to the process number at offset 12; 0
// otherwise (*manager untouched).
int service_heartbeat(const unsigned char* bytes, size_t length, int64_t now, int mode,
                      int32_t* manager);

// Waits up to 120 seconds after a launch until entry-ready.json checks out,
// then prints "INSTALL_ENTRY_READY native_callback_confirmed=1". Fails at once
// when the native process cannot be identified or changes, or when the
// launched runtime entry ends by a signal or with a status other than 0.
int inst_entry_ready(const char* release);

// Waits up to 120 seconds after a restart until entry-ready.json checks out
// or a fresh services.v1 heartbeat names a manager process of the release.
// Fails at once when the native process cannot be identified or changes.
int inst_restarted_entry(const char* release, int config);

// inst_entry_ready, then up to 5 seconds until web-ready.json names a
// configuration web component of the release.
int ota_ready(const char* release);
