// morvia-service-probe: runs the service functions inside a simulated player,
// one step per argument, and prints one result line per step, so that end to
// end tests can put steps of the fake application and the fake native program
// between the steps of the installer.
//
// Steps:
//   release=ID      the release the readiness steps wait for (no output)
//   identify        np_runtime_open_identity, kept for `matches` -> "identify 0|1"
//   matches         service_ready_matches with the kept identity -> "matches 0|1"
//   entry-ready     inst_entry_ready -> "entry-ready 0|1" (after its own line)
//   restarted       inst_restarted_entry -> "restarted 0|1"
//   ota-ready       ota_ready -> "ota-ready 0|1"
//   stop            inst_stop on the application's config -> "stop 0|1 error=TEXT"
//   start | start-trial   inst_start_mode -> "start 0|1 child=0|1"
//   child           whether a launched runtime entry is still recorded (not
//                   yet reaped) -> "child 0|1"
//   start-leased    inst_start_mode under the installation lease, as a managed
//                   start makes it; the lease is then released and taken
//                   again at once, as the next run would -> "start 0|1 again=0|1"
//   manage=stop|start|restart   inst_manage with the hook mode and boot files
//                   read as the command line does -> "manage 0|1 error=TEXT"
//   action          service_action_read -> "action NAME"
//   action=N        service_action_write(N) (no output)
//   sh=CMD          /bin/sh -c CMD -> "sh STATUS"
// The error text is "-" when the step left the initial text in place.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/error.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "boot/env.h"
#include "boot/registration.h"
#include "fs/dir.h"
#include "locks/locks.h"
#include "native/identity.h"
#include "service/action.h"
#include "service/control.h"
#include "service/manage.h"
#include "service/ready.h"

namespace {

const char kInitialError[] = "installation rejected";
std::string release;
np_runtime runtime{};

bool starts(const std::string& s, const char* prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

const char* error_text() {
  return strcmp(inst_error, kInitialError) == 0 ? "-" : inst_error;
}

unique_fd config_dir() {
  unique_fd root = cfg_dir();
  if (!root.ok()) return root;
  return inst_child_dir(root.get(), "config");
}

int manage(const std::string& what) {
  int action = what == "stop" ? kManageStop : what == "start" ? kManageStart : kManageRestart;
  unique_fd boot = inst_directory(kBootDir);
  unique_fd overlay = inst_directory(kOverlayDir);
  const extras_mode extras = inst_extras_mode(boot.get(), overlay.get());
  if (extras == extras_unsafe) return 0;
  boot_files env;
  if (extras == extras_off && !inst_boot_read(overlay.get(), &env)) return 0;
  int ok = inst_manage(extras == extras_on, &env, action);
  inst_boot_clear(&env);
  return ok;
}

void step(const std::string& s) {
  inst_error = kInitialError;
  char release_dir[kPathMax + 1] = {};
  service_release_dir(release.c_str(), release_dir, sizeof release_dir);
  if (starts(s, "release=")) {
    release = s.substr(8);
  } else if (s == "identify") {
    printf("identify %d\n", np_runtime_open_identity(&runtime, nullptr, nullptr));
  } else if (s == "matches") {
    printf("matches %d\n", service_ready_matches(release_dir, &runtime));
  } else if (s == "entry-ready") {
    int ok = inst_entry_ready(release.c_str());
    printf("entry-ready %d\n", ok);
  } else if (s == "restarted") {
    unique_fd config = config_dir();
    printf("restarted %d\n", inst_restarted_entry(release.c_str(), config.get()));
  } else if (s == "ota-ready") {
    int ok = ota_ready(release.c_str());
    printf("ota-ready %d\n", ok);
  } else if (s == "stop") {
    unique_fd config = config_dir();
    int ok = config.ok() ? inst_stop(config.get()) : 0;
    printf("stop %d error=%s\n", ok, error_text());
  } else if (s == "start" || s == "start-trial") {
    unique_fd config = config_dir();
    int ok = config.ok() ? inst_start_mode(config.get(), s == "start-trial") : 0;
    printf("start %d child=%d\n", ok, inst_start_child > 0 ? 1 : 0);
  } else if (s == "start-leased") {
    unique_fd root = cfg_dir();
    unique_fd config = config_dir();
    unique_fd lease = root.ok() ? inst_lease(root.get(), true) : unique_fd();
    int ok = lease.ok() && config.ok() ? inst_start_mode(config.get(), false) : 0;
    lease.reset();
    unique_fd again = root.ok() ? inst_lease(root.get(), true) : unique_fd();
    printf("start %d again=%d\n", ok, again.ok() ? 1 : 0);
  } else if (s == "child") {
    printf("child %d\n", inst_start_child > 0 ? 1 : 0);
  } else if (starts(s, "manage=")) {
    int ok = manage(s.substr(7));
    printf("manage %d error=%s\n", ok, error_text());
  } else if (s == "action") {
    printf("action %s\n", service_action_names[service_action_read()]);
  } else if (starts(s, "action=")) {
    service_action_write(atoi(s.c_str() + 7));
  } else if (starts(s, "sh=")) {
    fflush(stdout);
    int st = system(s.c_str() + 3);
    printf("sh %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  } else {
    printf("unknown step %s\n", s.c_str());
  }
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) step(argv[i]);
  return 0;
}
