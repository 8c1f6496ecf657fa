/*
 * Maps the service-action file to state indices and back: service_action_read opens the runtime
 * directory without creating it and turns the file's bytes into an index, service_action_write
 * writes an index's name atomically, and service_action_outcome decides which index, if any,
 * follows a leased restart.
 */
#include "service/action.h"

#include <cstring>

#include "base/buffer.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "base/why.h"
#include "fs/atomic.h"
#include "fs/dir.h"
#include "fs/read.h"

const char* const service_action_names[kActionCount] = {
    "idle", "restart_queued", "restore_queued", "running", "ready", "return_home", "failed",
};

int service_action_index(const char* bytes, size_t length) {
  for (int i = 0; i < kActionCount; ++i) {
    const char* name = service_action_names[i];
    if (length == strlen(name) && memcmp(bytes, name, length) == 0) return i;
  }
  // Unmatched content reads as idle, so "ready" followed by a newline is six bytes, matches
  // nothing and reads as idle.
  return kActionIdle;
}

int service_action_outcome(int state_after, bool run_succeeded, bool restore) {
  if (state_after == kActionRunning) return run_succeeded ? kActionReady : kActionFailed;
  if (state_after == kActionReturnHome && restore) return kActionRestoreQueued;
  // -1 leaves the application's state untouched, for example return_home outside restore mode.
  return -1;
}

int service_action_read() {
  // The directory belongs to the application; it is never created here, and
  // its absence means idle.
  const why_expect absent(ENOENT);
  unique_fd dir = runtime_directory(kServiceDir, false);
  if (!dir.ok()) return kActionIdle;
  wiped_buffer content;
  if (cfg_read_private_limit(dir.get(), kServiceActionFile, content, kServiceActionLimit) !=
      private_read::read) {
    return kActionIdle;
  }
  return service_action_index(content.data(), content.size());
}

void service_action_write(int index) {
  if (index < 0 || index >= kActionCount) return;
  unique_fd dir = runtime_directory(kServiceDir, false);
  if (!dir.ok()) return;
  const char* name = service_action_names[index];
  (void)cfg_atomic(dir.get(), kServiceActionFile, name, strlen(name));
}
