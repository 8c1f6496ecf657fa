// Every crash point of the install family and of the update, under a process
// kill and a power cut (crash_harness.h). One test per flow; each prints its
// figures as "CRASH flow=... model=... explored=... held=..." lines.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "crash/crash_harness.h"
#include "service/demo_install.h"

namespace {

// The value of "status" in the last status document a step showed.
std::string status_of(const std::string& out) {
  const size_t line = out.rfind("status {");
  if (line == std::string::npos) return "";
  const std::string key = "\"status\":\"";
  const size_t at = out.find(key, line);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return out.substr(from, out.find('"', from) - from);
}

std::vector<std::string> program_lines(const std::string& err) {
  std::vector<std::string> lines;
  for (const std::string& l : sim_lines(err)) {
    if (l.rfind("crashpoint ", 0) != 0) lines.push_back(l);
  }
  return lines;
}

// An update whose call failed: it ends with a final status and the exit
// status that goes with it, prints nothing, and never reports "installed"
// after a sync of the boot partition failed. A failed write of the status
// document itself may leave an earlier one.
std::string update_failed(const sim_result& r, const std::string& call) {
  std::ostringstream o;
  if ((r.status != 0 && r.status != 3) || !program_lines(r.err).empty() ||
      r.out.rfind("status ", 0) != 0) {
    o << "did not end cleanly: " << r;
    return o.str();
  }
  // The runtime directory or the lease unusable: no status is written.
  if (r.out == "status \n" && r.status == 3) return "";
  const std::string dir = " /tmp/oppo-morvia-runtime/app-update";
  const size_t at = call.find(dir);
  if (at != std::string::npos &&
      (at + dir.size() == call.size() || call.compare(at + dir.size(), 7, "/.save-") == 0)) {
    return "";
  }
  const std::string status = status_of(r.out);
  // A journal left for --ota-recover must be reported as such: otherwise the
  // update service is never told that a recovery is needed.
  if (r.out.find("\njournal-kept\n") != std::string::npos && status != "recovery_required") {
    o << "a kept journal reported as \"" << status << "\": " << r;
    return o.str();
  }
  const bool success = status == "installed" || status == "cleanup_pending";
  if (success != (r.status == 0) || status.empty() || status == "installing") {
    o << "exit status and final status disagree: " << r;
    return o.str();
  }
  const bool sync = call.find(" fsync /mnt/ubi_boot") != std::string::npos ||
                    call.find(" fdatasync /mnt/ubi_boot") != std::string::npos;
  if (sync && status == "installed") {
    o << "installed although a sync failed: " << r;
    return o.str();
  }
  return "";
}

class CrashPoints : public crash_player {
 protected:
  std::string pkg(const std::string& release, uint32_t revision = 1) {
    return sim_path(package(release, revision));
  }
  // Release 2 differing from release 1 in every file an upgrade replaces:
  // its runtime entry (start.sh in the application root) and a component.
  std::string pkg2() {
    pkg_options o;
    o.release = kR2;
    o.revision = 2;
    o.start_script = read_file(package(kR1) + "/start.sh") + "# release 2\n";
    o.pad = 64;
    o.name = "pkg-r2-changed";
    return sim_path(package(o));
  }
  // What an earlier installer left: its direct-form hook, the user's
  // startup saved aside, one of its runtime entries, and (uninstall) its
  // backup of the user's script.
  void legacy_installation(bool backup) {
    ASSERT_EQ(mkdir(boot_path("oppo-morvia").c_str(), 0700), 0);
    write_boot("oppo-morvia/start.sh", sim_fixture("fixtures/starter-3.sh"), 0700);
    write_boot("jb_overlay/autostart.sh", direct_autostart(0, 1), 0700);
    write_boot("jb_overlay/.oppo-morvia-autostart.saved", stock_autostart(), 0600);
    if (backup) {
      ASSERT_EQ(mkdir(boot_path("oppo-morvia/install-backup").c_str(), 0700), 0);
      write_boot("oppo-morvia/install-backup/autostart.sh", stock_autostart(), 0600);
    }
  }

  // A failed uninstall rolled back completely: the README's advice is to
  // start the application again.
  static crash_next uninstall_rolled_back() {
    crash_next next;
    next.message = "uninstall failed; managed hook restored and service remains stopped";
    next.step.args = {"--start"};
    next.readme = "`--start` to run it again, or fix the cause and uninstall again";
    return next;
  }

  // A plain uninstall drops the record of its boot-file change once the
  // boot files are given back, and ignores a failed sync of that removal on
  // purpose: a record that comes back is resumed just the same.
  static crash_exception record_drop_sync() {
    crash_exception e;
    e.matches = [](const crash_model& m, unsigned call) {
      const auto& j = m.journal();
      for (size_t k = 0; k + 1 < j.size(); ++k) {
        if (j[k].kind == "name" && j[k].path == kRoot + "/purge.pending") {
          return j[k + 1].number == call && j[k + 1].kind == "syncdir";
        }
      }
      return false;
    };
    e.why = "the sync after a plain uninstall drops its boot-file record";
    return e;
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

  // An update to release 2 over release 1 with the user's settings, as the
  // application's update service starts it: the update file placed in the
  // runtime directory, then --ota-apply. Every run is a player of its own,
  // so /tmp starts empty, as after the restart that follows a crash; the
  // recovery is --ota-recover and then the same update again. With
  // trial_fails the new release's runtime entry fails its trial start, on
  // every run.
  crash_flow update_flow(const std::string& name, bool trial_fails) {
    const std::string file = scratch() + "/update-2.stream";
    std::string log;
    pkg_options o2;
    o2.release = kR2;
    o2.revision = 2;
    // An update never changes the runtime entry: release 2 differs in a
    // component.
    o2.pad = 64;
    o2.name = "pkg-r2-update";
    EXPECT_EQ(
        run_host({sim_bin("morvia-pack"), "update", "--format", "stream", package(o2), file}, &log),
        0)
        << log;
    const std::string behaviour = trial_fails ? "mkdir -p /tmp/morvia-sim\necho 'entry-exit-1 " +
                                                    kR2 + "' > /tmp/morvia-sim/app-behaviour\n"
                                              : "";
    crash_flow f;
    f.name = name;
    f.prepare = [this](crash_player&) { installed_with_settings(); };
    f.command.args = {"--ota-apply", "--source", kUpdateDir};
    f.command.before = behaviour + "D=" + kUpdateDir +
                       "\n"
                       "mkdir -p -m 700 /tmp/oppo-morvia-runtime $D\n"
                       "cp " +
                       sim_path(file) + " $D/package && chmod 600 $D/package\n";
    // The status document, for the judges below.
    f.command.after =
        "printf 'status '; cat $D/status.json 2>/dev/null; echo\n"
        "[ -d " +
        kRoot + "/.update-transaction ] && echo journal-kept\n";
    f.status = trial_fails ? 3 : 0;
    f.settings = true;

    crash_step recover;
    recover.args = {"--ota-recover"};
    recover.judge = [](const sim_result& r, bool*) -> std::string {
      if (r.status == 0 && r.out.empty() && program_lines(r.err).empty()) return "";
      std::ostringstream o;
      o << "--ota-recover failed: " << r;
      return o.str();
    };
    crash_step again = f.command;
    // A recovery that finished the update forwards leaves nothing to apply.
    const std::vector<std::pair<int, std::string>> ends =
        trial_fails
            ? std::vector<std::pair<int, std::string>>{{3, "rolled_back"}}
            : std::vector<std::pair<int, std::string>>{{0, "installed"}, {3, "version_rejected"}};
    again.judge = [ends](const sim_result& r, bool*) -> std::string {
      for (const auto& [status, value] : ends) {
        if (r.status == status && status_of(r.out) == value && program_lines(r.err).empty()) {
          return "";
        }
      }
      std::ostringstream o;
      o << "the update again ended otherwise: " << r;
      return o.str();
    };
    f.recovery = {recover, again};
    if (trial_fails) {
      // A release that passes its trial: the update goes through and its
      // completion collects the store.
      f.settle = std::make_shared<crash_step>(f.command);
      f.settle->before = f.command.before.substr(behaviour.size());
      f.settle->judge = [](const sim_result& r, bool*) -> std::string {
        if (r.status == 0 && status_of(r.out) == "installed") return "";
        std::ostringstream o;
        o << "the update did not go through: " << r;
        return o.str();
      };
    }
    f.failed = [](const sim_result& r, const std::string& call) -> std::string {
      return update_failed(r, call);
    };
    return f;
  }

  // A legacy recovery of release 1 killed at the call the predicate picks
  // among its calls (numbered from 1), after its first record: another
  // package is refused and changes nothing; the same package finishes it.
  void legacy_install_killed(const std::function<unsigned(const std::vector<std::string>&)>& pick) {
    legacy_installation(false);
    if (HasFatalFailure()) return;
    const std::vector<std::string> args = {"--install", "--source", pkg(kR1)};
    const unsigned k = pick(list_calls(args));
    ASSERT_GT(k, 0u);
    sim_result r = traced({"--kill", std::to_string(k)}, args);
    ASSERT_NE(r.err.find("injected=1"), std::string::npos) << r;
    ASSERT_TRUE(boot_exists("oppo-morvia/install.json"));
    const std::string script = read_boot("jb_overlay/autostart.sh");
    ASSERT_EQ(script, direct_autostart(0, 1)) << "the boot script was already replaced";
    const std::string record = read_root("install.json");

    r = installer({"--install", "--source", pkg2()});
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_NE(r.err.find("INSTALL_ERROR application startup blocks changed or ambiguous; user "
                         "boot script preserved"),
              std::string::npos)
        << r;
    EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), script);
    EXPECT_EQ(read_root("install.json"), record);

    r = installer(args);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("INSTALL_LEGACY_RECOVERED original_autostart_preserved=1\n"),
              std::string::npos)
        << r;
    EXPECT_NE(read_boot("jb_overlay/autostart.sh").find("# OPPO_MORVIA_MANAGED_V"),
              std::string::npos);
    EXPECT_EQ(read_boot("jb_overlay/.oppo-morvia-autostart.saved"), stock_autostart());
    EXPECT_NE(read_root("install.json").find("\"installed\":true"), std::string::npos);
    EXPECT_EQ(read_root("current"), kR1 + "\n");
    EXPECT_EQ(releases(), std::vector<std::string>{kR1});
  }

  // The sync of the store right after the collection removed the older
  // release's directory fails with EIO: the run must not report success,
  // and `again` (the way out the README gives) finishes it.
  void collection_sync_fails(const std::vector<std::string>& args,
                             const std::vector<std::string>& again, const std::string& kept) {
    const std::vector<std::string> calls = list_calls(args);
    unsigned sync = 0;
    for (size_t k = 0; k + 1 < calls.size(); ++k) {
      const std::string gc = " unlinkat " + kRoot + "/releases/.gc-";
      const size_t at = calls[k].find(gc);
      if (at != std::string::npos && calls[k].find('/', at + gc.size()) == std::string::npos &&
          calls[k + 1].find(" fsync " + kRoot + "/releases") != std::string::npos) {
        sync = static_cast<unsigned>(k + 2);
      }
    }
    ASSERT_GT(sync, 0u);
    sim_result r = traced({"--fail", std::to_string(sync) + ":EIO"}, args);
    EXPECT_NE(r.err.find("injected=1"), std::string::npos) << r;
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_NE(r.err.find("INSTALL_ERROR installed release committed; history cleanup "
                         "incomplete, retry with the same package"),
              std::string::npos)
        << r;
    EXPECT_EQ(read_root("current"), kept + "\n");
    r = installer(again);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(read_root("current"), kept + "\n");
    EXPECT_EQ(releases(), std::vector<std::string>{kept});
  }

  inline static const std::string kUpdateDir = "/tmp/oppo-morvia-runtime/app-update";
};

TEST(CrashSample, SpreadsOverTheWholeRun) {
  struct {
    unsigned calls, stride, sample, offset;
    std::vector<unsigned> points;
  } cases[] = {
      {10, 1, 0, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {10, 3, 0, 1, {1, 4, 7, 10}},
      {10, 3, 0, 2, {2, 5, 8}},
      {10, 3, 0, 4, {1, 4, 7, 10}},
      {100, 1, 4, 1, {1, 26, 51, 76}},
      {100, 1, 4, 25, {25, 50, 75, 100}},
      {100, 1, 4, 26, {1, 26, 51, 76}},
      {10, 1, 20, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {7, 1, 3, 1, {1, 3, 5}},
      {0, 1, 3, 1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crash_points(c.calls, c.stride, c.sample, c.offset), c.points)
        << c.calls << " calls, stride " << c.stride << ", sample " << c.sample << ", offset "
        << c.offset;
  }
}

// The lint of a run's calls, on journals written out here: each fault it
// exists for, and the sound sequence it must let pass.
TEST(CrashLint, FindsEachKindOfUnsafeCall) {
  const std::string b = "/mnt/ubi_boot/oppo-morvia";
  auto call = [](unsigned n, const std::string& name, const std::string& kind, uint64_t ino,
                 const std::string& path, const std::string& path2 = "") {
    journal_call c;
    c.number = n;
    c.name = name;
    c.kind = kind;
    c.ino = ino;
    c.path = path;
    c.path2 = path2;
    return c;
  };
  auto named = [](journal_call c, uint64_t dir, const std::string& dir_path) {
    c.after.push_back({dir, {}});
    c.after_paths.push_back(dir_path);
    return c;
  };
  const std::string temp = b + "/.save-0123456789abcdef";
  journal_call created = named(call(1, "openat", "open", 7, temp), 2, b);
  const journal_call write = call(2, "write", "write", 7, temp);
  const journal_call sync = call(3, "fsync", "syncfile", 7, temp);
  const journal_call rename = named(call(4, "renameat", "rename", 7, temp, b + "/current"), 2, b);
  const journal_call dir_sync = named(call(5, "fsync", "syncdir", 2, b), 2, b);
  journal_call truncating = call(1, "openat", "open", 9, b + "/current");
  truncating.flags = O_WRONLY | O_TRUNC;
  truncating.existed = true;
  const journal_call in_place = call(2, "write", "write", 9, b + "/current");
  const journal_call removed =
      named(call(6, "unlinkat", "name", 8, b + "/config/service.stop"), 3, b + "/config");
  struct {
    const char* what;
    std::vector<journal_call> journal;
    std::string finding;  // "" for none
  } cases[] = {
      {"sound replacement", {created, write, sync, rename, dir_sync}, ""},
      {"rename without a sync of its directory", {created, write, sync, rename}, "no later sync"},
      {"written and renamed without a sync",
       {created, write, rename, dir_sync},
       "renamed (call 4) without a sync"},
      {"truncating open of a final name", {truncating}, "truncating open of a final name"},
      {"in-place write of a final name",
       {in_place, call(3, "fsync", "syncfile", 9, b)},
       "in-place write"},
      {"unlink without a sync",
       {created, write, sync, rename, dir_sync, removed},
       "no later sync of " + b + "/config"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> found = crash_lint(c.journal, true, "/mnt/ubi_boot");
    if (c.finding.empty()) {
      EXPECT_TRUE(found.empty()) << c.what << ": " << (found.empty() ? "" : found[0]);
    } else {
      ASSERT_FALSE(found.empty()) << c.what;
      EXPECT_NE(found[0].find(c.finding), std::string::npos) << c.what << ": " << found[0];
    }
  }
}

// The two power-cut models must lose what was never synced: a file written
// and left without a sync is gone from the image copied after it, and from
// the model's state after the run (its directory was never synced); with
// the name kept, its bytes are still lost.
TEST_F(CrashPoints, AFileWrittenWithoutASyncIsGoneAfterACut) {
  const std::string copy = scratch() + "/start-copy";
  std::string log;
  ASSERT_EQ(run_host({"/bin/cp", "-a", boot_dir(), copy}, &log), 0) << log;
  crash_model m;
  m.load_start(boot_dir(), copy);
  const std::string journal = scratch() + "/unsynced.journal";
  sim_options o;
  sim_result r = run({sim_path(sim_bin("morvia-crashpoint")), "--journal", sim_path(journal), "--",
                      "sh", "-c", "printf data > /mnt/ubi_boot/jb_overlay/unsynced"},
                     o);
  ASSERT_EQ(r.status, 0) << r;
  ASSERT_EQ(read_boot("jb_overlay/unsynced"), "data");
  ASSERT_TRUE(m.load_journal(journal, "/mnt/ubi_boot"));
  const auto states = m.states(m.calls() + 1, 2);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].second.count("/jb_overlay/unsynced"), 0u) << "the name survived";
  EXPECT_EQ(states[0].second.count("/jb_overlay/autostart.sh"), 1u) << "the model lost the start";
  auto kept = states[1].second.find("/jb_overlay/unsynced");
  ASSERT_NE(kept, states[1].second.end());
  EXPECT_EQ(kept->second.source, "") << "the bytes survived";

  ASSERT_EQ(mount_cut_of_live(), "");
  EXPECT_TRUE(!boot_exists("jb_overlay/unsynced") || read_boot("jb_overlay/unsynced").empty())
      << "the image kept bytes that were never synced";
  EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), stock_autostart());
}

TEST_F(CrashPoints, FirstInstall) {
  crash_flow f;
  f.name = "first-install";
  f.prepare = [](crash_player&) {};
  f.command.args = {"--install", "--source", pkg(kR1)};
  explore(f);
}

TEST_F(CrashPoints, ManagedUpgrade) {
  crash_flow f;
  f.name = "managed-upgrade";
  f.prepare = [this](crash_player&) { installed_with_settings(); };
  f.command.args = {"--install", "--source", pkg2()};
  f.settings = true;
  explore(f);
}

TEST_F(CrashPoints, LegacyInstall) {
  crash_flow f;
  f.name = "legacy-install";
  f.prepare = [this](crash_player&) { legacy_installation(false); };
  f.command.args = {"--install", "--source", pkg(kR1)};
  explore(f);
}

TEST_F(CrashPoints, LegacyUninstall) {
  crash_flow f;
  f.name = "legacy-uninstall";
  f.prepare = [this](crash_player&) { legacy_installation(true); };
  f.command.args = {"--uninstall"};
  f.error_exceptions = {record_drop_sync()};
  explore(f);
}

TEST_F(CrashPoints, ExtrasInstall) {
  crash_flow f;
  f.name = "extras-install";
  f.prepare = [this](crash_player&) { register_extras(); };
  f.command.args = {"--install", "--source", pkg(kR1)};
  f.extras = true;
  explore(f);
}

TEST_F(CrashPoints, ExtrasUninstall) {
  crash_flow f;
  f.name = "extras-uninstall";
  f.prepare = [this](crash_player&) {
    register_extras();
    installed_with_settings();
  };
  f.command.args = {"--uninstall"};
  f.extras = true;
  f.after_failure = {uninstall_rolled_back()};
  f.error_exceptions = {record_drop_sync()};
  explore(f);
}

TEST_F(CrashPoints, Rollback) {
  crash_flow f;
  f.name = "rollback";
  f.prepare = [this](crash_player&) {
    const std::string p1 = package(kR1);
    installed_with_settings();
    installed(pkg2());
    store_release(p1);
    set_previous(kR1);
  };
  f.command.args = {"--rollback", "--source", kRoot + "/releases/" + kR1};
  f.settings = true;
  // Once its last record is in place the rollback is committed: the record
  // no longer names a previous release, and the same command is refused.
  // The README's way out: --install with the same release path.
  crash_refusal committed;
  committed.message = "rollback source must be the verified installed previous package";
  committed.window = [](const crash_model& m, unsigned point) {
    unsigned last = 0;
    for (const journal_call& c : m.journal()) {
      if (c.kind == "rename" && c.rc == 0 && c.path2 == kRoot + "/install.json") last = c.number;
    }
    return last != 0 && point > last;
  };
  crash_step install_same;
  install_same.args = {"--install", "--source", kRoot + "/releases/" + kR1};
  committed.way_out = {install_same};
  committed.readme = {committed.message,
                      "one stopped after it (the release is installed, possibly not started, the "
                      "newer one still stored) is finished by `--install` with the same path"};
  f.refusals = {committed};
  explore(f);
}

TEST_F(CrashPoints, UpdateApplied) {
  explore(update_flow("update-applied", false));
}

TEST_F(CrashPoints, UpdateTrialFails) {
  explore(update_flow("update-trial-fails", true));
}

TEST_F(CrashPoints, Uninstall) {
  crash_flow f;
  f.name = "uninstall";
  f.prepare = [this](crash_player&) { installed_with_settings(); };
  f.command.args = {"--uninstall"};
  f.after_failure = {uninstall_rolled_back()};
  f.error_exceptions = {record_drop_sync()};
  explore(f);
}

TEST_F(CrashPoints, UninstallKeepSettings) {
  crash_flow f;
  f.name = "uninstall-keep-settings";
  f.prepare = [this](crash_player&) { installed_with_settings(); };
  f.command.args = {"--uninstall-keep-settings"};
  f.settings = true;
  f.after_failure = {uninstall_rolled_back()};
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
  f.command.args = {"--uninstall-keep-settings"};
  f.settings = true;
  explore(f);
}

// A rollback whose replacement of install.json or `current` fails after the
// rename (the sync of the application root) used to leave the new file in
// place: the old application was restarted under a record or pointer of the
// release it was leaving, and the same rollback was then refused. Both now
// go back to the bytes found, and the same rollback finishes.
TEST_F(CrashPoints, RollbackPutsBackARecordOrPointerWhoseSyncFailed) {
  const std::string p1 = package(kR1);
  installed_with_settings();
  installed(pkg(kR2, 2));
  store_release(p1);
  set_previous(kR1);
  const std::vector<std::string> args = {"--rollback", "--source", kRoot + "/releases/" + kR1};
  const std::vector<std::string> calls = list_calls(args);
  // The syncs after the first and the second replacement in the root by a
  // temporary ".save-": the record with "installed" false, then `current`.
  std::vector<unsigned> syncs;
  for (size_t k = 0; k + 1 < calls.size(); ++k) {
    if (calls[k].find(" renameat /mnt/ubi_boot/oppo-morvia/.save-") != std::string::npos &&
        calls[k + 1].find(" fsync /mnt/ubi_boot/oppo-morvia") != std::string::npos) {
      syncs.push_back(static_cast<unsigned>(k + 2));
    }
  }
  ASSERT_GE(syncs.size(), 2u);
  const std::string record = read_root("install.json");
  const std::string current = read_root("current");
  for (unsigned n : {syncs[0], syncs[1]}) {
    sim_result r = traced({"--fail", std::to_string(n) + ":EIO"}, args);
    EXPECT_EQ(r.status, 3) << "sync " << n << "\n" << r;
    EXPECT_NE(r.err.find("injected=1"), std::string::npos) << r;
    EXPECT_EQ(read_root("install.json"), record) << "sync " << n;
    EXPECT_EQ(read_root("current"), current) << "sync " << n;
  }
  sim_result r = installer(args);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(read_root("current"), kR1 + "\n");
  EXPECT_EQ(releases(), std::vector<std::string>{kR1});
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

// A legacy recovery killed after its first record and before autostart.sh
// was replaced used to be refused by every later install ("application
// startup blocks changed or ambiguous; ..."): the record named a managed
// script that was not there yet, and nothing recognised the run. The same
// package now repeats the commit; any other is refused as before. First with
// the record just renamed into place, `current` not yet written.
TEST_F(CrashPoints, LegacyInstallKilledAfterItsRecordIsFinished) {
  legacy_install_killed([](const std::vector<std::string>& calls) -> unsigned {
    for (size_t k = 0; k < calls.size(); ++k) {
      if (calls[k].find(" renameat " + kRoot + "/.save-") != std::string::npos) {
        return static_cast<unsigned>(k + 2);
      }
    }
    return 0;
  });
}

// The same, killed at the replacement of autostart.sh itself: the record,
// `current` and the runtime entry are the new ones.
TEST_F(CrashPoints, LegacyInstallKilledBeforeItsBootScriptIsFinished) {
  legacy_install_killed([](const std::vector<std::string>& calls) -> unsigned {
    bool recorded = false;
    for (size_t k = 0; k < calls.size(); ++k) {
      recorded = recorded || calls[k].find(" renameat " + kRoot + "/.save-") != std::string::npos;
      if (recorded &&
          calls[k].find(" renameat /mnt/ubi_boot/jb_overlay/.morvia-") != std::string::npos) {
        return static_cast<unsigned>(k + 1);
      }
    }
    return 0;
  });
}

// A rollback whose last syncs of the store failed after the older release
// was collected used to exit 0: the removal was no longer listed, and a
// later sync that succeeded passed for proof. It now fails with the
// completion's message, and `--install` with the same path finishes.
// The collection also syncs the release's files away before its manifest:
// without the manifest a directory left by a cut could never be collected.
TEST_F(CrashPoints, RollbackWhoseCollectionSyncFailsIsNotReportedDone) {
  const std::string p1 = package(kR1);
  installed_with_settings();
  installed(pkg2());
  store_release(p1);
  set_previous(kR1);
  const std::vector<std::string> args = {"--rollback", "--source", kRoot + "/releases/" + kR1};
  const std::vector<std::string> calls = list_calls(args);
  const std::string gc = kRoot + "/releases/.gc-" + kR2;
  size_t manifest = 0;
  size_t last_file = 0;
  size_t dir_sync = 0;
  for (size_t k = 0; k < calls.size(); ++k) {
    if (calls[k].find(" unlinkat " + gc + "/manifest.json") != std::string::npos) {
      manifest = k;
    } else if (calls[k].find(" unlinkat " + gc + "/") != std::string::npos) {
      last_file = k;
    } else if (calls[k].size() >= gc.size() &&
               calls[k].compare(calls[k].size() - gc.size(), gc.size(), gc) == 0 &&
               calls[k].find(" fsync ") != std::string::npos) {
      dir_sync = k;
    }
  }
  ASSERT_GT(manifest, 0u);
  EXPECT_LT(last_file, dir_sync);
  EXPECT_LT(dir_sync, manifest) << "the manifest goes before the files' unlinks are synced";
  collection_sync_fails(args, {"--install", "--source", kRoot + "/releases/" + kR1}, kR1);
}

// The same for an upgrade: the same install again finishes it.
TEST_F(CrashPoints, UpgradeWhoseCollectionSyncFailsIsNotReportedDone) {
  installed_with_settings();
  const std::vector<std::string> args = {"--install", "--source", pkg2()};
  collection_sync_fails(args, args, kR2);
}

}  // namespace
