#include "cli/unbuilt.h"

int unbuilt_web_reply(int, char**) {
  return 0;
}
int unbuilt_resume_keep_for_install(int, int, bool) {
  return 0;
}
int unbuilt_uninstall(inst_frame*) {
  return 0;
}
