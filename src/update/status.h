#pragma once
// What the update commands share with the application's update service: the
// status document status.json in the runtime directory, the cancel gate, and
// small checks on entries of the application root. Nothing here sets the
// error message.
#include "package/manifest.h"
#include "update/container.h"

inline constexpr char kStatusFile[] = "status.json";
inline constexpr char kCancelFile[] = "cancel";
inline constexpr char kInstallerFile[] = "installer";

// Replaces status.json in dir with the compact object
//   {"status":..,"phase":..,"version":..,"release":..}
// each member present only when given and not empty. 1 written; 0 otherwise.
int ota_status_write(int dir, const char* status, const char* phase, const char* version,
                     const char* release);

// The cancel gate: under an exclusive flock of the runtime directory handle
// (the update service holds the same lock while it decides to cancel), writes
// "installing"/"installing" unless `cancel` exists. 1 when no cancel request
// was present and the status was written; 0 otherwise. So a cancel request is
// either seen here or made after the status says "installing".
int ota_begin_install(int dir, const char* version, const char* release);

// 1 when name exists in dir (not following a link), 0 when it does not
// (ENOENT), -1 on any other error.
int ota_presence(int dir, const char* name);

// A child directory opened O_RDONLY|O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC that is
// owned by the effective user with no group or other bits; -1 otherwise.
int ota_private_dir(int dir, const char* name);
