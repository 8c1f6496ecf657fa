// Runs of the install family interrupted or failed at one numbered call, and
// what they leave for the next run. morvia-crashpoint numbers the calls by
// which the program changes a file; a reference run of the same command from
// the same starting state says which number a point has, so the tests do not
// depend on how many calls come before it.
//
// The releases of these tests differ in start.sh, as real releases do: an
// upgrade or a rollback replaces the runtime entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "install/install_fixture.h"
#include "support/tmpdir.h"

namespace {

const char kUndoUnwritten[] =
    "rollback could not write the boot partition; application stopped, recovery backup "
    "preserved";

// One line of morvia-crashpoint's list: "N PID NAME PATH".
struct call {
  unsigned n = 0;
  std::string name;
  std::string path;
};

std::vector<call> read_calls(const std::string& list) {
  std::vector<call> calls;
  std::istringstream in(read_file(list));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    call c;
    std::string pid;
    fields >> c.n >> pid >> c.name >> c.path;
    calls.push_back(c);
  }
  return calls;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// The number of the first call at or after from with this name whose path
// begins with prefix; 0 when there is none.
unsigned find_call(const std::vector<call>& calls, unsigned from, const std::string& name,
                   const std::string& prefix) {
  for (const call& c : calls) {
    if (c.n >= from && c.name == name && starts_with(c.path, prefix)) return c.n;
  }
  return 0;
}

// The change of an entry of dir at call n is synced by a later sync of dir,
// or goes with dir when dir itself is removed later and that removal is
// synced.
bool synced_after(const std::vector<call>& calls, unsigned n, const std::string& dir) {
  for (const call& later : calls) {
    if (later.n > n && later.name == "fsync" && later.path == dir) return true;
  }
  for (const call& later : calls) {
    if (later.n > n && later.name == "unlinkat" && later.path == dir) {
      return synced_after(calls, later.n, parent_of(dir));
    }
  }
  return false;
}

const call* call_at(const std::vector<call>& calls, unsigned n) {
  for (const call& c : calls) {
    if (c.n == n) return &c;
  }
  return nullptr;
}

class InterruptedRun : public install_player {
 protected:
  // The boot partition as it is now, kept on the host, and put back.
  void keep_boot(const std::string& name) const {
    const std::string copy = scratch() + "/" + name;
    ASSERT_EQ(
        std::system(("rm -rf '" + copy + "' && cp -a '" + boot_dir() + "' '" + copy + "'").c_str()),
        0);
  }
  void restore_boot(const std::string& name) const {
    const std::string copy = scratch() + "/" + name;
    ASSERT_EQ(
        std::system(
            ("rm -rf '" + boot_dir() + "' && cp -a '" + copy + "' '" + boot_dir() + "'").c_str()),
        0);
  }

  // morvia-install under morvia-crashpoint in a player whose native program
  // is at its home menu; before runs first in the same player. Standard
  // output ends with "status N".
  sim_result traced(const std::string& crash_options, const std::vector<std::string>& args,
                    const std::string& before = "") const {
    std::string command =
        sim_path(sim_bin("morvia-crashpoint")) + " " + crash_options + " -- morvia-install";
    for (const std::string& a : args) command += " " + a;
    return player(before + "\n" + command + "; echo status $?\n");
  }

  // The calls of a run, taken from the state kept under name, which is put
  // back afterwards; expected is the run's exit status.
  std::vector<call> reference(const std::string& name, const std::vector<std::string>& args,
                              int expected = 0, const std::string& before = "") const {
    const std::string list = scratch() + "/calls.list";
    const sim_result r = traced("--list " + sim_path(list), args, before);
    EXPECT_EQ(count_of(r.out, "status " + std::to_string(expected) + "\n"), 1u) << r;
    restore_boot(name);
    return read_calls(list);
  }

  // The package of release 2, whose runtime entry differs from release 1's.
  std::string second_release() const {
    pkg_options o;
    o.release = kR2;
    o.revision = 2;
    o.start_script = read_file(package(kR1) + "/start.sh") + "# release 2\n";
    return package(o);
  }

  // The kill window of a switch of releases: from the rename that puts the
  // new start.sh into the application root up to the rename of the first
  // record that names the new release.
  void switch_window(const std::vector<call>& calls, unsigned* entry, unsigned* record) const {
    *entry = find_call(calls, 1, "renameat", kRoot + "/.morvia-");
    *record = find_call(calls, *entry + 1, "renameat", kRoot + "/.save-");
    ASSERT_NE(*entry, 0u);
    ASSERT_NE(*record, 0u);
  }

  // Kills the command at call n; start.sh is then the one of release
  // entry_of, the record still names release named.
  void killed_at(unsigned n, const std::vector<std::string>& args, const std::string& entry_of,
                 const std::string& named) const {
    const sim_result r = traced("--kill " + std::to_string(n), args);
    ASSERT_EQ(count_of(r.out, "status 137\n"), 1u) << r;
    ASSERT_EQ(read_root("start.sh"), read_file(entry_of + "/start.sh"));
    ASSERT_EQ(record_member("release"), "\"" + named + "\"");
    ASSERT_EQ(record_member("installed"), "true");
  }
};

// An upgrade killed after it replaced start.sh and before its record named
// the new release: every command that comes next finds the installation the
// record describes, with its own start.sh back.
TEST_F(InterruptedRun, UpgradeKilledBeforeItsRecordIsUndoneByTheNextCommand) {
  const std::string p1 = package(kR1);
  const std::string p2 = second_release();
  installed(p1);
  keep_boot("installed");
  unsigned entry = 0;
  unsigned record = 0;
  switch_window(reference("installed", {"--install", "--source", p2}), &entry, &record);

  struct next_case {
    std::vector<std::string> args;
    std::string release;  // installed and started afterwards
    std::string pkg;
  };
  const next_case cases[] = {
      {{"--start"}, kR1, p1},
      {{"--install", "--source", p1}, kR1, p1},
      {{"--install", "--source", p2}, kR2, p2},
  };
  for (unsigned point : {entry + 1, record}) {
    for (const next_case& c : cases) {
      SCOPED_TRACE("killed at " + std::to_string(point) + ", then " + c.args[0] + " " + c.release);
      restore_boot("installed");
      killed_at(point, {"--install", "--source", p2}, p2, kR1);
      std::string command = "morvia-install";
      for (const std::string& a : c.args) command += " " + a;
      const sim_result r =
          player(command + "; echo status $?\nwait_for $LOG 'start release=" + c.release +
                 "' && echo started\n");
      EXPECT_EQ(count_of(r.out, "status 0\nstarted\n"), 1u) << r;
      EXPECT_EQ(read_root("start.sh"), read_file(c.pkg + "/start.sh"));
      EXPECT_EQ(read_root("current"), c.release + "\n");
      EXPECT_EQ(record_member("release"), "\"" + c.release + "\"");
      EXPECT_FALSE(exists(root_path("config/service.stop")));
    }
  }
}

// The same window of a rollback (its third rename is the first record's):
// the same rollback again finishes it, and --start returns to the installed
// release.
TEST_F(InterruptedRun, RollbackKilledBeforeItsRecordIsUndoneByTheNextCommand) {
  const std::string p1 = package(kR1);
  const std::string p2 = second_release();
  installed(p1);
  installed(p2);
  store_release(p1);
  set_previous(kR1);
  keep_boot("upgraded");
  const std::vector<std::string> rollback = {"--rollback", "--source", kRoot + "/releases/" + kR1};
  const std::vector<call> calls = reference("upgraded", rollback);
  unsigned entry = 0;
  unsigned record = 0;
  switch_window(calls, &entry, &record);
  unsigned renames = 0;
  for (const call& c : calls) {
    if (c.n <= record && c.name == "renameat") ++renames;
  }
  EXPECT_EQ(renames, 3u);

  killed_at(record, rollback, p1, kR2);
  sim_result r = installer(rollback);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(read_root("start.sh"), read_file(p1 + "/start.sh"));
  EXPECT_EQ(read_root("current"), kR1 + "\n");
  EXPECT_EQ(releases(), std::vector<std::string>{kR1});

  restore_boot("upgraded");
  killed_at(record, rollback, p1, kR2);
  r = player("morvia-install --start; echo status $?\nwait_for $LOG 'start release=" + kR2 +
             "' && echo started\n");
  EXPECT_EQ(count_of(r.out, "status 0\nstarted\n"), 1u) << r;
  EXPECT_EQ(read_root("start.sh"), read_file(p2 + "/start.sh"));
  EXPECT_EQ(read_root("current"), kR2 + "\n");
}

// An install after a keep-settings uninstall, killed once the new start.sh is
// in place and before its first record: the record is still the one the
// uninstall left (the old release, not installed) and the boot script no
// longer holds a hook. The same install again finishes it; that record is
// not this run's receipt and must not be compared as one.
TEST_F(InterruptedRun, InstallAfterAKeepSettingsUninstallKilledBeforeItsRecordIsFinished) {
  const std::string p1 = package(kR1);
  const std::string p2 = second_release();
  installed(p1);
  sim_result r = installer({"--uninstall-keep-settings"});
  ASSERT_EQ(r.status, 0) << r;
  ASSERT_EQ(record_member("installed"), "false");
  keep_boot("kept");
  const std::vector<std::string> install = {"--install", "--source", p2};
  unsigned entry = 0;
  unsigned record = 0;
  switch_window(reference("kept", install), &entry, &record);

  r = traced("--kill " + std::to_string(record), install);
  ASSERT_EQ(count_of(r.out, "status 137\n"), 1u) << r;
  ASSERT_EQ(read_root("start.sh"), read_file(p2 + "/start.sh"));
  ASSERT_EQ(record_member("release"), "\"" + kR1 + "\"");
  ASSERT_EQ(record_member("installed"), "false");

  r = player("morvia-install --install --source " + p2 +
             "; echo status $?\nwait_for $LOG 'start release=" + kR2 + "' && echo started\n");
  EXPECT_EQ(count_of(r.out, "status 0\nstarted\n"), 1u) << r;
  EXPECT_EQ(read_root("start.sh"), read_file(p2 + "/start.sh"));
  EXPECT_EQ(read_root("current"), kR2 + "\n");
  EXPECT_EQ(record_member("release"), "\"" + kR2 + "\"");
  EXPECT_EQ(record_member("installed"), "true");
  EXPECT_FALSE(exists(root_path("config/service.stop")));
}

// A start.sh is taken for an interrupted switch only with the whole state
// such a switch leaves; anything less is an edit, refused as before by the
// install and by --start, and kept.
TEST_F(InterruptedRun, AnEntryEditWithoutTheRestOfTheStateIsStillRefused) {
  const std::string p1 = package(kR1);
  const std::string p2 = second_release();
  const std::string stored = read_file(p2 + "/start.sh");
  struct edit_case {
    const char* what;
    std::string entry;
    int mode;
    bool stop_request;
  };
  const edit_case cases[] = {
      // Nothing stopped the application: the copy is the user's.
      {"no stop request", stored, 0700, false},
      // No release in the store carries this entry.
      {"not a stored entry", stored + "# edited\n", 0700, true},
      // The program writes its entry with mode 0700 only.
      {"another mode", stored, 0755, true},
  };
  installed(p1);
  store_release(p2);
  keep_boot("installed");
  for (const edit_case& c : cases) {
    SCOPED_TRACE(c.what);
    restore_boot("installed");
    write_boot("oppo-morvia/start.sh", c.entry, c.mode);
    if (c.stop_request) write_boot("oppo-morvia/config/service.stop", "installer\n", 0600);
    sim_result r = installer({"--install", "--source", p1});
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.err, "INSTALL_ERROR runtime entry was edited; it was preserved\n") << r;
    r = installer({"--start"});
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.err, "INSTALL_ERROR installed entry differs; service unchanged\n") << r;
    EXPECT_EQ(read_root("start.sh"), c.entry);
    EXPECT_EQ(boot_mode("oppo-morvia/start.sh"), c.mode);
  }
}

// A first install whose sync of the overlay fails right after the saved user
// startup was renamed into place takes that copy away again, like every other
// file it wrote, so the same install can run again.
TEST_F(InterruptedRun, SavedStartupWithAFailedSyncIsTakenBack) {
  const std::string p1 = package(kR1);
  const std::string user = read_boot("jb_overlay/autostart.sh");
  keep_boot("fresh");
  const std::vector<call> calls = reference("fresh", {"--install", "--source", p1});
  const unsigned saved = find_call(calls, 1, "renameat", "/mnt/ubi_boot/jb_overlay/.morvia-");
  ASSERT_NE(saved, 0u);
  const call* sync = call_at(calls, saved + 1);
  ASSERT_NE(sync, nullptr);
  ASSERT_EQ(sync->name + " " + sync->path, "fsync /mnt/ubi_boot/jb_overlay");

  sim_result r =
      traced("--fail " + std::to_string(saved + 1) + ":EIO", {"--install", "--source", p1});
  EXPECT_EQ(count_of(r.out, "status 3\n"), 1u) << r;
  EXPECT_FALSE(exists(boot_path("jb_overlay/.oppo-morvia-autostart.saved")));
  EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), user);
  EXPECT_FALSE(exists(root_path("install.json")));
  EXPECT_FALSE(exists(root_path("start.sh")));

  r = install(p1);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(read_boot("jb_overlay/.oppo-morvia-autostart.saved"), user);
}

// An undo that cannot write (a full boot partition) stops where it is and
// says so; nothing was edited. The install run again takes it up from there.
TEST_F(InterruptedRun, UndoThatCannotWriteSaysWhatHappened) {
  const std::string p1 = package(kR1);
  const std::string p2 = second_release();
  installed(p1);
  keep_boot("installed");
  const std::string never_ready = "echo 'entry-exit-1 " + kR2 + "' > $BEHAVIOUR\n";
  const std::vector<call> calls =
      reference("installed", {"--install", "--source", p2}, 3, never_ready);
  // The undo begins after the failed start, which removed the stop request.
  const unsigned started = find_call(calls, 1, "unlinkat", kRoot + "/config/service.stop");
  ASSERT_NE(started, 0u);
  struct undo_case {
    const char* what;
    std::string temporary;  // prefix of the temporary whose first write fails
  };
  const undo_case cases[] = {
      {"config.ini", "/mnt/ubi_boot/jb_overlay/.morvia-"},
      {"current", kRoot + "/.save-"},
  };
  for (const undo_case& c : cases) {
    SCOPED_TRACE(c.what);
    restore_boot("installed");
    const unsigned write = find_call(calls, started, "write", c.temporary);
    ASSERT_NE(write, 0u);
    sim_result r = traced("--fail " + std::to_string(write) + ":ENOSPC",
                          {"--install", "--source", p2}, never_ready);
    EXPECT_EQ(count_of(r.out, "status 3\n"), 1u) << r;
    EXPECT_EQ(count_of(r.err, "INSTALL_ERROR " + std::string(kUndoUnwritten) + "\n"), 1u) << r;

    r = install(p2);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(read_root("current"), kR2 + "\n");
    EXPECT_EQ(read_root("start.sh"), read_file(p2 + "/start.sh"));
  }
}

// What a successful run reported done survives a power loss right after it:
// every rename, removal and new directory on the boot partition is followed
// by a sync of its directory (or by the removal of that directory, itself
// synced) before the run ends.
TEST_F(InterruptedRun, SuccessfulRunsSyncEveryDirectoryTheyChange) {
  const std::string p1 = package(kR1);
  const std::string p2 = second_release();
  struct run_case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> prepare;
  };
  const std::vector<std::string> rollback = {"--rollback", "--source", kRoot + "/releases/" + kR1};
  const std::vector<run_case> runs = {
      {"first install", {"--install", "--source", p1}, [] {}},
      {"upgrade", {"--install", "--source", p2}, [] {}},
      {"stop", {"--stop"}, [] {}},
      {"start", {"--start"}, [] {}},
      {"restart", {"--restart-services"}, [] {}},
      {"rollback", rollback,
       [&] {
         store_release(p1);
         set_previous(kR1);
       }},
  };
  for (const run_case& run : runs) {
    SCOPED_TRACE(run.name);
    run.prepare();
    keep_boot("before");
    std::vector<call> calls = reference("before", run.args);
    // The run itself, for the next one to start from; and the directories
    // that existed before it (creating one of them is not a change).
    const sim_result r = installer(run.args);
    ASSERT_EQ(r.status, 0) << r;
    for (const call& c : calls) {
      const bool changes_entry = c.name == "renameat" || c.name == "unlinkat" ||
                                 c.name == "mkdirat" || c.name == "rename" || c.name == "unlink" ||
                                 c.name == "mkdir" || c.name == "rmdir";
      if (!changes_entry || !starts_with(c.path, "/mnt/ubi_boot/")) continue;
      if (c.name == "mkdirat" &&
          exists(scratch() + "/before/" + c.path.substr(sizeof "/mnt/ubi_boot/" - 1))) {
        continue;
      }
      const bool synced = synced_after(calls, c.n, parent_of(c.path));
      EXPECT_TRUE(synced) << c.n << " " << c.name << " " << c.path;
    }
  }
}

// The store is synced before a completed install or rollback reports it
// holding the current release alone: a failed sync in the collection is
// followed by one that succeeds, or the run fails.
TEST_F(InterruptedRun, HistoryCollectionEndsWithASyncedStore) {
  const std::string p1 = package(kR1);
  const std::string p2 = second_release();
  installed(p1);
  installed(p2);
  store_release(p1);
  set_previous(kR1);
  keep_boot("upgraded");
  const std::vector<std::string> rollback = {"--rollback", "--source", kRoot + "/releases/" + kR1};
  const std::vector<call> calls = reference("upgraded", rollback);
  unsigned last = 0;
  for (const call& c : calls) {
    if (c.name == "fsync" && c.path == kRoot + "/releases") last = c.n;
  }
  ASSERT_NE(last, 0u);
  const std::string list = scratch() + "/failed.list";
  const sim_result r =
      traced("--list " + sim_path(list) + " --fail " + std::to_string(last) + ":EIO", rollback);
  bool synced_later = false;
  for (const call& c : read_calls(list)) {
    synced_later =
        synced_later || (c.n > last && c.name == "fsync" && c.path == kRoot + "/releases");
  }
  EXPECT_TRUE(count_of(r.out, "status 3\n") == 1 || synced_later) << r;
  EXPECT_EQ(count_of(r.out, "status 0\n") + count_of(r.out, "status 3\n"), 1u) << r;
}

}  // namespace
