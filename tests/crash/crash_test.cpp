// Every crash point of the install family, under a process kill and a power
// cut (crash_harness.h). One test per flow; each prints its figures as
// "CRASH flow=... model=... explored=... held=..." lines.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "crash/crash_harness.h"

namespace {

class CrashPoints : public crash_player {
 protected:
  std::string pkg(const std::string& release, uint32_t revision = 1) {
    return sim_path(package(release, revision));
  }
  // The call after the nth boot-file replacement (autostart.sh, then
  // config.ini) of an uninstall, and its directory's sync.
  unsigned interruption_point(const std::string& command = "--uninstall-keep-settings",
                              unsigned nth = 2) {
    const std::string list = scratch() + "/interrupted.list";
    // Two players, as in the flows: the application the install starts ends
    // with the first.
    temp_dir state;
    sim_options o;
    o.native = {"home"};
    o.state_dir = state.path() + "/ubi_boot";
    sim_result r = sim_run({"morvia-install", "--install", "--source", pkg(kR1)}, o);
    EXPECT_EQ(r.status, 0) << r;
    r = sim_run({sim_path(sim_bin("morvia-crashpoint")), "--list", sim_path(list), "--",
                 "morvia-install", command},
                o);
    EXPECT_EQ(r.status, 0) << r;
    std::istringstream in(read_file(list));
    std::string line;
    unsigned renames = 0;
    while (std::getline(in, line)) {
      if (line.find(" renameat /mnt/ubi_boot/jb_overlay/") != std::string::npos &&
          ++renames == nth) {
        return static_cast<unsigned>(std::stoul(line)) + 2;
      }
    }
    return 0;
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
    if (HasFatalFailure()) return;
    // Interrupted once the boot script and config.ini were given back, before
    // the record follows: the point is found by listing the same uninstall
    // in a player of its own.
    const unsigned k = interruption_point();
    ASSERT_GT(k, 0u);
    sim_result r = traced({"--kill", std::to_string(k)}, {"--uninstall-keep-settings"});
    ASSERT_NE(r.err.find("injected=1"), std::string::npos) << r;
    ASSERT_TRUE(boot_exists("oppo-morvia/purge.pending"));
    // Given back: the user's text, wrapped while another application's
    // registration keeps the shared loader.
    const std::string script = read_boot("jb_overlay/autostart.sh");
    ASSERT_NE(script.find(stock_autostart().substr(stock_autostart().find('\n') + 1)),
              std::string::npos);
    ASSERT_EQ(script.find("# OPPO_MORVIA_MANAGED_V"), std::string::npos);
    ASSERT_TRUE(boot_exists("jb_overlay/.oppo-morvia-autostart.saved"));
  };
  f.args = {"--uninstall-keep-settings"};
  f.settings = true;
  explore(f);
}

// A plain uninstall killed once autostart.sh was given back used to leave no
// record of the change: every later uninstall refused the state as edited
// boot files ("application startup blocks changed or ambiguous"), and so did
// an install. It now resumes and purges.
TEST_F(CrashPoints, UninstallInterruptedAfterTheBootScriptFinishes) {
  installed_with_settings();
  const unsigned k = interruption_point("--uninstall", 1);
  ASSERT_GT(k, 0u);
  sim_result r = traced({"--kill", std::to_string(k)}, {"--uninstall"});
  ASSERT_NE(r.err.find("injected=1"), std::string::npos) << r;
  ASSERT_EQ(read_boot("jb_overlay/autostart.sh"), stock_autostart());
  ASSERT_TRUE(boot_exists("jb_overlay/.oppo-morvia-autostart.saved"));

  r = installer({"--uninstall"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "UNINSTALL_PURGED application_root_removed=1\n"
            "INSTALL_DONE action=uninstall boot_files_verified=1\n");
  EXPECT_FALSE(boot_exists("oppo-morvia"));
  EXPECT_FALSE(boot_exists("jb_overlay/.oppo-morvia-autostart.saved"));
  EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), stock_autostart());
}

}  // namespace
