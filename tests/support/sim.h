#pragma once
// End-to-end tests in a simulated player. Each call starts the real morvia-sim
// of this build; each sim_test gets a boot partition of its own, so tests run
// in parallel.
//
// Inside a player /mnt, /tmp, /dev/shm and /usr/local/bin are the player's
// own, so the build tree may be hidden there (a checkout under /tmp). Every
// sim_run binds the build tree at the fixed path kSimBuildInPlayer instead:
// build packages and other inputs on the host under the build tree (a
// temp_dir, scratch()) and pass sim_path() of their host paths into the player.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/tmpdir.h"

// Where the build tree appears inside a player run by sim_run / sim_sh.
inline constexpr char kSimBuildInPlayer[] = "/tmp/morvia-sim/build";

struct sim_options {
  std::string state_dir;            // --state DIR; empty: a fresh boot partition
  std::vector<std::string> native;  // one --native MODE each, in order
  std::string stdin_text;           // the command's standard input (empty: end of file)
  std::string script;               // when set: runs `sh -c script sh ARGV...`
  int timeout_ms = 300000;          // the player is killed and the test fails after this
};

struct sim_result {
  int status = -1;  // morvia-sim's exit status (COMMAND's); -1 when killed or timed out
  std::string out;  // standard output
  std::string err;  // standard error
};

// Prints status and both streams, for assertion messages: EXPECT_EQ(...) << r;
std::ostream& operator<<(std::ostream& os, const sim_result& r);

// Runs ARGV (COMMAND [ARG...], looked up on the player's PATH) in a player.
// A timeout or a morvia-sim that dies by a signal fails the current test and
// returns status -1 with whatever output was read.
sim_result sim_run(const std::vector<std::string>& argv, const sim_options& opts = {});

// Runs a shell script in a player: sim_run with opts.script = script.
sim_result sim_sh(const std::string& script, const sim_options& opts = {});

// Runs morvia-sim with exactly these arguments (after the program name), for
// tests of its own command line.
sim_result sim_invoke(const std::vector<std::string>& sim_args, const std::string& stdin_text = "",
                      int timeout_ms = 300000);

// sim_invoke of another copy of morvia-sim, at the host path program.
sim_result sim_invoke_at(const std::string& program, const std::vector<std::string>& sim_args,
                         const std::string& stdin_text = "", int timeout_ms = 300000);

// Host path of this build's morvia-sim, and of a program built beside it.
std::string sim_bin(const std::string& program = "morvia-sim");

// The path inside a player (run by sim_run / sim_sh) of a host path in the
// build tree; a path outside it fails the current test and comes back as it
// is.
std::string sim_path(const std::string& host_path);

// A checkout under a directory the player overlays adds one entry there in
// every player, the top of its own path ("/tmp/t3" for a build tree under
// /tmp/t3); "" when the build tree lives elsewhere. sim_hide_checkout takes
// that entry out of a listing: a word equal to its path, a line equal to its
// name.
std::string sim_checkout_entry();
std::string sim_hide_checkout(const std::string& listing);

// The lines of a command's output, without their line feeds; a last line
// without one counts too.
std::vector<std::string> sim_lines(const std::string& text);

// A test with its own boot partition: every run() and sh() of one test shares
// it, and the host-side helpers read and write it between runs. SetUp fills it
// from the overlay fixture by a first player run.
class sim_test : public ::testing::Test {
 protected:
  void SetUp() override;

  // sim_run / sim_sh with opts.state_dir set to this test's boot partition.
  sim_result run(const std::vector<std::string>& argv, sim_options opts = {}) const;
  sim_result sh(const std::string& script, sim_options opts = {}) const;

  // Host path of the player's /mnt/ubi_boot, and of a path relative to it
  // ("jb_overlay/config.ini").
  const std::string& boot_dir() const { return boot_; }
  std::string boot_path(const std::string& rel) const { return boot_ + "/" + rel; }

  std::string read_boot(const std::string& rel) const;
  // Replaces the file (the parent directory must exist) with exactly this mode.
  void write_boot(const std::string& rel, const std::string& data, int mode = 0644) const;
  bool boot_exists(const std::string& rel) const;
  // Permission bits (mode & 07777) of the entry itself, not following a link;
  // -1 when absent.
  int boot_mode(const std::string& rel) const;

  // An empty directory of this test under the build tree, for packages and
  // other inputs built on the host; inside the player it is sim_path(scratch()).
  const std::string& scratch() const { return scratch_.path(); }

 private:
  temp_dir state_;
  temp_dir scratch_;
  std::string boot_;
};
