#include "cli/unbuilt.h"

int unbuilt_web_reply(int, char**) {
  return 0;
}
