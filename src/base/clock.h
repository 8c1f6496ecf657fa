#pragma once
#include <cstdint>

// CLOCK_MONOTONIC in whole milliseconds (seconds * 1000 + nanoseconds / 1000000).
int64_t mono_ms();
// Sleeps with poll() and no descriptors; a signal may end the sleep early,
// which every caller tolerates because it re-reads the clock.
void sleep_ms(int ms);
