#pragma once
// The demo application installed into a simulated player's boot partition the
// way a finished install leaves it, built on the host between player runs:
// the package made by morvia-pack (demo-app, then package), its release in the
// store, `current`, the runtime entry start.sh, install.json with "installed"
// true, and either the managed autostart.sh with the saved user startup, the
// waits moved out of config.ini and the overlay registration, or (Extras
// only) the Extras registration and an untouched overlay. The application is
// not started and no config directory is made.
#include <string>
#include <vector>

inline constexpr char kDemoRelease[] = "5eed0000000000000000000000000001";

struct demo_options {
  bool extras = false;          // an Extras-only installation
  bool start_deferred = false;  // the record carries "start_deferred": true
  std::string release = kDemoRelease;
  std::string start_script;  // the runtime entry's text; empty: the demo's own
};

// Lays the demo application into boot_dir (the host path of the player's
// /mnt/ubi_boot), building the package under work_dir. Fails the current
// test (and returns false) when any step fails.
bool install_demo(const std::string& boot_dir, const std::string& work_dir,
                  const demo_options& options = {});

// Runs a program on the host with /dev/null as standard input and its
// output and errors captured together into output. The exit status, or -1.
int run_host(const std::vector<std::string>& argv, std::string* output);
