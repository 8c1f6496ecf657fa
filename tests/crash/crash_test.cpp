// Every crash point of the install family, under a process kill and a power
// cut (crash_harness.h). One test per flow; each prints its figures as
// "CRASH flow=... model=... explored=... held=..." lines.
#include <gtest/gtest.h>

#include "crash/crash_harness.h"

namespace {

class CrashPoints : public crash_player {
 protected:
  std::string pkg(const std::string& release, uint32_t revision = 1) {
    return sim_path(package(release, revision));
  }
  // Installs the first release and gives the user a settings tree.
  void installed_with_settings() {
    installed(pkg(kR1));
    if (HasFatalFailure()) return;
    place_settings();
  }
};

TEST_F(CrashPoints, FirstInstall) {
  crash_flow f;
  f.name = "first-install";
  f.prepare = [](crash_player&) {};
  f.args = {"--install", "--source", pkg(kR1)};
  explore(f);
}

TEST_F(CrashPoints, ManagedUpgrade) {
  crash_flow f;
  f.name = "managed-upgrade";
  f.prepare = [this](crash_player&) { installed_with_settings(); };
  f.args = {"--install", "--source", pkg(kR2, 2)};
  f.settings = true;
  explore(f);
}

TEST_F(CrashPoints, Rollback) {
  crash_flow f;
  f.name = "rollback";
  f.prepare = [this](crash_player&) {
    const std::string p1 = package(kR1);
    installed_with_settings();
    installed(pkg(kR2, 2));
    store_release(p1);
    set_previous(kR1);
  };
  f.args = {"--rollback", "--source", kRoot + "/releases/" + kR1};
  f.settings = true;
  explore(f);
}

TEST_F(CrashPoints, Uninstall) {
  crash_flow f;
  f.name = "uninstall";
  f.prepare = [this](crash_player&) { installed_with_settings(); };
  f.args = {"--uninstall"};
  explore(f);
}

TEST_F(CrashPoints, UninstallKeepSettings) {
  crash_flow f;
  f.name = "uninstall-keep-settings";
  f.prepare = [this](crash_player&) { installed_with_settings(); };
  f.args = {"--uninstall-keep-settings"};
  f.settings = true;
  explore(f);
}

TEST_F(CrashPoints, ResumedUninstallKeepSettings) {
  crash_flow f;
  f.name = "resumed-keep-settings";
  f.prepare = [this](crash_player&) {
    installed_with_settings();
    // Interrupted right after the boot script was given back: the resumption
    // must bring config.ini, install.json and the saved startup along.
    const std::string list = scratch() + "/interrupted.list";
    sim_result r = traced({"--list", sim_path(list)}, {"--uninstall-keep-settings"});
    ASSERT_EQ(r.status, 0) << r;
    ASSERT_TRUE(false) << read_file(list);
  };
  f.args = {"--uninstall-keep-settings"};
  f.settings = true;
  explore(f);
}

}  // namespace
