// Entry point. Two special forms are recognised here by their exact words;
// every other command line, including near misses of these two, goes to the
// dispatcher, which rejects what it does not accept.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "cli/run.h"
#include "cli/web_reply.h"

namespace {

bool same(const char* a, const char* b) {
  return strcmp(a, b) == 0;
}

int route(int argc, char** argv) {
  if (argc == 5 && same(argv[1], "--restart-services") && same(argv[2], "--lease") &&
      (same(argv[4], "--restore") || same(argv[4], "--restart"))) {
    return inst_leased_restart(argc, argv);
  }
  if (argc == 3 && same(argv[1], "--uninstall-keep-settings") && same(argv[2], "--web-reply")) {
    return inst_web_reply(argc, argv);
  }
  return inst_run(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  // Daemons that run this program often ignore SIGCHLD, and an ignored signal
  // survives exec. The kernel would then reap every child the moment it ends,
  // and each wait for the runtime entry or for openssl would find no child
  // (ECHILD) instead of its exit status.
  signal(SIGCHLD, SIG_DFL);
  int status = route(argc, argv);
  fflush(stdout);
  return status;
}
