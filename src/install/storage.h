#pragma once
// Room for a new release. An install never starts without it: the bytes the
// package needs plus a fixed margin must be free on the boot partition, or
// become free by collecting old releases that nothing needs any more.
#include <cstdint>

struct package_record;

// Added to every requirement: room for the records, the boot files and the
// block rounding of the staged files.
inline constexpr uint64_t kStorageMargin = 2097152;

// Bytes an unprivileged writer may still use on the file system of dir
// (fragment size times available blocks). 1 with *bytes set; 0 when fstatvfs
// fails, the fragment size is 0 or the product does not fit 64 bits.
int inst_available(int dir, uint64_t* bytes);

// The read-only storage plan of --plan: measures dir's file system, prints
// "INSTALL_STORAGE free_bytes=... required_bytes=... reclaimable_bytes=...
// reuse=... read_only=1" and succeeds when the free bytes, or the free bytes
// plus what the safe history cleanup could reclaim, cover the requirement.
// Writes, creates and removes nothing. 0 with "writable space unavailable" or
// "insufficient writable space after eligible old releases; current
// installation and settings preserved".
int inst_storage_plan(int dir, const package_record* pkg);
