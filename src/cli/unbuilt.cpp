/*
 * Each update-form step returns 0 without setting an error, so any run reaching one fails.
 */
#include "cli/unbuilt.h"

int unbuilt_ota_inspect(const char*) {
  return 0;
}
int unbuilt_ota_apply(const char*, const char*) {
  return 0;
}
int unbuilt_ota_recover() {
  return 0;
}
