// The fixed deadlines that must be waited out: the stop's 90 seconds for a
// component that never releases its lock, and the readiness waits' 120
// seconds for an application that never says it is ready.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "service/player_fixture.h"

namespace {

// timed TAG STEP...: the probe's steps, then "TAG waited BEGIN END" in
// seconds since the player's boot.
const char kTimed[] =
    "timed() {\n"
    "  tag=$1; shift; begin=$(cut -d' ' -f1 /proc/uptime)\n"
    "  probe \"$@\"; echo \"$tag waited $begin $(cut -d' ' -f1 /proc/uptime)\"\n"
    "}\n";

// stamped TAG STEP...: the probe's steps; a first line "begin" and every line
// the probe prints come as "SECONDS TAG LINE", the seconds since the player's
// boot at which the line arrived.
const char kStamped[] =
    "stamped() {\n"
    "  tag=$1; shift; echo \"$(cut -d' ' -f1 /proc/uptime) $tag begin\"\n"
    "  probe \"$@\" | while IFS= read -r l; do\n"
    "    echo \"$(cut -d' ' -f1 /proc/uptime) $tag $l\"; done\n"
    "}\n";

// A deadline may end a little late (the last poll, starting the probe), never
// by more than this many seconds.
constexpr double kSlackSeconds = 5;

// Seconds of the line "TAG waited BEGIN END", or -1 when there is none.
double waited(const sim_result& r, const std::string& tag) {
  const size_t at = r.out.find(tag + " waited ");
  double begin = 0;
  double end = 0;
  if (at == std::string::npos ||
      sscanf(r.out.c_str() + at + tag.size(), " waited %lf %lf", &begin, &end) != 2) {
    ADD_FAILURE() << "no time for " << tag << "\n" << r;
    return -1;
  }
  return end - begin;
}

// The seconds of the line "SECONDS TAG LINE", or -1 when there is none.
double stamp(const sim_result& r, const std::string& tag, const std::string& line) {
  const size_t at = r.out.find(" " + tag + " " + line + "\n");
  double seconds = -1;
  if (at == std::string::npos) {
    ADD_FAILURE() << "no line " << tag << " " << line << "\n" << r;
    return -1;
  }
  const size_t start = r.out.rfind('\n', at);
  if (sscanf(r.out.c_str() + (start == std::string::npos ? 0 : start + 1), "%lf", &seconds) != 1) {
    ADD_FAILURE() << "no time for " << tag << " " << line << "\n" << r;
  }
  return seconds;
}

class ServicePlayer : public service_player {};

TEST_F(ServicePlayer, AStopGivesUpAfter90SecondsAndKeepsTheRequest) {
  const std::string boot = installed();
  sim_result r = player(boot, std::string(kTimed) +
                                  "echo 'keep-lock web-supervisor.lock' > $BEHAVIOUR\n"
                                  "up\n"
                                  "timed stop stop\n"
                                  "cat $LOG\n");
  EXPECT_TRUE(
      has(r.out, "stop 0 error=application cleanup was not confirmed; boot files preserved\n"))
      << r;
  EXPECT_EQ(stop_request(boot), "installer\n");
  // Every other component left; the one keeping its lock is still up.
  EXPECT_EQ(count(r.out, " up\n"), 4u) << r;
  EXPECT_EQ(count(r.out, " down\n"), 3u) << r;
  EXPECT_TRUE(has(r.out, "config ")) << r;
  const double stop = waited(r, "stop");
  EXPECT_GE(stop, 89.9) << "the deadline is 90 seconds";
  EXPECT_LE(stop, 90 + kSlackSeconds) << "the deadline is 90 seconds";
}

TEST_F(ServicePlayer, ReadinessWaitsGiveUpAfter120Seconds) {
  // Both waits at once: after a launch, and after a restart. Each wait first
  // identifies the native program (hashing its executable, which takes a
  // while in a sanitizer build) and only then starts its 120 seconds; an
  // identification of its own just before shows how long that takes.
  const std::string boot = installed();
  sim_result r = player(boot, std::string(kStamped) +
                                  "echo never-ready > $BEHAVIOUR\n"
                                  "stamped launch start identify entry-ready > /tmp/launch &\n"
                                  "stamped restart identify restarted\n"
                                  "wait; cat /tmp/launch\n");
  struct timed_wait {
    const char* tag;
    const char* before;  // the line printed just before the identification
    const char* result;
  };
  const timed_wait waits[] = {{"launch", "start 1 child=1", "entry-ready 0"},
                              {"restart", "begin", "restarted 0"}};
  for (const timed_wait& w : waits) {
    SCOPED_TRACE(w.tag);
    const double identified = stamp(r, w.tag, "identify 1");
    const double identifying = identified - stamp(r, w.tag, w.before);
    const double wait = stamp(r, w.tag, w.result) - identified;
    EXPECT_GE(wait, 119.9) << "the deadline is 120 seconds";
    EXPECT_LE(wait, 120 + identifying + kSlackSeconds) << "the deadline is 120 seconds";
  }
}

}  // namespace
