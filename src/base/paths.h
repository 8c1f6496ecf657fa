#pragma once
// Fixed paths and limits. The program has no configuration of its own.
#include <cstddef>

inline constexpr const char kBootDir[] = "/mnt/ubi_boot";
inline constexpr const char kOverlayDir[] = "/mnt/ubi_boot/jb_overlay";
inline constexpr const char kAppRoot[] = "/mnt/ubi_boot/oppo-morvia";
inline constexpr const char kRuntimeDir[] = "/tmp/oppo-morvia-runtime";
inline constexpr const char kUpdateRuntimeDir[] = "/tmp/oppo-morvia-runtime/app-update";
inline constexpr const char kServiceDir[] = "/tmp/oppo-morvia-service";
inline constexpr const char kShmDir[] = "/dev/shm";

// Entries of the application root.
inline constexpr const char kConfigDir[] = "config";          // the application's settings
inline constexpr const char kEntryFile[] = "start.sh";        // the runtime entry
inline constexpr const char kBackupDir[] = "install-backup";  // the pre-install backup

inline constexpr size_t kPathMax = 4096;             // bytes, without the NUL
inline constexpr size_t kRecordLimit = 65536;        // records, scripts, manifests
inline constexpr size_t kComponentLimit = 16777216;  // component files, hashed files
inline constexpr size_t kPurgeLimit = 1572;
inline constexpr size_t kServiceActionLimit = 32;
inline constexpr size_t kEntryAccessLimit = 8;
