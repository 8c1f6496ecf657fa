// --ota-inspect, --ota-apply and --ota-recover end to end in simulated
// players, driven the way the application's update service drives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "package/fixture.h"
#include "support/tmpdir.h"
#include "update/update_player.h"

namespace {

using strings = std::vector<std::string>;

// The exact phase sequence of a successful apply, in reporting order. Tests compare the whole
// list, so an added, dropped or reordered sub-phase fails them. The five installing sub-phases end
// in the final status installed.
const strings kSuccess = {"installing/waiting",  "installing/installing", "installing/restarting",
                          "installing/checking", "installing/cleanup",    "installed"};

// Substring test used on script output. Output from the helper and from the shell commands is
// interleaved, so tests look for ordered fragments rather than whole lines.
bool has(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// Builds the exact status.json text of a final status, with members in the order status, version,
// release. The version is fixed at 1.1.0, so it only fits update B. For example,
// status_of(kReleaseB, "installed") gives
// {"status":"installed","version":"1.1.0","release":"<B>"}.
std::string status_of(const std::string& release, const std::string& status) {
  return "{\"status\":\"" + status + "\",\"version\":\"1.1.0\",\"release\":\"" + release + "\"}";
}

// The release and update B (revision 2, 1.1.0) over A (revision 1, 1.0.0).
class UpdateApply : public update_player {
 protected:
  // The base fixture's setup runs first, then both packages and B's stream-form update file are
  // built fresh for each test. Tests that need the zip form, or another revision, build their own
  // update file.
  void SetUp() override {
    update_player::SetUp();
    first = package(kReleaseA, "1", "1.0.0");
    second = package(kReleaseB, "2", "1.1.0");
    stream = update_file(second, "stream");
  }
  // first and second are what the `install` script command takes; stream is what `place` puts into
  // $D.
  std::string first, second, stream;
};

TEST_F(UpdateApply, InspectPrintsOnlyTheIdentityLine) {
  const std::string zip = update_file(second, "zip");
  // The second inspection runs on a package holding only the header line. The listings after each
  // run show whether inspection left anything in $D.
  sim_result r = player("place " + zip +
                        "\n"
                        "morvia-install --ota-inspect --source $D; echo \"exit $?\"\n"
                        "ls -A $D\n"
                        "printf 'MORUPD1\\n' > $D/package\n"
                        "morvia-install --ota-inspect --source $D; echo \"exit $?\"\n"
                        "ls -A $D\n");
  // Whole stdout is compared, so inspection must print nothing beyond the identity line, with
  // revision as a JSON number. Both a good and a bad file leave $D holding only package.
  EXPECT_EQ(r.out, "{\"version\":\"1.1.0\",\"release\":\"" + std::string(kReleaseB) +
                       "\",\"revision\":2}\nexit 0\npackage\n"
                       "exit 3\npackage\n")
      << r;
  EXPECT_EQ(r.err, "") << r;
}

TEST_F(UpdateApply, LeasedApplyWalksEveryPhaseAndLeavesOnlyTheNewRelease) {
  // `: > $D/installer` adds an empty file to the runtime directory. The listing after apply shows
  // it, and package, removed on success.
  sim_result r = player("install " + first + "\nplace " + stream +
                        "\n"
                        ": > $D/installer\n"
                        "apply\n"
                        "ls -A $D; ls -A $ROOT; ls $ROOT/releases\n"
                        "grep -c 'start release=" +
                        kReleaseB + " trial=1' /tmp/morvia-sim/app.log\n");
  EXPECT_EQ(phases(statuses(r.out)), kSuccess) << r;
  EXPECT_EQ(statuses(r.out).back(), status_of(kReleaseB, "installed"));
  EXPECT_TRUE(has(r.out, "exit 0\nstatus.json\nupdate.lock\n")) << r;
  // The store holds only B afterwards, and the application log records exactly one trial start of
  // B.
  EXPECT_TRUE(has(r.out, "\n" + std::string(kReleaseB) + "\n1\n")) << r;
  // Nothing is printed by the update itself (only the helper's lines).
  for (const std::string& line : sim_lines(r.out)) {
    EXPECT_FALSE(has(line, "INSTALL_")) << line;
  }
  // Neither the transaction journal nor the completion marker may remain after a clean apply.
  EXPECT_FALSE(boot_exists("oppo-morvia/.update-transaction"));
  EXPECT_FALSE(boot_exists("oppo-morvia/.update-complete"));
  EXPECT_EQ(read_boot("oppo-morvia/current"), std::string(kReleaseB) + "\n");
  const std::string record = read_boot("oppo-morvia/install.json");
  // The install record ends with the new revision as a number followed by the release.
  EXPECT_TRUE(has(record, ",\"revision\":2,\"release\":\"" + std::string(kReleaseB) + "\"}"))
      << record;
}

TEST_F(UpdateApply, ShortFormFromTheZipFormAndABusyLease) {
  const std::string zip = update_file(second, "zip");
  // $D is placed once for the first two runs. It is placed again before the third, unobstructed
  // run.
  sim_result r = player("install " + first + "\nplace " + zip +
                        "\n"
                        // Another service holds the lease: the short form fails at
                        // once and writes no status.
                        "service --no-pass $D -- morvia-install --ota-apply --source $D\n"
                        "ls -A $D\n"
                        // A busy installation lease: no waiting without a lease.
                        "flock -o $ROOT/install.lock morvia-install --ota-apply --source $D; "
                        "echo \"exit $?\"; cat $D/status.json; echo\n"
                        "place " +
                        zip +
                        "\n"
                        "morvia-install --ota-apply --source $D; echo \"exit $?\"\n"
                        "cat $D/status.json; echo\n");
  // The same text as status_of(kReleaseB, "failed"), written out in full.
  const std::string failed = "{\"status\":\"failed\",\"version\":\"1.1.0\",\"release\":\"" +
                             std::string(kReleaseB) + "\"}";
  // One contiguous fragment, so the order is checked too. The held service lease gives exit 3 and
  // a listing without status.json. The held installation lock gives exit 3 with status failed. The
  // free third run gives exit 0 and installed.
  EXPECT_TRUE(has(r.out, "exit 3\npackage\nupdate.lock\nexit 3\n" + failed + "\nexit 0\n" +
                             status_of(kReleaseB, "installed") + "\n"))
      << r;
  EXPECT_EQ(read_boot("oppo-morvia/current"), std::string(kReleaseB) + "\n");
}

TEST_F(UpdateApply, RejectedFileAndTheInstalledReleaseAgain) {
  // A again, at the installed revision. A valid file that must be refused by the revision rules,
  // not by the container.
  const std::string again = update_file(first, "stream");
  sim_result r = player("install " + first +
                        "\n"
                        "place " +
                        stream +
                        "\n"
                        "printf 'x' >> $D/package\n"
                        ": > $D/installer\n"
                        "apply; ls -A $D\n"
                        "place " +
                        again + "\napply\n");
  strings s = statuses(r.out);
  // Three statuses in all: the damaged file reports only its final rejected status, with no
  // installing/waiting before it. The repeat of A gets as far as waiting before version_rejected.
  ASSERT_EQ(s.size(), 3u) << r;
  // The signed manifest was read before the extra byte was found.
  EXPECT_EQ(s[0], status_of(kReleaseB, "rejected"));
  EXPECT_TRUE(has(r.out, "exit 3\nstatus.json\nupdate.lock\n")) << r;
  EXPECT_EQ(phases({s[1], s[2]}), (strings{"installing/waiting", "version_rejected"})) << r;
  EXPECT_EQ(read_boot("oppo-morvia/current"), std::string(kReleaseA) + "\n");
}

TEST_F(UpdateApply, RevisionOrdersReleasesAndTheVersionMayNotGoBack) {
  // The installed record says revision 5.
  const std::string five = package(kReleaseA, "5", "1.0.0");
  // Revision and version are kept as manifest text and passed straight to package.
  struct revision_case {
    const char* revision;
    const char* version;
    const char* outcome;
  };
  // Only the last case installs, so each earlier case is judged against the installed revision 5
  // and version 1.0.0. The revision must rise, and the version may stay the same but not fall.
  const revision_case cases[] = {
      {"5", "2.0.0", "version_rejected"},  // same revision, newer version
      {"6", "0.9.0", "version_rejected"},  // newer revision, older version
      {"6", "1.0.0", "installed"},         // newer revision, same version
  };
  std::string script = "install " + five + "\n";
  for (const revision_case& c : cases) {
    script +=
        "place " + update_file(package(kReleaseB, c.revision, c.version), "zip") + "\napply\n";
  }
  sim_result r = player(script);
  strings final_statuses;
  for (const std::string& p : phases(statuses(r.out))) {
    // Statuses without a slash are final ones, so this keeps exactly one entry per apply.
    if (p.find('/') == std::string::npos) final_statuses.push_back(p);
  }
  EXPECT_EQ(final_statuses, (strings{"version_rejected", "version_rejected", "installed"})) << r;
}

TEST_F(UpdateApply, PendingStopRequestIsSpaceOrState) {
  // The stop request is made before apply. The update then gets only to waiting, ends
  // space_or_state with exit 3, and A stays current.
  sim_result r = player("install " + first + "\nplace " + stream +
                        "\n"
                        "morvia-install --stop >/dev/null\n"
                        "apply\n");
  EXPECT_EQ(phases(statuses(r.out)), (strings{"installing/waiting", "space_or_state"})) << r;
  EXPECT_TRUE(has(r.out, "exit 3")) << r;
  EXPECT_EQ(read_boot("oppo-morvia/current"), std::string(kReleaseA) + "\n");
}

TEST_F(UpdateApply, CancelWhileWaitingEndsCancelled) {
  // --hold keeps the installation lock taken, so the apply stays in waiting until the cancel sent
  // after the delay arrives.
  sim_result r = player("install " + first + "\nplace " + stream +
                        "\n"
                        "apply --hold $ROOT/install.lock --cancel-at '\"waiting\"' "
                        "--cancel-delay 1600\n"
                        "ls -A $D\n");
  EXPECT_EQ(phases(statuses(r.out)), (strings{"installing/waiting", "cancelled"})) << r;
  EXPECT_TRUE(has(r.out, "cancel\n")) << r;
  // A cancelled apply leaves the same two entries in $D as a rejected one.
  EXPECT_TRUE(has(r.out, "exit 3\nstatus.json\nupdate.lock\n")) << r;
  EXPECT_EQ(read_boot("oppo-morvia/current"), std::string(kReleaseA) + "\n");
}

TEST_F(UpdateApply, CancelAfterTheGateDoesNotStopTheUpdate) {
  // The cancel is sent once a status shows the installing phase.
  sim_result r = player("install " + first + "\nplace " + stream +
                        "\n"
                        "apply --cancel-at '\"phase\":\"installing\"'\n"
                        "ls -A $D\n");
  strings p = phases(statuses(r.out));
  ASSERT_FALSE(p.empty()) << r;
  EXPECT_EQ(p.back(), "cancelled") << r;
  // The checking phase still runs exactly once. The apply exits 0 and B becomes current, even
  // though the last status reported is cancelled.
  EXPECT_EQ(std::count(p.begin(), p.end(), "installing/checking"), 1) << r;
  EXPECT_TRUE(has(r.out, "exit 0\nstatus.json\nupdate.lock\n")) << r;
  EXPECT_EQ(read_boot("oppo-morvia/current"), std::string(kReleaseB) + "\n");
}

TEST_F(UpdateApply, TrialThatFailsIsRolledBackExactly) {
  // The new release fails its trial at once; the previous one still starts.
  sim_result r = player("install " + first + "\nplace " + stream +
                        "\n"
                        "echo 'entry-exit-1 " +
                        kReleaseB +
                        "' > $BEHAVIOUR\n"
                        // The application's playback component made its lock before.
                        "touch $ROOT/config/playback.lock; chmod 600 $ROOT/config/playback.lock\n"
                        "cp $ROOT/install.json /tmp/record; cp $ROOT/current /tmp/current\n"
                        "(cd $ROOT/config && ls -lA) > /tmp/config\n"
                        "apply\n"
                        "cmp /tmp/record $ROOT/install.json && cmp /tmp/current $ROOT/current && "
                        "(cd $ROOT/config && ls -lA) | cmp - /tmp/config && echo same\n"
                        "ls -A $ROOT\n"
                        "tail -n 8 /tmp/morvia-sim/app.log | grep -c 'start release=" +
                        kReleaseA + " trial=0'\n");
  strings p = phases(statuses(r.out));
  EXPECT_EQ(p, (strings{"installing/waiting", "installing/installing", "installing/restarting",
                        "installing/checking", "installing/rollback", "rolled_back"}))
      << r;
  // "same" prints only if all three comparisons pass, so it must directly follow the failed
  // apply's exit 3.
  EXPECT_TRUE(has(r.out, "exit 3\nsame\n")) << r;
  // No journal and no trial settings are left.
  EXPECT_FALSE(has(r.out, ".update-")) << r;
  // The grep count over the last 8 log lines: A was started once outside trial mode after the
  // rollback.
  EXPECT_TRUE(has(r.out, "\n1\n")) << r;
}

// A crash after the commit point (the process killed while the trial is
// checked), then recovery after a restart of the player.
TEST_F(UpdateApply, KilledAfterTheCommitPointIsRestoredByRecovery) {
  // The kill comes once checking is reported. The cmp shows install.json had already been
  // switched, so the crash falls after the commit point.
  sim_result crash = player("install " + first + "\nplace " + stream +
                            "\n"
                            "cp $ROOT/install.json /tmp/record\n"
                            "apply --kill-at '\"checking\"'\n"
                            "cmp -s /tmp/record $ROOT/install.json || echo switched\n");
  EXPECT_TRUE(has(crash.out, "killed\nsignal 9\nswitched\n")) << crash;
  ASSERT_TRUE(boot_exists("oppo-morvia/.update-transaction"));
  EXPECT_EQ(read_boot("oppo-morvia/current"), std::string(kReleaseB) + "\n");
  // The journal's copy of the original config holds the update's own stop request. It is erased
  // here so the copy matches the config that recovery must rebuild.
  tree_state original = contents("oppo-morvia/.update-transaction/original-config");
  ASSERT_EQ(original.erase("/service.stop"), 1u) << "the update's own stop request";
  const std::string record = read_boot("oppo-morvia/.update-transaction/install.json");

  // The application still runs: nothing is touched.
  const tree_state before = tree_snapshot(boot_dir());
  // With the service lock held, recovery exits 3 and the boot tree is compared to show nothing
  // changed.
  sim_result busy = player(
      "service --no-pass --hold $ROOT/config/service.lock /tmp -- morvia-install --ota-recover\n",
      {});
  EXPECT_TRUE(has(busy.out, "exit 3\n")) << busy;
  EXPECT_EQ(tree_snapshot(boot_dir()), before);

  sim_result rec = player(
      "morvia-install --ota-recover; echo \"exit $?\"; cat $D/status.json; echo; ls -A $ROOT\n",
      {});
  // The recovery status names the release it backed out of, B, and carries no version member.
  EXPECT_TRUE(has(rec.out, "exit 0\n{\"status\":\"restored_start_unconfirmed\",\"release\":\"" +
                               std::string(kReleaseB) + "\"}\n"))
      << rec;
  EXPECT_FALSE(has(rec.out, ".update-")) << rec;
  EXPECT_EQ(read_boot("oppo-morvia/current"), std::string(kReleaseA) + "\n");
  // The record saved in the journal is put back byte for byte.
  EXPECT_EQ(read_boot("oppo-morvia/install.json"), record);
  EXPECT_EQ(contents("oppo-morvia/config"), original);
}

// The restore refuses what it cannot vouch for, and can run again once
// that is settled; a recovery under a held update lease leaves status.json.
TEST_F(UpdateApply, RecoveryRefusalsAndTheHeldLease) {
  sim_result crash =
      player("install " + first + "\nplace " + stream + "\napply --kill-at '\"checking\"'\n");
  ASSERT_TRUE(has(crash.out, "killed\n")) << crash;
  const std::string journal = "oppo-morvia/.update-transaction/";
  const std::string previous = read_boot(journal + "previous");
  ASSERT_EQ(previous, std::string(kReleaseA) + "\n");

  // previous cut to its first 32 bytes: recovery exits 3 and leaves the tree untouched.
  write_boot(journal + "previous", previous.substr(0, 32), 0600);
  tree_state before = tree_snapshot(boot_dir());
  sim_result r = player("morvia-install --ota-recover; echo \"exit $?\"\n", {});
  EXPECT_EQ(r.out, "exit 3\n") << r;
  EXPECT_EQ(tree_snapshot(boot_dir()), before) << "previous of 32 bytes";

  write_boot(journal + "previous", previous, 0600);
  // With previous restored but a foreign stop request in the journal's original config, recovery
  // still exits 3.
  write_boot(journal + "original-config/service.stop", "someone else\n", 0600);
  r = player("morvia-install --ota-recover; echo \"exit $?\"\n", {});
  EXPECT_EQ(r.out, "exit 3\n") << r;
  EXPECT_TRUE(boot_exists(journal.substr(0, journal.size() - 1))) << "the journal stays";
  EXPECT_EQ(read_boot("oppo-morvia/config/service.stop"), "someone else\n");

  // The live stop request is rewritten to installer, while the journal copy written above stays as
  // it was. Recovery now completes.
  write_boot("oppo-morvia/config/service.stop", "installer\n", 0600);
  r = player(
      "mkdir -p -m 700 /tmp/oppo-morvia-runtime $D; printf sentinel > $D/status.json\n"
      "service --no-pass $D -- morvia-install --ota-recover\n"
      "cat $D/status.json; echo\n",
      {});
  // Run under a held update lease, recovery exits 0 but leaves the sentinel in status.json
  // unchanged.
  EXPECT_EQ(r.out, "exit 0\nsentinel\n") << r;
  EXPECT_FALSE(boot_exists("oppo-morvia/.update-transaction"));
  EXPECT_FALSE(boot_exists("oppo-morvia/config/service.stop"));
  EXPECT_EQ(read_boot("oppo-morvia/current"), std::string(kReleaseA) + "\n");
}

// A confirmed update whose cleanup did not finish is finished forwards.
TEST_F(UpdateApply, ConfirmedUpdateIsFinishedForwards) {
  // Something in the store that the history collection will not remove.
  sim_result r = player("install " + first + "\nplace " + stream +
                        "\n"
                        "mkdir -m 700 $ROOT/releases/not-a-release\n"
                        "apply\n"
                        "morvia-install --ota-recover; echo \"recover $?\"\n");
  strings p = phases(statuses(r.out));
  ASSERT_FALSE(p.empty()) << r;
  // The stray directory keeps history collection from finishing. The apply ends with
  // cleanup_pending, and an immediate recovery also exits 0 but leaves the completion marker.
  EXPECT_EQ(p.back(), "cleanup_pending") << r;
  EXPECT_TRUE(has(r.out, "exit 0\nrecover 0\n")) << r;
  EXPECT_TRUE(boot_exists("oppo-morvia/.update-complete")) << "still blocked by the stray entry";

  ASSERT_EQ(::rmdir(boot_path("oppo-morvia/releases/not-a-release").c_str()), 0);
  // With the stray entry gone, recovery finishes forwards. It reports B installed, removes the
  // marker, and the store lists B alone.
  r = player("morvia-install --ota-recover; echo \"exit $?\"; cat $D/status.json; echo\n", {});
  EXPECT_EQ(r.out, "exit 0\n" + status_of(kReleaseB, "installed") + "\n") << r;
  EXPECT_FALSE(boot_exists("oppo-morvia/.update-complete"));
  std::string listing;
  ::run({"/bin/ls", "-A", boot_path("oppo-morvia/releases")}, &listing);
  EXPECT_EQ(listing, std::string(kReleaseB) + "\n");
}

TEST_F(UpdateApply, NothingToRecover) {
  // With only A installed, recovery exits 0. The listing of $D prints nothing, so no status was
  // written.
  sim_result r = player("install " + first +
                        "\n"
                        "morvia-install --ota-recover; echo \"exit $?\"\n"
                        "ls -A $D 2>/dev/null; echo end\n");
  // Nothing resolved, nothing reported.
  EXPECT_TRUE(has(r.out, "exit 0\nend\n")) << r;
}

}  // namespace
