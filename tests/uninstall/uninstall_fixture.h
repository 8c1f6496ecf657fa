#pragma once
// A simulated player for the uninstall tests: the demo application laid into
// its boot partition as a finished install leaves it (tests/service/
// demo_install.h), with its private config directory, and shell helpers to
// run the installer and report what it did.
#include <string>

#include "service/demo_install.h"
#include "support/sim.h"

// Shell helpers inside the player:
//   cmd ARGS...  runs the installer; prints "== ARGS status=N", then its
//                standard output and standard error byte for byte
extern const char kUninstallHelpers[];

class uninstall_player : public sim_test {
 protected:
  void SetUp() override;

  // The demo application installed (with config/ made private); fails the
  // test when it cannot be laid out.
  void install(const demo_options& options = {});
  // Runs a script after the helpers, with the native program at home.
  sim_result player(const std::string& script) const;
  // One command's output as cmd prints it.
  sim_result command(const std::string& args) const { return player("cmd " + args + "\n"); }

  // The boot overlay's files as the player's fixture has them.
  std::string stock_autostart;
  std::string stock_config;

 private:
  int installs_ = 0;
};

// "== ARGS status=N\n" followed by the lines.
std::string cmd_out(const std::string& args, int status, const std::string& lines);
// The two result lines of a successful uninstall form.
std::string done(const std::string& action, const std::string& line);
