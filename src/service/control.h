#pragma once
// Stopping and starting the application. This program never signals the
// application's processes: it leaves a private stop request (service.stop in
// the application's config directory) and waits until every component has
// released its lock file there; it starts the application by removing the
// request and launching the runtime entry detached from itself.
#include <sys/types.h>

inline constexpr char kStopFile[] = "service.stop";
inline constexpr char kStopRequest[] = "installer\n";

// The process number of the last launched runtime entry; 0 when none was
// launched or it was already reaped.
extern pid_t inst_start_child;

// Stops the application: leaves "installer\n" in config/service.stop unless
// a valid request is already there, then waits up to 90 seconds until
// manager.lock, browser.lock, web-supervisor.lock and service.lock in config
// are all free, reaping a launched runtime entry meanwhile. 1 stopped; 0 with
// "private stop request rejected" (a request that is not a private regular
// file, or cannot be written) or "application cleanup was not confirmed; boot
// files preserved" (the deadline passed; the request stays).
int inst_stop(int config);

// Launches the runtime entry: a valid config/service.stop is removed first
// and config synced (an unsafe one, or a failed removal or sync, returns 0),
// then a child detaches (setsid, /dev/null as its three standard streams,
// every signal at its default action and none blocked) and executes start.sh with that path as
// argument 0 and, with ota_trial, "--ota-trial". 1 once the child has
// replaced itself, so that it no longer shares this process's locks; its
// number is in inst_start_child. 0 when the runtime entry could not be
// executed (the child is reaped and not recorded). Readiness is not awaited.
// Sets no error message.
int inst_start_mode(int config, bool ota_trial);

// What became of the launched runtime entry.
enum class start_reap {
  nothing,  // none recorded, or still running
  ended,    // *wait_status holds its status; the record is cleared
  lost,     // it cannot be waited for; the record is cleared
};
// Reaps the launched runtime entry without blocking (an interrupted wait is
// retried).
start_reap service_reap_start(int* wait_status);

// The stop request as found.
enum class stop_request {
  absent,
  valid,   // a regular file owned by the effective user, one link, no group or other bits
  unsafe,  // anything else: a link, another type or owner, open to others, not examinable
};
stop_request service_stop_request(int config);

// 1 when config/service.stop is a regular, single-link file that holds
// exactly "installer\n": the request this program leaves, as opposed to one
// the application or a user left. Its owner and mode are not examined; a
// caller that needs them checks them itself. 0 otherwise, absent included.
int service_installer_request(int config);

// What service_drop_installer_request did.
enum class request_drop {
  removed,  // removed, and config synced
  kept,     // absent, or not the installer's own request: nothing removed
  failed,   // the removal or the sync failed
};
// Removes config/service.stop while it is the installer's own request
// (service_installer_request), then syncs config.
request_drop service_drop_installer_request(int config);
