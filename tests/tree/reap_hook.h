#pragma once
// Makes a process vanish at the worst moment for the in-use scan: this test
// program interposes openat, readlinkat and fstatat, and once armed, the next call for
// `name` in a directory of /proc/<victim> (its own or one below it) first
// kills and reaps the victim, so that the call meets a process the scan
// already saw but the kernel no longer has.
#include <sys/types.h>

// Arms the hook for one call; victim must be a child of the caller.
void reap_before(pid_t victim, const char* name);
// 1 when the armed hook fired (the victim is gone), then disarms it.
bool reap_fired();
