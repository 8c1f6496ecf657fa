/*
 * Monotonic milliseconds and a sleep built on poll.
 */
#include "base/clock.h"

#include <poll.h>
#include <time.h>

int64_t mono_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Nanoseconds are truncated, e.g. 2 s + 999999999 ns gives 2999.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
  poll(nullptr, 0, ms);
}
