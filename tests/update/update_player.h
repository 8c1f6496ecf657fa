#pragma once
// Update end to end in simulated players: the demo application installed by
// the real installer, update files made by morvia-pack, and the update
// service played by morvia-update-service (update_service.cpp), which holds
// the update lease, passes it down, follows status.json and cancels or kills
// on cue.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/sim.h"
#include "support/tree.h"

inline constexpr char kReleaseA[] = "a0000000000000000000000000000001";
inline constexpr char kReleaseB[] = "b0000000000000000000000000000002";

class update_player : public sim_test {
 protected:
  void SetUp() override;

  // A package of the demo application made by morvia-pack on the host; its
  // path works inside the player too.
  std::string package(const std::string& release, const std::string& revision,
                      const std::string& version);
  // An update file of a package ("stream" or "zip").
  std::string update_file(const std::string& package_dir, const std::string& format);

  // Runs a script in a player on this test's boot partition with the native
  // program at home. The script has:
  //   $D         the update runtime directory (absent until `place`)
  //   $ROOT      the application root
  //   $BEHAVIOUR the demo application's behaviour file
  //   install P  the real installer on package P, output dropped
  //   place F    creates $D and places F as its `package` (mode 0600)
  //   service    the update service helper (morvia-update-service)
  //   apply ...  service ... $D -- morvia-install --ota-apply --source $D --lease @LEASE
  sim_result player(const std::string& script, const std::vector<std::string>& native = {"home"},
                    int timeout_ms = 300000) const;

  // Statuses printed by the helper ("status {...}" lines), in order.
  static std::vector<std::string> statuses(const std::string& out);

  // Everything about a tree but the modification times: for each entry its
  // type, mode, owner, size and contents.
  tree_state contents(const std::string& rel) const;

 private:
  std::string src_;
};

// The status documents of a run, compactly: "installing/waiting", "installed".
std::vector<std::string> phases(const std::vector<std::string>& statuses);
