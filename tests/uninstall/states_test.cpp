// Both uninstall forms end to end in simulated players, through every state
// an uninstall moves an installation through: each state is built (by hand on
// the host, or by an earlier run that was stopped on the way), then one of
// the two commands runs on it, and what it printed and left is compared.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/tree.h"
#include "uninstall/uninstall_fixture.h"

namespace {

const char kPurged[] = "UNINSTALL_PURGED application_root_removed=1";
const char kRetained[] = "UNINSTALL_RETAINED settings_preserved=1";
const char kSettings[] = "{\"source\":\"kept\"}";

enum class state {
  nothing_installed,
  orphaned_boot_files,
  installed,
  keep_record_written,
  boot_files_replaced,
  detached_not_purged,
  legacy_root,
  full_purge_in_progress,
  retained,
  removed,
};

// What a command leaves: the boot partition as it was (apart from the
// installation lease a refused run may have created), the overlay given back
// with the root gone, or the overlay given back with the settings retained.
enum class outcome { unchanged, purged, retained };

struct state_case {
  const char* name;
  state built;
  // Output of --uninstall, then of --uninstall-keep-settings: the result line
  // on success, else the INSTALL_ERROR message.
  bool plain_ok;
  const char* plain;
  outcome plain_leaves;
  bool keep_ok;
  const char* keep;
  outcome keep_leaves;
};

const state_case kStates[] = {
    {"NothingInstalled", state::nothing_installed, true, "UNINSTALL_NOT_INSTALLED",
     outcome::unchanged, false, "installed settings unavailable", outcome::unchanged},
    {"OrphanedBootFiles", state::orphaned_boot_files, false,
     "orphaned boot files require application recovery data", outcome::unchanged, false,
     "orphaned boot files require application recovery data", outcome::unchanged},
    {"Installed", state::installed, true, kPurged, outcome::purged, true, kRetained,
     outcome::retained},
    {"KeepRecordWrittenBootFilesUnchanged", state::keep_record_written, true, kPurged,
     outcome::purged, true, kRetained, outcome::retained},
    {"BootFilesReplacedNotFinished", state::boot_files_replaced, true, kPurged, outcome::purged,
     true, kRetained, outcome::retained},
    {"DetachedNotPurged", state::detached_not_purged, true, kPurged, outcome::purged, false,
     "no confirmed retained installation", outcome::unchanged},
    {"LegacyRootDetached", state::legacy_root, true, kPurged, outcome::purged, false,
     "installed settings unavailable or full erase pending", outcome::unchanged},
    {"FullPurgeInProgress", state::full_purge_in_progress, true, kPurged, outcome::purged, false,
     "installed settings unavailable or full erase pending", outcome::unchanged},
    {"Retained", state::retained, true, kPurged, outcome::purged, true, kRetained,
     outcome::retained},
    {"Removed", state::removed, true, "UNINSTALL_NOT_INSTALLED", outcome::unchanged, false,
     "installed settings unavailable", outcome::unchanged},
};

struct state_param {
  const state_case* c;
  bool keep;
};

void PrintTo(const state_param& p, std::ostream* os) {
  *os << p.c->name << (p.keep ? " --uninstall-keep-settings" : " --uninstall");
}

std::string param_name(const testing::TestParamInfo<state_param>& info) {
  return std::string(info.param.c->name) + (info.param.keep ? "_KeepSettings" : "_Uninstall");
}

std::vector<state_param> all_params() {
  std::vector<state_param> out;
  for (const state_case& c : kStates) {
    out.push_back({&c, false});
    out.push_back({&c, true});
  }
  return out;
}

// The boot partition without what any refused run may touch harmlessly: the
// installation lease and the directory entry that creating it changes.
tree_state observable(const std::string& boot) {
  tree_state t = tree_snapshot(boot);
  t.erase("/oppo-morvia");
  t.erase("/oppo-morvia/install.lock");
  return t;
}

class UninstallStates : public uninstall_player, public testing::WithParamInterface<state_param> {
 protected:
  void build(state s);
  void expect_given_back() const {
    EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), stock_autostart);
    EXPECT_EQ(read_boot("jb_overlay/config.ini"), stock_config);
    EXPECT_EQ(boot_mode("jb_overlay/autostart.sh"), 0755);
    EXPECT_FALSE(boot_exists("jb_overlay/.oppo-morvia-autostart.saved"));
    EXPECT_FALSE(boot_exists("jb_overlay/oppo-apps.d/morvia"));
  }
  // Runs one command, prints nothing else.
  sim_result run_command(const std::string& args) const { return command(args); }
};

// --- the states ------------------------------------------------------------

void UninstallStates::build(state s) {
  switch (s) {
    case state::nothing_installed:
      return;
    case state::orphaned_boot_files:
      write_boot("jb_overlay/autostart.sh", stock_autostart + "# OPPO_MORVIA_MANAGED_V2\n", 0755);
      return;
    case state::installed:
      install();
      if (HasFatalFailure()) return;
      write_boot("oppo-morvia/config/active.json", kSettings, 0600);
      return;
    case state::keep_record_written: {
      // The keep-settings run is stopped right after its record: the
      // overlay's script cannot be replaced.
      build(state::installed);
      if (HasFatalFailure()) return;
      sim_result r = player(
          "chattr +i $OVERLAY/autostart.sh\n"
          "cmd --uninstall-keep-settings\n"
          "chattr -i $OVERLAY/autostart.sh\n");
      ASSERT_EQ(r.out,
                cmd_out("--uninstall-keep-settings", 3, "INSTALL_ERROR installation rejected\n"))
          << r;
      ASSERT_EQ(read_boot("oppo-morvia/purge.pending").size(), 1572u);
      ASSERT_TRUE(boot_exists("jb_overlay/.oppo-morvia-autostart.saved"));
      ASSERT_NE(read_boot("jb_overlay/autostart.sh"), stock_autostart);
      ASSERT_EQ(read_boot("oppo-morvia/config/service.stop"), "installer\n");
      return;
    }
    case state::boot_files_replaced:
      // ... and then interrupted right after it replaced the script.
      build(state::keep_record_written);
      if (HasFatalFailure()) return;
      write_boot("jb_overlay/autostart.sh", stock_autostart, 0755);
      return;
    case state::detached_not_purged: {
      // The purge is deferred while something holds a release file open.
      build(state::installed);
      if (HasFatalFailure()) return;
      sim_result r = player(std::string("sleep 600 < $ROOT/releases/") + kDemoRelease +
                            "/logo.png &\n"
                            "holder=$!\n"
                            "cmd --uninstall\n"
                            "kill $holder\n");
      ASSERT_EQ(r.out, cmd_out("--uninstall", 3,
                               "INSTALL_ERROR application release still in use; purge deferred\n"))
          << r;
      ASSERT_FALSE(boot_exists("oppo-morvia/purge.pending"));
      ASSERT_NE(read_boot("oppo-morvia/install.json").find("\"installed\":false"),
                std::string::npos);
      return;
    }
    case state::legacy_root:
      // The earlier installer's leftovers: its backup of the overlay script
      // it left behind, which is the script in the overlay now.
      ASSERT_EQ(mkdir(boot_path("oppo-morvia").c_str(), 0700), 0);
      ASSERT_EQ(mkdir(boot_path("oppo-morvia/install-backup").c_str(), 0700), 0);
      ASSERT_EQ(mkdir(boot_path("oppo-morvia/config").c_str(), 0700), 0);
      {
        const std::string legacy = read_file(std::string(MORVIA_SOURCE_DIR) +
                                             "/tools/morvia-sim/fixtures/legacy-autostart.sh");
        write_boot("oppo-morvia/install-backup/autostart.sh", legacy, 0600);
        write_boot("jb_overlay/autostart.sh", legacy, 0755);
        stock_autostart = legacy;
      }
      write_boot("oppo-morvia/config/settings.json", kSettings, 0600);
      return;
    case state::full_purge_in_progress:
      build(state::detached_not_purged);
      if (HasFatalFailure()) return;
      write_boot("oppo-morvia/purge.pending", "OPPO_MORVIA_PURGE_V1\n", 0600);
      ASSERT_EQ(unlink(boot_path("oppo-morvia/current").c_str()), 0);
      ASSERT_EQ(unlink(boot_path("oppo-morvia/install.json").c_str()), 0);
      return;
    case state::retained: {
      build(state::installed);
      if (HasFatalFailure()) return;
      sim_result r = run_command("--uninstall-keep-settings");
      ASSERT_EQ(r.out,
                cmd_out("--uninstall-keep-settings", 0, done("uninstall-keep-settings", kRetained)))
          << r;
      return;
    }
    case state::removed: {
      build(state::installed);
      if (HasFatalFailure()) return;
      sim_result r = run_command("--uninstall");
      ASSERT_EQ(r.out, cmd_out("--uninstall", 0, done("uninstall", kPurged))) << r;
      return;
    }
  }
}

TEST_P(UninstallStates, EachCommandFinishesOrRefusesChangingNothing) {
  const state_case& c = *GetParam().c;
  const bool keep = GetParam().keep;
  build(c.built);
  if (HasFatalFailure()) return;

  const std::string action = keep ? "uninstall-keep-settings" : "uninstall";
  const bool ok = keep ? c.keep_ok : c.plain_ok;
  const std::string line = keep ? c.keep : c.plain;
  const outcome leaves = keep ? c.keep_leaves : c.plain_leaves;
  const tree_state before = observable(boot_dir());

  sim_result r = run_command("--" + action);
  EXPECT_EQ(r.out, cmd_out("--" + action, ok ? 0 : 3,
                           ok ? done(action, line) : "INSTALL_ERROR " + line + "\n"))
      << r;
  switch (leaves) {
    case outcome::unchanged:
      EXPECT_EQ(observable(boot_dir()), before) << "the boot partition changed";
      return;
    case outcome::purged:
      expect_given_back();
      EXPECT_FALSE(boot_exists("oppo-morvia"));
      break;
    case outcome::retained: {
      expect_given_back();
      EXPECT_EQ(tree_snapshot(boot_path("oppo-morvia")).size(), 5u)
          << "the root, config, its settings, install.json and current";
      EXPECT_EQ(read_boot("oppo-morvia/config/active.json"), kSettings);
      EXPECT_EQ(read_boot("oppo-morvia/current"), std::string(kDemoRelease) + "\n");
      const std::string record = read_boot("oppo-morvia/install.json");
      EXPECT_NE(record.find("\"installed\":false,\"release\":\"" + std::string(kDemoRelease)),
                std::string::npos)
          << record;
      break;
    }
  }
  // Whatever is left is a state the next run recognises: the same command
  // again gives the same answer.
  if (c.built == state::nothing_installed || c.built == state::removed) return;
  r = run_command("--" + action);
  EXPECT_EQ(r.out,
            cmd_out("--" + action, 0, done(action, keep ? kRetained : "UNINSTALL_NOT_INSTALLED")))
      << r;
}

INSTANTIATE_TEST_SUITE_P(States, UninstallStates, testing::ValuesIn(all_params()), param_name);

}  // namespace
