// Service control end to end in simulated players: the demo application laid
// into the boot partition as a finished install leaves it, the fake native
// program, the fake application, and the probe program running the service
// functions between steps of the fakes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/player_fixture.h"

namespace {

demo_options extras_only() {
  demo_options o;
  o.extras = true;
  return o;
}

demo_options deferred() {
  demo_options o;
  o.start_deferred = true;
  return o;
}

class ServicePlayer : public service_player {};

TEST_F(ServicePlayer, StartWaitAndStopWithTheManagedHook) {
  const std::string boot = installed();
  sim_result r = player(boot,
                        "probe manage=start entry-ready manage=stop\n"
                        "cat $LOG\n");
  EXPECT_TRUE(has(r.out,
                  "manage 1 error=-\nINSTALL_ENTRY_READY native_callback_confirmed=1\n"
                  "entry-ready 1\nmanage 1 error=-\n"))
      << r;
  EXPECT_EQ(count(r.out, "start release=" + kRelease + " trial=0"), 1u) << r;
  // Every component had left when the stop returned.
  EXPECT_EQ(count(r.out, " up\n"), 4u) << r;
  EXPECT_EQ(count(r.out, " down\n"), 4u) << r;
  EXPECT_EQ(stop_request(boot), "installer\n");
  EXPECT_EQ(mode_of(boot + "/oppo-morvia/config/service.stop"), 0600);
}

TEST_F(ServicePlayer, ExtrasInstallationStartsInTrialModeAndStops) {
  const std::string boot = installed(extras_only());
  ASSERT_TRUE(exists(boot + "/oppo-dv-mkv-extras/morvia/start.sh"));
  sim_result r = player(boot,
                        "probe start-trial ota-ready stop\n"
                        "cat $LOG\n");
  EXPECT_TRUE(has(r.out,
                  "start 1 child=1\nINSTALL_ENTRY_READY native_callback_confirmed=1\n"
                  "ota-ready 1\nstop 1 error=-\n"))
      << r;
  EXPECT_EQ(count(r.out, "trial=1"), 1u) << r;
  EXPECT_EQ(count(r.out, " up\n"), 4u) << r;
  EXPECT_EQ(count(r.out, " down\n"), 4u) << r;
}

// A runtime entry that writes down how it was started, then exits 0: its
// arguments, whether it leads a session of its own, its standard streams,
// its blocked and ignored signals, and any descriptor it holds on the boot
// partition other than the script its shell reads.
const char kReportingEntry[] = R"sh(#!/bin/sh
read -r pid comm state ppid pgrp session rest < /proc/$$/stat
[ "$session" = "$$" ] && session=leader
streams="$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)"
signals="$(grep -E '^(SigBlk|SigIgn):' /proc/$$/status)"
boot="$(ls -l /proc/$$/fd | grep -o '/mnt/ubi_boot.*' | grep -vx /mnt/ubi_boot/oppo-morvia/start.sh)"
report=/tmp/morvia-sim/entry-report
printf 'args [%s]\nsession %s\nstreams %s\n%s\nboot [%s]\n' \
  "$*" "$session" "$streams" "$signals" "$boot" > $report.tmp
mv $report.tmp $report
)sh";

TEST_F(ServicePlayer, TheRuntimeEntryStartsDetachedAndWithDefaultSignals) {
  // The installer ignores SIGPIPE for itself; the application must not
  // inherit that, nor the installer's streams, session or boot lock.
  demo_options reporting;
  reporting.start_script = kReportingEntry;
  const std::string boot = installed(reporting);
  sim_result r = player(boot,
                        "report() {\n"
                        "  i=0; while [ ! -e /tmp/morvia-sim/entry-report ] && [ $i -lt 100 ]; do\n"
                        "    sleep 0.1; i=$((i + 1)); done\n"
                        "  cat /tmp/morvia-sim/entry-report && rm /tmp/morvia-sim/entry-report\n"
                        "}\n"
                        "morvia-install --start; echo \"status $?\"\n"
                        "report\n"
                        "probe start-trial\n"
                        "report\n");
  const auto started = [](const char* args) {
    return std::string("args [") + args +
           "]\n"
           "session leader\n"
           "streams /dev/null /dev/null /dev/null\n"
           "SigBlk:\t0000000000000000\n"
           "SigIgn:\t0000000000000000\n"
           "boot []\n";
  };
  EXPECT_EQ(r.out, "INSTALL_DONE action=start boot_files_verified=1\nstatus 0\n" + started("") +
                       "start 1 child=1\n" + started("--ota-trial"))
      << r;
}

// A runtime entry that writes down which signals the program launching it
// ignores, then starts the demo application as its own entry does.
const char kLauncherReportingEntry[] = R"sh(#!/bin/sh
grep '^SigIgn:' /proc/$PPID/status > /tmp/morvia-sim/launcher.tmp
mv /tmp/morvia-sim/launcher.tmp /tmp/morvia-sim/launcher
root=/mnt/ubi_boot/oppo-morvia
release=$(cat "$root/current") || exit 1
exec "$root/releases/$release/morvia-entry" "$@"
)sh";

TEST_F(ServicePlayer, AnInheritedIgnoredSigchldIsResetAtStart) {
  // Daemons that run the installer often ignore SIGCHLD, and the ignoring
  // survives exec: the kernel would then reap the runtime entry (and openssl)
  // behind the installer's back, and every wait for their exit status would
  // fail. Only SIGPIPE, which the installer ignores for its own sake, is left.
  demo_options reporting;
  reporting.start_script = kLauncherReportingEntry;
  const std::string boot = installed(reporting);
  sim_result r = player(boot,
                        "env --ignore-signal=CHLD grep '^SigIgn:' /proc/self/status\n"
                        "env --ignore-signal=CHLD morvia-install --restart-services\n"
                        "echo \"status $?\"\n"
                        "cat /tmp/morvia-sim/launcher\n");
  EXPECT_EQ(r.out,
            "SigIgn:\t0000000000010000\n"  // what the installer inherits
            "INSTALL_DONE action=restart-services boot_files_verified=1\n"
            "status 0\n"
            "SigIgn:\t0000000000001000\n")
      << r;
}

TEST_F(ServicePlayer, ARuntimeEntryThatCannotBeExecutedIsAFailedStart) {
  // The digest still matches, so the installation verifies; only the exec
  // fails. No runtime entry runs, so nothing could ever become ready: the
  // restart fails at once instead of waiting out its 120 seconds (the
  // player's own deadline fails the test long before).
  struct entry_case {
    const char* what;
    const char* script;  // the runtime entry; empty: the demo's own
    const char* change;  // run in the player first
  };
  const entry_case cases[] = {
      {"mode 0600", "", "chmod 600 /mnt/ubi_boot/oppo-morvia/start.sh"},
      {"missing interpreter", "#!/nonexistent/sh\nexit 0\n", ":"},
  };
  for (const entry_case& c : cases) {
    SCOPED_TRACE(c.what);
    demo_options options;
    options.start_script = c.script;
    const std::string boot = installed(options);
    sim_result r = player(boot,
                          std::string(c.change) +
                              "\n"
                              "morvia-install --start 2>&1; echo \"status $?\"\n"
                              "morvia-install --restart-services 2>&1; echo \"status $?\"\n"
                              "probe start child\n"
                              "[ ! -e $LOG ] || cat $LOG\n",
                          {"home"}, 60000);
    EXPECT_EQ(r.out,
              "INSTALL_ERROR installation rejected\nstatus 3\n"
              "INSTALL_ERROR service restart did not become ready\nstatus 3\n"
              "start 0 child=0\nchild 0\n")
        << r;
  }
}

TEST_F(ServicePlayer, AStopWithNothingRunningLeavesTheRequest) {
  const std::string boot = installed();
  sim_result r = player(boot, "probe manage=stop\n");
  EXPECT_EQ(r.out, "manage 1 error=-\n") << r;
  EXPECT_EQ(stop_request(boot), "installer\n");
  EXPECT_EQ(mode_of(boot + "/oppo-morvia/config/service.stop"), 0600);
}

TEST_F(ServicePlayer, AStopReapsTheLaunchedEntry) {
  // By the time the stop runs, the runtime entry has handed over and exited;
  // the stop must not leave it a zombie.
  const std::string boot = installed();
  sim_result r = player(boot, "probe start 'sh=sleep 1' child stop child\n");
  EXPECT_EQ(r.out, "start 1 child=1\nsh 0\nchild 1\nstop 1 error=-\nchild 0\n") << r;
}

TEST_F(ServicePlayer, ALaunchReturnsOnlyOnceTheEntrySharesNoLock) {
  // Until its exec the child holds every lock of the installer; the next run
  // must find the installation lease free the moment the launch returned.
  demo_options quick;
  quick.start_script = "#!/bin/sh\nexit 0\n";
  const std::string boot = installed(quick);
  std::string steps;
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    steps += " start-leased";
    expected += "start 1 again=1\n";
  }
  sim_result r = player(boot, "probe" + steps + "\n");
  EXPECT_EQ(r.out, expected) << r;
}

TEST_F(ServicePlayer, StartAndStopCancelADeferredStart) {
  for (const char* action : {"start", "stop"}) {
    SCOPED_TRACE(action);
    const std::string boot = installed(deferred());
    const std::string before = read_file(boot + "/oppo-morvia/install.json");
    ASSERT_TRUE(has(before, "\"start_deferred\":true,")) << before;

    sim_result r = player(boot, std::string("probe manage=") + action + "\n");
    EXPECT_EQ(r.out, "manage 1 error=-\n") << r;
    // The same record, with only that value changed.
    std::string expected = before;
    expected.replace(expected.find("\"start_deferred\":true"), 21, "\"start_deferred\":false");
    EXPECT_EQ(read_file(boot + "/oppo-morvia/install.json"), expected);
    EXPECT_EQ(mode_of(boot + "/oppo-morvia/install.json"), 0600);
  }

  // A refused action leaves the deferral in place.
  const std::string boot = installed(deferred());
  const std::string before = read_file(boot + "/oppo-morvia/install.json");
  sim_result r = player(boot,
                        "echo '# edited' >> /mnt/ubi_boot/oppo-morvia/start.sh\n"
                        "probe manage=start\n");
  EXPECT_EQ(r.out, std::string("manage 0 error=") + kDiffers + "\n") << r;
  EXPECT_EQ(read_file(boot + "/oppo-morvia/install.json"), before);
}

TEST_F(ServicePlayer, AnInstallationThatDoesNotVerifyIsLeftAlone) {
  struct mutation {
    const char* what;
    const char* script;  // run in the player once the application is up
    const char* error = kDiffers;
  };
  const mutation cases[] = {
      {"start.sh edited", "echo '# edited' >> /mnt/ubi_boot/oppo-morvia/start.sh"},
      {"not installed",
       "cd /mnt/ubi_boot/oppo-morvia && sed 's/\"installed\":true/\"installed\":false/' "
       "install.json > r && cat r > install.json && rm r && cd /"},
      {"current names another release",
       "printf '%s\\n' 00000000000000000000000000000000 > /mnt/ubi_boot/oppo-morvia/current"},
      {"current absent", "rm /mnt/ubi_boot/oppo-morvia/current"},
      {"wait test of the owned block edited",
       "cd /mnt/ubi_boot/jb_overlay && sed \"0,/if \\[ '0' = 1 \\]/s//if [ '1' = 1 ]/\" "
       "autostart.sh > a && cat a > autostart.sh && rm a && cd /"},
      // A record that is not valid is refused before the entry is looked at,
      // with no message of its own.
      {"record of another schema",
       "cd /mnt/ubi_boot/oppo-morvia && sed 's/\"schema\":1/\"schema\":2/' "
       "install.json > r && cat r > install.json && rm r && cd /",
       "-"},
  };
  for (const mutation& m : cases) {
    SCOPED_TRACE(m.what);
    const std::string boot = installed();
    sim_result r = player(boot, std::string("up\n") + m.script +
                                    "\n"
                                    "probe manage=stop manage=restart manage=start\n"
                                    "cat $LOG\n");
    const std::string refused = std::string("manage 0 error=") + m.error + "\n";
    EXPECT_TRUE(has(r.out, refused + refused + refused)) << r;
    // Still the one start, every component still up, and no stop request.
    EXPECT_EQ(count(r.out, "start release="), 1u) << r;
    EXPECT_EQ(count(r.out, " up\n"), 4u) << r;
    EXPECT_EQ(count(r.out, " down\n"), 0u) << r;
    EXPECT_EQ(stop_request(boot), "(absent)");
  }
}

TEST_F(ServicePlayer, ARestartReplacesTheRunningApplication) {
  // The restart may count as ready on the new manager's first heartbeat,
  // before every new component has come up; the log is read once all four
  // have (or after 30 seconds).
  const std::string boot = installed();
  sim_result r = player(boot,
                        "probe manage=start entry-ready manage=restart\n"
                        "i=0; while [ \"$(grep -c ' up$' $LOG)\" -lt 8 ] && [ $i -lt 300 ]; do\n"
                        "  sleep 0.1; i=$((i + 1)); done\n"
                        "cat $LOG\n"
                        "test -e $CONFIG/service.stop && echo request || echo no-request\n");
  EXPECT_TRUE(has(r.out, "entry-ready 1\nmanage 1 error=-\n")) << r;
  EXPECT_EQ(count(r.out, "start release="), 2u) << r;
  EXPECT_EQ(count(r.out, " up\n"), 8u) << r;
  EXPECT_EQ(count(r.out, " down\n"), 4u) << r;
  EXPECT_TRUE(has(r.out, "no-request\n")) << "the start removed the stop request\n" << r;
}

TEST_F(ServicePlayer, ARestartIsReadyOnAFreshHeartbeat) {
  // No ready documents at all: only services.v1 can make the restart ready,
  // and it must carry access mode 11 since entry-access reads "on\n".
  const std::string boot = installed();
  sim_result r = player(boot,
                        "printf 'heartbeat-only\\naccess-mode 11\\n' > $BEHAVIOUR\n"
                        "probe manage=start\n"
                        "install -m 600 /dev/null $CONFIG/entry-access\n"
                        "printf 'on\\n' > $CONFIG/entry-access\n"
                        "probe manage=restart\n"
                        "ls /tmp/oppo-morvia-service\n");
  EXPECT_EQ(r.out, "manage 1 error=-\nmanage 1 error=-\nservices.v1\n") << r;
}

TEST_F(ServicePlayer, ARestartWhilePlayingAsksForTheHomeScreen) {
  const std::string boot = installed();
  sim_result r = player(boot,
                        "up\n"
                        "morvia-sim native playing-video\n"
                        "probe action=3 manage=restart action\n"
                        "cat $LOG\n");
  EXPECT_TRUE(has(r.out, "manage 0 error=-\naction return_home\n")) << r;
  EXPECT_EQ(count(r.out, "start release="), 1u) << r;
  EXPECT_EQ(count(r.out, " down\n"), 0u) << r;
  EXPECT_EQ(stop_request(boot), "(absent)");
}

TEST_F(ServicePlayer, AnotherHolderOfTheInstallationLeaseKeepsEveryActionOff) {
  const std::string boot = installed();
  sim_result r = player(boot,
                        "up\n"
                        "L=/mnt/ubi_boot/oppo-morvia/install.lock\n"
                        "(umask 077; : >> $L)\n"
                        "exec 8>>$L; flock -n 8 || exit 99\n"
                        "probe manage=stop manage=restart manage=start\n"
                        "exec 8>&-\n"
                        "cat $LOG\n");
  const std::string busy = "manage 0 error=another installer or unsafe installation lease\n";
  EXPECT_TRUE(has(r.out, busy + busy + busy)) << r;
  EXPECT_EQ(count(r.out, "start release="), 1u) << r;
  EXPECT_EQ(count(r.out, " down\n"), 0u) << r;
  EXPECT_EQ(stop_request(boot), "(absent)");
  EXPECT_EQ(mode_of(boot + "/oppo-morvia/install.lock"), 0600);
}

TEST_F(ServicePlayer, APlayingApplicationHoldsThePlaybackLockUntilItStops) {
  // The stop does not wait for playback.lock; its holder leaves on the same
  // request, so the lock is free soon after.
  const std::string boot = installed();
  sim_result r = player(boot, R"sh(
free() { flock -n $CONFIG/playback.lock true; }
echo playing > $BEHAVIOUR
up
free && echo free || echo held
probe manage=stop
i=0; until free || [ $i -ge 100 ]; do sleep 0.1; i=$((i + 1)); done
free && echo free || echo held
)sh");
  EXPECT_EQ(r.out, "held\nmanage 1 error=-\nfree\n") << r;
}

TEST_F(ServicePlayer, TheServiceActionFile) {
  const std::string boot = installed();
  sim_result r = player(boot,
                        "probe action action=3\n"  // no service directory yet: nothing written
                        "ls -A /tmp\n"
                        "install -d -m 700 /tmp/oppo-morvia-service\n"
                        "probe action action=3 action action=5 action\n"
                        "cat /tmp/oppo-morvia-service/service-action; echo\n"
                        "printf 'ready\\n' > /tmp/oppo-morvia-service/service-action\n"
                        "probe action\n"
                        "chmod 644 /tmp/oppo-morvia-service/service-action\n"
                        "printf running > /tmp/oppo-morvia-service/service-action\n"
                        "probe action\n");
  EXPECT_EQ(sim_hide_checkout(r.out),
            "action idle\n"
            "morvia-sim\n"
            "action idle\naction running\naction return_home\n"
            "return_home\n"
            "action idle\n"
            "action idle\n")
      << r;
}

TEST_F(ServicePlayer, AFailingRuntimeEntryEndsTheWait) {
  // The wait would otherwise last 120 seconds; the player's own time-out
  // fails the test long before.
  const std::string boot = installed();
  sim_result r = player(boot,
                        "echo entry-exit-1 > $BEHAVIOUR\n"
                        "probe start entry-ready\n"
                        "echo 'entry-exit-1 00000000000000000000000000000000' > $BEHAVIOUR\n"
                        "probe start entry-ready\n"
                        "cat $LOG\n",
                        {"home"}, 60000);
  EXPECT_TRUE(has(r.out,
                  "start 1 child=1\nentry-ready 0\nstart 1 child=1\n"
                  "INSTALL_ENTRY_READY native_callback_confirmed=1\nentry-ready 1\n"))
      << "an instruction for another release does not apply\n"
      << r;
  EXPECT_EQ(count(r.out, "exit 1 release=" + kRelease), 1u) << r;
}

TEST_F(ServicePlayer, ReadyDocumentsAreCheckedAgainstTheProcesses) {
  const std::string boot = installed();
  const std::string manager = "/mnt/ubi_boot/oppo-morvia/releases/" + kRelease + "/morvia-manager";
  sim_result r =
      player(boot,
             "up\n"
             "D=/tmp/oppo-morvia-service/entry-ready.json\n"
             "cp $D /tmp/saved.json\n"
             "check() {\n"
             "  cp /tmp/saved.json /tmp/doc && sed -i \"$1\" /tmp/doc && chmod 600 /tmp/doc &&\n"
             "  mv /tmp/doc $D && probe identify matches | tail -n 1\n"
             "}\n"
             "check ''\n"
             "check 's/\"entry\":[0-9]*,\"entry_started\":[0-9]*,/\"entry\":0,/'\n"
             "check 's/\"entry\":[0-9]*,\"entry_started\":[0-9]*,//'\n"
             "check 's/\"schema\":1/\"schema\":2/'\n"
             "check 's/\"entry\":\\([0-9]*\\)/\"entry\":\"\\1\"/'\n"
             "check 's/\"entry_started\":\\([0-9]*\\)/\"entry_started\":\\1.0/'\n"
             "check 's/\"manager_started\":\\([0-9]*\\)/\"manager_started\":1\\1/'\n"
             "check 's/}$/,\"manager\":1}/'\n"
             "check 's/releases\\/[0-9a-f]*/releases\\/00000000000000000000000000000000/'\n"
             "check 's/\"schema\":1/\"schema\":1,\"extra\":[1,2]/'\n"
             "check ''\n"
             "chmod 750 " +
                 manager + "; check ''; chmod 700 " + manager +
                 "\n"
                 "cp -p " +
                 manager + " /tmp/copy && cat /tmp/copy > " + manager + ".new && chmod 700 " +
                 manager + ".new && mv " + manager + ".new " + manager + "; check ''\n");
  EXPECT_EQ(r.out,
            "matches 1\n"  // as written
            "matches 1\n"  // "entry": 0 and a valid manager
            "matches 0\n"  // no "entry"
            "matches 0\n"  // schema 2
            "matches 0\n"  // "entry" a string
            "matches 0\n"  // "entry_started" not an integer
            "matches 0\n"  // another manager start time
            "matches 0\n"  // "manager" twice
            "matches 0\n"  // another release
            "matches 1\n"  // unknown members are fine
            "matches 1\n"
            "matches 0\n"  // morvia-manager with mode 0750
            "matches 0\n"  // a copy of morvia-manager in its place
            )
      << r;
}

TEST_F(ServicePlayer, TheWebComponentIsCheckedAgainstItsProcess) {
  // Each refused document ends ota_ready only at its 5-second deadline.
  const std::string boot = installed();
  sim_result r = player(boot, R"sh(
up
D=/tmp/oppo-morvia-runtime/web-ready.json
E=/tmp/oppo-morvia-service/entry-ready.json
cp $D /tmp/saved.json
M=$(sed 's/.*"manager":\([0-9]*\).*/\1/' $E)
MS=$(sed 's/.*"manager_started":\([0-9]*\).*/\1/' $E)
check() {
  cp /tmp/saved.json /tmp/doc && sed -i "$1" /tmp/doc && chmod 600 /tmp/doc &&
    mv /tmp/doc $D && probe ota-ready | tail -n 1
}
check ''
check 's/"started":\([0-9]*\)/"started":1\1/'
check "s/\"pid\":[0-9]*,\"started\":[0-9]*/\"pid\":$M,\"started\":$MS/"
rm $D; probe ota-ready | tail -n 1
)sh");
  EXPECT_EQ(r.out,
            "ota-ready 1\n"  // as written
            "ota-ready 0\n"  // another start time
            "ota-ready 0\n"  // the manager's process and start time
            "ota-ready 0\n"  // no document
            )
      << r;
}

TEST_F(ServicePlayer, ARestartedNativeProgramIsAnotherAttachment) {
  const std::string boot = installed();
  sim_result r =
      player(boot,
             "up\n"
             "probe identify matches\n"
             "morvia-sim native quit && /usr/local/bin/bdpprog.1 --background --mode home\n"
             "probe identify matches\n");
  EXPECT_EQ(r.out, "identify 1\nmatches 1\nidentify 1\nmatches 0\n") << r;
}

TEST_F(ServicePlayer, ANativeProgramRestartedDuringAWaitEndsIt) {
  // The application never says it is ready, so only the change of native
  // process can end either wait before its 120 seconds; the player's own
  // deadline fails the test long before. Once the log shows the nth start,
  // the waiter gets twice the time an identification of the native program
  // takes here (hashing its file is slow under a sanitizer on a busy
  // machine) plus a second, and the program is then replaced by a new process.
  const std::string boot = installed();
  sim_result r =
      player(boot,
             "t0=$(date +%s); probe identify >/dev/null; grace=$((2 * ($(date +%s) - t0) + 1))\n"
             "replace_native_after() {\n"
             "  i=0; while [ \"$(grep -c 'start release=' $LOG)\" -lt $1 ] &&\n"
             "    [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done\n"
             "  sleep $grace\n"
             "  morvia-sim native quit && /usr/local/bin/bdpprog.1 --background --mode home\n"
             "}\n"
             "up\n"
             "echo never-ready > $BEHAVIOUR\n"
             "replace_native_after 2 & probe manage=restart; wait\n"
             "replace_native_after 3 & probe start entry-ready; wait\n",
             {"home"}, 110000);
  EXPECT_EQ(r.out,
            "manage 0 error=service restart did not become ready\n"
            "start 1 child=1\nentry-ready 0\n")
      << r;
}

TEST_F(ServicePlayer, StaleDocumentsAreNotReady) {
  const std::string boot = installed();
  sim_result r = player(boot,
                        "echo stale-ready > $BEHAVIOUR\n"
                        "probe manage=start\n"
                        "i=0; while [ ! -e /tmp/oppo-morvia-service/entry-ready.json ] ||\n"
                        "  [ ! -e /tmp/oppo-morvia-runtime/web-ready.json ]; do\n"
                        "  i=$((i + 1)); [ $i -lt 300 ] || break; sleep 0.1; done\n"
                        "probe identify matches\n");
  EXPECT_EQ(r.out, "manage 1 error=-\nidentify 1\nmatches 0\n") << r;
}

}  // namespace
