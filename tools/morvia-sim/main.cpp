// morvia-sim: the simulated player. See options.h for the command line and
// player.h for what a player is made of.
#include <unistd.h>

#include <cstdio>

#include "app.h"
#include "native.h"
#include "options.h"
#include "player.h"

namespace {

int run(int argc, char** argv) {
  sim_config cfg;
  if (!sim_parse(argc, argv, &cfg)) return kSimFailed;
  switch (cfg.action) {
    case sim_action::help:
      sim_usage(stdout);
      return 0;
    case sim_action::native_control:
      return sim_native_control(cfg.native_args[0]);
    case sim_action::app_control:
      return sim_app_control(cfg.app_args);
    case sim_action::run:
    case sim_action::shell:
      break;
  }
  if (::geteuid() != 0) {
    std::fputs(
        "morvia-sim: must run as root: a player is made of namespaces of its own and memory\n"
        "file systems mounted over /mnt, /tmp, /dev/shm and /usr/local/bin, which only root\n"
        "may create. Run it as root, for example: sudo morvia-sim --native home shell\n",
        stderr);
    return kSimFailed;
  }
  sim_resources res;
  if (!sim_open_resources(cfg, &res)) return kSimFailed;
  return sim_run_player(cfg, &res);
}

}  // namespace

int main(int argc, char** argv) {
  int status = run(argc, argv);
  // _exit, not return: the process lives in the player's PID namespace setup,
  // which is gone by now, so nothing may try to create processes at exit
  // (the leak checker of a sanitizer build would).
  std::fflush(nullptr);
  _exit(status);
}
