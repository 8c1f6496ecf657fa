/*
 * Zeroes memory with explicit_bzero, skipping a null pointer or an empty range.
 */
#include "base/wipe.h"

#include <string.h>

void secure_wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}
