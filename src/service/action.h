#pragma once
// The service-action file shared with the application's own update service:
// service-action in /tmp/oppo-morvia-service holds one state name, without a
// newline. The application moves it into "running" before it asks for a
// leased restart; this program writes the outcome. Nothing here sets the
// error message.
#include <cstddef>

// State indices, in the order of service_action_names.
inline constexpr int kActionIdle = 0;
inline constexpr int kActionRestartQueued = 1;
inline constexpr int kActionRestoreQueued = 2;
inline constexpr int kActionRunning = 3;
inline constexpr int kActionReady = 4;
inline constexpr int kActionReturnHome = 5;
inline constexpr int kActionFailed = 6;
inline constexpr int kActionCount = 7;

inline constexpr char kServiceActionFile[] = "service-action";

extern const char* const service_action_names[kActionCount];

// The state index 0..6. A missing, unsafe or unreadable file, or content that
// is not exactly one of the names, reads as idle (0).
int service_action_read();
// Replaces the file with the name of index (a private file, written
// atomically). An index outside 0..6, a missing runtime directory or a failed
// write changes nothing and is not reported.
void service_action_write(int index);

// The state a file's content stands for: the index of the name it equals
// byte for byte, else idle.
int service_action_index(const char* bytes, size_t length);

// The outcome of a restart the application asked for (the leased form), from
// the state read again after the run: "running" becomes "ready" or "failed"
// by the run's result, "return_home" becomes "restore_queued" in restore
// mode; every other state is the application's. The index to write, or -1 to
// leave the file as it is.
int service_action_outcome(int state_after, bool run_succeeded, bool restore);
