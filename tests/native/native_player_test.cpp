// The native-player functions end to end: the real morvia-install-sim and
// the probe program inside a simulated player, against the fake native
// program. Each test is one player; the fake's mode is switched while it runs
// and its counters show what was asked of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sim.h"

namespace {

using lines_t = std::vector<std::string>;

const std::string kProbe = sim_bin("morvia-native-probe");
const std::string kCopies = MORVIA_NATIVE_DIR;
const std::string kStatusUnavailable = "native status unavailable; no install during playback";
const std::string kUnsupported =
    "new entry requires UDP-203/205 or verified IPUK 8592PRO with an exact supported v65 "
    "firmware; installation unchanged";
const std::string kNotAcquired = "acquire 0 menu=-1 playback=-1";
const std::string kAcquired = "acquire 1 menu=held playback=held";

// One player run of a script (PROBE and COPIES are in its environment, so
// that the probe's sh= steps see them too; a failed setup step exits 100):
// its output, read by tag.
struct played {
  sim_result r;

  // The lines that begin with tag and a space, in order.
  lines_t tagged(const std::string& tag) const {
    lines_t out;
    for (const std::string& l : sim_lines(r.out)) {
      if (l.compare(0, tag.size() + 1, tag + " ") == 0) out.push_back(l);
    }
    return out;
  }

  // A counter of the index-th status object the script printed
  // (`morvia-sim native status`).
  long count(const std::string& key, size_t index = 0) const {
    lines_t status;
    for (const std::string& l : sim_lines(r.out)) {
      if (l.compare(0, 7, "{\"pid\":") == 0) status.push_back(l);
    }
    if (index >= status.size()) {
      ADD_FAILURE() << "no status object " << index << "\n" << r;
      return -1;
    }
    const std::string tag = "\"" + key + "\":";
    size_t at = status[index].find(tag);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no counter " << key << "\n" << r;
      return -1;
    }
    return std::stol(status[index].substr(at + tag.size()));
  }
};

played play(const std::string& script, std::vector<std::string> native = {}) {
  sim_options opts;
  opts.native = std::move(native);
  opts.timeout_ms = 120000;
  played p{sim_sh(
      "export PROBE=" + sim_path(kProbe) + " COPIES=" + sim_path(kCopies) + "\n" + script, opts)};
  EXPECT_EQ(p.r.status, 0) << p.r;
  return p;
}

// The first two words of each line ("identify 1"), for steps whose lines go on
// with details that differ from run to run.
lines_t heads(const lines_t& in) {
  lines_t out;
  for (const std::string& l : in) out.push_back(l.substr(0, l.find(' ', l.find(' ') + 1)));
  return out;
}

// The value of " key=" in a result line.
std::string value(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

TEST(NativePlayer, IdleAtHomeOnlyWhenNothingPlaysAndMemoryAgrees) {
  struct {
    const char* mode;
    int status;
  } cases[] = {
      {"home", 0},
      {"setup", 3},
      {"screensaver", 3},
      {"playing-video", 3},
      {"playing-disc", 3},
      {"playing-bdmv", 3},
      {"playing-audio", 3},
      {"playing-picture", 3},
      {"film-loaded", 3},  // home menu and memory; only the film answer tells
      {"duplicated", 3},
      {"home-menu-not-home", 3},
      {"home-state-7", 3},
      {"home-copy-differs", 3},
      {"home-guard-word", 3},
      {"malformed", 3},
      {"chunked", 3},
      {"http2", 3},
      {"non-200", 3},
      {"largest", 0},  // every answer as long as a parsed document may be
      {"home", 0},
  };
  std::string script;
  lines_t expected;
  for (const auto& c : cases) {
    std::string m = c.mode;
    script += "morvia-sim native " + m + " || exit 100\n";
    script +=
        "morvia-install --ota-idle >/tmp/out 2>&1; echo \"" + m + " $? $(wc -c </tmp/out)\"\n";
    expected.push_back(m + " " + std::to_string(c.status) + " 0");
  }
  script += "morvia-sim native status\n";
  played p = play(script, {"home"});
  lines_t got = sim_lines(p.r.out);
  if (!got.empty()) got.pop_back();  // the status object
  EXPECT_EQ(got, expected) << p.r;
  EXPECT_EQ(p.count("malformed_requests"), 0);
  EXPECT_EQ(p.count("sendremotekey"), 0);
}

TEST(NativePlayer, ServiceHomeAsksTheSameQuestion) {
  played p = play(
      "morvia-install --service-home; echo \"setup $?\"\n"
      "morvia-sim native home || exit 100\n"
      "morvia-install --service-home; echo \"home $?\"\n",
      {"setup"});
  EXPECT_EQ(p.r.out, "setup 3\nhome 0\n");
  EXPECT_EQ(p.r.err, "");
}

TEST(NativePlayer, ReadsTheHomeStateAtEachLayoutsAddresses) {
  // Rows 0 and 2 keep their state at the first address set, rows 4 and 6 at
  // the two others. A row-4 copy that keeps it at the first set is not home.
  played p = play(
      "start() { rm -f /usr/local/bin/bdpprog.1; cp $COPIES/bdpprog.row$1 /usr/local/bin/bdpprog.1"
      " && shift && /usr/local/bin/bdpprog.1 --background \"$@\" || exit 100; }\n"
      "for row in 0 2 4 6; do\n"
      "  start $row --mode home\n"
      "  $PROBE identify home\n"
      "  morvia-install --ota-idle; echo \"row $row home $?\"\n"
      "  morvia-sim native home-menu-not-home || exit 100\n"
      "  morvia-install --ota-idle; echo \"row $row not-home $?\"\n"
      "  morvia-sim native quit || exit 100\n"
      "done\n"
      "start 4 --mode home --layout 1\n"
      "$PROBE identify home\n");
  const lines_t identified = p.tagged("identify");
  ASSERT_EQ(identified.size(), 5u) << p.r;
  const std::string layouts[] = {"1", "2", "4", "6", "4"};
  for (size_t i = 0; i < identified.size(); ++i) {
    EXPECT_EQ(identified[i].substr(0, 10), "identify 1") << identified[i];
    EXPECT_EQ(value(identified[i], "path"), "1") << identified[i];
    EXPECT_EQ(value(identified[i], "layout"), layouts[i]) << identified[i];
  }
  EXPECT_EQ(p.tagged("home"), (lines_t{"home 1", "home 1", "home 1", "home 1", "home 0"}));
  EXPECT_EQ(p.tagged("row"),
            (lines_t{"row 0 home 0", "row 0 not-home 3", "row 2 home 0", "row 2 not-home 3",
                     "row 4 home 0", "row 4 not-home 3", "row 6 home 0", "row 6 not-home 3"}));
}

TEST(NativePlayer, TwoNativeProcessesAreNotIdentified) {
  played p = play(
      "$PROBE identify idle\n"
      "morvia-install --ota-idle; echo \"exit $?\"\n"
      "morvia-sim native status\n",
      {"home", "home"});
  EXPECT_EQ(heads(p.tagged("identify")), (lines_t{"identify 0"}));
  EXPECT_NE(p.r.out.find("idle 0\nexit 3\n"), std::string::npos) << p.r;
  EXPECT_EQ(p.count("getglobalinfo"), 0);
}

TEST(NativePlayer, IdentifiesOnlyTheStockBuildAtTheStockLocation) {
  played p = play(
      "start() { mkdir -p \"$(dirname $1)\"; rm -f $1; cp $COPIES/bdpprog.row0 $1"
      " && $1 --background --mode home || exit 100; }\n"
      "start /mnt/ubi_boot/jb_overlay/bdp/bdpprog.1; $PROBE identify; morvia-sim native quit\n"
      "rm /mnt/ubi_boot/jb_overlay/bdp/bdpprog.1\n"
      "start /mnt/ubi_boot/bdpprog; $PROBE identify; morvia-sim native quit\n"
      "start /usr/local/bin/bdpprog.1; $PROBE identify\n"
      // The file replaced under the running program: its link says (deleted).
      "rm /usr/local/bin/bdpprog.1; $PROBE identify; morvia-sim native quit\n"
      // Started through a link: the process shows the real path.
      "mkdir /mnt/real; cp $COPIES/bdpprog.row0 /mnt/real/bdpprog\n"
      "ln -s /mnt/real/bdpprog /usr/local/bin/bdpprog.1\n"
      "/usr/local/bin/bdpprog.1 --background --mode home || exit 100\n"
      "$PROBE identify\n"
      // Both names lead to it: the process cannot be placed.
      "ln -s /mnt/real/bdpprog /mnt/ubi_boot/jb_overlay/bdp/bdpprog.1\n"
      "$PROBE identify\n");
  const lines_t got = p.tagged("identify");
  EXPECT_EQ(heads(got), (lines_t{"identify 0", "identify 0", "identify 1", "identify 0",
                                 "identify 1", "identify 0"}));
  ASSERT_EQ(got.size(), 6u) << p.r;
  EXPECT_EQ(value(got[2], "path") + "/" + value(got[2], "layout"), "1/1") << got[2];
  EXPECT_EQ(value(got[4], "path") + "/" + value(got[4], "layout"), "1/1") << got[4];
}

TEST(NativePlayer, ARestartedNativeProgramIsAnotherProcess) {
  played p = play(
      "$PROBE identify same home"
      " 'sh=morvia-sim native quit && /usr/local/bin/bdpprog.1 --background --mode home'"
      " same home native-home menu identify\n"
      "morvia-sim native status\n",
      {"home"});
  const lines_t got = sim_lines(p.r.out);
  ASSERT_EQ(got.size(), 10u) << p.r;
  EXPECT_EQ(heads({got[0]}), lines_t{"identify 1"});
  EXPECT_EQ(
      lines_t(got.begin() + 1, got.begin() + 8),
      (lines_t{"same 1", "home 1", "sh 0", "same 0", "home 0", "native-home 0", "menu 0 error=-"}));
  EXPECT_EQ(heads({got[8]}), lines_t{"identify 1"});
  EXPECT_NE(value(got[8], "pid"), value(got[0], "pid")) << "the new process has another number";
  // Nothing was asked of the new process on the old one's record.
  EXPECT_EQ(p.count("getglobalinfo"), 0);
  EXPECT_EQ(p.count("getmovieplayinfo"), 0);
}

TEST(NativePlayer, TheSameProcessRunningAnotherFileIsNotTheSame) {
  // The process keeps its number and start time across exec; only the
  // executable's device and inode tell a replaced file.
  played p = play(
      "$PROBE identify same 'sh=morvia-sim native reexec' same"
      " 'sh=cp $COPIES/bdpprog.row0 /usr/local/bin/new && mv /usr/local/bin/new"
      " /usr/local/bin/bdpprog.1 && morvia-sim native reexec' same identify\n",
      {"home"});
  const lines_t got = sim_lines(p.r.out);
  ASSERT_EQ(got.size(), 7u) << p.r;
  EXPECT_EQ(lines_t(got.begin() + 1, got.begin() + 6),
            (lines_t{"same 1", "sh 0", "same 1", "sh 0", "same 0"}));
  EXPECT_EQ(heads({got[0], got[6]}), (lines_t{"identify 1", "identify 1"}));
  EXPECT_EQ(value(got[6], "pid"), value(got[0], "pid"));
}

TEST(NativePlayer, AFileRewrittenInPlaceIsIdentifiedAgain) {
  // One probe process identifies three times. Rows 1 and 2 have the same size
  // but other layouts; rewriting the file in place keeps its device, inode and
  // size and, within the second, its modification time: only the change time
  // tells that the build identified earlier is gone. The last rewrite keeps
  // the size and breaks the digest, so nothing may be identified.
  const std::string restart =
      "'sh=morvia-sim native quit; cat $COPIES/bdpprog.row2 > /usr/local/bin/bdpprog.1 &&"
      " /usr/local/bin/bdpprog.1 --background --mode home'";
  const std::string corrupt =
      "'sh=morvia-sim native quit; printf x | dd of=/usr/local/bin/bdpprog.1 bs=1 seek=4096"
      " conv=notrunc status=none && /usr/local/bin/bdpprog.1 --background --mode home'";
  played p = play(
      "rm -f /usr/local/bin/bdpprog.1; cp $COPIES/bdpprog.row1 /usr/local/bin/bdpprog.1\n"
      "/usr/local/bin/bdpprog.1 --background --mode home || exit 100\n"
      "stat -c 'inode %i' /usr/local/bin/bdpprog.1\n"
      "$PROBE identify " +
      restart + " identify " + corrupt +
      " identify\n"
      "stat -c 'inode %i' /usr/local/bin/bdpprog.1\n");
  const lines_t got = p.tagged("identify");
  ASSERT_EQ(got.size(), 3u) << p.r;
  EXPECT_EQ(heads(got), (lines_t{"identify 1", "identify 1", "identify 0"}));
  EXPECT_EQ(value(got[0], "layout"), "1") << got[0];
  EXPECT_EQ(value(got[1], "layout"), "2") << got[1];
  const lines_t inodes = p.tagged("inode");
  ASSERT_EQ(inodes.size(), 2u) << p.r;
  EXPECT_EQ(inodes[0], inodes[1]) << "the file was rewritten, not replaced";
}

TEST(NativePlayer, ARestartDuringAnExchangeDiscardsTheAnswer) {
  // The successor answers the same, but the decision was made on the
  // predecessor's answers: the probe gives 0 without a message, and the
  // device check fails with its third message.
  played p = play(
      "morvia-sim native after=getmovieplayinfo:1:restart || exit 100\n"
      "$PROBE identify menu same\n"
      "$PROBE identify menu\n"
      "morvia-sim native after=getmainfirmwareversion:1:restart || exit 100\n"
      "$PROBE supported supported\n",
      {"home"});
  EXPECT_EQ(p.tagged("menu"), (lines_t{"menu 0 error=-", "menu 1 error=-"}));
  EXPECT_EQ(p.tagged("same"), (lines_t{"same 0"}));
  EXPECT_EQ(p.tagged("supported"),
            (lines_t{"supported 0 error=" + kUnsupported, "supported 1 error=-"}));
}

TEST(NativePlayer, AHeldFenraMenuLockMeansNotIdleWithoutAsking) {
  played p = play(
      "install -m 600 /dev/null /dev/shm/oppo-fenra-native-menu.lock\n"
      "morvia-install --ota-idle; echo \"free $?\"\n"
      "morvia-sim native status\n"
      "$PROBE hold=/dev/shm/oppo-fenra-native-menu.lock idle\n"
      "morvia-install --ota-idle; echo \"held $?\"\n"
      "morvia-sim native status\n",
      {"home"});
  EXPECT_NE(p.r.out.find("free 0\n"), std::string::npos) << p.r;
  EXPECT_NE(p.r.out.find("hold 1\nidle 0\nheld 3\n"), std::string::npos) << p.r;
  EXPECT_EQ(p.count("getglobalinfo", 1), p.count("getglobalinfo", 0));
  EXPECT_EQ(p.count("getmovieplayinfo", 1), p.count("getmovieplayinfo", 0));
}

TEST(NativePlayer, ABusyRemoteRouteMeansNotIdle) {
  played p = play(
      "morvia-install --ota-idle; echo \"absent $?\"\n"
      "mkdir -m 0775 /tmp/oppo-poster-demo\n"
      "morvia-install --ota-idle; echo \"group-writable $?\"\n"
      "chmod 0755 /tmp/oppo-poster-demo\n"
      "morvia-install --ota-idle; echo \"ours $?\"\n"
      "$PROBE hold=/tmp/oppo-poster-demo/ir-route.lock\n"
      "morvia-install --ota-idle; echo \"held $?\"\n",
      {"home"});
  EXPECT_EQ(p.r.out, "absent 0\ngroup-writable 3\nours 0\nhold 1\nheld 3\n");
}

TEST(NativePlayer, LoginNoticeOnceThenThreeRetries) {
  played p = play(
      "$PROBE identify elapsed menu-login elapsed\n"
      "morvia-sim native status\n"
      "$PROBE identify menu\n"
      "morvia-sim native status\n",
      {"silent"});
  EXPECT_EQ(p.tagged("menu"),
            (lines_t{"menu 0 error=" + kStatusUnavailable, "menu 0 error=" + kStatusUnavailable}));
  EXPECT_EQ(p.count("login_notices", 0), 1);
  EXPECT_EQ(p.count("other_datagrams", 0), 0);
  EXPECT_EQ(p.count("getglobalinfo", 0), 4);
  // Each of the three retries waited its 100 ms first.
  const lines_t elapsed = p.tagged("elapsed");
  ASSERT_EQ(elapsed.size(), 2u) << p.r;
  EXPECT_GE(std::stol(elapsed[1].substr(8)), 300) << elapsed[1];
  // Without the notice: one request, no datagram.
  EXPECT_EQ(p.count("login_notices", 1), 1);
  EXPECT_EQ(p.count("getglobalinfo", 1), 5);
  EXPECT_EQ(p.count("getmovieplayinfo", 1), 0);
}

TEST(NativePlayer, TheLoginRetriesEndWhenTheNativeProgramRestarts) {
  // Restarted after the first request: no notice goes to the successor.
  // Restarted after the first retry: no second retry.
  played p = play(
      "morvia-sim native after=getglobalinfo:1:restart || exit 100\n"
      "$PROBE identify menu-login\n"
      "morvia-sim native status\n"
      "morvia-sim native after=getglobalinfo:2:restart || exit 100\n"
      "$PROBE identify menu-login\n"
      "morvia-sim native status\n",
      {"silent"});
  EXPECT_EQ(p.tagged("menu"),
            (lines_t{"menu 0 error=" + kStatusUnavailable, "menu 0 error=" + kStatusUnavailable}));
  EXPECT_EQ(p.count("login_notices", 0), 0);
  EXPECT_EQ(p.count("getglobalinfo", 0), 1);
  EXPECT_EQ(p.count("login_notices", 1), 1);
  EXPECT_EQ(p.count("getglobalinfo", 1), 3);
}

TEST(NativePlayer, AnApiThatAnswersAfterTheLoginNoticeIsUsed) {
  played p = play(
      "$PROBE identify closed\n"
      "$PROBE identify closed-login\n"
      "morvia-sim native status\n",
      {"silent-until-login"});
  EXPECT_EQ(p.tagged("closed"),
            (lines_t{"closed 0 error=native player is not closed; install was deferred",
                     "closed 1 error=-"}));
  EXPECT_EQ(p.count("login_notices"), 1);
  EXPECT_EQ(p.count("getglobalinfo"), 3);  // 1 refused, then 1 + 1 retry
  EXPECT_EQ(p.count("malformed_requests"), 0);
}

TEST(NativePlayer, BrokenAnswersMakeTheStatusUnavailable) {
  struct {
    const char* mode;
    std::string line;
  } cases[] = {
      {"chunked", "menu 0 error=" + kStatusUnavailable},
      {"chunked-lowercase", "menu 0 error=" + kStatusUnavailable},
      {"redirect", "menu 0 error=" + kStatusUnavailable},
      {"non-200", "menu 0 error=" + kStatusUnavailable},
      {"http2", "menu 0 error=" + kStatusUnavailable},
      {"oversize", "menu 0 error=" + kStatusUnavailable},
      {"late", "menu 0 error=" + kStatusUnavailable},
      {"mute", "menu 0 error=" + kStatusUnavailable},
      {"malformed", "menu 0 error=-"},    // an answer, just not JSON
      {"duplicated", "menu 0 error=-"},   // "activeapp" twice counts as absent
      {"film-loaded", "menu 0 error=-"},  // idle at home, but a film is loaded
      {"setup", "menu 2 error=-"},
      {"screensaver", "menu 3 error=-"},
      {"home", "menu 1 error=-"},
  };
  std::string script;
  lines_t expected;
  for (const auto& c : cases) {
    script += "morvia-sim native " + std::string(c.mode) + " || exit 100\n$PROBE identify menu\n";
    expected.push_back(c.line);
  }
  EXPECT_EQ(play(script, {"home"}).tagged("menu"), expected);
}

TEST(NativePlayer, OneHomePressPerCallHoweverManyAttempts) {
  played p = play(
      "morvia-sim native home-key-ignored || exit 100\n"
      "$PROBE identify acquire=2500 acquire=2500 acquire=0\n"
      "morvia-sim native status\n"
      "morvia-sim native home-key-works || exit 100\n"
      "$PROBE identify acquire=6000\n"
      "morvia-sim native status\n",
      {"setup"});
  // With a HOME key that works, the press brings the player home and the
  // next attempt succeeds with both locks held.
  EXPECT_EQ(p.tagged("acquire"), (lines_t{kNotAcquired, kNotAcquired, kNotAcquired, kAcquired}));
  EXPECT_EQ(p.count("home_presses", 0), 2);
  // Each timed call made several attempts of two observations each.
  EXPECT_GE(p.count("getglobalinfo", 0), 8);
  EXPECT_EQ(p.count("home_presses", 1), 3);
  EXPECT_EQ(p.count("malformed_requests", 1), 0);
}

TEST(NativePlayer, AcquireAtHomeAndWhenCancelled) {
  played p = play(
      "$PROBE identify acquire=0\n"
      "mkdir -p /tmp/morvia-sim/probe/cancel && touch /tmp/morvia-sim/probe/cancel/cancel\n"
      "morvia-sim native status\n"
      "$PROBE identify acquire=5000\n"
      "morvia-sim native status\n",
      {"home"});
  EXPECT_EQ(p.tagged("acquire"), (lines_t{kAcquired, kNotAcquired}));
  EXPECT_EQ(p.count("home_presses", 0), 0);
  EXPECT_EQ(p.count("getglobalinfo", 1), p.count("getglobalinfo", 0));
}

TEST(NativePlayer, AcquireTrustsOnlyTwoAgreeingObservations) {
  // Cancelled during the pause between the two observations of an attempt
  // that would succeed: no success, and no further attempt.
  played cancelled = play(
      "mkdir -p /tmp/morvia-sim/probe/cancel || exit 100\n"
      "morvia-sim native after=getmovieplayinfo:1:touch:/tmp/morvia-sim/probe/cancel/cancel"
      " || exit 100\n"
      "$PROBE identify acquire=5000\n"
      "morvia-sim native status\n",
      {"home"});
  EXPECT_EQ(cancelled.tagged("acquire"), lines_t{kNotAcquired});
  EXPECT_EQ(cancelled.count("getglobalinfo"), 2);

  // At home only by the second observation: the attempt does not count, and
  // a player that is at home after it needs no HOME press.
  played arrived = play(
      "morvia-sim native after=getglobalinfo:2:home || exit 100\n"
      "$PROBE identify acquire=0 acquire=0\n"
      "morvia-sim native status\n",
      {"home-menu-not-home"});
  EXPECT_EQ(arrived.tagged("acquire"), (lines_t{kNotAcquired, kAcquired}));
  EXPECT_EQ(arrived.count("sendremotekey"), 0);
}

TEST(NativePlayer, AcquireNeedsBothLocksBeforeItAsks) {
  const std::string config = "/tmp/morvia-sim/probe/config";
  struct {
    const char* what;
    std::string setup;
  } cases[] = {
      {"menu lock held", "$PROBE hold=/dev/shm/oppo-fenra-native-menu.lock\n"},
      {"playback lock held", "mkdir -p " + config + "\n$PROBE hold=" + config + "/playback.lock\n"},
      {"playback lock readable by others",
       "mkdir -p " + config + "\ninstall -m 644 /dev/null " + config + "/playback.lock\n"},
  };
  for (const auto& c : cases) {
    played p = play(c.setup + "$PROBE identify acquire=0\nmorvia-sim native status\n", {"home"});
    EXPECT_EQ(p.tagged("acquire"), lines_t{kNotAcquired}) << c.what;
    EXPECT_EQ(p.count("getglobalinfo"), 0) << c.what;
  }
}

TEST(NativePlayer, DeviceSupportByModelAndFirmware) {
  const std::string long_version(65, '2');
  played p = play(
      "$PROBE supported\n"
      "morvia-sim native firmware=UDP-205/20XCN-65-0199 || exit 100\n"
      "$PROBE supported\n"
      "morvia-sim native firmware=UDP-203/" +
          long_version +
          " || exit 100\n"
          "$PROBE supported\n"
          "morvia-sim native firmware=UDP-203/20XRU-65-0131 || exit 100\n"
          "$PROBE supported\n"
          "morvia-sim native mute || exit 100\n"
          "$PROBE supported\n",
      {"home"});
  EXPECT_EQ(p.tagged("supported"),
            (lines_t{"supported 1 error=-", "supported 0 error=" + kUnsupported,
                     "supported 0 error=" + kUnsupported, "supported 1 error=-",
                     "supported 0 error=device firmware unavailable"}));

  played none = play("$PROBE supported\n");
  EXPECT_EQ(none.r.out, "supported 0 error=new entry requires an exact supported native program\n");
}

}  // namespace
