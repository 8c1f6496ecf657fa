// The native-player functions end to end: the real morvia-install-sim and
// the probe program inside a simulated player, against the fake native
// program. Each test is one player; the fake's mode is switched while it runs
// and its counters show what was asked of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sim.h"

namespace {

const std::string kProbe = sim_bin("morvia-native-probe");
const std::string kCopies = MORVIA_NATIVE_DIR;
const std::string kStatusUnavailable = "native status unavailable; no install during playback";

sim_result player(const std::string& script, std::vector<std::string> native = {}) {
  sim_options opts;
  opts.native = std::move(native);
  opts.timeout_ms = 120000;
  // PROBE and COPIES for the script; a failed setup step exits 100.
  return sim_sh("PROBE=" + kProbe + "\nCOPIES=" + kCopies + "\n" + script, opts);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The lines that begin with prefix, in order.
std::vector<std::string> with_prefix(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : lines(text)) {
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  }
  return out;
}

// A counter of the index-th status object the script printed.
long counter(const std::string& out, const std::string& key, size_t index = 0) {
  std::vector<std::string> status = with_prefix(out, "{\"pid\":");
  if (index >= status.size()) {
    ADD_FAILURE() << "no status object " << index;
    return -1;
  }
  const std::string tag = "\"" + key + "\":";
  size_t at = status[index].find(tag);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no counter " << key;
    return -1;
  }
  return std::stol(status[index].substr(at + tag.size()));
}

TEST(native_player, idle_at_home_only_when_nothing_plays_and_memory_agrees) {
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
      {"film-loaded", 3},
      {"duplicated", 3},
      {"home-menu-not-home", 3},
      {"home-state-7", 3},
      {"home-copy-differs", 3},
      {"home-guard-word", 3},
      {"malformed", 3},
      {"chunked", 3},
      {"http2", 3},
      {"non-200", 3},
      {"home", 0},
  };
  std::string script;
  for (const auto& c : cases) {
    std::string m = c.mode;
    script += "morvia-sim native " + m + " || exit 100\n";
    script +=
        "morvia-install --ota-idle >/tmp/out 2>&1; echo \"" + m + " $? $(wc -c </tmp/out)\"\n";
  }
  script += "morvia-sim native status\n";
  sim_result r = player(script, {"home"});
  ASSERT_EQ(r.status, 0) << r;
  std::vector<std::string> got = lines(r.out);
  ASSERT_EQ(got.size(), std::size(cases) + 1) << r;
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i], std::string(cases[i].mode) + " " + std::to_string(cases[i].status) + " 0");
  }
  EXPECT_EQ(counter(r.out, "malformed_requests"), 0) << r;
  EXPECT_EQ(counter(r.out, "sendremotekey"), 0) << r;
}

TEST(native_player, service_home_asks_the_same_question) {
  sim_result r = player(
      "morvia-install --service-home; echo \"setup $?\"\n"
      "morvia-sim native home || exit 100\n"
      "morvia-install --service-home; echo \"home $?\"\n",
      {"setup"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "setup 3\nhome 0\n");
  EXPECT_EQ(r.err, "");
}

TEST(native_player, reads_the_home_state_at_each_layouts_addresses) {
  // Rows 0 and 2 keep their state at the first address set, rows 4 and 6 at
  // the two others. A row-4 copy that keeps it at the first set is not home.
  std::string script =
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
      "$PROBE identify home\n";
  sim_result r = player(script);
  ASSERT_EQ(r.status, 0) << r;
  const std::string rows[] = {"0", "2", "4", "6"};
  const std::string layouts[] = {"1", "2", "4", "6"};
  std::vector<std::string> identified = with_prefix(r.out, "identify ");
  std::vector<std::string> home = with_prefix(r.out, "home ");
  ASSERT_EQ(identified.size(), 5u) << r;
  ASSERT_EQ(home.size(), 5u) << r;
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(identified[i].find("identify 1 "), std::string::npos) << identified[i];
    EXPECT_NE(identified[i].find(" path=1 layout=" + layouts[i] + " "), std::string::npos)
        << identified[i];
    EXPECT_EQ(home[i], "home 1");
    EXPECT_NE(r.out.find("row " + rows[i] + " home 0\n"), std::string::npos) << r;
    EXPECT_NE(r.out.find("row " + rows[i] + " not-home 3\n"), std::string::npos) << r;
  }
  EXPECT_NE(identified[4].find(" layout=4 "), std::string::npos) << identified[4];
  EXPECT_EQ(home[4], "home 0");
}

TEST(native_player, two_native_processes_are_not_identified) {
  sim_result r = player(
      "$PROBE identify idle\n"
      "morvia-install --ota-idle; echo \"exit $?\"\n"
      "morvia-sim native status\n",
      {"home", "home"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(with_prefix(r.out, "identify ")[0].substr(0, 10), "identify 0") << r;
  EXPECT_NE(r.out.find("idle 0\nexit 3\n"), std::string::npos) << r;
  EXPECT_EQ(counter(r.out, "getglobalinfo"), 0) << r;
}

TEST(native_player, identifies_only_the_stock_build_at_the_stock_location) {
  std::string script =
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
      "$PROBE identify\n";
  sim_result r = player(script);
  ASSERT_EQ(r.status, 0) << r;
  std::vector<std::string> got = with_prefix(r.out, "identify ");
  ASSERT_EQ(got.size(), 6u) << r;
  const char* expected[] = {"identify 0", "identify 0", "identify 1",
                            "identify 0", "identify 1", "identify 0"};
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].substr(0, 10), expected[i]) << got[i];
  EXPECT_NE(got[2].find(" path=1 layout=1 "), std::string::npos) << got[2];
  EXPECT_NE(got[4].find(" path=1 layout=1 "), std::string::npos) << got[4];
}

TEST(native_player, a_restarted_native_program_is_another_process) {
  sim_result r = player(
      "$PROBE identify same home"
      " 'sh=morvia-sim native quit && /usr/local/bin/bdpprog.1 --background --mode home'"
      " same home native-home menu identify\n",
      {"home"});
  ASSERT_EQ(r.status, 0) << r;
  std::vector<std::string> got = lines(r.out);
  ASSERT_EQ(got.size(), 9u) << r;
  EXPECT_EQ(got[0].substr(0, 10), "identify 1");
  EXPECT_EQ(got[1], "same 1");
  EXPECT_EQ(got[2], "home 1");
  EXPECT_EQ(got[3], "sh 0");
  EXPECT_EQ(got[4], "same 0");
  EXPECT_EQ(got[5], "home 0");
  EXPECT_EQ(got[6], "native-home 0");
  EXPECT_EQ(got[7], "menu 0 error=-");
  EXPECT_EQ(got[8].substr(0, 10), "identify 1");
  EXPECT_NE(got[8].substr(0, got[8].find(" path")), got[0].substr(0, got[0].find(" path")))
      << "the new process has another number";
}

TEST(native_player, a_held_fenra_menu_lock_means_not_idle_without_asking) {
  sim_result r = player(
      "install -m 600 /dev/null /dev/shm/oppo-fenra-native-menu.lock\n"
      "morvia-install --ota-idle; echo \"free $?\"\n"
      "morvia-sim native status\n"
      "$PROBE hold=/dev/shm/oppo-fenra-native-menu.lock idle\n"
      "morvia-install --ota-idle; echo \"held $?\"\n"
      "morvia-sim native status\n",
      {"home"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("free 0\n"), std::string::npos) << r;
  EXPECT_NE(r.out.find("hold 1\nidle 0\nheld 3\n"), std::string::npos) << r;
  EXPECT_EQ(counter(r.out, "getglobalinfo", 1), counter(r.out, "getglobalinfo", 0)) << r;
  EXPECT_EQ(counter(r.out, "getmovieplayinfo", 1), counter(r.out, "getmovieplayinfo", 0)) << r;
}

TEST(native_player, a_busy_remote_route_means_not_idle) {
  sim_result r = player(
      "morvia-install --ota-idle; echo \"absent $?\"\n"
      "mkdir -m 0775 /tmp/oppo-poster-demo\n"
      "morvia-install --ota-idle; echo \"group-writable $?\"\n"
      "chmod 0755 /tmp/oppo-poster-demo\n"
      "morvia-install --ota-idle; echo \"ours $?\"\n"
      "$PROBE hold=/tmp/oppo-poster-demo/ir-route.lock\n"
      "morvia-install --ota-idle; echo \"held $?\"\n",
      {"home"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "absent 0\ngroup-writable 3\nours 0\nhold 1\nheld 3\n");
}

TEST(native_player, login_notice_once_then_three_retries) {
  sim_result r = player(
      "$PROBE identify menu-login\n"
      "morvia-sim native status\n"
      "$PROBE identify menu\n"
      "morvia-sim native status\n",
      {"silent"});
  ASSERT_EQ(r.status, 0) << r;
  std::vector<std::string> menus = with_prefix(r.out, "menu ");
  ASSERT_EQ(menus.size(), 2u) << r;
  EXPECT_EQ(menus[0], "menu 0 error=" + kStatusUnavailable);
  EXPECT_EQ(menus[1], "menu 0 error=" + kStatusUnavailable);
  EXPECT_EQ(counter(r.out, "login_notices", 0), 1) << r;
  EXPECT_EQ(counter(r.out, "other_datagrams", 0), 0) << r;
  EXPECT_EQ(counter(r.out, "getglobalinfo", 0), 4) << r;
  // Without the notice: one request, no datagram.
  EXPECT_EQ(counter(r.out, "login_notices", 1), 1) << r;
  EXPECT_EQ(counter(r.out, "getglobalinfo", 1), 5) << r;
  EXPECT_EQ(counter(r.out, "getmovieplayinfo", 1), 0) << r;
}

TEST(native_player, an_api_that_answers_after_the_login_notice_is_used) {
  sim_result r = player(
      "$PROBE identify closed\n"
      "$PROBE identify closed-login\n"
      "morvia-sim native status\n",
      {"silent-until-login"});
  ASSERT_EQ(r.status, 0) << r;
  std::vector<std::string> closed = with_prefix(r.out, "closed ");
  ASSERT_EQ(closed.size(), 2u) << r;
  EXPECT_EQ(closed[0], "closed 0 error=native player is not closed; install was deferred");
  EXPECT_EQ(closed[1], "closed 1 error=-");
  EXPECT_EQ(counter(r.out, "login_notices"), 1) << r;
  EXPECT_EQ(counter(r.out, "getglobalinfo"), 3) << r;  // 1 refused, then 1 + 1 retry
  EXPECT_EQ(counter(r.out, "malformed_requests"), 0) << r;
}

TEST(native_player, broken_answers_make_the_status_unavailable) {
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
      {"malformed", "menu 0 error=-"},   // an answer, just not JSON
      {"duplicated", "menu 0 error=-"},  // "activeapp" twice counts as absent
      {"setup", "menu 2 error=-"},
      {"screensaver", "menu 3 error=-"},
      {"home", "menu 1 error=-"},
  };
  std::string script;
  for (const auto& c : cases) {
    script += "morvia-sim native " + std::string(c.mode) + " || exit 100\n$PROBE identify menu\n";
  }
  sim_result r = player(script, {"home"});
  ASSERT_EQ(r.status, 0) << r;
  std::vector<std::string> got = with_prefix(r.out, "menu ");
  ASSERT_EQ(got.size(), std::size(cases)) << r;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].line) << cases[i].mode;
}

TEST(native_player, one_home_press_per_call_however_many_attempts) {
  sim_result r = player(
      "morvia-sim native home-key-ignored || exit 100\n"
      "$PROBE identify acquire=2500 acquire=2500 acquire=0\n"
      "morvia-sim native status\n"
      "morvia-sim native home-key-works || exit 100\n"
      "$PROBE identify acquire=6000\n"
      "morvia-sim native status\n",
      {"setup"});
  ASSERT_EQ(r.status, 0) << r;
  std::vector<std::string> got = with_prefix(r.out, "acquire ");
  ASSERT_EQ(got.size(), 4u) << r;
  EXPECT_EQ(got[0], "acquire 0 menu=-1 playback=-1");
  EXPECT_EQ(got[1], "acquire 0 menu=-1 playback=-1");
  EXPECT_EQ(got[2], "acquire 0 menu=-1 playback=-1");
  EXPECT_EQ(counter(r.out, "home_presses", 0), 2) << r;
  // Each timed call made several attempts of two observations each.
  EXPECT_GE(counter(r.out, "getglobalinfo", 0), 8) << r;
  // With a HOME key that works, the press brings the player home and the
  // next attempt succeeds with both locks held.
  EXPECT_EQ(got[3], "acquire 1 menu=held playback=held");
  EXPECT_EQ(counter(r.out, "home_presses", 1), 3) << r;
  EXPECT_EQ(counter(r.out, "malformed_requests", 1), 0) << r;
}

TEST(native_player, acquire_at_home_and_when_cancelled) {
  sim_result r = player(
      "$PROBE identify acquire=0\n"
      "mkdir -p /tmp/morvia-sim/probe/cancel && touch /tmp/morvia-sim/probe/cancel/cancel\n"
      "morvia-sim native status\n"
      "$PROBE identify acquire=5000\n"
      "morvia-sim native status\n",
      {"home"});
  ASSERT_EQ(r.status, 0) << r;
  std::vector<std::string> got = with_prefix(r.out, "acquire ");
  ASSERT_EQ(got.size(), 2u) << r;
  EXPECT_EQ(got[0], "acquire 1 menu=held playback=held");
  EXPECT_EQ(got[1], "acquire 0 menu=-1 playback=-1");
  EXPECT_EQ(counter(r.out, "home_presses", 0), 0) << r;
  EXPECT_EQ(counter(r.out, "getglobalinfo", 1), counter(r.out, "getglobalinfo", 0)) << r;
}

TEST(native_player, device_support_by_model_and_firmware) {
  const std::string long_version(65, '2');
  sim_result r = player(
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
  ASSERT_EQ(r.status, 0) << r;
  const std::string unsupported =
      "supported 0 error=new entry requires UDP-203/205 or verified IPUK 8592PRO with an exact "
      "supported v65 firmware; installation unchanged";
  std::vector<std::string> got = with_prefix(r.out, "supported ");
  ASSERT_EQ(got.size(), 5u) << r;
  EXPECT_EQ(got[0], "supported 1 error=-");
  EXPECT_EQ(got[1], unsupported);
  EXPECT_EQ(got[2], unsupported);
  EXPECT_EQ(got[3], "supported 1 error=-");
  EXPECT_EQ(got[4], "supported 0 error=device firmware unavailable");

  sim_result none = player("$PROBE supported\n");
  ASSERT_EQ(none.status, 0) << none;
  EXPECT_EQ(none.out, "supported 0 error=new entry requires an exact supported native program\n");
}

}  // namespace
