// Entry point. Two special forms are recognised here by their exact words;
// every other command line, including near misses of these two, goes to the
// dispatcher, which rejects what it does not accept.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "cli/run.h"
#include "cli/web_reply.h"

namespace {

constexpr int kLargeBlock = 256 * 1024;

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
  // Large blocks (a JSON pool, a long answer) come straight from the kernel
  // and go straight back when freed. By default glibc raises this threshold to
  // the size of the first large block freed and serves later ones from the
  // heap, where calloc must clear all of them and freed ones stay resident:
  // the memory of a command would be the sum of what it ever held, not what
  // it holds, and a pool would cost all of its size instead of what a parse
  // writes.
  mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  int status = route(argc, argv);
  fflush(stdout);
  return status;
}
