#pragma once
// Players with the demo application installed, for the end-to-end service
// tests: each installed() is a boot partition of its own, so one test can try
// several installations one after another.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "service/demo_install.h"
#include "support/sim.h"
#include "support/tmpdir.h"

inline const std::string kRelease = kDemoRelease;
inline constexpr char kDiffers[] = "installed entry differs; service unchanged";

// Occurrences of needle in text.
size_t count(const std::string& text, const std::string& needle);
bool has(const std::string& text, const std::string& needle);
// Permission bits of the entry itself, or -1 when absent.
int mode_of(const std::string& path);

class service_player : public ::testing::Test {
 protected:
  // A boot partition of its own, filled from the overlay fixture, with the
  // demo application installed into it.
  std::string installed(const demo_options& options = {});

  // Runs a script in a player on that boot partition, with the native
  // programs given; the player must end with status 0. The script has these
  // variables and functions:
  //   probe STEP...   the service probe with release=<the demo release>
  //   up              starts the application and waits until it is ready,
  //                   printing nothing
  //   $CONFIG         the application's config directory
  //   $LOG            the fake application's log
  //   $BEHAVIOUR      the fake application's behaviour file
  sim_result player(const std::string& boot, const std::string& script,
                    std::vector<std::string> native = {"home"}, int timeout_ms = 300000) const;

  // config/service.stop of that boot partition, or "(absent)".
  static std::string stop_request(const std::string& boot);

 private:
  // Boot partitions and the directories their packages were built in.
  std::vector<std::unique_ptr<temp_dir>> boots_;
};
