// A new release that runs but never reports ready: the trial waits out the
// 120-second readiness deadline, then the previous release is restored and
// started again, exactly as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/update_player.h"

namespace {

class UpdatePlayer : public update_player {};

TEST_F(UpdatePlayer, ReleaseThatNeverBecomesReadyIsRolledBack) {
  const std::string first = package(kReleaseA, "1", "1.0.0");
  const std::string stream = update_file(package(kReleaseB, "2", "1.1.0"), "stream");
  sim_result r =
      player("install " + first + "\nplace " + stream +
                 "\n"
                 "echo 'never-ready " +
                 kReleaseB +
                 "' > $BEHAVIOUR\n"
                 "touch $ROOT/config/playback.lock; chmod 600 $ROOT/config/playback.lock\n"
                 "cp $ROOT/install.json /tmp/record; cp $ROOT/current /tmp/current\n"
                 "(cd $ROOT/config && ls -lA) > /tmp/config\n"
                 "apply\n"
                 "cmp /tmp/record $ROOT/install.json && cmp /tmp/current $ROOT/current "
                 "&& (cd $ROOT/config && ls -lA) | cmp - /tmp/config && echo same\n"
                 "ls -A $ROOT\n",
             {"home"}, 400000);
  const std::vector<std::string> expected = {"installing/waiting",    "installing/installing",
                                             "installing/restarting", "installing/checking",
                                             "installing/rollback",   "rolled_back"};
  EXPECT_EQ(phases(statuses(r.out)), expected) << r;
  EXPECT_NE(r.out.find("exit 3\nsame\n"), std::string::npos) << r;
  EXPECT_EQ(r.out.find(".update-"), std::string::npos) << r;
}

}  // namespace
