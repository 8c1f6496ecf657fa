// The stop deadline: a component that never releases its lock.
#include <gtest/gtest.h>

#include <string>

#include "service/player_fixture.h"

namespace {

TEST_F(service_player, a_stop_gives_up_after_90_seconds_and_keeps_the_request) {
  const std::string boot = installed();
  sim_result r = player(boot,
                        "echo 'keep-lock web-supervisor.lock' > $BEHAVIOUR\n"
                        "probe manage=start entry-ready >/dev/null\n"
                        "begin=$(cut -d' ' -f1 /proc/uptime)\n"
                        "probe stop\n"
                        "end=$(cut -d' ' -f1 /proc/uptime)\n"
                        "echo \"waited $begin $end\"\n"
                        "cat $LOG\n");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(
      has(r.out, "stop 0 error=application cleanup was not confirmed; boot files preserved\n"))
      << r;
  EXPECT_EQ(stop_request(boot), "installer\n");
  // Every other component left; the one keeping its lock is still up.
  EXPECT_EQ(count(r.out, " up\n"), 4u) << r;
  EXPECT_EQ(count(r.out, " down\n"), 3u) << r;
  EXPECT_TRUE(has(r.out, "config ")) << r;

  const size_t at = r.out.find("waited ");
  ASSERT_NE(at, std::string::npos) << r;
  double begin = 0;
  double end = 0;
  ASSERT_EQ(sscanf(r.out.c_str() + at, "waited %lf %lf", &begin, &end), 2) << r;
  EXPECT_GE(end - begin, 89.9) << "the deadline is 90 seconds";
}

}  // namespace
