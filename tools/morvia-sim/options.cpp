#include "options.h"

#include <cstring>
#include <utility>

#include "native.h"

namespace {

int usage_error(const char* what, const char* word) {
  if (word != nullptr) {
    std::fprintf(stderr, "morvia-sim: %s: %s\n", what, word);
  } else {
    std::fprintf(stderr, "morvia-sim: %s\n", what);
  }
  std::fprintf(stderr, "Try 'morvia-sim --help'.\n");
  return 0;
}

// Accepts "--name VALUE" and "--name=VALUE"; advances *i past what it used.
// 1 matched with a value, 0 not this option, -1 matched without a usable value.
int option_value(char** argv, int argc, int* i, const char* name, const char** value) {
  const char* word = argv[*i];
  size_t n = std::strlen(name);
  if (std::strncmp(word, name, n) != 0) return 0;
  if (word[n] == '=') {
    *value = word + n + 1;
  } else if (word[n] == '\0') {
    if (*i + 1 >= argc) return -1;
    *i += 1;
    *value = argv[*i];
  } else {
    return 0;
  }
  return (*value)[0] == '\0' ? -1 : 1;
}

}  // namespace

void sim_usage(FILE* to) {
  std::fputs(
      "Usage: morvia-sim [--state DIR] [--native MODE]... [--] COMMAND [ARG...]\n"
      "       morvia-sim [--state DIR] [--native MODE]... shell\n"
      "       morvia-sim native MODE | native status   (inside a simulated player)\n"
      "\n"
      "Runs COMMAND (or an interactive shell) as root inside a fresh simulated player:\n"
      "new mount, PID, network and IPC namespaces; memory file systems on /mnt, /tmp,\n"
      "/dev/shm and /usr/local/bin; the loopback interface up; the boot partition\n"
      "/mnt/ubi_boot holding the boot overlay; morvia-install (the simulator build),\n"
      "morvia-sim and morvia-pack on PATH. The player and every process in it end\n"
      "with COMMAND.\n"
      "\n"
      "  --state DIR    keep the boot partition in DIR across runs (created if missing;\n"
      "                 an empty DIR is first filled with the boot overlay)\n"
      "  --native MODE  start the fake native program in MODE before COMMAND and wait\n"
      "                 until it listens; the first runs as /usr/local/bin/bdpprog.1, a\n"
      "                 second as /mnt/ubi_boot/jb_overlay/bdp/bdpprog.1\n"
      "                 MODE: home, setup, screensaver, playing-video, playing-disc,\n"
      "                 playing-bdmv, playing-audio, playing-picture, film-loaded,\n"
      "                 home-menu-not-home, silent-until-login, mute, and more (see the\n"
      "                 fake's --help)\n"
      "  --             end of options; what follows is the command, even \"shell\"\n"
      "\n"
      "Exit status: COMMAND's (128+N when a signal N ended it); 125 when morvia-sim\n"
      "itself fails, 126 when COMMAND cannot be executed, 127 when it is not found.\n"
      "\n"
      "Inside a player, `morvia-sim native MODE` switches the first fake native\n"
      "program's mode, and `morvia-sim native status` prints its counters as one JSON\n"
      "object (requests per endpoint, HOME presses, login notices).\n",
      to);
}

int sim_parse(int argc, char** argv, sim_config* out) {
  sim_config cfg;
  int i = 1;
  bool explicit_command = false;
  for (; i < argc; ++i) {
    const char* word = argv[i];
    if (std::strcmp(word, "--") == 0) {
      explicit_command = true;
      ++i;
      break;
    }
    if (word[0] != '-') break;
    if (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0) {
      out->action = sim_action::help;
      return 1;
    }
    const char* value = nullptr;
    int r = option_value(argv, argc, &i, "--state", &value);
    if (r < 0) return usage_error("--state needs a directory", nullptr);
    if (r > 0) {
      if (cfg.state_dir != nullptr) return usage_error("--state given twice", nullptr);
      cfg.state_dir = value;
      continue;
    }
    r = option_value(argv, argc, &i, "--native", &value);
    if (r < 0) return usage_error("--native needs a mode", nullptr);
    if (r > 0) {
      if (cfg.native_modes.size() == kSimMaxNative) {
        return usage_error("--native given more than twice", nullptr);
      }
      cfg.native_modes.push_back(value);
      continue;
    }
    return usage_error("unknown option", word);
  }
  if (i >= argc) return usage_error("no command given", nullptr);

  if (!explicit_command && std::strcmp(argv[i], "native") == 0) {
    if (cfg.state_dir != nullptr || !cfg.native_modes.empty()) {
      return usage_error("native takes no options; it acts on the player it runs in", nullptr);
    }
    if (i + 2 != argc)
      return usage_error("native needs exactly one word: a MODE or status", nullptr);
    cfg.action = sim_action::native_control;
    cfg.native_args = argv + i + 1;
  } else if (!explicit_command && std::strcmp(argv[i], "shell") == 0) {
    if (i + 1 != argc) {
      return usage_error("shell takes no arguments (use -- to run a program named shell)", nullptr);
    }
    cfg.action = sim_action::shell;
  } else {
    cfg.action = sim_action::run;
    cfg.command = argv + i;
  }
  *out = std::move(cfg);
  return 1;
}
