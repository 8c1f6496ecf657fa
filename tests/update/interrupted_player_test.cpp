// Updates interrupted or failed at awkward moments, end to end in simulated
// players: whatever a run leaves, the status it reports is true and one
// command gets the player out of it. Where a moment must be hit exactly, the
// installer runs under morvia-crashpoint, killed or failed at a call found by
// number in a reference run from the same starting state.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "package/fixture.h"
#include "support/tmpdir.h"
#include "update/update_player.h"

namespace {

using strings = std::vector<std::string>;

bool has(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

std::string status_doc(const std::string& status, const std::string& release,
                       const std::string& version = "1.1.0") {
  return "{\"status\":\"" + status + "\",\"version\":\"" + version + "\",\"release\":\"" + release +
         "\"}";
}

class UpdateInterrupted : public update_player {
 protected:
  void SetUp() override {
    update_player::SetUp();
    first = package(kReleaseA, "1", "1.0.0");
    stream = update_file(package(kReleaseB, "2", "1.1.0"), "stream");
  }

  bool traceable() const { return !crashpoint_.empty(); }

  // The last status a run wrote, from the helper's "status" lines.
  static std::string final_phase(const std::string& out) {
    const strings p = phases(statuses(out));
    return p.empty() ? "" : p.back();
  }

  // $CRASHPOINT in a script is morvia-crashpoint, $LIST the file for its list.
  std::string traced_prelude() const {
    return "CRASHPOINT=" + sim_path(crashpoint_) + "\nLIST=" + sim_path(scratch() + "/calls.list") +
           "\n";
  }

  // Runs script (which writes morvia-crashpoint's list to $LIST) on the boot
  // partition as it is now, then puts the partition back as it was, so that
  // the run that follows starts from the same state and makes the same calls.
  // The number of the last call named name on path (a path ending in '*':
  // any path it begins), or 0; *first_found, when given, that of the first.
  // How many lock files the waits probe before a call depends on timing, so
  // a rerun aims with morvia-crashpoint --from at the first such call and
  // counts from there.
  unsigned reference_call(const std::string& script, const std::string& name,
                          const std::string& path, unsigned* first_found = nullptr) {
    const std::string saved = scratch() + "/saved-boot";
    EXPECT_EQ(::run({"/bin/cp", "-a", boot_dir(), saved}), 0);
    sim_result r = player(traced_prelude() + script);
    EXPECT_EQ(::run({"/bin/sh", "-c",
                     "find \"$1\" -mindepth 1 -delete && cp -a \"$2\"/. \"$1\"/ && rm -rf \"$2\"",
                     "sh", boot_dir(), saved}),
              0);
    std::string list;
    EXPECT_EQ(::run({"/bin/cat", scratch() + "/calls.list"}, &list), 0) << r;
    unsigned found = 0;
    std::istringstream in(list);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      unsigned number = 0;
      std::string pid, call, on;
      fields >> number >> pid >> call >> on;
      const bool prefix = !path.empty() && path.back() == '*';
      const bool matches =
          prefix ? on.compare(0, path.size() - 1, path, 0, path.size() - 1) == 0 : on == path;
      if (call == name && matches) {
        found = number;
        if (first_found != nullptr && *first_found == 0) *first_found = number;
      }
    }
    EXPECT_NE(found, 0u) << "no " << name << " " << path << " in\n" << list << r;
    return found;
  }

  std::string first, stream;

 private:
#ifdef CRASHPOINT
  std::string crashpoint_ = CRASHPOINT;
#else
  std::string crashpoint_;
#endif
};

// A cancel request made after the cancel gate does not stop an update, and at
// the end "cancelled" replaces its result, but never "recovery_required": a
// rollback that cannot finish keeps the journal, and the service must learn
// that --ota-recover is needed. Here the rollback's discard of the journal
// fails (EIO on its rename) after the cancel request came.
TEST_F(UpdateInterrupted, CancelledUpdateWhoseRollbackCannotFinishReportsTheJournal) {
  if (!traceable()) GTEST_SKIP() << "morvia-crashpoint is built for x86-64 only";
  const std::string start = "install " + first + "\nplace " + stream + "\necho 'entry-exit-1 " +
                            kReleaseB + "' > $BEHAVIOUR\n";
  const std::string cancelled_apply = "service --cancel-at '\"phase\":\"installing\"' $D -- ";
  const std::string command = " -- morvia-install --ota-apply --source $D --lease @LEASE\n";
  const unsigned discard =
      reference_call(start + cancelled_apply + "$CRASHPOINT --list $LIST" + command, "renameat",
                     "/mnt/ubi_boot/oppo-morvia/.update-transaction");
  ASSERT_NE(discard, 0u);

  // Counted from the rename itself: how many lock files the waits before it
  // probe depends on timing.
  sim_result r = player(traced_prelude() + start + cancelled_apply +
                        "$CRASHPOINT --from renameat:/mnt/ubi_boot/oppo-morvia/.update-transaction "
                        "--fail 1:EIO" +
                        command +
                        "ls -A $ROOT\n"
                        "morvia-install --ota-recover; echo \"recover $?\"; cat $D/status.json\n");
  EXPECT_TRUE(has(r.out, "cancel\n")) << r;
  const strings p = phases(statuses(r.out));
  EXPECT_EQ(std::count(p.begin(), p.end(), "installing/rollback"), 1) << r;
  EXPECT_EQ(final_phase(r.out), "recovery_required") << r;
  EXPECT_TRUE(has(r.out, "exit 3\n.update-transaction\n")) << r;
  // The journal it reported is resolved by the command it names.
  EXPECT_TRUE(has(r.out, "recover 0\n{\"status\":\"restored_start_unconfirmed\",\"release\":\"" +
                             std::string(kReleaseB) + "\"}"))
      << r;
  EXPECT_FALSE(boot_exists("oppo-morvia/.update-transaction"));
  EXPECT_EQ(read_boot("oppo-morvia/current"), std::string(kReleaseA) + "\n");
}

// Killed right after the commit point, before it asked the application to
// stop: the previous release still runs and holds its locks, so every command
// used to refuse until its processes died. The recovery stops the application
// of the journal's releases as the update would have, and restores.
TEST_F(UpdateInterrupted, KilledRightAfterTheCommitPointWhileTheApplicationRuns) {
  if (!traceable()) GTEST_SKIP() << "morvia-crashpoint is built for x86-64 only";
  sim_result setup = player("install " + first + "; echo \"install $?\"\n");
  ASSERT_EQ(setup.out, "install 0\n") << setup;
  const std::string start = "morvia-install --start >/dev/null\nplace " + stream + "\n";
  const std::string command = " -- morvia-install --ota-apply --source $D\n";
  const unsigned commit = reference_call(start + "$CRASHPOINT --list $LIST" + command, "renameat",
                                         "/mnt/ubi_boot/oppo-morvia/.update-prepare");
  ASSERT_NE(commit, 0u);

  sim_result r = player(
      traced_prelude() + start +
      "$CRASHPOINT --from renameat:/mnt/ubi_boot/oppo-morvia/.update-prepare --kill 2" + command +
      "echo \"apply $?\"\n"
      "ls -A $ROOT | grep update-\n"
      "flock -n $ROOT/config/service.lock true || echo 'application running'\n"
      // While media plays the application is not stopped: nothing changes.
      "flock -o $ROOT/config/playback.lock sh -c 'until [ -e /tmp/end ]; do sleep 0.1; done' &\n"
      "while flock -n $ROOT/config/playback.lock true; do sleep 0.05; done\n"
      "morvia-install --ota-recover; echo \"while playing $?\"\n"
      "ls -A $ROOT $ROOT/config | grep -e update- -e service.stop\n"
      "touch /tmp/end; wait\n"
      "morvia-install --ota-recover; echo \"recover $?\"; cat $D/status.json; echo\n"
      "ls -A $ROOT | grep update-\n"
      "flock -n $ROOT/config/service.lock true && echo 'application stopped'\n"
      "cat $ROOT/current\n"
      "morvia-install --start >/dev/null; echo \"start $?\"\n"
      "place " +
      stream +
      "\n"
      "morvia-install --ota-apply --source $D; echo \"apply again $?\"; cat $D/status.json\n");
  EXPECT_TRUE(has(r.out,
                  "apply 137\n.update-transaction\napplication running\n"
                  "while playing 3\n.update-transaction\nrecover 0\n"))
      << r;
  EXPECT_TRUE(has(r.out, "recover 0\n{\"status\":\"restored_start_unconfirmed\",\"release\":\"" +
                             std::string(kReleaseB) + "\"}\napplication stopped\n" + kReleaseA +
                             "\nstart 0\napply again 0\n" + status_doc("installed", kReleaseB)))
      << r;
}

// A run killed while it rewrote a file of the application root left the
// writer's temporary there, and neither the recovery nor the update again
// removed it. Here the update is killed at the rename of its new record.
TEST_F(UpdateInterrupted, TemporaryOfAKilledUpdateIsCollectedByTheRecovery) {
  if (!traceable()) GTEST_SKIP() << "morvia-crashpoint is built for x86-64 only";
  const std::string start = "install " + first + "\nplace " + stream + "\n";
  const std::string command = " -- morvia-install --ota-apply --source $D\n";
  const unsigned record = reference_call(start + "$CRASHPOINT --list $LIST" + command, "renameat",
                                         "/mnt/ubi_boot/oppo-morvia/.save-*");
  ASSERT_NE(record, 0u);

  sim_result r =
      player(traced_prelude() + start +
             "$CRASHPOINT --from 'renameat:/mnt/ubi_boot/oppo-morvia/.save-*' --kill 1" + command +
             "echo \"apply $?\"\n"
             "ls -A $ROOT | grep -c '^[.]save-'\n"
             "morvia-install --ota-recover; echo \"recover $?\"\n"
             "ls -A $ROOT | grep '^[.]save-'; echo listed\n"
             "place " +
             stream +
             "\n"
             "morvia-install --ota-apply --source $D; echo \"again $?\"\n"
             "cat $D/status.json; echo\n");
  EXPECT_TRUE(has(r.out, "apply 137\n1\nrecover 0\nlisted\nagain 0\n" +
                             status_doc("installed", kReleaseB) + "\n"))
      << r;
}

// The completion removes the older release and syncs the store; when that
// sync fails, nothing says the removal will survive a power cut, so the
// update is not done: "cleanup_pending", the journal kept, and the recovery
// finishes it.
TEST_F(UpdateInterrupted, FailedSyncOfTheStoreAfterTheCollectionLeavesCleanupPending) {
  if (!traceable()) GTEST_SKIP() << "morvia-crashpoint is built for x86-64 only";
  const std::string start = "install " + first + "\nplace " + stream + "\n";
  const std::string command = " -- morvia-install --ota-apply --source $D\n";
  // The last removal under the collection name is the release's directory;
  // the store's sync follows it.
  unsigned first_removal = 0;
  const unsigned removed =
      reference_call(start + "$CRASHPOINT --list $LIST" + command, "unlinkat",
                     "/mnt/ubi_boot/oppo-morvia/releases/.gc-*", &first_removal);
  ASSERT_NE(removed, 0u);

  sim_result r = player(traced_prelude() + start +
                        "$CRASHPOINT --from 'unlinkat:/mnt/ubi_boot/oppo-morvia/releases/.gc-*' "
                        "--fail " +
                        std::to_string(removed - first_removal + 2) + ":EIO" + command +
                        "echo \"apply $?\"; cat $D/status.json; echo\n"
                        "ls -A $ROOT | grep update-\n"
                        "morvia-install --ota-recover; echo \"recover $?\"\n"
                        "cat /tmp/oppo-morvia-runtime/app-update/status.json; echo\n"
                        "ls -A $ROOT | grep update-; ls -A $ROOT/releases\n");
  EXPECT_TRUE(has(r.out, "apply 0\n" + status_doc("cleanup_pending", kReleaseB) +
                             "\n.update-complete\nrecover 0\n" +
                             status_doc("installed", kReleaseB) + "\n" + kReleaseB + "\n"))
      << r;
}

// What the update's collection removes from the application root, and what
// it leaves: only the writers' own residue, never in config (the running
// application writes there) and not while the application's bootstrap runs.
TEST_F(UpdateInterrupted, UpdateCollectsOnlyItsOwnTemporariesInTheApplicationRoot) {
  const std::string residue = ".save-0123456789abcdef";
  const std::string plant =
      "umask 077; for d in $ROOT $ROOT/config; do echo x > $d/" + residue +
      "; echo x > $d/.morvia-fedcba9876543210; done\n"
      "echo x > $ROOT/.save-0123456789abcdeg; echo x > $ROOT/.save-00112233445566\n"
      "echo x > $ROOT/.save-1111111111111111; chmod 620 $ROOT/.save-1111111111111111\n"
      "echo x > $ROOT/.morvia-2222222222222222; ln $ROOT/.morvia-2222222222222222 "
      "$ROOT/kept-link\n"
      "mkdir $ROOT/.save-3333333333333333\n";
  const std::string list =
      "LC_ALL=C ls -A $ROOT $ROOT/config | grep -e '^[.]save-' -e '^[.]morvia-'\n";
  // While the bootstrap holds its lock the recovery leaves the root alone;
  // once it is free, the recovery collects, as the update does.
  sim_result r =
      player("install " + first + "\n" + plant +
             "flock $ROOT/bootstrap.lock morvia-install --ota-recover; echo \"held $?\"\n" + list +
             "morvia-install --ota-recover; echo \"free $?\"\n" + list + "echo x > $ROOT/" +
             residue + "\nplace " + stream +
             "\n"
             "morvia-install --ota-apply --source $D; echo \"apply $?\"\n" +
             list);
  const std::string all =
      ".morvia-2222222222222222\n.morvia-fedcba9876543210\n.save-00112233445566\n"
      ".save-0123456789abcdef\n.save-0123456789abcdeg\n.save-1111111111111111\n"
      ".save-3333333333333333\n";
  const std::string config = ".morvia-fedcba9876543210\n.save-0123456789abcdef\n";
  const std::string kept =
      ".morvia-2222222222222222\n.save-00112233445566\n"
      ".save-0123456789abcdeg\n.save-1111111111111111\n"
      ".save-3333333333333333\n";
  EXPECT_EQ(r.out,
            "held 0\n" + all + config + "free 0\n" + kept + config + "apply 0\n" + kept + config)
      << r;
}

// A hand-made package may carry a version outside the grammar (--install
// does not look at it). With a revision in the record, the revision orders
// the releases and the update goes through; without one nothing can order
// them, and the update stays refused.
TEST_F(UpdateInterrupted, InstalledVersionOutsideTheGrammarIsOrderedByTheRevision) {
  struct hand_made {
    const char* release;
    const char* revision;  // "" for no revision member
    const char* outcome;
  };
  const hand_made cases[] = {
      {"c0000000000000000000000000000003", "", "version_rejected"},
      {"d0000000000000000000000000000004", "\"revision\":1,", "installed"},
  };
  std::string script;
  for (const hand_made& c : cases) {
    const std::string dir = package(c.release, "1", "1.0.0");
    const std::string manifest = dir + "/manifest.json";
    std::string text;
    ASSERT_EQ(::run({"/bin/cat", manifest}, &text), 0);
    const std::string made = "\"revision\":1,\"version\":\"1.0.0\"";
    const size_t at = text.find(made);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, made.size(), std::string(c.revision) + "\"version\":\"1.0\"");
    ASSERT_EQ(::run({"/bin/sh", "-c", "printf %s \"$1\" > \"$2\"", "sh", text, manifest}), 0);
    script += "install " + dir + "; echo \"install $?\"\nplace " + stream + "\napply\n";
  }
  sim_result r = player(script);
  strings finals;
  for (const std::string& p : phases(statuses(r.out))) {
    if (p.find('/') == std::string::npos) finals.push_back(p);
  }
  EXPECT_EQ(finals, (strings{"version_rejected", "installed"})) << r;
  EXPECT_EQ(r.out.find("install 0\n"), 0u) << r;
  EXPECT_TRUE(has(r.out, "\ninstall 0\n")) << r;
  EXPECT_EQ(read_boot("oppo-morvia/current"), std::string(kReleaseB) + "\n");
}

// A run killed before its commit point never writes its final status; with
// no journal and the update lease free, the recovery replaces the stale
// "installing" by what the state on disk shows. While the lease is held, an
// update may be running: the document stays.
TEST_F(UpdateInterrupted, StatusLeftInstallingIsSettledByTheRecovery) {
  sim_result killed = player("install " + first + "\nplace " + stream +
                             "\n"
                             "apply --hold $ROOT/install.lock --kill-at '\"waiting\"'\n"
                             "cat $D/status.json; echo\n"
                             "service --no-pass $D -- morvia-install --ota-recover\n"
                             "cat $D/status.json; echo\n"
                             "morvia-install --ota-recover; echo \"recover $?\"\n"
                             "cat $D/status.json; echo\n");
  const std::string waiting =
      "{\"status\":\"installing\",\"phase\":\"waiting\",\"version\":\"1.1.0\",\"release\":\"" +
      std::string(kReleaseB) + "\"}";
  EXPECT_TRUE(has(killed.out, "killed\nsignal 9\n" + waiting + "\nexit 0\n" + waiting +
                                  "\nrecover 0\n" + status_doc("failed", kReleaseB) + "\n"))
      << killed;

  // Later phases, written as a killed run leaves them: the pointer tells
  // whether the update's release is the one in place.
  struct stale {
    const char* phase;
    const char* release;
    std::string settled;
  };
  const stale cases[] = {
      {"installing", kReleaseB, "failed"},
      {"cleanup", kReleaseA, "installed"},
      {"rollback", kReleaseB, "restored_start_unconfirmed"},
  };
  std::string script;
  for (const stale& c : cases) {
    script += std::string("printf '{\"status\":\"installing\",\"phase\":\"") + c.phase +
              "\",\"version\":\"1.1.0\",\"release\":\"" + c.release +
              "\"}' > $D/status.json\n"
              "morvia-install --ota-recover; echo \"recover $?\"; cat $D/status.json; echo\n";
  }
  sim_result r = player("umask 077; mkdir -p /tmp/oppo-morvia-runtime $D\n" + script, {});
  std::string expected;
  for (const stale& c : cases) expected += "recover 0\n" + status_doc(c.settled, c.release) + "\n";
  EXPECT_EQ(r.out, expected) << r;
}

// An inspection while a leased apply waits for its locks leaves the apply's
// unpacked update alone; the apply goes on once the locks are free. What a
// killed inspection left is collected, what a running one holds is not.
TEST_F(UpdateInterrupted, InspectionWhileAnApplyWaitsLeavesItsPayload) {
  const std::string dead = "$D/.inspect-00112233445566ff";
  const std::string busy = "$D/.inspect-8899aabbccddeeff";
  sim_result r = player(
      "install " + first + "\nplace " + stream +
      "\n"
      "flock -o $ROOT/install.lock sh -c 'while [ ! -e /tmp/go ]; do sleep 0.1; done' &\n"
      "while flock -n $ROOT/install.lock true; do sleep 0.05; done\n"
      "apply > /tmp/apply.out &\n"
      "for i in $(seq 200); do grep -q waiting $D/status.json 2>/dev/null && break; sleep 0.1; "
      "done\n"
      "umask 077; mkdir " +
      dead + " " + busy + "; echo x > " + dead + "/morvia-entry; echo x > " + busy +
      "/morvia-entry\n"
      "flock -o " +
      busy +
      " sh -c 'while [ ! -e /tmp/go ]; do sleep 0.1; done' &\n"
      "while flock -n " +
      busy +
      " true; do sleep 0.05; done\n"
      "place " +
      stream +
      "\n"
      "morvia-install --ota-inspect --source $D; echo \"inspect $?\"\n"
      "ls -A $D\n"
      "touch /tmp/go; wait\n"
      "cat /tmp/apply.out\n");
  EXPECT_TRUE(has(r.out, "{\"version\":\"1.1.0\",\"release\":\"" + std::string(kReleaseB) +
                             "\",\"revision\":2}\ninspect 0\n.inspect-8899aabbccddeeff\npackage\n"
                             "payload\nstatus.json\nupdate.lock\n"))
      << r;
  EXPECT_EQ(final_phase(r.out), "installed") << r;
  EXPECT_EQ(read_boot("oppo-morvia/current"), std::string(kReleaseB) + "\n");
}

}  // namespace
