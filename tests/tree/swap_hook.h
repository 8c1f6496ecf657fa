#pragma once
// Swaps a directory entry at the worst moment for the tree walk: this test
// program interposes openat, and once armed, the next call for `name` first
// moves the entry out to `stash` and moves `replacement` in under its name, as
// a process racing the walk could between its lookup and its open.
// Paths are absolute; all three lie on one file system.

// Arms the hook for one call.
void swap_before_open(const char* name, const char* replacement, const char* stash);
// 1 when the armed hook fired, then disarms it.
bool swap_fired();
