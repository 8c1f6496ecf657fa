#pragma once
// Install, plan and rollback end to end: each test has a boot partition of
// its own (sim_test), demo packages built on the host by morvia-pack, and
// runs the real installer in simulated players with the fake native program
// at its home menu and the fake application.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/sim.h"
#include "support/tree.h"

inline const std::string kR0 = "5eed0000000000000000000000000000";
inline const std::string kR1 = "5eed0000000000000000000000000001";
inline const std::string kR2 = "5eed0000000000000000000000000002";
inline const std::string kR3 = "5eed0000000000000000000000000003";

inline const std::string kRoot = "/mnt/ubi_boot/oppo-morvia";
inline const std::string kExtrasOnlyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct pkg_options {
  std::string release = kR1;
  uint32_t revision = 1;
  std::string start_script;  // the package's start.sh; empty: the demo's own
  bool legacy = false;       // the legacy form: home-watch in place of morvia-entry
  size_t pad = 0;            // bytes appended to scene-builder
  // Directory name under scratch(); empty: pkg-<release>-<revision>. A
  // package of that name already built is reused.
  std::string name;
};

// SHA-256 digest text of a string.
std::string sha(const std::string& data);
// A file of the simulated player's fixtures (tools/morvia-sim/...).
std::string sim_fixture(const std::string& rel);
// The factory autostart.sh of the overlay fixture.
std::string stock_autostart();
// autostart.sh as the install writes it: "#!/bin/bash", the shared apps
// loader, the carried blocks, then the loader-form hook for the waits.
std::string managed_autostart(const std::string& carried = "", int network = 0, int usb = 0);
// The hook in the direct form, as an earlier release wrote it.
std::string direct_autostart(int network, int usb);
// Occurrences of needle in text.
size_t count_of(const std::string& text, const std::string& needle);

// The helpers are public so that tables of cases can prepare a player.
class install_player : public sim_test {
 public:
  using sim_test::boot_dir;
  using sim_test::boot_mode;
  using sim_test::boot_path;
  using sim_test::read_boot;
  using sim_test::write_boot;

  // Builds a demo package under scratch() and returns its directory.
  std::string package(const pkg_options& options) const;
  std::string package(const std::string& release, uint32_t revision = 1) const;

  // A shell script in a player with the native program at its home menu.
  // Variables: $ROOT the application root, $OVERLAY the boot overlay, $LOG
  // the fake application's log, $BEHAVIOUR its behaviour file; `wait_for
  // FILE PATTERN` waits up to 10 s until FILE has a line matching PATTERN.
  sim_result player(const std::string& script) const;
  // morvia-install with these arguments in such a player.
  sim_result installer(const std::vector<std::string>& args) const;
  sim_result install(const std::string& pkg) const {
    return installer({"--install", "--source", pkg});
  }
  // Installs, expecting success.
  void installed(const std::string& pkg) const;

  // Host paths and facts of the boot partition.
  std::string root_path(const std::string& rel) const { return boot_path("oppo-morvia/" + rel); }
  std::string read_root(const std::string& rel) const { return read_boot("oppo-morvia/" + rel); }
  // "uid:gid" of the entry, or "" when absent.
  std::string owner(const std::string& rel) const;
  // Entries of the release store, sorted.
  std::vector<std::string> releases() const;
  // Stores a package's release the way an earlier run left it.
  void store_release(const std::string& pkg) const;
  // Rewrites install.json with "previous" set to id (private, as before).
  void set_previous(const std::string& id) const;
  // A member of install.json as its JSON text ("true", "\"...\"", "1"), or
  // "" when absent.
  std::string record_member(const std::string& name) const;
  // Writes the Extras registration, as the Extras boot package's setup does.
  void register_extras() const;
};

// Everything outside the paths a refused install may create or rewrite (the
// application root's directories, its lease and the pre-install backups) is
// unchanged, and nothing else appeared or went away.
void expect_preserved(const tree_state& before, const tree_state& after);
