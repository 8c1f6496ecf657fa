// Run inside a simulated player: asks inst_extras_detached_overlay() about the
// player's fixed overlay path and prints the answer and the error message it
// left ("detached=%d message=%s").
#include <cstdio>

#include "base/error.h"
#include "boot/registration.h"

int main() {
  const int detached = inst_extras_detached_overlay();
  std::printf("detached=%d message=%s\n", detached, inst_error);
  return 0;
}
