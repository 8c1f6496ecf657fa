#pragma once
// The fake native program in a player. --native MODE copies a padded copy of
// it (the stock build of row 0) to the native program's executable path and
// starts it before COMMAND; `morvia-sim native WORD` steers the running one
// from inside the player through its control socket.

// At most two: the first runs from /usr/local/bin/bdpprog.1, the second from
// /mnt/ubi_boot/jb_overlay/bdp/bdpprog.1.
inline constexpr int kSimMaxNative = 2;

// Where the padded copy is found in the simulator's data (share/morvia-sim).
inline constexpr char kNativeInShare[] = "native/bdpprog.row0";

// Copies the fake (open as fake_fd) to the executable path of the index-th
// --native. 1, or 0 after printing why.
int sim_native_install(int fake_fd, int index);

// Starts the index-th fake in mode and waits until it listens. 1, or 0 after
// printing why.
int sim_native_start(int index, const char* mode);

// Sends one control word (a MODE, status, ...) to the first fake and prints
// its answer. Returns morvia-sim's exit status.
int sim_native_control(const char* word);
