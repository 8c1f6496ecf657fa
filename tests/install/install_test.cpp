// The main paths of --plan, --install and --rollback end to end: what a first
// install leaves in the boot overlay and the application root byte for byte,
// a managed upgrade, a legacy hook and a legacy installation taken over, an
// Extras-only installation, the rollback, and the completion that leaves one
// release.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "boot/hook.h"
#include "boot/registration.h"
#include "install/install_fixture.h"
#include "package/manifest.h"
#include "support/tmpdir.h"
#include "support/tree.h"

namespace {

const char kDone[] = "INSTALL_DONE action=install boot_files_verified=1\n";
const char kReady[] = "INSTALL_ENTRY_READY native_callback_confirmed=1\n";
const char kUserHook[] = "INSTALL_USER_HOOK preserved=1 owned_blocks=verified\n";
// The fixed margin the plan adds to a payload; a reinstall of the installed release needs only
// this.
const std::string kMargin = "2097152";

// The bytes of the package's component files, as its manifest counts them.
uint64_t payload_of(const std::string& pkg) {
  // Only the component files named in inst_names are summed, and a name absent from the package
  // adds nothing.
  uint64_t total = 0;
  for (const char* name : inst_names) {
    struct stat st {};
    if (stat((pkg + "/" + name).c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

std::string config_with_waits_off(std::string config) {
  const std::string on = "AUTOSTART_WAIT_NETWORK=1";
  // The first occurrence is replaced. If the config lacks the text, find returns npos and replace
  // throws std::out_of_range. After an install, the network wait is off in config.ini and moves
  // into the hook instead.
  config.replace(config.find(on), on.size(), "AUTOSTART_WAIT_NETWORK=0");
  return config;
}

class InstallPlayer : public install_player {};

TEST_F(InstallPlayer, PlanReportsAndChangesNothing) {
  const std::string pkg = package(kR1);
  const std::string payload = std::to_string(payload_of(pkg));
  // The same number as kMargin, added to the payload: a first install needs both.
  const std::string required = std::to_string(payload_of(pkg) + 2097152);

  tree_state before = tree_snapshot(boot_dir());
  sim_result r = installer({"--plan", "--source", pkg});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "") << r;
  // regex_match must cover all of stdout; only free_bytes varies between runs, so it alone is a
  // pattern.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("INSTALL_STORAGE free_bytes=[0-9]+ required_bytes=" + required +
                        " reclaimable_bytes=0 reuse=0 read_only=1\n"
                        "INSTALL_PLAN release=" +
                        kR1 + " payload_bytes=" + payload +
                        " hook=autostart.sh preserve_legacy=1 wait_network=0 wait_usb=0 "
                        "firmware_changes=0\n"
                        "INSTALL_DONE action=plan boot_files_verified=1\n")))
      << r;
  // Snapshots taken before and after must match exactly: --plan writes nothing.
  EXPECT_EQ(tree_snapshot(boot_dir()), before) << "--plan changed the boot partition";

  // Installed: the same package needs only the margin, a new one its payload;
  // the installed release is never counted as reclaimable.
  installed(pkg);
  before = tree_snapshot(boot_dir());
  // Planning the installed package again: reuse=1, and required_bytes drops to the margin.
  r = installer({"--plan", "--source", pkg});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("required_bytes=" + kMargin +
                                                  " reclaimable_bytes=0 reuse=1 read_only=1\n")))
      << r;
  // A different release needs payload plus margin again. The only stored release is the installed
  // one, so reclaimable stays 0.
  r = installer({"--plan", "--source", package(kR2)});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("required_bytes=" + required +
                                                  " reclaimable_bytes=0 reuse=0 read_only=1\n")))
      << r;
  EXPECT_EQ(tree_snapshot(boot_dir()), before) << "--plan changed the boot partition";
}

TEST_F(InstallPlayer, PlanCountsOldReleasesAsReclaimable) {
  const std::string p1 = package(kR1);
  installed(package(kR2));
  // Storing kR1 after kR2 is installed leaves one old release in the store for the plan to count.
  store_release(p1);
  const tree_state before = tree_snapshot(boot_dir());
  sim_result r = installer({"--plan", "--source", package(kR3)});
  EXPECT_EQ(r.status, 0) << r;
  // The stored release counts with its manifest.
  struct stat manifest {};
  ASSERT_EQ(stat((p1 + "/manifest.json").c_str(), &manifest), 0);
  // Expected reclaimable bytes: the host package's component sizes plus its manifest.json size.
  const std::string bytes = std::to_string(payload_of(p1) + manifest.st_size);
  EXPECT_TRUE(std::regex_search(r.out, std::regex(" reclaimable_bytes=" + bytes + " reuse=0 ")))
      << r;
  EXPECT_EQ(tree_snapshot(boot_dir()), before) << "--plan changed the boot partition";
}

// The user's autostart.sh on a first install, and what of it moves into the
// managed script in front of the owned hook.
struct first_install_case {
  // Also the test's parameter name, so it may hold only letters, digits and underscores.
  const char* name;
  std::string prefix;   // after the user's first line; moves into the managed script
  std::string carried;  // the part of the prefix after the loader
};

// Lets gtest print a case by its name in failure messages, not as raw bytes.
void PrintTo(const first_install_case& c, std::ostream* os) {
  *os << c.name;
}

class FirstInstall : public install_player,
                     public ::testing::WithParamInterface<first_install_case> {};

TEST_P(FirstInstall, LeavesExactlyTheManagedFiles) {
  const first_install_case& c = GetParam();
  const std::string user_rest = "# the user's own line\necho started > /dev/null\n";
  // The user script is the shebang, the case's prefix, then user_rest. The saved copy at 712 drops
  // the prefix, and the managed script takes only the carried part.
  const std::string user = "#!/bin/sh\n" + c.prefix + user_rest;
  write_boot("jb_overlay/autostart.sh", user, 0755);
  const std::string config = read_boot("jb_overlay/config.ini");
  const std::string pkg = package(kR1);

  sim_result r = install(pkg);
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "") << r;
  // Stdout must be exactly these four lines, in this order.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("INSTALL_STORAGE free_bytes=[0-9]+ required_bytes=[0-9]+ read_only=0\n" +
                        std::string(kReady) + "INSTALL_HISTORY removed=0 remaining=0\n" + kDone)))
      << r;

  // The boot overlay.
  const std::string managed = managed_autostart(c.carried, 1, 0);
  const std::string saved = "#!/bin/sh\n" + user_rest;
  EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), managed);
  EXPECT_EQ(boot_mode("jb_overlay/autostart.sh"), 0700);
  EXPECT_EQ(owner("jb_overlay/autostart.sh"), "0:0");
  EXPECT_EQ(read_boot("jb_overlay/.oppo-morvia-autostart.saved"), saved);
  EXPECT_EQ(boot_mode("jb_overlay/.oppo-morvia-autostart.saved"), 0600);
  EXPECT_EQ(owner("jb_overlay/.oppo-morvia-autostart.saved"), "0:0");
  EXPECT_EQ(read_boot("jb_overlay/config.ini"), config_with_waits_off(config));
  EXPECT_EQ(boot_mode("jb_overlay/config.ini"), 0644);
  EXPECT_EQ(read_boot("jb_overlay/oppo-apps.d/morvia/start.sh"), morvia_registration);
  EXPECT_EQ(boot_mode("jb_overlay/oppo-apps.d/morvia/start.sh"), 0700);

  // The application root.
  const std::string entry = read_file(pkg + "/start.sh");
  // The current file holds the release id and a line feed.
  EXPECT_EQ(read_root("current"), kR1 + "\n");
  EXPECT_EQ(boot_mode("oppo-morvia/current"), 0600);
  EXPECT_EQ(read_root("start.sh"), entry);
  EXPECT_EQ(boot_mode("oppo-morvia/start.sh"), 0700);
  EXPECT_EQ(owner("oppo-morvia/start.sh"), "0:0");
  EXPECT_EQ(releases(), std::vector<std::string>{kR1});
  // The backups hold the files as they were before the install: the config with its waits, and the
  // user script with its prefix.
  EXPECT_EQ(read_root("install-backup/config.ini"), config);
  EXPECT_EQ(read_root("install-backup/autostart.sh"), user);
  EXPECT_EQ(boot_mode("oppo-morvia/install-backup/autostart.sh"), 0600);
  EXPECT_EQ(boot_mode("oppo-morvia/install.json"), 0600);
  // The record is compared byte for byte. script_mode 493 is the decimal of 0755, the mode the
  // user script was written with. The digests are of the saved script and of the managed one.
  EXPECT_EQ(read_root("install.json"),
            "{\"schema\":1,\"installed\":true,\"release\":\"" + kR1 +
                "\",\"previous\":\"\",\"revision\":1,\"starter_hash\":\"" + sha(entry) +
                "\",\"original_script\":\"" + sha(saved) + "\",\"managed_script\":\"" +
                sha(managed) +
                "\",\"script_mode\":493,\"script_uid\":0,\"script_gid\":0,\"network\":1,"
                "\"usb\":0}");
}

// loader_and_fenra carries only the Fenra block, because the managed script already starts with
// the loader; fenra_line carries its marker line alone.
INSTANTIATE_TEST_SUITE_P(
    UserScripts, FirstInstall,
    ::testing::Values(
        first_install_case{"plain", "", ""}, first_install_case{"loader", shared_apps_loader, ""},
        first_install_case{"loader_and_fenra",
                           shared_apps_loader + sim_fixture("fixtures/fenra-block-1.sh"),
                           sim_fixture("fixtures/fenra-block-1.sh")},
        first_install_case{"fenra_line", "# OPPO_FENRA_APPS_V1\n", "# OPPO_FENRA_APPS_V1\n"}),
    [](const ::testing::TestParamInfo<first_install_case>& p) { return p.param.name; });

TEST_F(InstallPlayer, UpgradeKeepsUserEditsAndLeavesOneRelease) {
  installed(package(kR1));
  const std::string saved = read_boot("jb_overlay/.oppo-morvia-autostart.saved");
  std::string edited = read_boot("jb_overlay/autostart.sh");
  // One line is put before the V2 marker and one after the trailing exit, so edits on both sides
  // of the owned hook are covered.
  edited.insert(edited.find("# OPPO_MORVIA_MANAGED_V2"), "echo before the hook\n");
  edited += "echo after exit\n";
  write_boot("jb_overlay/autostart.sh", edited, 0700);

  // Revision 2 of kR2 replaces revision 1 of kR1. $LOG shows which release the fake application
  // started.
  sim_result r = player("morvia-install --install --source " + package(kR2, 2) +
                        "; echo status $?\n"
                        "cat $LOG\n");
  EXPECT_EQ(count_of(r.out, "status 0\n"), 1u) << r;
  EXPECT_EQ(count_of(r.out, kUserHook), 1u) << r;
  // The upgrade removes the old kR1 release, leaving only kR2 in the store.
  EXPECT_EQ(count_of(r.out, "INSTALL_HISTORY removed=1 remaining=0\n"), 1u) << r;
  EXPECT_EQ(count_of(r.out, "start release=" + kR2), 1u) << r;
  EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), edited);
  EXPECT_EQ(read_boot("jb_overlay/.oppo-morvia-autostart.saved"), saved);
  EXPECT_EQ(read_root("current"), kR2 + "\n");
  EXPECT_EQ(releases(), std::vector<std::string>{kR2});
  // The edited script is kept byte for byte, and its digest becomes the recorded managed script.
  EXPECT_EQ(record_member("managed_script"), "\"" + sha(edited) + "\"");
  EXPECT_EQ(record_member("revision"), "2");
  EXPECT_EQ(record_member("installed"), "true");
}

// An earlier release's direct-form hook: regenerated when untouched, migrated
// in place (user lines kept) when edited.
TEST_F(InstallPlayer, DirectFormHookIsRegeneratedOrMigrated) {
  struct hook_case {
    const char* name;
    std::string user_line;  // placed between the marker and the direct start block
  };
  // The untouched case must run first: each iteration installs over the state the previous one
  // left.
  const hook_case cases[] = {{"untouched", ""}, {"edited", "echo between\n"}};
  installed(package(kR1));
  std::string release = kR1;
  uint32_t revision = 1;
  for (const hook_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string direct = direct_autostart(1, 0);
    direct.insert(direct.find(inst_direct_start), c.user_line);
    const std::string recorded = record_member("managed_script");
    std::string record = read_root("install.json");
    // The recorded managed_script is pointed at the digest of the direct-form text about to be
    // written, so the file matches the record.
    record.replace(record.find(recorded), recorded.size(), "\"" + sha(direct) + "\"");
    write_boot("oppo-morvia/install.json", record, 0600);
    write_boot("jb_overlay/autostart.sh", direct, 0700);

    // The release alternates and the revision rises: kR2 at revision 2, then kR1 at revision 3.
    // Each install therefore differs from the one in place.
    release = release == kR1 ? kR2 : kR1;
    sim_result r = install(package(release, ++revision));
    ASSERT_EQ(r.status, 0) << r;
    // The user-hook line is printed only when a user line had to be carried over.
    EXPECT_EQ(count_of(r.out, kUserHook), c.user_line.empty() ? 0u : 1u) << r;
    std::string expected = managed_autostart("", 1, 0);
    const std::string marker = "# OPPO_MORVIA_MANAGED_V2\n";
    // A carried user line lands right after the V2 marker, ahead of the hook body.
    expected.insert(expected.find(marker) + marker.size(), c.user_line);
    EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), expected);
    EXPECT_EQ(boot_mode("jb_overlay/autostart.sh"), 0700);
    EXPECT_EQ(record_member("managed_script"), "\"" + sha(expected) + "\"");
  }
}

TEST_F(InstallPlayer, LegacyInstallationIsRecovered) {
  // What the earlier installer left: its exact direct-form hook (waits 0, 1),
  // the factory script saved aside, one of its start scripts as the entry.
  ASSERT_EQ(mkdir(boot_path("oppo-morvia").c_str(), 0700), 0);
  const std::string entry = sim_fixture("fixtures/starter-3.sh");
  write_boot("oppo-morvia/start.sh", entry, 0700);
  write_boot("jb_overlay/autostart.sh", direct_autostart(0, 1), 0700);
  write_boot("jb_overlay/.oppo-morvia-autostart.saved", stock_autostart(), 0600);
  const std::string config = read_boot("jb_overlay/config.ini");

  sim_result r = install(package(kR1));
  ASSERT_EQ(r.status, 0) << r;
  // The recovery keeps the saved factory script as the original. The waits (0, 1) come from the
  // direct hook into the new managed script.
  EXPECT_EQ(count_of(r.out, "INSTALL_LEGACY_RECOVERED original_autostart_preserved=1\n"), 1u) << r;
  EXPECT_EQ(count_of(r.out, kReady), 1u) << r;
  const std::string managed = managed_autostart("", 0, 1);
  EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), managed);
  EXPECT_EQ(read_boot("jb_overlay/.oppo-morvia-autostart.saved"), stock_autostart());
  EXPECT_EQ(read_boot("jb_overlay/config.ini"), config_with_waits_off(config));
  EXPECT_EQ(read_root("start.sh"), read_file(package(kR1) + "/start.sh"));
  EXPECT_EQ(record_member("original_script"), "\"" + sha(stock_autostart()) + "\"");
  EXPECT_EQ(record_member("managed_script"), "\"" + sha(managed) + "\"");
  // 493 is 0755 in decimal, although the legacy hook was written 0700.
  EXPECT_EQ(record_member("script_mode"), "493");
  EXPECT_EQ(record_member("network"), "0");
  EXPECT_EQ(record_member("usb"), "1");
  // No backups of a legacy installation: the saved startup is the user's.
  EXPECT_FALSE(exists(root_path("install-backup/autostart.sh")));
}

TEST_F(InstallPlayer, NoStartCommitsWithoutStarting) {
  sim_result r = player("morvia-install --install --no-start --source " + package(kR1) +
                        "; echo status $?\n"
                        "sleep 0.3; cat $LOG 2>/dev/null\n");
  // Everything from INSTALL_HISTORY on must be exactly the history, done and status lines. With no
  // start, no readiness line comes before them.
  EXPECT_EQ(r.out.substr(r.out.find("INSTALL_HISTORY")),
            "INSTALL_HISTORY removed=0 remaining=0\n" + std::string(kDone) + "status 0\n")
      << r;
  EXPECT_EQ(count_of(r.out, kReady), 0u) << r;
  EXPECT_EQ(record_member("installed"), "true");
  // An empty result means the member is absent from install.json.
  EXPECT_EQ(record_member("start_deferred"), "");
  // The stop request of the commit stays until someone starts the application.
  EXPECT_EQ(read_root("config/service.stop"), "installer\n");
}

TEST_F(InstallPlayer, ExtrasInstallTouchesNoOverlayFile) {
  register_extras();
  // The overlay snapshot is taken before any install and compared at the end, after two installs.
  const tree_state overlay = tree_snapshot(boot_path("jb_overlay"));
  const std::string p1 = package(kR1);
  sim_result r = installer({"--plan", "--source", p1});
  EXPECT_EQ(r.status, 0) << r;
  // With the Extras registration present, the plan chooses the extras hook in place of
  // autostart.sh.
  EXPECT_EQ(count_of(r.out, " hook=extras "), 1u) << r;

  r = install(p1);
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(count_of(r.out, kReady), 1u) << r;
  // Both script digests hold the same fixed value, because no overlay script is involved.
  EXPECT_EQ(record_member("original_script"), "\"" + std::string(kExtrasOnlyHash) + "\"");
  EXPECT_EQ(record_member("managed_script"), "\"" + std::string(kExtrasOnlyHash) + "\"");
  EXPECT_EQ(record_member("installed"), "true");
  r = install(package(kR2, 2));
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(read_root("current"), kR2 + "\n");
  EXPECT_EQ(releases(), std::vector<std::string>{kR2});
  // The Extras entry point is written exactly as morvia_extra holds it.
  EXPECT_EQ(read_boot("oppo-dv-mkv-extras/morvia/start.sh"), morvia_extra);
  EXPECT_EQ(tree_snapshot(boot_path("jb_overlay")), overlay) << "the overlay changed";
  EXPECT_FALSE(exists(root_path("install-backup/autostart.sh")));
}

TEST_F(InstallPlayer, RollbackReturnsToThePreviousRelease) {
  const std::string p1 = package(kR1);
  installed(p1);
  const std::string hook = read_boot("jb_overlay/autostart.sh");
  installed(package(kR2, 2));
  // kR1 is put back in the store and set as previous by hand: the kR2 install had removed it from
  // history.
  store_release(p1);
  set_previous(kR1);

  // The rollback source is the stored release directory inside the application root.
  sim_result r = player("morvia-install --rollback --source $ROOT/releases/" + kR1 +
                        "; echo status $?\n"
                        "cat $LOG\n");
  EXPECT_EQ(count_of(r.out,
                     "INSTALL_HISTORY removed=1 remaining=0\n"
                     "INSTALL_DONE action=rollback boot_files_verified=1\nstatus 0\n"),
            1u)
      << r;
  EXPECT_EQ(count_of(r.out, "start release=" + kR1), 1u) << r;
  EXPECT_EQ(read_root("current"), kR1 + "\n");
  EXPECT_EQ(releases(), std::vector<std::string>{kR1});
  EXPECT_EQ(record_member("release"), "\"" + kR1 + "\"");
  EXPECT_EQ(record_member("previous"), "\"\"");
  // The revision returns to 1, the stored kR1 package's own.
  EXPECT_EQ(record_member("revision"), "1");
  // The overlay hook is the same as after the first install; the rollback leaves the boot script
  // alone.
  EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), hook);
}

TEST_F(InstallPlayer, LegacyReleaseIsStartedButNotAwaited) {
  // A legacy release (home-watch form) cannot report readiness; its start
  // script only leaves a mark.
  pkg_options legacy;
  legacy.release = kR1;
  legacy.legacy = true;
  legacy.name = "legacy";
  legacy.start_script = "#!/bin/sh\necho started > /tmp/morvia-sim/legacy-started\n";
  const std::string p1 = package(legacy);
  // A legacy package can only come back through a rollback, so a direct install is refused.
  sim_result refused = installer({"--install", "--source", p1});
  EXPECT_EQ(refused.err,
            "INSTALL_ERROR legacy package is only accepted as the installed previous rollback\n")
      << refused;

  installed(package(kR2, 2));
  store_release(p1);
  set_previous(kR1);
  // wait_for polls for the mark, since the legacy start script runs without readiness being
  // awaited.
  sim_result r = player("morvia-install --rollback --source $ROOT/releases/" + kR1 +
                        "; echo status $?\n"
                        "wait_for /tmp/morvia-sim/legacy-started started && echo marked\n");
  EXPECT_EQ(count_of(r.out, "status 0\n"), 1u) << r;
  EXPECT_EQ(count_of(r.out, "marked\n"), 1u) << r;
  // No readiness line: a legacy release cannot report it.
  EXPECT_EQ(count_of(r.out, kReady), 0u) << r;
  EXPECT_EQ(read_root("current"), kR1 + "\n");
}

TEST_F(InstallPlayer, HistoryCollectsEveryOtherRelease) {
  installed(package(kR1));
  store_release(package(kR0));
  store_release(package(kR2));
  sim_result r = install(package(kR3, 3));
  ASSERT_EQ(r.status, 0) << r;
  // The three removed are kR1, which was installed, and the stored kR0 and kR2.
  EXPECT_EQ(count_of(r.out, "INSTALL_HISTORY removed=3 remaining=0\n"), 1u) << r;
  EXPECT_EQ(releases(), std::vector<std::string>{kR3});

  // Something the collection may not touch keeps the history from completing;
  // the committed release stays, and the same install finishes the job.
  ASSERT_EQ(mkdir(root_path("releases/tmp").c_str(), 0700), 0);
  const std::string p2 = package(kR2, 4);
  r = install(p2);
  // Status 3 even though the release is committed; removed=1 is kR3, and remaining=1 is the tmp
  // directory.
  EXPECT_EQ(r.status, 3) << r;
  EXPECT_EQ(count_of(r.out, "INSTALL_HISTORY removed=1 remaining=1\n"), 1u) << r;
  EXPECT_EQ(r.err,
            "INSTALL_ERROR installed release committed; history cleanup incomplete, retry with "
            "the same package\n")
      << r;
  EXPECT_EQ(read_root("current"), kR2 + "\n");
  EXPECT_EQ(record_member("installed"), "true");
  // With tmp gone, the same package completes: nothing is left to remove, and the store holds only
  // kR2.
  ASSERT_EQ(rmdir(root_path("releases/tmp").c_str()), 0);
  r = install(p2);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(count_of(r.out, "INSTALL_HISTORY removed=0 remaining=0\n"), 1u) << r;
  EXPECT_EQ(releases(), std::vector<std::string>{kR2});
}

}  // namespace
