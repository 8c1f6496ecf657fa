// Link races: while the installer runs an install, an upgrade, an uninstall
// and an update in a simulated player, a helper keeps swapping the components
// of the paths it uses (the overlay, the application root, config, releases
// and the releases in it, the update journal, the registration, the runtime
// directories) with symbolic links to a decoy tree (renameat2 with
// RENAME_EXCHANGE). Every run must either complete or refuse the way its
// command refuses, and the decoy tree must never be written.
//
// MORVIA_RACE_RUNS sets the runs per install, upgrade and uninstall (default
// 4), MORVIA_RACE_UPDATE_RUNS the updates (default 2); the rounds of swapping
// done are printed, for the reliability record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "install/install_fixture.h"
#include "service/demo_install.h"

namespace {

int runs_from(const char* variable, int fallback) {
  const char* text = getenv(variable);
  const int n = text != nullptr ? atoi(text) : 0;
  return n > 0 ? n : fallback;
}

// The rounds the swapper completed, from the script's "ROUNDS n" line.
unsigned long rounds_of(const std::string& out) {
  const size_t at = out.find("ROUNDS ");
  return at == std::string::npos ? 0 : strtoul(out.c_str() + at + 7, nullptr, 10);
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
         "morvia-install --install --no-start --source " +
         pkg1 +
         " >/dev/null || exit 90\n"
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
         swapper +
         " $R $B/jb_overlay:$L:$D/jb_overlay $A:$L:$D/oppo-morvia"
         " $A/config:$L:$D/oppo-morvia/config $A/releases:$L:$D/oppo-morvia/releases"
         " '$A/releases/*:$L:$D/oppo-morvia/releases/" +
         kR1 +
         "'"
         " $A/install-backup:$L:$D/oppo-morvia/install-backup"
         " '$B/jb_overlay/oppo-apps.d/*:$L:$D/jb_overlay/oppo-apps.d/morvia'"
         " /tmp/oppo-morvia-service:$R/links:$R/decoy-service"
         " /tmp/oppo-morvia-runtime:$R/links:$R/decoy-runtime &\n"
         "outcome() {\n"
         "  status=$1; err=$(cat $R/err)\n"
         "  lines=$(grep -c '' $R/err)\n"
         "  echo \"RESULT $2 $status $lines $err\"\n"
         "}\n"
         "i=0; while [ $i -lt " +
         std::to_string(runs) +
         " ]; do i=$((i + 1))\n"
         "  restore pristine\n"
         "  morvia-install --install --no-start --source " +
         pkg1 +
         " >/dev/null 2>$R/err\n"
         "  outcome $? install\n"
         "  restore installed\n"
         "  morvia-install --install --no-start --source " +
         pkg2 +
         " >/dev/null 2>$R/err\n"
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
  const int runs = runs_from("MORVIA_RACE_RUNS", 4);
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
  const unsigned long rounds = rounds_of(r.out);
  EXPECT_GT(rounds, 0u) << r;
  printf("link race: %d runs per operation, %d completed of %d, %lu swap rounds\n", runs, completed,
         results, rounds);
  for (const std::string& line : sim_lines(r.out)) {
    if (line.rfind("RESULT ", 0) == 0) printf("  %s\n", line.c_str());
  }
}

// The update: R1 installed without a start, then --ota-apply (the short form,
// which takes the update lease itself) of an update file to R2, which starts
// the application for its trial (and R1 again after a failed one). The
// application follows the swapped names too, and a start of it that goes
// astray only makes the installer wait out its 120-second readiness limit, so:
// - the packages' start.sh (the demo's hand-over) holds the swapper still
//   from the moment it runs until that start is up (both ready documents
//   newer than the hold), 10 s at most; the installer's own launch of
//   start.sh, by its path, is still raced;
// - every executable in the decoy (start.sh, the release files) is a tripwire
//   that notes its path and exits 1, so a start through a swapped name ends
//   at once instead of running an application that writes the decoy (the
//   notes are printed as TRIPWIRE lines);
// - the decoy's config already holds the application's lock files, which the
//   components open with O_CREAT;
// - the application's own documents (services.v1, entry-ready.json,
//   web-ready.json and their temporaries) in the decoy runtime directories,
//   and those directories' sizes and modification times, are left out of the
//   comparison: this program only reads those documents.
// After each run the application is asked to stop (config/service.stop, when
// config is where it belongs); what is still running from the boot partition
// 5 s later is killed and noted (STRAY).
const char kHeldStart[] =
    "#!/bin/sh\n"
    "# The demo's runtime entry, holding the link race's swapper still while\n"
    "# this start comes up.\n"
    "hold=/tmp/race/hold.$$\n"
    ": > \"$hold\"; rm -f /tmp/race/paused\n"
    "n=0; while [ ! -e /tmp/race/paused ] && [ $n -lt 200 ]; do sleep 0.01; n=$((n + 1)); done\n"
    "(\n"
    "  n=0\n"
    "  while [ $n -lt 100 ]; do\n"
    "    [ /tmp/oppo-morvia-service/entry-ready.json -nt \"$hold\" ] &&\n"
    "      [ /tmp/oppo-morvia-runtime/web-ready.json -nt \"$hold\" ] && break\n"
    "    sleep 0.1; n=$((n + 1))\n"
    "  done\n"
    "  rm -f \"$hold\"\n"
    ") </dev/null >/dev/null 2>&1 &\n"
    "root=/mnt/ubi_boot/oppo-morvia\n"
    "release=$(cat \"$root/current\") || exit 1\n"
    "exec \"$root/releases/$release/morvia-entry\" \"$@\"\n";

std::string update_race_script(const std::string& swapper, const std::string& pkg1,
                               const std::string& update, int runs) {
  return "R=/tmp/race; mkdir -p $R/links /mnt/ubi_boot/.race-links\n"
         "B=/mnt/ubi_boot; A=$B/oppo-morvia; L=$B/.race-links; D=$R/decoy\n"
         "U=/tmp/oppo-morvia-runtime/app-update\n"
         "morvia-install --install --no-start --source " +
         pkg1 +
         " >/dev/null || exit 90\n"
         // Not running, and without the stop request --no-start leaves: as after
         // the application ended on its own.
         "rm $A/config/service.stop || exit 91\n"
         "cp -a $B $R/installed\n"
         "cp -a $B $D; mkdir -p -m 700 $R/decoy-service $R/decoy-runtime/app-update\n"
         "echo decoy > $R/decoy-service/service-action\n"
         "cp " +
         update +
         " $R/decoy-runtime/app-update/package\n"
         "echo '{\"status\":\"decoy\"}' > $R/decoy-runtime/app-update/status.json\n"
         "chmod 600 $R/decoy-runtime/app-update/*\n"
         "for f in $D/oppo-morvia/start.sh $D/oppo-morvia/releases/*/*; do\n"
         "  [ -x \"$f\" ] && printf '#!/bin/sh\\necho \"$0\" >> %s/tripwire\\nexit 1\\n' $R > "
         "\"$f\"\n"
         "done\n"
         "for l in manager browser web-supervisor service playback; do\n"
         "  : > $D/oppo-morvia/config/$l.lock; chmod 600 $D/oppo-morvia/config/$l.lock; done\n"
         "mkdir -m 700 $D/oppo-morvia/.update-journal\n"
         "echo " +
         kR1 +
         " > $D/oppo-morvia/.update-journal/previous\n"
         "APPDOCS='^decoy-(service|runtime)/"
         "[.]?(services[.]v1|entry-ready[.]json|web-ready[.]json)([.][0-9]+)?( |$)'\n"
         "snapshot() {\n"
         "  (cd $R && find decoy decoy-service decoy-runtime -printf '%p %y %m %U %G %s %l %T@\\n'"
         " | grep -v -E \"$APPDOCS\""
         " | sed -E 's/^(decoy-(service|runtime) d [0-7]+ [0-9]+ [0-9]+) .*$/\\1/' | sort;"
         " find decoy decoy-service decoy-runtime -type f -printf '%p\\n' | grep -v -E \"$APPDOCS\""
         " | while read -r f; do echo \"$f $(sha256sum < \"$f\")\"; done | sort)\n"
         "}\n"
         "snapshot > $R/decoy.before\n"
         "pause() { rm -f $R/paused; touch $R/pause; while [ ! -e $R/paused ]; do sleep 0.01; "
         "done; }\n"
         "app_pids() {\n"
         "  for p in /proc/[0-9]*; do\n"
         "    case $(readlink $p/exe 2>/dev/null) in /mnt/ubi_boot/*) echo ${p#/proc/};; esac\n"
         "  done\n"
         "}\n"
         "stop_app() {\n"
         "  [ -d $A/config ] && [ ! -L $A ] && [ ! -L $A/config ] && : > $A/config/service.stop\n"
         "  n=0; while [ -n \"$(app_pids)\" ] && [ $n -lt 100 ]; do sleep 0.05; n=$((n + 1)); "
         "done\n"
         "  for p in $(app_pids); do echo \"STRAY $(readlink /proc/$p/exe)\"; kill -9 $p; done\n"
         "  while [ -n \"$(app_pids)\" ]; do sleep 0.05; done\n"
         "}\n"
         "restore() {\n"
         "  rm -rf $B/* /tmp/oppo-morvia-service /tmp/oppo-morvia-runtime $R/hold.*\n"
         "  cp -a $R/installed/. $B/\n"
         "  mkdir -p -m 700 /tmp/oppo-morvia-runtime $U\n"
         "  cp " +
         update +
         " $U/package; chmod 600 $U/package\n"
         "  rm -f $R/pause\n"
         "}\n"
         "touch $R/pause\n" +
         swapper +
         " $R $B/jb_overlay:$L:$D/jb_overlay $A:$L:$D/oppo-morvia"
         " $A/config:$L:$D/oppo-morvia/config $A/releases:$L:$D/oppo-morvia/releases"
         " '$A/releases/*:$L:$D/oppo-morvia/releases/" +
         kR1 +
         "'"
         " $A/.update-prepare:$L:$D/oppo-morvia/.update-journal"
         " $A/.update-transaction:$L:$D/oppo-morvia/.update-journal"
         " $A/.update-complete:$L:$D/oppo-morvia/.update-journal"
         " '$B/jb_overlay/oppo-apps.d/*:$L:$D/jb_overlay/oppo-apps.d/morvia'"
         " /tmp/oppo-morvia-service:$R/links:$R/decoy-service"
         " /tmp/oppo-morvia-runtime:$R/links:$R/decoy-runtime"
         " $U:$R/links:$R/decoy-runtime/app-update &\n"
         "i=0; while [ $i -lt " +
         std::to_string(runs) +
         " ]; do i=$((i + 1))\n"
         "  pause; restore; start=$(date +%s)\n"
         "  morvia-install --ota-apply --source $U >$R/out 2>$R/err\n"
         "  status=$?; pause\n"
         "  echo \"RESULT update $status $(wc -c < $R/out) $(wc -c < $R/err)"
         " $(cat $U/status.json 2>/dev/null)\"\n"
         // For a closer look (MORVIA_RACE_VERBOSE): the time taken, and what
         // the race left in the application root and among the links.
         "  echo \"RUN $(($(date +%s) - start)) s; root: $(ls -A $A 2>&1 | tr '\\n' ' ');"
         " links: $(ls -A $L $R/links | tr '\\n' ' ')\"\n"
         // A journal left behind is for --ota-recover, which runs after a
         // restart: the application's processes are gone, the paths hold
         // still.
         "  if [ -e $A/.update-transaction ] || [ -e $A/.update-complete ]; then\n"
         "    for p in $(app_pids); do kill -9 $p; done\n"
         "    while [ -n \"$(app_pids)\" ]; do sleep 0.05; done\n"
         "    morvia-install --ota-recover >$R/out 2>$R/err\n"
         "    echo \"RECOVER $? $(wc -c < $R/out) $(wc -c < $R/err)"
         " $(ls -A $A | grep -c -e '^[.]update-transaction$' -e '^[.]update-complete$')\"\n"
         "  fi\n"
         "  stop_app\n"
         "done\n"
         "touch $R/stop; wait\n"
         "echo ROUNDS $(cat $R/rounds)\n"
         "[ -e $R/tripwire ] && sed 's/^/TRIPWIRE /' $R/tripwire\n"
         "snapshot > $R/decoy.after\n"
         "if cmp -s $R/decoy.before $R/decoy.after; then echo DECOY unchanged; else\n"
         "  echo DECOY changed; diff $R/decoy.before $R/decoy.after | head -20; fi\n";
}

// The final statuses of --ota-apply: exit status 0 for the first two, 3 for the rest.
const char* const kCompleted[] = {"installed", "cleanup_pending"};
// Nothing asks for a cancel here, so "cancelled" is not among them.
const char* const kRefused[] = {
    "rejected", "version_rejected",  "space_or_state", "busy",
    "failed",   "recovery_required", "rolled_back",    "restored_start_unconfirmed"};

TEST_F(LinkRace, UpdateCompletesOrRefusesSilentlyAndNeverWritesTheDecoy) {
  const int runs = runs_from("MORVIA_RACE_UPDATE_RUNS", 2);
  pkg_options o;
  o.start_script = kHeldStart;
  o.release = kR1;
  const std::string pkg1 = package(o);
  o.release = kR2;
  o.revision = 2;
  const std::string pkg2 = package(o);
  const std::string update = scratch() + "/update-" + kR2 + ".stream";
  std::string log;
  ASSERT_EQ(run_host({sim_bin("morvia-pack"), "update", "--format", "stream", pkg2, update}, &log),
            0)
      << log;
  const sim_result r =
      player(update_race_script(sim_path(RACE_SWAPPER), sim_path(pkg1), sim_path(update), runs));
  ASSERT_EQ(r.status, 0) << r;

  int results = 0;
  std::map<std::string, int> outcomes;
  for (const std::string& line : sim_lines(r.out)) {
    if (line.rfind("RESULT update ", 0) != 0) continue;
    ++results;
    SCOPED_TRACE(line);
    // RESULT update <exit status> <bytes out> <bytes err> [status document]
    char document[512] = {};
    int status = -1;
    long out = -1;
    long err = -1;
    ASSERT_GE(
        sscanf(line.c_str(), "RESULT update %d %ld %ld %511[^\n]", &status, &out, &err, document),
        3);
    // The update commands print nothing; they report through status.json.
    EXPECT_EQ(out, 0);
    EXPECT_EQ(err, 0);
    std::string final_status = "(none)";
    const std::string doc = document;
    const std::string key = "{\"status\":\"";
    if (doc.rfind(key, 0) == 0) {
      final_status = doc.substr(key.size(), doc.find('"', key.size()) - key.size());
    }
    ++outcomes[final_status];
    if (status == 0) {
      EXPECT_TRUE(final_status == kCompleted[0] || final_status == kCompleted[1]);
      EXPECT_NE(doc.find("\"release\":\"" + kR2 + "\""), std::string::npos);
    } else {
      EXPECT_EQ(status, 3);
      // Refused before any status (the runtime directory or the lease
      // unusable), or with a final status of its own.
      bool known = doc.empty();
      for (const char* s : kRefused) known = known || final_status == s;
      EXPECT_TRUE(known);
    }
  }
  EXPECT_EQ(results, runs) << r;
  int recovered = 0;
  for (const std::string& line : sim_lines(r.out)) {
    if (line.rfind("RECOVER ", 0) != 0) continue;
    ++recovered;
    // RECOVER <exit status> <bytes out> <bytes err> <journals left>: the
    // journal an interrupted or failed update left is resolved.
    EXPECT_EQ(line, "RECOVER 0 0 0 0") << r;
  }
  EXPECT_NE(r.out.find("DECOY unchanged\n"), std::string::npos) << r;
  const unsigned long rounds = rounds_of(r.out);
  EXPECT_GT(rounds, 0u) << r;
  printf("link race, update: %d runs, %lu swap rounds, %d journals recovered\n", runs, rounds,
         recovered);
  if (getenv("MORVIA_RACE_VERBOSE") != nullptr) printf("%s", r.out.c_str());
  for (const auto& [status, count] : outcomes) printf("  %s: %d\n", status.c_str(), count);
  for (const std::string& line : sim_lines(r.out)) {
    if (line.rfind("TRIPWIRE ", 0) == 0 || line.rfind("STRAY ", 0) == 0) {
      printf("  %s\n", line.c_str());
    }
  }
}

}  // namespace
