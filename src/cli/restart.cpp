// The leased service restart: the application's update service restarts (or
// restores) the application while it holds the update lease, and hands that
// lease down so that no update transaction can start in between. The
// service-action file says whether the service asked for it ("running") and
// receives the outcome.
#include <cstring>

#include "base/paths.h"
#include "base/unique_fd.h"
#include "cli/run.h"
#include "fs/dir.h"
#include "locks/locks.h"
#include "service/action.h"

int inst_leased_restart(int argc, char** argv) {
  if (argc != 5) return 2;
  unique_fd lease;
  {
    unique_fd dir = runtime_directory(kUpdateRuntimeDir, false);
    if (!dir.ok()) return 2;
    // The descriptor stays the parent's open file description; closing our
    // copy at the end does not release the parent's lock.
    lease.reset(ota_lease(dir.get(), argv[3]));
  }
  if (!lease.ok()) return 2;

  // Nothing runs unless the application asked for it.
  if (service_action_read() != kActionRunning) return 2;

  char restart[] = "--restart-services";
  char* run_argv[] = {argv[0], restart, nullptr};
  const int status = inst_run(2, run_argv);

  const bool restore = strcmp(argv[4], "--restore") == 0;
  const int outcome = service_action_outcome(service_action_read(), status == 0, restore);
  if (outcome >= 0) service_action_write(outcome);
  return status;
}
