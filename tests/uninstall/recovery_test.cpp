// Uninstalls and installs killed, or failed, at numbered calls of a reference
// run (morvia-crashpoint) in simulated players: the next run must finish what
// the interrupted one started, or the failed one must have undone it, and
// leave exactly what an uninterrupted run leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "install/install_fixture.h"

namespace {

const char kPurged[] =
    "UNINSTALL_PURGED application_root_removed=1\n"
    "INSTALL_DONE action=uninstall boot_files_verified=1\n";

std::string with_waits(std::string config, char network, char usb) {
  config[config.find("AUTOSTART_WAIT_NETWORK=") + 23] = network;
  config[config.find("AUTOSTART_WAIT_USB=") + 19] = usb;
  return config;
}

// Shell helpers inside the player:
//   CP                the crash point tool
//   snapshot / restore  save the boot partition to /tmp/start and put it back
//   state [DIR]       every path of the boot partition (or of DIR in it) with
//                     its type and mode, and every file's digest: equal states
//                     print the same
const char kHelpers[] = R"sh(
CP=/tmp/morvia-sim/build/bin/morvia-crashpoint
snapshot() { rm -rf /tmp/start && cp -a /mnt/ubi_boot /tmp/start; }
restore() {
  find /mnt/ubi_boot -mindepth 1 -maxdepth 1 -exec rm -rf {} +
  cp -a /tmp/start/. /mnt/ubi_boot/
}
state() {
  (cd /mnt/ubi_boot/$1 && find . -printf '%p %y %m\n' | LC_ALL=C sort &&
   find . -type f -exec sha256sum {} + | LC_ALL=C sort) | sha256sum | cut -c1-16
}
)sh";

class UninstallRecovery : public install_player {
 protected:
  // What an earlier installer left: its direct-form hook (waits 0 and 1), the
  // factory script saved aside, one of its start scripts as the runtime
  // entry, its backup of the overlay script, and the waits it turned off.
  void legacy_installation() {
    stock_config = read_boot("jb_overlay/config.ini");
    ASSERT_EQ(mkdir(boot_path("oppo-morvia").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(boot_path("oppo-morvia/install-backup").c_str(), 0700), 0);
    write_boot("oppo-morvia/start.sh", sim_fixture("fixtures/starter-3.sh"), 0700);
    write_boot("oppo-morvia/install-backup/autostart.sh",
               sim_fixture("fixtures/legacy-autostart.sh"), 0600);
    write_boot("jb_overlay/autostart.sh", direct_autostart(0, 1), 0700);
    write_boot("jb_overlay/.oppo-morvia-autostart.saved", stock_autostart(), 0600);
    write_boot("jb_overlay/config.ini", with_waits(stock_config, '0', '0'), 0644);
  }
  // The overlay as the legacy uninstall gives it back.
  void expect_given_back() const {
    EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), stock_autostart());
    EXPECT_EQ(boot_mode("jb_overlay/autostart.sh"), 0755);
    EXPECT_EQ(read_boot("jb_overlay/config.ini"), with_waits(stock_config, '0', '1'));
    EXPECT_FALSE(boot_exists("jb_overlay/.oppo-morvia-autostart.saved"));
    EXPECT_FALSE(boot_exists("oppo-morvia"));
  }

  std::string stock_config;
};

// The lines "point N STATUS STATE" the loop below prints, one per point.
std::vector<std::string> point_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& l : sim_lines(out)) {
    if (l.rfind("point ", 0) == 0) lines.push_back(l);
  }
  return lines;
}

TEST_F(UninstallRecovery, ALegacyUninstallKilledAtAnyCallIsFinished) {
  legacy_installation();
  if (HasFatalFailure()) return;
  // The reference run numbers the calls and gives the end state. Every call
  // from the overlay's sync after autostart.sh went back on to the last is a
  // kill point, and every third one before it; after each, one more
  // --uninstall must reach that state.
  sim_result r = player(std::string(kHelpers) +
                        "snapshot\n"
                        "$CP --list /tmp/list -- morvia-install --uninstall >/tmp/out 2>&1\n"
                        "echo reference $? $(state)\n"
                        "cat /tmp/out\n"
                        "given_back=$(awk '$3 == \"fsync\" && $4 == \"'$OVERLAY'\" "
                        "{ print $1; exit }' /tmp/list)\n"
                        "last=$(wc -l < /tmp/list)\n"
                        "for n in $(seq 1 3 $((given_back - 1))) $(seq $given_back $last); do\n"
                        "  restore\n"
                        "  $CP --kill $n -- morvia-install --uninstall >/dev/null 2>&1\n"
                        "  morvia-install --uninstall >/tmp/out 2>&1\n"
                        "  echo point $n $? $(state) $(grep INSTALL_ERROR /tmp/out)\n"
                        "done\n");
  const std::vector<std::string> lines = sim_lines(r.out);
  ASSERT_GE(lines.size(), 4u) << r;
  ASSERT_EQ(lines[0].rfind("reference 0 ", 0), 0u) << r;
  const std::string end = lines[0].substr(12);
  ASSERT_EQ(r.out.substr(r.out.find('\n') + 1, sizeof kPurged - 1), kPurged) << r;
  // The config.ini replacement, start.sh, the saved startup and the purge
  // all come after the overlay's first sync.
  const std::vector<std::string> points = point_lines(r.out);
  ASSERT_GE(points.size(), 30u) << r;
  for (const std::string& p : points) {
    const std::string n = p.substr(6, p.find(' ', 6) - 6);
    EXPECT_EQ(p, "point " + n + " 0 " + end) << r;
  }
  expect_given_back();
}

TEST_F(UninstallRecovery, EveryOtherCommandPointsToTheUninstallThatFinishesIt) {
  legacy_installation();
  if (HasFatalFailure()) return;
  const std::string pkg = package(kR1);
  // Killed at the overlay's sync right after autostart.sh went back.
  sim_result r = player(std::string(kHelpers) +
                        "snapshot\n"
                        "$CP --list /tmp/list -- morvia-install --uninstall >/dev/null 2>&1\n"
                        "restore\n"
                        "n=$(awk '$3 == \"fsync\" && $4 == \"'$OVERLAY'\" "
                        "{ print $1; exit }' /tmp/list)\n"
                        "$CP --kill $n -- morvia-install --uninstall >/dev/null 2>&1\n"
                        "echo killed $?\n"
                        "before=$(state)\n"
                        "morvia-install --uninstall-keep-settings\n"
                        "morvia-install --install --source " +
                        pkg +
                        "\n"
                        "morvia-install --start\n"
                        "[ \"$(state)\" = \"$before\" ] && echo unchanged\n"
                        "morvia-install --uninstall\n");
  EXPECT_EQ(r.out,
            "killed 137\n"
            "unchanged\n" +
                std::string(kPurged))
      << r;
  EXPECT_EQ(r.err,
            "INSTALL_ERROR installed settings unavailable or full erase pending\n"
            "INSTALL_ERROR uninstall incomplete; finish uninstall before installing or starting "
            "Morvia\n"
            "INSTALL_ERROR uninstall incomplete; finish uninstall before installing or starting "
            "Morvia\n")
      << r;
  expect_given_back();
}

TEST_F(UninstallRecovery, TemporariesOfAKilledInstallDoNotOutliveTheUninstall) {
  const std::string pkg = package(kR1);
  // Reference: an install and an uninstall give the overlay back like this.
  // Then the install is killed at each sync of a temporary that was to
  // replace a boot file or the registration, and installed and uninstalled
  // again.
  sim_result r = player(std::string(kHelpers) +
                        "snapshot\n"
                        "$CP --list /tmp/list -- morvia-install --install --source " +
                        pkg +
                        " >/dev/null 2>&1\n"
                        "morvia-install --uninstall >/dev/null 2>&1\n"
                        "echo reference $(state jb_overlay)\n"
                        "for n in $(awk '$3 == \"fsync\" && $4 ~ /\\/\\.morvia-/ { print $1 }' "
                        "/tmp/list); do\n"
                        "  restore\n"
                        "  $CP --kill $n -- morvia-install --install --source " +
                        pkg +
                        " >/dev/null 2>&1\n"
                        "  left=$(find /mnt/ubi_boot -name '.morvia-*' | wc -l)\n"
                        "  morvia-install --install --source " +
                        pkg +
                        " >/dev/null 2>&1\n"
                        "  a=$?\n"
                        "  morvia-install --uninstall >/dev/null 2>&1\n"
                        "  echo point $n left=$left $a $? $(state jb_overlay)\n"
                        "done\n");
  const std::vector<std::string> lines = sim_lines(r.out);
  ASSERT_GE(lines.size(), 1u) << r;
  ASSERT_EQ(lines[0].rfind("reference ", 0), 0u) << r;
  const std::string end = lines[0].substr(10);
  const std::vector<std::string> points = point_lines(r.out);
  // The saved user startup, autostart.sh, config.ini and the registration.
  ASSERT_GE(points.size(), 4u) << r;
  for (const std::string& p : points) {
    const std::string n = p.substr(6, p.find(' ', 6) - 6);
    EXPECT_EQ(p, "point " + n + " left=1 0 0 " + end) << r;
  }
}

// An uninstall killed at its last call, the sync of /mnt/ubi_boot after the
// application root went: the rerun finds nothing installed, and what it then
// reports must hold after a power cut, so it makes that sync itself. Prints
// the last call of the reference run, the killed run's status and whether the
// root is still named, the rerun's status and output, and the directories the
// rerun synced.
sim_result rerun_after_the_last_call(const install_player& p) {
  return p.player(std::string(kHelpers) +
                  "snapshot\n"
                  "$CP --list /tmp/list -- morvia-install --uninstall >/dev/null 2>&1\n"
                  "restore\n"
                  "tail -n 1 /tmp/list | awk '{ print \"last\", $3, $4 }'\n"
                  "$CP --kill $(wc -l < /tmp/list) -- morvia-install --uninstall >/dev/null 2>&1\n"
                  "echo killed $? $(ls /mnt/ubi_boot | grep -c '^oppo-morvia$')\n"
                  "$CP --list /tmp/rerun -- morvia-install --uninstall 2>/dev/null\n"
                  "echo rerun $?\n"
                  "awk '$3 == \"fsync\" { print \"synced\", $4 }' /tmp/rerun | LC_ALL=C sort\n");
}

// report: what the rerun prints before its done line; synced: the
// directories it syncs, sorted.
void expect_the_rerun_syncs_before_it_reports(const sim_result& r, const std::string& report,
                                              const std::vector<std::string>& synced) {
  std::string out = r.out;
  // The crash point tool's own summary line, when it is printed on stdout.
  for (size_t at; (at = out.find("crashpoint ")) != std::string::npos;) {
    out.erase(at, out.find('\n', at) + 1 - at);
  }
  std::string expected = "last fsync /mnt/ubi_boot\nkilled 137 0\n" + report +
                         "INSTALL_DONE action=uninstall boot_files_verified=1\nrerun 0\n";
  for (const std::string& dir : synced) expected += "synced /mnt/ubi_boot" + dir + "\n";
  EXPECT_EQ(out, expected) << r;
}

TEST_F(UninstallRecovery, ARerunAfterTheRootWasRemovedSyncsBeforeItReports) {
  const std::string not_installed = "UNINSTALL_NOT_INSTALLED\n";
  {
    SCOPED_TRACE("plain");
    installed(package(kR1));
    if (HasFatalFailure()) return;
    expect_the_rerun_syncs_before_it_reports(rerun_after_the_last_call(*this), not_installed,
                                             {"", "/jb_overlay", "/jb_overlay/oppo-apps.d"});
  }
  {
    SCOPED_TRACE("legacy");
    // The earlier installer made no apps registry; the one the plain
    // uninstall left goes.
    ASSERT_EQ(rmdir(boot_path("jb_overlay/oppo-apps.d").c_str()), 0);
    legacy_installation();
    if (HasFatalFailure()) return;
    expect_the_rerun_syncs_before_it_reports(rerun_after_the_last_call(*this), not_installed,
                                             {"", "/jb_overlay"});
  }
  {
    // Without a boot overlay only the Extras registration starts the
    // application, and the registration-only uninstall runs.
    SCOPED_TRACE("Extras");
    ASSERT_EQ(system(("rm -rf '" + boot_path("jb_overlay") + "'").c_str()), 0);
    register_extras();
    installed(package(kR1));
    if (HasFatalFailure()) return;
    expect_the_rerun_syncs_before_it_reports(
        rerun_after_the_last_call(*this), "",
        {"", "/oppo-dv-mkv-extras", "/oppo-dv-mkv-extras/morvia"});
  }
}

// An uninstall killed at the sync right after it removed a registration (the
// overlay's apps registry, or the Extras registration without an overlay):
// the rerun finds the registration gone, purges, and reports the uninstall
// done, so it syncs the directory whose removal that was. Prints the killed
// run's status and the rerun's, then whether the rerun synced dir.
sim_result rerun_after_the_registration_sync(const install_player& p, const std::string& dir) {
  return p.player(std::string(kHelpers) + "d=/mnt/ubi_boot/" + dir +
                  "\n"
                  "snapshot\n"
                  "$CP --list /tmp/list -- morvia-install --uninstall >/dev/null 2>&1\n"
                  "restore\n"
                  "n=$(awk '$3 == \"fsync\" && $4 == \"'$d'\" { print $1; exit }' /tmp/list)\n"
                  "$CP --kill $n -- morvia-install --uninstall >/dev/null 2>&1\n"
                  "echo killed $?\n"
                  "$CP --list /tmp/rerun -- morvia-install --uninstall >/dev/null 2>&1\n"
                  "echo rerun $?\n"
                  "awk '$3 == \"fsync\" && $4 == \"'$d'\" { print \"synced\"; exit }' "
                  "/tmp/rerun\n");
}

TEST_F(UninstallRecovery, ARerunAfterTheRegistrationWasRemovedSyncsItsDirectory) {
  {
    SCOPED_TRACE("overlay");
    installed(package(kR1));
    if (HasFatalFailure()) return;
    const sim_result r = rerun_after_the_registration_sync(*this, "jb_overlay/oppo-apps.d");
    EXPECT_EQ(r.out, "killed 137\nrerun 0\nsynced\n") << r;
  }
  {
    SCOPED_TRACE("Extras");
    ASSERT_EQ(system(("rm -rf '" + boot_path("jb_overlay") + "'").c_str()), 0);
    register_extras();
    installed(package(kR1));
    if (HasFatalFailure()) return;
    const sim_result r = rerun_after_the_registration_sync(*this, "oppo-dv-mkv-extras/morvia");
    EXPECT_EQ(r.out, "killed 137\nrerun 0\nsynced\n") << r;
  }
}

// The directory sync right after a rename fails: the file is in place all
// the same, so the rollback must take it back too, leaving the overlay as it
// was, and the same command then finishes. Prints per uninstall form the
// overlay's state after the failed run, then after the rerun, then the states
// before and after an uninterrupted run.
sim_result fail_sync_after(const install_player& p, const std::string& dir,
                           const std::string& prefix) {
  return p.player(std::string(kHelpers) +
                  "point() {\n"
                  "  awk -v name=\"" +
                  dir + "/" + prefix +
                  "\" 'hit == 2 { print $1; exit }\n"
                  "    $3 == \"renameat\" && index($4, name) == 1 { hit++ }' /tmp/list\n"
                  "}\n"
                  "snapshot\n"
                  "echo before $(state jb_overlay)\n"
                  "for action in --uninstall --uninstall-keep-settings; do\n"
                  "  restore\n"
                  "  $CP --list /tmp/list -- morvia-install $action >/dev/null 2>&1\n"
                  "  restore\n"
                  "  $CP --fail $(point):EIO -- morvia-install $action 2>&1 >/dev/null |"
                  " grep -v '^crashpoint'\n"
                  "  echo failed $(state jb_overlay)\n"
                  "  morvia-install $action >/dev/null 2>&1\n"
                  "  echo rerun $? $(state jb_overlay)\n"
                  "done\n"
                  "restore\n"
                  "morvia-install --uninstall >/dev/null 2>&1\n"
                  "echo reference $(state jb_overlay)\n");
}

void expect_rolled_back_and_finished(const sim_result& r) {
  const std::vector<std::string> lines = sim_lines(r.out);
  ASSERT_EQ(lines.size(), 8u) << r;
  ASSERT_EQ(lines[0].rfind("before ", 0), 0u) << r;
  ASSERT_EQ(lines[7].rfind("reference ", 0), 0u) << r;
  const std::string before = lines[0].substr(7);
  const std::string end = lines[7].substr(10);
  for (size_t i = 1; i < 7; i += 3) {
    EXPECT_EQ(lines[i],
              "INSTALL_ERROR uninstall failed; managed hook restored and service remains stopped")
        << r;
    EXPECT_EQ(lines[i + 1], "failed " + before) << r;
    EXPECT_EQ(lines[i + 2], "rerun 0 " + end) << r;
  }
}

TEST_F(UninstallRecovery, ASyncFailingAfterConfigIniWentBackIsRolledBackWithTheRest) {
  // Waits that go back on at the uninstall, so config.ini changes.
  write_boot("jb_overlay/config.ini", with_waits(read_boot("jb_overlay/config.ini"), '1', '0'),
             0644);
  installed(package(kR1));
  if (HasFatalFailure()) return;
  // config.ini is the second boot file replaced.
  expect_rolled_back_and_finished(fail_sync_after(*this, "/mnt/ubi_boot/jb_overlay", ".morvia-"));
}

TEST_F(UninstallRecovery, ASyncFailingAfterTheRecordWasRewrittenIsRolledBackWithTheRest) {
  // No waits: the restored script is then the same at every run (with waits
  // to keep it would wrap the saved startup in a function of a random name).
  write_boot("jb_overlay/config.ini", with_waits(read_boot("jb_overlay/config.ini"), '0', '0'),
             0644);
  installed(package(kR1));
  if (HasFatalFailure()) return;
  // With another application registered the shared loader stays in the
  // restored script, which is then not the saved startup: a record left
  // rewritten would no longer vouch for the saved startup.
  ASSERT_EQ(mkdir(boot_path("jb_overlay/oppo-apps.d/other").c_str(), 0700), 0);
  write_boot("jb_overlay/oppo-apps.d/other/start.sh", "#!/bin/sh\n", 0700);
  // install.json is the second record written in the application root.
  expect_rolled_back_and_finished(fail_sync_after(*this, kRoot, ".save-"));
}

}  // namespace
