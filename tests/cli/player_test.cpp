// The command line end to end in a simulated player: the boot-partition lock,
// the Fenra maintenance markers, the error channel and the leased restart's
// checks of its inherited lease.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/sim.h"
#include "support/tmpdir.h"
#include "support/tree.h"

namespace {

const char kRejected[] = "INSTALL_ERROR installation rejected\n";
const char kBusy[] = "INSTALL_ERROR shared boot environment busy\n";
const char kFenra[] =
    "INSTALL_ERROR Fenra installation pending; complete Fenra maintenance first\n";

class PlayerCli : public sim_test {
 protected:
  // Runs the installer in the player and checks that it failed with exactly
  // this error line, printed nothing else, and left the boot partition alone.
  void expect_failure(const std::vector<std::string>& args, const std::string& line,
                      sim_options opts = {}) {
    tree_state before = tree_snapshot(boot_dir());
    std::vector<std::string> argv{"morvia-install"};
    argv.insert(argv.end(), args.begin(), args.end());
    sim_result r = run(argv, opts);
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err, line) << r;
    EXPECT_EQ(tree_snapshot(boot_dir()), before) << "the boot partition changed";
  }

  // Runs a shell script in the player and expects one status and no output.
  void expect_silent(const std::string& script, int status) {
    sim_result r = sh(script);
    EXPECT_EQ(r.status, status) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err, "") << r;
  }
};

TEST_F(PlayerCli, PackageActionsWithoutSourceAreRefused) {
  // Not a malformed line (status 2): each package action passes the grammar
  // without --source and is refused as a source that cannot be opened.
  for (const char* action : {"--plan", "--install", "--rollback"}) {
    SCOPED_TRACE(action);
    expect_failure({action}, kRejected);
    expect_failure({action, "--no-start"}, kRejected);
  }
}

TEST_F(PlayerCli, EveryActionIsAcceptedInAnyOrder) {
  // Accepted lines get past the grammar (status 3 here, never 2): nothing in
  // this player can complete an action. The package actions fail with the
  // initial text; the others need a native program, and none runs here.
  const char kNoNative[] = "INSTALL_ERROR unsupported native process identity\n";
  struct accepted_line {
    std::vector<std::string> args;
    const char* line;
  };
  const accepted_line accepted[] = {
      {{"--no-start", "--source", "/x", "--install"}, kRejected},
      {{"--source", "/x", "--plan", "--source", "/y"}, kRejected},
      {{"--rollback", "--no-start", "--source", "/x"}, kRejected},
      {{"--uninstall"}, kNoNative},
      {{"--uninstall-keep-settings", "--no-start"}, kNoNative},
      {{"--start", "--source", "/x"}, kNoNative},
      {{"--stop"}, kNoNative},
  };
  for (const accepted_line& a : accepted) {
    SCOPED_TRACE(a.args[0] + " ...");
    expect_failure(a.args, a.line);
  }
  // A restart looks for the installation first, finds none, and refuses
  // without leaving an application root or a lease file behind.
  expect_failure({"--restart-services"}, kRejected);
}

TEST_F(PlayerCli, ServiceCommandsWithNothingInstalledChangeNothing) {
  // With the native program idle at home every service command gets as far
  // as the installation itself. Neither a missing application root nor an
  // empty one holds an installation, and a refusal creates neither the root
  // nor its lease file.
  sim_options home;
  home.native = {"home"};
  for (bool root : {false, true}) {
    SCOPED_TRACE(root ? "empty application root" : "no application root");
    if (root) {
      ASSERT_EQ(mkdir(boot_path("oppo-morvia").c_str(), 0700), 0);
    }
    for (const char* action : {"--start", "--stop", "--restart-services"}) {
      SCOPED_TRACE(action);
      expect_failure({action}, kRejected, home);
    }
  }
}

TEST_F(PlayerCli, SecondMaintainerFailsWhileBootPartitionIsLocked) {
  // flock(1) holds the lock on /mnt/ubi_boot through its own open of the
  // directory for as long as the installer it runs.
  const std::string src = sim_path(scratch());
  for (const char* action : {"--install", "--uninstall", "--restart-services"}) {
    SCOPED_TRACE(action);
    tree_state before = tree_snapshot(boot_dir());
    sim_result held =
        run({"flock", "-n", "/mnt/ubi_boot", "morvia-install", action, "--source", src});
    EXPECT_EQ(held.status, 3) << held;
    EXPECT_EQ(held.out, "") << held;
    EXPECT_EQ(held.err, kBusy) << held;
    EXPECT_EQ(tree_snapshot(boot_dir()), before) << "the boot partition changed";
  }
  // Once the holder is gone the same line gets past the lock again, as far as
  // the package it names.
  expect_failure({"--install", "--source", src}, "INSTALL_ERROR package manifest unavailable\n");
}

TEST_F(PlayerCli, FenraMaintenanceMarkersRefuseEveryAction) {
  const std::string dir = boot_path("oppo-fenra-maintenance");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // An empty maintenance directory is no marker.
  expect_failure({"--install"}, kRejected);

  struct marker {
    const char* what;
    void (*make)(const std::string& dir);
  };
  const marker cases[] = {
      {"bootstrap.json file",
       [](const std::string& d) { write_file(d + "/bootstrap.json", "{}", 0644); }},
      {"transaction.json file",
       [](const std::string& d) { write_file(d + "/transaction.json", "{}", 0600); }},
      {"bootstrap.json dangling link",
       [](const std::string& d) {
         ASSERT_EQ(symlink("/nonexistent", (d + "/bootstrap.json").c_str()), 0);
       }},
      {"transaction.json directory",
       [](const std::string& d) { ASSERT_EQ(mkdir((d + "/transaction.json").c_str(), 0700), 0); }},
  };
  for (const marker& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(dir);
    expect_failure({"--install", "--source", sim_path(scratch())}, kFenra);
    expect_failure({"--uninstall-keep-settings"}, kFenra);
    remove((dir + "/bootstrap.json").c_str());
    remove((dir + "/transaction.json").c_str());
  }

  // A marker that cannot be looked up counts as present.
  ASSERT_EQ(rmdir(dir.c_str()), 0);
  write_boot("oppo-fenra-maintenance", "not a directory");
  expect_failure({"--stop"}, kFenra);
}

TEST_F(PlayerCli, UpdateFormsAreAccepted) {
  // They fail here (nothing to inspect, apply or recover) without a word on
  // either stream: the update forms report through their status files.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--ota-inspect", "--source", "/x"},
           {"--ota-apply", "--source", "/x"},
           {"--ota-apply", "--source", "/x", "--lease", "5"},
           {"--ota-recover"},
       }) {
    std::string line;
    for (const std::string& a : args) line += a + " ";
    SCOPED_TRACE(line);
    std::vector<std::string> argv{"morvia-install"};
    argv.insert(argv.end(), args.begin(), args.end());
    sim_result r = run(argv);
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err, "") << r;
  }
}

TEST_F(PlayerCli, HomeScreenQuestionWithoutNativeProgram) {
  // No native program runs in this player: not idle at home, and the
  // question is answered by the status alone.
  expect_silent("morvia-install --service-home", 3);
  expect_silent("morvia-install --ota-idle", 3);
}

// The update service's runtime directory, and a shell that holds the update
// lease on descriptor 7 the way the service hands it down.
const char kRuntime[] =
    "umask 077; mkdir -p /tmp/oppo-morvia-runtime/app-update; "
    "cd /tmp/oppo-morvia-runtime/app-update; ";
const char kHeldLease[] = "exec 7>>update.lock; flock -n 7 || exit 99; ";
// The state in which the application's update service asks for a restart.
const char kAsked[] =
    "(umask 077; mkdir -p /tmp/oppo-morvia-service; "
    "printf running > /tmp/oppo-morvia-service/service-action); ";

TEST_F(PlayerCli, LeasedRestartRefusesBadLeases) {
  struct lease_case {
    const char* what;
    std::string script;
  };
  const lease_case cases[] = {
      {"no runtime directory", std::string("cd /tmp; ") + kHeldLease +
                                   "morvia-install --restart-services --lease 7 --restart"},
      {"runtime directory open to others",
       std::string(kRuntime) + "chmod 0755 .; " + kHeldLease +
           "morvia-install --restart-services --lease 7 --restart"},
      {"standard stream", std::string(kRuntime) + kHeldLease +
                              "morvia-install --restart-services --lease 2 --restart"},
      {"letter in token", std::string(kRuntime) + kHeldLease +
                              "morvia-install --restart-services --lease 7a --restart"},
      {"descriptor not open", std::string(kRuntime) + kHeldLease +
                                  "morvia-install --restart-services --lease 8 --restore"},
      {"descriptor of another file", std::string(kRuntime) + kHeldLease +
                                         "exec 8>>other.lock; flock -n 8; "
                                         "morvia-install --restart-services --lease 8 --restore"},
      {"lock held through another open",
       std::string(kRuntime) + kHeldLease +
           "exec 8>>update.lock; morvia-install --restart-services --lease 8 --restore"},
      {"update.lock not private",
       std::string(kRuntime) + kHeldLease +
           "chmod 0644 update.lock; morvia-install --restart-services --lease 7 --restore"},
  };
  // The application asked for the restart, so only the lease can refuse it;
  // nothing runs, so the state stays as it was.
  for (const lease_case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_silent(std::string(kAsked) + c.script +
                      "; s=$?; [ \"$(cat /tmp/oppo-morvia-service/service-action)\" = running ] "
                      "|| exit 97; exit $s",
                  2);
  }
}

TEST_F(PlayerCli, LeasedRestartRunsOnlyWhenTheServiceAskedForIt) {
  struct state_case {
    const char* what;
    const char* setup;  // leaves the service-action file as the case needs it
    const char* mode;
    const char* after;  // the file's content afterwards
  };
  const state_case refused[] = {
      {"no service directory", "", "--restart", "(absent)"},
      {"idle", "printf idle > $A", "--restart", "idle"},
      {"ready with a newline reads as idle", "printf 'ready\\n' > $A", "--restart", "ready\n"},
      {"restart queued", "printf restart_queued > $A", "--restore", "restart_queued"},
      {"return home", "printf return_home > $A", "--restore", "return_home"},
      {"running, but readable by others", "printf running > $A; chmod 644 $A", "--restart",
       "running"},
  };
  const std::string prelude =
      "A=/tmp/oppo-morvia-service/service-action; "
      "(umask 077; mkdir -p /tmp/oppo-morvia-service); ";
  const std::string report = "; echo \"status $?\"; cat $A 2>/dev/null || echo '(absent)'";
  for (const state_case& c : refused) {
    SCOPED_TRACE(c.what);
    const std::string setup =
        *c.setup == '\0' ? std::string("A=/tmp/none/service-action; ") : prelude + c.setup + "; ";
    tree_state before = tree_snapshot(boot_dir());
    sim_result r = sh(std::string(kRuntime) + kHeldLease + setup +
                      "morvia-install --restart-services --lease 7 " + c.mode + report);
    // Nothing ran: no result line, no error line, no change.
    EXPECT_EQ(r.out, std::string("status 2\n") + c.after + (*c.setup ? "" : "\n")) << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_EQ(tree_snapshot(boot_dir()), before) << "the boot partition changed";
  }

  // Asked for: the run happens (and fails here, nothing being installed),
  // and the outcome is recorded.
  for (const char* mode : {"--restore", "--restart"}) {
    SCOPED_TRACE(mode);
    sim_result r = sh(std::string(kAsked) + kRuntime + kHeldLease +
                      "A=/tmp/oppo-morvia-service/service-action; "
                      "morvia-install --restart-services --lease 7 " +
                      mode + report);
    EXPECT_EQ(r.out, "status 3\nfailed") << r;
    EXPECT_EQ(r.err, kRejected) << r;
  }
}

}  // namespace
