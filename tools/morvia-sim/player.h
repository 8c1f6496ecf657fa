#pragma once
// One simulated player: fresh namespaces, the player's file systems, the boot
// partition, the tools on PATH, then COMMAND (or a shell) as the first child of
// the player's PID 1.
#include <cstdint>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "options.h"

// A host directory to show inside the player (--bind).
struct sim_bound_dir {
  std::string host;  // as given on the command line
  std::string at;    // the mount point inside the player
  unique_fd dir;
};

// What morvia-sim carries into a player, opened on the host before anything
// is mounted over the places they may live in (the build tree, a state or
// bound directory may lie under /tmp, say). Copies are read through these
// descriptors; what is bound is opened again by path in the player's mount
// namespace before its memory file systems hide that path.
struct sim_resources {
  unique_fd installer;  // morvia-install-sim, installed as /usr/local/bin/morvia-install
  unique_fd self;       // this program, installed as /usr/local/bin/morvia-sim
  unique_fd pack;       // morvia-pack when it was built beside us (else not ok)
  unique_fd overlay;    // the overlay fixture: the directory that holds jb_overlay
  unique_fd state;      // --state DIR, already filled when it was empty (else not ok)
  unique_fd image;      // the state's sized boot partition, DIR/boot-partition.ext4 (else not ok)
  uint64_t boot_size = 0;  // --boot-size without --state: the memory file system's size
  unique_fd native;        // the fake native program's padded copy, with --native (else not ok)
  std::string share_path;  // the simulator's data in the build tree (../share/morvia-sim)
  unique_fd share;         // bound read-only on /tmp/morvia-sim/share
  std::vector<sim_bound_dir> binds;
};

// Finds the resources next to this executable, opens the directories to
// bind and prepares the state directory. 1, or 0 after printing why on stderr.
int sim_open_resources(const sim_config& cfg, sim_resources* out);

// Runs the player to its end. Returns the exit status for morvia-sim:
// COMMAND's, or kSimFailed when the player could not be set up.
int sim_run_player(const sim_config& cfg, sim_resources* res);
