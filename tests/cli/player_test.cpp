// The command line end to end in a simulated player: the boot-partition lock,
// the Fenra maintenance markers, the error channel and the leased restart's
// checks of its inherited lease.
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/sim.h"
#include "support/tmpdir.h"

namespace {

const char kRejected[] = "INSTALL_ERROR installation rejected\n";
const char kBusy[] = "INSTALL_ERROR shared boot environment busy\n";
const char kFenra[] =
    "INSTALL_ERROR Fenra installation pending; complete Fenra maintenance first\n";

// Everything observable about a tree: type, mode, owner, size, modification
// time and, for files and links, the contents.
using tree_state = std::map<std::string, std::string>;

tree_state* g_walk = nullptr;
size_t g_root_len = 0;

int record_entry(const char* path, const struct stat* st, int, struct FTW*) {
  std::string v = std::to_string(st->st_mode) + " " + std::to_string(st->st_uid) + " " +
                  std::to_string(st->st_size) + " " + std::to_string(st->st_mtim.tv_sec) + "." +
                  std::to_string(st->st_mtim.tv_nsec);
  if (S_ISREG(st->st_mode)) v += " " + read_file(path);
  if (S_ISLNK(st->st_mode)) {
    char target[4096];
    ssize_t n = readlink(path, target, sizeof target);
    if (n > 0) v += " -> " + std::string(target, static_cast<size_t>(n));
  }
  (*g_walk)[std::string(path).substr(g_root_len)] = v;
  return 0;
}

tree_state snapshot(const std::string& root) {
  tree_state s;
  g_walk = &s;
  g_root_len = root.size();
  nftw(root.c_str(), record_entry, 16, FTW_PHYS);
  g_walk = nullptr;
  return s;
}

class PlayerCli : public sim_test {
 protected:
  // Runs the installer in the player and checks that it failed with exactly
  // this error line, printed nothing else, and left the boot partition alone.
  void expect_failure(const std::vector<std::string>& args, const std::string& line,
                      sim_options opts = {}) {
    tree_state before = snapshot(boot_dir());
    std::vector<std::string> argv{"morvia-install"};
    argv.insert(argv.end(), args.begin(), args.end());
    sim_result r = run(argv, opts);
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err, line) << r;
    EXPECT_EQ(snapshot(boot_dir()), before) << "the boot partition changed";
  }

  // Runs a shell script in the player and expects one status and no output.
  void expect_silent(const std::string& script, int status) {
    sim_result r = sh(script);
    EXPECT_EQ(r.status, status) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err, "") << r;
  }
};

TEST_F(PlayerCli, InstallWithoutSourceIsRejected) {
  expect_failure({"--install"}, kRejected);
}

TEST_F(PlayerCli, EveryActionIsAcceptedInAnyOrder) {
  // Accepted lines get past the grammar (status 3 here, never 2): nothing in
  // this player can complete an action, so each fails with the initial text.
  const std::vector<std::vector<std::string>> accepted = {
      {"--no-start", "--source", "/x", "--install"},
      {"--source", "/x", "--plan", "--source", "/y"},
      {"--rollback", "--no-start", "--source", "/x"},
      {"--uninstall"},
      {"--uninstall-keep-settings", "--no-start"},
      {"--start", "--source", "/x"},
      {"--stop"},
      {"--restart-services"},
  };
  for (const auto& args : accepted) {
    SCOPED_TRACE(args[0] + " ...");
    expect_failure(args, kRejected);
  }
}

TEST_F(PlayerCli, SecondMaintainerFailsWhileBootPartitionIsLocked) {
  // flock(1) holds the lock on /mnt/ubi_boot through its own open of the
  // directory for as long as the installer it runs.
  const std::string src = scratch();
  for (const char* action : {"--install", "--uninstall", "--restart-services"}) {
    SCOPED_TRACE(action);
    tree_state before = snapshot(boot_dir());
    sim_result held =
        run({"flock", "-n", "/mnt/ubi_boot", "morvia-install", action, "--source", src});
    EXPECT_EQ(held.status, 3) << held;
    EXPECT_EQ(held.out, "") << held;
    EXPECT_EQ(held.err, kBusy) << held;
    EXPECT_EQ(snapshot(boot_dir()), before) << "the boot partition changed";
  }
  // Once the holder is gone the same line gets past the lock again.
  expect_failure({"--install", "--source", src}, kRejected);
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
    expect_failure({"--install", "--source", scratch()}, kFenra);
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
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--ota-inspect", "--source", "/x"},
           {"--ota-apply", "--source", "/x"},
           {"--ota-apply", "--source", "/x", "--lease", "5"},
       }) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv{"morvia-install"};
    argv.insert(argv.end(), args.begin(), args.end());
    sim_result r = run(argv);
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.out, "") << r;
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
  for (const lease_case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_silent(c.script, 2);
  }
}

TEST_F(PlayerCli, LeasedRestartPassesAValidLease) {
  for (const char* mode : {"--restore", "--restart"}) {
    SCOPED_TRACE(mode);
    sim_result r = sh(std::string(kRuntime) + kHeldLease +
                      "morvia-install --restart-services --lease 7 " + mode);
    // Past the lease checks (which would give 2); the service restart itself
    // fails with the run's error line.
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err, kRejected) << r;
  }
}

}  // namespace
