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

TEST_F(service_player, a_stop_gives_up_after_90_seconds_and_keeps_the_request) {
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

TEST_F(service_player, readiness_waits_give_up_after_120_seconds) {
  // Both waits at once: after a launch, and after a restart.
  const std::string boot = installed();
  sim_result r = player(boot, std::string(kTimed) +
                                  "echo never-ready > $BEHAVIOUR\n"
                                  "timed launch start entry-ready > /tmp/launch &\n"
                                  "timed restart restarted\n"
                                  "wait; cat /tmp/launch\n");
  EXPECT_TRUE(has(r.out, "restarted 0\n")) << r;
  EXPECT_TRUE(has(r.out, "start 1 child=1\nentry-ready 0\n")) << r;
  for (const char* tag : {"launch", "restart"}) {
    SCOPED_TRACE(tag);
    const double wait = waited(r, tag);
    EXPECT_GE(wait, 119.9) << "the deadline is 120 seconds";
    EXPECT_LE(wait, 120 + kSlackSeconds) << "the deadline is 120 seconds";
  }
}

}  // namespace
