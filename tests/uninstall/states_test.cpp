// Both uninstall forms end to end in simulated players, through every state
// an uninstall moves an installation through: each state is built, then
// each command is run on it and what it printed and left is compared.
#include <gtest/gtest.h>

#include <string>

#include "support/tree.h"
#include "uninstall/uninstall_fixture.h"

namespace {

const char kPurged[] = "UNINSTALL_PURGED application_root_removed=1";
const char kRetained[] = "UNINSTALL_RETAINED settings_preserved=1";

class UninstallStates : public uninstall_player {};

TEST_F(UninstallStates, InstalledThenUninstallGivesTheOverlayBack) {
  install();
  if (HasFatalFailure()) return;
  sim_result r = command("--uninstall");
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, cmd_out("--uninstall", 0, done("uninstall", kPurged))) << r;
  EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), stock_autostart);
  EXPECT_EQ(read_boot("jb_overlay/config.ini"), stock_config);
  EXPECT_FALSE(boot_exists("oppo-morvia"));
  EXPECT_FALSE(boot_exists("jb_overlay/.oppo-morvia-autostart.saved"));
  EXPECT_FALSE(boot_exists("jb_overlay/oppo-apps.d/morvia"));
}

TEST_F(UninstallStates, InstalledThenKeepSettingsRetains) {
  install();
  if (HasFatalFailure()) return;
  write_boot("oppo-morvia/config/active.json", "{}", 0600);
  sim_result r = command("--uninstall-keep-settings");
  EXPECT_EQ(r.out,
            cmd_out("--uninstall-keep-settings", 0, done("uninstall-keep-settings", kRetained)))
      << r;
  EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), stock_autostart);
  EXPECT_EQ(read_boot("jb_overlay/config.ini"), stock_config);
  EXPECT_EQ(read_boot("oppo-morvia/config/active.json"), "{}");
  r = command("--uninstall-keep-settings");
  EXPECT_EQ(r.out,
            cmd_out("--uninstall-keep-settings", 0, done("uninstall-keep-settings", kRetained)))
      << r;
  r = command("--uninstall");
  EXPECT_EQ(r.out, cmd_out("--uninstall", 0, done("uninstall", kPurged))) << r;
  EXPECT_FALSE(boot_exists("oppo-morvia"));
}

}  // namespace
