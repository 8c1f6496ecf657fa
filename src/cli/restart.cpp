// The leased service restart: the application's update service restarts (or
// restores) the application while it holds the update lease, and hands that
// lease down so that no update transaction can start in between.
#include "base/paths.h"
#include "base/unique_fd.h"
#include "cli/run.h"
#include "cli/unbuilt.h"
#include "fs/dir.h"
#include "locks/locks.h"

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

  int status = 3;
  if (!unbuilt_leased_service_restart(argv[4], &status)) return inst_report_failure();
  return status;
}
