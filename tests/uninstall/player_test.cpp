// --start, --stop and --restart-services end to end in simulated players with
// the demo application installed: they act on the application's processes,
// and they refuse, changing nothing, while an uninstall or an update recovery
// is unfinished in the application root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "service/demo_install.h"
#include "support/sim.h"
#include "support/tmpdir.h"
#include "support/tree.h"
#include "uninstall/keep_record.h"

namespace {

const char kRecovery[] = "INSTALL_ERROR application update recovery pending\n";
const char kIncomplete[] =
    "INSTALL_ERROR uninstall incomplete; finish uninstall before installing or starting Morvia\n";

// Shell helpers inside the player:
//   cmd ARGS...  runs the installer; prints "== ARGS status=N", then its
//                standard output and standard error byte for byte
//   state        what the application is doing: how many processes run from
//                the release store, which component locks are held, and the
//                up/down events of its log
//   wait_ready   waits (at most 60 s) for entry-ready.json, which the entry
//                writes once every component holds its lock
//   settle N     waits (at most 60 s) until the log shows N up events and
//                exactly the components that are up run from the release
//                store: a restart may be ready on the new manager's first
//                heartbeat before the other components are up, and a stopped
//                component exits only after it has released its lock
const char kHelpers[] = R"sh(
CONFIG=/mnt/ubi_boot/oppo-morvia/config
LOG=/tmp/morvia-sim/app.log
cmd() {
  morvia-install "$@" >/tmp/cmd.out 2>/tmp/cmd.err
  echo "== $* status=$?"
  cat /tmp/cmd.out /tmp/cmd.err
}
store_processes() {
  n=0
  for p in /proc/[0-9]*; do
    case "$(readlink $p/exe 2>/dev/null)" in
      /mnt/ubi_boot/oppo-morvia/releases/*) n=$((n + 1)) ;;
    esac
  done
  echo $n
}
state() {
  echo "processes $(store_processes)"
  for l in service manager browser web-supervisor; do
    if [ ! -e $CONFIG/$l.lock ]; then echo "$l.lock absent"
    elif flock -n $CONFIG/$l.lock true; then echo "$l.lock free"
    else echo "$l.lock held"; fi
  done
  echo "up $(cat $LOG 2>/dev/null | grep -c ' up$') down $(cat $LOG 2>/dev/null | grep -c ' down$')"
}
wait_ready() {
  i=0
  while [ ! -e /tmp/oppo-morvia-service/entry-ready.json ] && [ $i -lt 600 ]; do
    sleep 0.1; i=$((i + 1))
  done
  [ -e /tmp/oppo-morvia-service/entry-ready.json ] && echo ready || echo "not ready"
}
settle() {
  i=0
  while [ $i -lt 600 ]; do
    up=$(grep -c ' up$' $LOG 2>/dev/null); down=$(grep -c ' down$' $LOG 2>/dev/null)
    [ "${up:-0}" -ge $1 ] && [ "$(store_processes)" -eq $((${up:-0} - ${down:-0})) ] && return
    sleep 0.1; i=$((i + 1))
  done
}
)sh";

const char kHeld[] =
    "processes 4\n"
    "service.lock held\nmanager.lock held\nbrowser.lock held\nweb-supervisor.lock held\n";
const char kFree[] =
    "processes 0\n"
    "service.lock free\nmanager.lock free\nbrowser.lock free\nweb-supervisor.lock free\n";

class ServiceCommands : public sim_test {
 protected:
  void install(const demo_options& options = {}) {
    ASSERT_TRUE(install_demo(boot_dir(), scratch(), options));
  }
  // Starts, restarts and stops the installed application in one player,
  // watching its processes, locks and log between the commands; then stops
  // it again with nothing running.
  void expect_cycle() const {
    sim_result r = player(
        "state\n"
        "cmd --start\nwait_ready\nstate\n"
        "cmd --restart-services\nsettle 8\nstate\n"
        "cmd --stop\nsettle 8\nstate\n"
        "cat $CONFIG/service.stop\n"
        "cmd --stop\n");
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, std::string("processes 0\n"
                                 "service.lock absent\nmanager.lock absent\nbrowser.lock absent\n"
                                 "web-supervisor.lock absent\n"
                                 "up 0 down 0\n"
                                 "== --start status=0\n"
                                 "INSTALL_DONE action=start boot_files_verified=1\n"
                                 "ready\n") +
                         kHeld + "up 4 down 0\n" +
                         "== --restart-services status=0\n"
                         "INSTALL_DONE action=restart-services boot_files_verified=1\n" +
                         kHeld + "up 8 down 4\n" +
                         "== --stop status=0\n"
                         "INSTALL_DONE action=stop boot_files_verified=1\n" +
                         kFree + "up 8 down 8\n" +
                         "installer\n"
                         "== --stop status=0\n"
                         "INSTALL_DONE action=stop boot_files_verified=1\n")
        << r;
    EXPECT_EQ(r.err, "") << r;
  }

  sim_result player(const std::string& script) const {
    sim_options o;
    o.native = {"home"};
    return sh(kHelpers + script, o);
  }
};

TEST_F(ServiceCommands, StartRestartAndStopAnInstalledApplication) {
  install();
  if (HasFatalFailure()) return;
  expect_cycle();
}

TEST_F(ServiceCommands, StartRestartAndStopAnExtrasOnlyInstallation) {
  demo_options options;
  options.extras = true;
  install(options);
  if (HasFatalFailure()) return;
  expect_cycle();
}

TEST_F(ServiceCommands, LeasedRestartRecordsItsOutcome) {
  install();
  if (HasFatalFailure()) return;
  // leased MODE: the update service's request, as it makes it: "running" in
  // the service-action file, the update lease held on descriptor 7 for the
  // run only. Prints the status and the service action afterwards, then the
  // installer's output.
  sim_result r = player(
      "umask 077\n"
      "mkdir -p /tmp/oppo-morvia-runtime/app-update /tmp/oppo-morvia-service\n"
      "A=/tmp/oppo-morvia-service/service-action\n"
      "U=/tmp/oppo-morvia-runtime/app-update/update.lock\n"
      "leased() {\n"
      "  printf running > $A\n"
      "  (exec 7>>$U; flock -n 7 || exit 99\n"
      "   morvia-install --restart-services --lease 7 $1 >/tmp/cmd.out 2>&1)\n"
      "  echo \"== $1 status=$? $(cat $A)\"\n"
      "  cat /tmp/cmd.out\n"
      "}\n"
      "cmd --start\nwait_ready\n"
      "leased --restart\nsettle 8\nstate\n"
      "morvia-sim native playing-video\n"
      "leased --restore\nleased --restart\nstate\n"
      // The restarted application did not inherit the lease.
      "flock -n $U true && echo 'lease free'\n");
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, std::string("== --start status=0\n"
                               "INSTALL_DONE action=start boot_files_verified=1\n"
                               "ready\n"
                               "== --restart status=0 ready\n"
                               "INSTALL_DONE action=restart-services boot_files_verified=1\n") +
                       kHeld + "up 8 down 4\n" +
                       // Not at home: nothing is stopped, and only a restore is
                       // queued for later.
                       "== --restore status=3 restore_queued\n"
                       "INSTALL_ERROR installation rejected\n"
                       "== --restart status=3 return_home\n"
                       "INSTALL_ERROR installation rejected\n" +
                       kHeld + "up 8 down 4\n" + "lease free\n")
      << r;
}

TEST_F(ServiceCommands, UnfinishedUninstallOrRecoveryRefusesEveryServiceCommand) {
  install();
  if (HasFatalFailure()) return;
  // An interrupted keep-settings uninstall is the one unfinished work an
  // install may take up and finish: it gets past the check to its package,
  // whose absence refuses it here.
  const char kNoPackage[] = "INSTALL_ERROR installation rejected\n";
  struct marker {
    const char* what;
    const char* name;
    std::string bytes;  // empty: a dangling symbolic link
    int mode;
    const char* line;
    const char* install_line;
  };
  const marker markers[] = {
      {"full-purge record", "purge.pending", "OPPO_MORVIA_PURGE_V1\n", 0600, kIncomplete,
       kIncomplete},
      {"keep-settings record", "purge.pending", keep_record(), 0600, kIncomplete, kNoPackage},
      {"keep-settings record of mode 0640", "purge.pending", keep_record(), 0640, kIncomplete,
       kIncomplete},
      {"record of 20 bytes", "purge.pending", "OPPO_MORVIA_PURGE_V1", 0600, kIncomplete,
       kIncomplete},
      {"update journal", ".update-transaction", "{}", 0600, kRecovery, kRecovery},
      {"update journal as a dangling link", ".update-transaction", "", 0, kRecovery, kRecovery},
  };
  for (const marker& m : markers) {
    SCOPED_TRACE(m.what);
    const std::string path = boot_path(std::string("oppo-morvia/") + m.name);
    if (m.bytes.empty()) {
      ASSERT_EQ(symlink("/nonexistent", path.c_str()), 0);
    } else {
      write_boot(std::string("oppo-morvia/") + m.name, m.bytes, m.mode);
    }
    const auto before = tree_snapshot(boot_dir());
    sim_result r = player(
        "cmd --start\ncmd --stop\ncmd --restart-services\n"
        "cmd --install --source /nonexistent\nstate\n");
    EXPECT_EQ(r.status, 0) << r;
    const std::string refused = std::string(" status=3\n") + m.line;
    EXPECT_EQ(r.out, "== --start" + refused + "== --stop" + refused + "== --restart-services" +
                         refused + "== --install --source /nonexistent status=3\n" +
                         m.install_line +
                         "processes 0\n"
                         "service.lock absent\nmanager.lock absent\nbrowser.lock absent\n"
                         "web-supervisor.lock absent\n"
                         "up 0 down 0\n")
        << r;
    EXPECT_EQ(tree_snapshot(boot_dir()), before) << "the boot partition changed";
    ASSERT_EQ(unlink(path.c_str()), 0);
  }

  // Without the marker the same player starts.
  sim_result r = player("cmd --start\n");
  EXPECT_EQ(r.out, "== --start status=0\nINSTALL_DONE action=start boot_files_verified=1\n") << r;
}

}  // namespace
