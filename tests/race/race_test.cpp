// Link races: while the installer runs an install, an upgrade and an
// uninstall in a simulated player, a helper keeps swapping the components of
// the paths it uses (the overlay, the application root, config, releases and
// the releases in it, the registration, the runtime directories) with
// symbolic links to a decoy tree (renameat2 with RENAME_EXCHANGE). Every run
// must either complete or refuse with one error line of its own, and the
// decoy tree must never be written.
//
// MORVIA_RACE_RUNS sets the runs per operation (default 4); the rounds of
// swapping done are printed, for the reliability record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "install/install_fixture.h"

namespace {

int runs_per_operation() {
  const char* text = getenv("MORVIA_RACE_RUNS");
  const int n = text != nullptr ? atoi(text) : 0;
  return n > 0 ? n : 4;
}

class LinkRace : public install_player {};

// The script: snapshots of the boot partition before and after a clean
// install of R1, the decoy made from the installed one, then for each run of
// each operation: pause the swapper, put the snapshot the operation starts
// from in place, resume, run the installer and print its outcome.
std::string race_script(const std::string& swapper, const std::string& pkg1,
                        const std::string& pkg2, int runs) {
  return "R=/tmp/race; mkdir -p $R/links /mnt/ubi_boot/.race-links\n"
         "cp -a /mnt/ubi_boot $R/pristine\n"
         "morvia-install --install --no-start --source " + pkg1 + " >/dev/null || exit 90\n"
         "cp -a /mnt/ubi_boot $R/installed\n"
         "cp -a /mnt/ubi_boot $R/decoy; mkdir -p $R/decoy-service $R/decoy-runtime\n"
         "echo decoy > $R/decoy-service/service-action\n"
         "snapshot() {\n"
         "  (cd $R && find decoy decoy-service decoy-runtime -printf '%p %y %m %U %G %s %l %T@\\n'"
         " | sort; find decoy decoy-service decoy-runtime -type f -exec sha256sum {} + | sort)\n"
         "}\n"
         "snapshot > $R/decoy.before\n"
         "restore() {\n"
         "  touch $R/pause; while [ ! -e $R/paused ]; do sleep 0.01; done\n"
         "  rm -rf /mnt/ubi_boot/* /tmp/oppo-morvia-service /tmp/oppo-morvia-runtime\n"
         "  cp -a $R/$1/. /mnt/ubi_boot/\n"
         "  rm -f $R/pause\n"
         "}\n"
         "D=$R/decoy; B=/mnt/ubi_boot; A=$B/oppo-morvia; L=$B/.race-links\n"
         "touch $R/pause\n" +
         swapper + " $R $B/jb_overlay:$L:$D/jb_overlay $A:$L:$D/oppo-morvia"
         " $A/config:$L:$D/oppo-morvia/config $A/releases:$L:$D/oppo-morvia/releases"
         " '$A/releases/*:$L:$D/oppo-morvia/releases/" + kR1 + "'"
         " $A/install-backup:$L:$D/oppo-morvia/install-backup"
         " '$B/jb_overlay/oppo-apps.d/*:$L:$D/jb_overlay/oppo-apps.d/morvia'"
         " /tmp/oppo-morvia-service:$R/links:$R/decoy-service"
         " /tmp/oppo-morvia-runtime:$R/links:$R/decoy-runtime &\n"
         "outcome() {\n"
         "  status=$1; err=$(cat $R/err)\n"
         "  lines=$(grep -c '' $R/err)\n"
         "  echo \"RESULT $2 $status $lines $err\"\n"
         "}\n"
         "i=0; while [ $i -lt " + std::to_string(runs) + " ]; do i=$((i + 1))\n"
         "  restore pristine\n"
         "  morvia-install --install --no-start --source " + pkg1 + " >/dev/null 2>$R/err\n"
         "  outcome $? install\n"
         "  restore installed\n"
         "  morvia-install --install --no-start --source " + pkg2 + " >/dev/null 2>$R/err\n"
         "  outcome $? upgrade\n"
         "  restore installed\n"
         "  morvia-install --uninstall >/dev/null 2>$R/err\n"
         "  outcome $? uninstall\n"
         "done\n"
         "touch $R/stop; wait\n"
         "echo ROUNDS $(cat $R/rounds)\n"
         "snapshot > $R/decoy.after\n"
         "if cmp -s $R/decoy.before $R/decoy.after; then echo DECOY unchanged; else\n"
         "  echo DECOY changed; diff $R/decoy.before $R/decoy.after | head -20; fi\n";
}

TEST_F(LinkRace, InstallUpgradeUninstallCompleteOrRefuseAndNeverWriteTheDecoy) {
  const int runs = runs_per_operation();
  const std::string pkg1 = package(kR1);
  const std::string pkg2 = package(kR2);
  const sim_result r = player(race_script(sim_path(RACE_SWAPPER), pkg1, pkg2, runs));
  ASSERT_EQ(r.status, 0) << r;

  int results = 0;
  int completed = 0;
  for (const std::string& line : sim_lines(r.out)) {
    if (line.rfind("RESULT ", 0) != 0) continue;
    ++results;
    SCOPED_TRACE(line);
    // RESULT <operation> <status> <error lines> [INSTALL_ERROR <message>]
    const size_t op_end = line.find(' ', 7);
    const size_t status_end = line.find(' ', op_end + 1);
    const std::string status = line.substr(op_end + 1, status_end - op_end - 1);
    const size_t lines_end = line.find(' ', status_end + 1);
    const std::string lines = line.substr(status_end + 1, lines_end - status_end - 1);
    if (status == "0") {
      ++completed;
      EXPECT_EQ(lines, "0");
    } else {
      EXPECT_EQ(status, "3");
      EXPECT_EQ(lines, "1");
      ASSERT_NE(lines_end, std::string::npos);
      const std::string message = line.substr(lines_end + 1);
      EXPECT_EQ(message.rfind("INSTALL_ERROR ", 0), 0u);
      EXPECT_GT(message.size(), strlen("INSTALL_ERROR "));
    }
  }
  EXPECT_EQ(results, 3 * runs) << r;
  EXPECT_NE(r.out.find("DECOY unchanged\n"), std::string::npos) << r;
  const size_t at = r.out.find("ROUNDS ");
  ASSERT_NE(at, std::string::npos) << r;
  const unsigned long rounds = strtoul(r.out.c_str() + at + 7, nullptr, 10);
  EXPECT_GT(rounds, 0u) << r;
  printf("link race: %d runs per operation, %d completed of %d, %lu swap rounds\n", runs,
         completed, results, rounds);
  for (const std::string& line : sim_lines(r.out)) {
    if (line.rfind("RESULT ", 0) == 0) printf("  %s\n", line.c_str());
  }
}

}  // namespace
