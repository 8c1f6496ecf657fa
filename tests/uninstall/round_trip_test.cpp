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

// A user's script that ends in a marker's words without a newline. Given
// back inside the wrapper, the wrapper's next line used to complete the
// marker line: the overlay then read as still carrying the hook, and every
// later install and uninstall refused.
TEST_F(UninstallRoundTrip, AScriptEndingInMarkerWordsComesBackDetached) {
  write_boot("jb_overlay/autostart.sh",
             stock_autostart() + "echo it's mine\n# OPPO_MORVIA_MANAGED_V1", 0755);
  installed(package(kR1));
  if (HasFatalFailure()) return;
  // A line of the user's after the hook: the restore wraps.
  write_boot("jb_overlay/autostart.sh", read_boot("jb_overlay/autostart.sh") + "echo after\n",
             0755);

  sim_result r = uninstall(true);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find(kRetained), std::string::npos) << r;
  const std::string restored = read_boot("jb_overlay/autostart.sh");
  EXPECT_EQ(restored.find("# OPPO_MORVIA_MANAGED_V1\n"), std::string::npos) << restored;
  EXPECT_NE(restored.find("# OPPO_MORVIA_MANAGED_V1'\n"), std::string::npos) << restored;

  installed(package(kR2));
  if (HasFatalFailure()) return;
  r = uninstall(false);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, kPurged) << r;
  r = uninstall(false);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "UNINSTALL_NOT_INSTALLED\nINSTALL_DONE action=uninstall boot_files_verified=1\n")
      << r;
}

// A line of the user's continued into the marker line: without the marker it
// would run on into the restored background block and the file would no
// longer parse. The uninstall changes nothing and says so; once the user
// mends the line it goes through.
TEST_F(UninstallRoundTrip, AnUninstallThatWouldJoinTheUsersLinesWaitsForTheUser) {
  installed(package(kR1));
  if (HasFatalFailure()) return;
  const std::string managed = read_boot("jb_overlay/autostart.sh");
  const std::string marker = "# OPPO_MORVIA_MANAGED_V2\n";
  std::string edited = managed;
  edited.insert(edited.find(marker), "echo user \\\n");
  write_boot("jb_overlay/autostart.sh", edited, 0755);
  const std::string saved = read_boot("jb_overlay/.oppo-morvia-autostart.saved");

  sim_result r = uninstall(false);
  EXPECT_EQ(r.status, 3) << r;
  EXPECT_EQ(r.err,
            "INSTALL_ERROR application startup blocks changed or ambiguous; uninstall preserved "
            "user script\n")
      << r;
  EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), edited);
  EXPECT_EQ(read_boot("jb_overlay/.oppo-morvia-autostart.saved"), saved);
  EXPECT_TRUE(boot_exists("oppo-morvia/install.json"));
  EXPECT_FALSE(boot_exists("oppo-morvia/purge.pending"));

  edited.replace(edited.find("echo user \\\n"), 12, "echo user\n");
  write_boot("jb_overlay/autostart.sh", edited, 0755);
  r = uninstall(false);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, kPurged) << r;
  const std::string restored = read_boot("jb_overlay/autostart.sh");
  EXPECT_NE(restored.find("echo user\n(\n oppo_morvia_user_"), std::string::npos) << restored;
}

}  // namespace
