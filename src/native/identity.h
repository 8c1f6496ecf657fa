#pragma once
// Identity of the player's native program: which process runs it, which build
// its executable is, and whether that same process still runs it later.
//
// Every answer of the native program is trusted only together with the record
// filled here: the process number, its start time and the executable's device
// and inode tie the answer to the exact process and file that were identified,
// so a restarted or replaced native program is noticed (np_runtime_same).
// None of these functions sets the error message; callers choose the words.
#include <sys/stat.h>

#include <cstdint>

// The identified native process. Cleared to zero by np_runtime_open_identity;
// a filled record never has a start time of 0.
struct np_runtime {
  int32_t pid;
  int32_t path_index;  // 0, 1 or 2, see native_profile_process_index
  uint64_t started;    // field 22 of /proc/<pid>/stat
  uint64_t exe_dev;
  uint64_t exe_ino;
};

// One build of the native program: where it must run from, which memory layout
// it has, and, for builds that need them, the model and firmware its device
// must report. size 0 means "any size" (region builds are recognised by their
// contents, not their size).
struct native_identity {
  uint32_t path_index;
  uint32_t layout_index;
  uint32_t size;
  const char* player_style;  // required "player_style", or null for the general rule
  const char* firmware;      // required "bbkver", or null for the general rule
  const char* model;         // display name, or null
};

// One content check: length (1..256) bytes at offset must equal expected, given
// as 2 * length lowercase hexadecimal characters. Any other expected text (the
// device profile's placeholder) never passes. Lists end with a row of length 0.
struct native_check {
  uint32_t offset;
  uint16_t length;
  const char* expected;
};

// A region build: its identity, the program-header tables it may carry
// (bit 0 table A, bit 1 table B) and its own checks.
struct native_ru_profile {
  native_identity identity;
  unsigned mask;
  const native_check* checks;
};

// The addresses of the home-screen state in the native process. A layout row
// has 25 addresses; only these four are ever read.
struct native_layout {
  uint32_t state;       // 32-bit
  uint32_t state_copy;  // 32-bit
  uint32_t guard_word;  // 32-bit
  uint32_t guard_byte;  // 8-bit
};

inline constexpr int kNativeLayouts = 7;
inline constexpr int kNativeStockRows = 7;
inline constexpr int kNativeRuProfiles = 4;

extern const char* const native_paths[3];
extern const native_layout native_layouts[kNativeLayouts];
// Stock builds, compared in row order; their digests are build data
// (native_identity_digests in native/profile_data.h), row for row.
extern const native_identity native_identities[kNativeStockRows];
extern const native_check native_ru_base_checks[];  // the stated common checks
extern const native_ru_profile native_ru_profiles[kNativeRuProfiles];

// Path index of an executable path: 0 the overlay copy, 1 the stock location,
// 2 the boot partition copy; -1 for anything else (including a link target
// ending in " (deleted)" and a path that only names one of the first two by a
// shared real path).
int native_profile_process_index(const char* path);

// Start time of the process in clock ticks since boot; 0 on any failure.
uint64_t osd_started(int32_t pid);

// Identifies the executable open as fd (first status st) for a process running
// it from path_index: region builds by content, else stock builds by size and
// digest. 1 with *layout and *identity set; 0 when it is no known build.
// The caller checks afterwards that the file did not change while it was read.
int native_identify_file(int fd, const struct stat& st, int path_index, int* layout,
                         const native_identity** identity);

// 1 when exactly one process runs the native program and its executable is a
// known build; runtime is filled. The executable is identified by content once
// per run: a later call whose opened executable still shows the same device,
// inode, size, modification and change times, run from the same location,
// takes the earlier answer instead of reading the file again. layout_out and identity_out are
// optional; they are set to -1 and null on entry and filled only on success.
int np_runtime_open_identity(np_runtime* runtime, int* layout_out,
                             const native_identity** identity_out);

// 1 while the identified process still runs and still runs the same file.
int np_runtime_same(const np_runtime* runtime);

// 1 when the process memory shows the home-screen state at the addresses of
// the layout, read twice with the same result.
int np_runtime_home(const np_runtime* runtime, int layout_index);
