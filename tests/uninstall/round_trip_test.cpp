// An install followed by an uninstall, both the real ones, in simulated
// players: the user's boot files come back byte for byte, settings kept by a
// keep-settings uninstall survive a new install, and an install finishes an
// interrupted keep-settings uninstall first.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <tuple>

#include "install/install_fixture.h"

namespace {

const char kPurged[] =
    "UNINSTALL_PURGED application_root_removed=1\n"
    "INSTALL_DONE action=uninstall boot_files_verified=1\n";
const char kRetained[] =
    "UNINSTALL_RETAINED settings_preserved=1\n"
    "INSTALL_DONE action=uninstall-keep-settings boot_files_verified=1\n";
const char kSettings[] = "the user's own settings\n";

std::string with_waits(std::string config, char network, char usb) {
  config[config.find("AUTOSTART_WAIT_NETWORK=") + 23] = network;
  config[config.find("AUTOSTART_WAIT_USB=") + 19] = usb;
  return config;
}

class UninstallRoundTrip : public install_player {
 protected:
  sim_result uninstall(bool keep) const {
    return installer({keep ? "--uninstall-keep-settings" : "--uninstall"});
  }
  void expect_given_back(const std::string& autostart, const std::string& config) const {
    EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), autostart);
    EXPECT_EQ(read_boot("jb_overlay/config.ini"), config);
    EXPECT_EQ(boot_mode("jb_overlay/autostart.sh"), 0755);
    EXPECT_EQ(boot_mode("jb_overlay/config.ini"), 0644);
    EXPECT_FALSE(boot_exists("jb_overlay/.oppo-morvia-autostart.saved"));
    EXPECT_FALSE(boot_exists("jb_overlay/oppo-apps.d/morvia"));
    EXPECT_FALSE(boot_exists("oppo-dv-mkv-extras/morvia/start.sh"));
  }
};

// network and USB wait digits, and whether the user's script carries a
// recognised Fenra block after its first line.
class UninstallRoundTripCases : public UninstallRoundTrip,
                                public testing::WithParamInterface<std::tuple<const char*, bool>> {
};

TEST_P(UninstallRoundTripCases, InstallThenUninstallGivesTheUsersFilesBack) {
  const char* waits = std::get<0>(GetParam());
  const std::string stock = read_boot("jb_overlay/autostart.sh");
  const size_t second = stock.find('\n') + 1;
  const std::string autostart =
      std::get<1>(GetParam()) ? stock.substr(0, second) + sim_fixture("fixtures/fenra-block-1.sh") +
                                    stock.substr(second)
                              : stock;
  const std::string config = with_waits(read_boot("jb_overlay/config.ini"), waits[0], waits[1]);
  write_boot("jb_overlay/autostart.sh", autostart, 0755);
  write_boot("jb_overlay/config.ini", config, 0644);

  installed(package(kR1));
  if (HasFatalFailure()) return;
  ASSERT_NE(read_boot("jb_overlay/autostart.sh"), autostart);

  sim_result r = uninstall(false);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, kPurged) << r;
  expect_given_back(autostart, config);
  EXPECT_FALSE(boot_exists("oppo-morvia"));
}

INSTANTIATE_TEST_SUITE_P(WaitsAndFenra, UninstallRoundTripCases,
                         testing::Combine(testing::Values("00", "01", "10", "11"), testing::Bool()),
                         [](const auto& p) {
                           return std::string("Waits") + std::get<0>(p.param) +
                                  (std::get<1>(p.param) ? "Fenra" : "Plain");
                         });

TEST_F(UninstallRoundTrip, SettingsKeptByAnUninstallSurviveANewInstall) {
  const std::string autostart = read_boot("jb_overlay/autostart.sh");
  const std::string config = read_boot("jb_overlay/config.ini");
  installed(package(kR1));
  if (HasFatalFailure()) return;
  write_boot("oppo-morvia/config/user-settings", kSettings, 0600);

  sim_result r = uninstall(true);
  EXPECT_EQ(r.out, kRetained) << r;
  expect_given_back(autostart, config);
  EXPECT_EQ(read_boot("oppo-morvia/config/user-settings"), kSettings);

  installed(package(kR2));
  if (HasFatalFailure()) return;
  EXPECT_EQ(read_boot("oppo-morvia/config/user-settings"), kSettings);
  EXPECT_EQ(read_boot("oppo-morvia/current"), kR2 + "\n");

  r = uninstall(false);
  EXPECT_EQ(r.out, kPurged) << r;
  expect_given_back(autostart, config);
}

TEST_F(UninstallRoundTrip, AnInstallFirstFinishesAnInterruptedKeepSettingsUninstall) {
  const std::string autostart = read_boot("jb_overlay/autostart.sh");
  const std::string config = read_boot("jb_overlay/config.ini");
  installed(package(kR1));
  if (HasFatalFailure()) return;
  write_boot("oppo-morvia/config/user-settings", kSettings, 0600);

  // Stopped right after its record: the overlay's script cannot be replaced.
  sim_result r = player(
      "chattr +i $OVERLAY/autostart.sh\n"
      "morvia-install --uninstall-keep-settings; echo \"status $?\"\n"
      "chattr -i $OVERLAY/autostart.sh\n");
  EXPECT_EQ(r.out, "status 3\n") << r;
  ASSERT_EQ(read_boot("oppo-morvia/purge.pending").size(), 1572u);

  r = install(package(kR2));
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out.rfind("UNINSTALL_RETAINED settings_preserved=1\n"
                        "UNINSTALL_RECOVERED settings_preserved=1\n",
                        0),
            0u)
      << r;
  EXPECT_EQ(count_of(r.out, "INSTALL_DONE action=install boot_files_verified=1\n"), 1u) << r;
  EXPECT_FALSE(boot_exists("oppo-morvia/purge.pending"));
  EXPECT_EQ(read_boot("oppo-morvia/config/user-settings"), kSettings);
  EXPECT_EQ(read_boot("oppo-morvia/current"), kR2 + "\n");

  r = uninstall(false);
  EXPECT_EQ(r.out, kPurged) << r;
  expect_given_back(autostart, config);
}

}  // namespace
