/*
 * Turns morvia-sim's command line into a sim_config and prints its help text. sim_parse reads
 * options until "--" or the first word that does not start with '-'. option_value matches each
 * option in both "--name VALUE" and "--name=VALUE" form, and parse_size and parse_bind check the
 * values of --boot-size and --bind. parse_bind also checks each --bind against those already
 * accepted. The word after the options chooses the action: native, app and shell are subcommands
 * unless "--" came first, and anything else is COMMAND. Every rejection goes through usage_error,
 * which prints on stderr and yields 0.
 */
#include "options.h"

#include <cstring>
#include <utility>

#include "layout.h"
#include "native.h"

namespace {

// Always returns 0, so a parser can return its result as its own failure. With word it prints, for
// example, "morvia-sim: unknown option: --x".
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
  // This is only a prefix match. "--stateful" passes it for "--state" but has 'f' at word[n], so
  // the last branch returns 0 and a longer option is never taken for a shorter one.
  if (std::strncmp(word, name, n) != 0) return 0;
  if (word[n] == '=') {
    *value = word + n + 1;
  } else if (word[n] == '\0') {
    // "--state" as the last word has no value: the result is -1 and *i stays where it was.
    if (*i + 1 >= argc) return -1;
    *i += 1;
    *value = argv[*i];
  } else {
    return 0;
  }
  // An empty value counts as missing. This covers "--state=" and "--state ''", and in the separate
  // form *i has already moved past the empty word.
  return (*value)[0] == '\0' ? -1 : 1;
}

// The player's own memory file systems: the only places where it can make a
// mount point without touching the host.
constexpr const char* kMemoryFileSystems[] = {"/mnt", "/tmp", "/dev/shm", "/usr/local/bin"};

// path is top or lies below it.
bool within(const std::string& path, const char* top) {
  size_t n = std::strlen(top);
  // The check after the prefix keeps a sibling name from matching. within("/tmp/a", "/tmp") is
  // true, but within("/tmpa", "/tmp") is false because path[4] is 'a'.
  return path.compare(0, n, top) == 0 && (path.size() == n || path[n] == '/');
}

// An absolute path without empty, "." or ".." components and without a
// trailing slash, so that comparing prefixes compares places.
bool normalised_absolute(const std::string& path) {
  // A size under 2 rejects "" and "/" itself.
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  size_t start = 1;
  // Each pass checks the component between start and the next slash. After the last one, start
  // becomes size()+1 and the loop ends. For "/a//b", the second component is empty, so the path is
  // refused.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// DIR[:PATH]; PATH defaults to DIR. A colon followed by a slash starts PATH,
// so a DIR with other colons needs no escaping. 1, or 0 after the message.
int parse_bind(const char* value, const std::vector<sim_bind_request>& earlier,
               sim_bind_request* out) {
  std::string text = value;
  // "dir/" names the same place as "dir".
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  sim_bind_request b;
  // The last ":/" splits DIR from PATH, so "/srv/a:b:/tmp/x" gives host "/srv/a:b" and at
  // "/tmp/x". A value that starts with ":/" is not split; as a whole it fails the absolute-path
  // check below.
  size_t colon = text.rfind(":/");
  if (colon != std::string::npos && colon > 0) {
    b.host = text.substr(0, colon);
    b.at = text.substr(colon + 1);
    while (b.host.size() > 1 && b.host.back() == '/') b.host.pop_back();
  } else {
    b.host = text;
    b.at = text;
  }
  if (!normalised_absolute(b.at)) {
    return usage_error("--bind: PATH must be an absolute path without '.', '..' or '//'",
                       b.at.c_str());
  }
  bool on_memory_fs = false;
  for (const char* top : kMemoryFileSystems) {
    // The roots themselves are refused: "--bind /tmp" is within "/tmp" but equal to it, so it is
    // not below a memory file system.
    if (within(b.at, top) && b.at != top) on_memory_fs = true;
  }
  if (!on_memory_fs) {
    return usage_error(
        "--bind: PATH must lie below /mnt, /tmp, /dev/shm or /usr/local/bin (elsewhere the "
        "host's own files are visible in the player already)",
        b.at.c_str());
  }
  // /mnt/ubi_boot passes the check above because it lies below /mnt, so it needs its own refusal
  // here.
  if (within(b.at, "/mnt/ubi_boot")) {
    return usage_error("--bind: PATH may not lie in the boot partition (keep it with --state DIR)",
                       b.at.c_str());
  }
  // The scratch directory is refused only as itself, while the share directory is refused together
  // with everything below it.
  if (b.at == kSimScratchDir || within(b.at, kSimShareDir)) {
    return usage_error("--bind: PATH is the simulator's own", b.at.c_str());
  }
  // Overlap is tested both ways, so "/tmp/a" is refused after "/tmp/a/b" and also before it.
  // Because within(x, x) is true, a repeated PATH is refused too.
  for (const sim_bind_request& e : earlier) {
    if (within(b.at, e.at.c_str()) || within(e.at, b.at.c_str())) {
      return usage_error("--bind: PATH overlaps an earlier --bind", b.at.c_str());
    }
  }
  *out = std::move(b);
  return 1;
}

// SIZE: a whole number of bytes, or with K, M or G (powers of 1024). 1 with
// *out, 0 after the message.
int parse_size(const char* value, uint64_t* out) {
  uint64_t number = 0;
  const char* p = value;
  // The first character must be a digit, which rejects "", "-1", "+1" and " 16M".
  if (*p < '0' || *p > '9') {
    return usage_error("--boot-size: SIZE must be a number, like 16M", value);
  }
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Each digit is accumulated with overflow checks, so a 21-digit number is reported as too
    // large instead of wrapping around.
    if (__builtin_mul_overflow(number, 10u, &number) ||
        __builtin_add_overflow(number, static_cast<uint64_t>(*p - '0'), &number)) {
      return usage_error("--boot-size: SIZE is too large", value);
    }
  }
  unsigned shift = 0;
  // Only one suffix letter is taken. In "16MB" the 'B' is left over, and the check below rejects
  // it.
  if (*p == 'K' || *p == 'k') shift = 10;
  if (*p == 'M' || *p == 'm') shift = 20;
  if (*p == 'G' || *p == 'g') shift = 30;
  if (shift != 0) ++p;
  if (*p != '\0') {
    return usage_error("--boot-size: SIZE is bytes, or a number with K, M or G (like 16M)", value);
  }
  // The limit is compared before shifting, so the shift itself cannot overflow. For "64G",
  // kSimBootSizeMax >> 30 is 64, and 64 passes. "65G" is refused, and without a suffix the limit
  // is the full byte count.
  if (number > (kSimBootSizeMax >> shift)) {
    return usage_error("--boot-size: SIZE may be at most 64G", value);
  }
  number <<= shift;
  // The minimum is checked after the shift: "4096K" is exactly 4 MiB and passes, while "3M" is
  // refused.
  if (number < kSimBootSizeMin) {
    return usage_error(
        "--boot-size: SIZE must be at least 4M (the overlay and the file system's own "
        "structures need room)",
        value);
  }
  *out = number;
  return 1;
}

}  // namespace

void sim_usage(FILE* to) {
  std::fputs(
      "Usage: morvia-sim [OPTION]... [--] COMMAND [ARG...]\n"
      "       morvia-sim [OPTION]... shell\n"
      "       morvia-sim native MODE|WORD      (inside a simulated player)\n"
      "       morvia-sim app INSTRUCTION [RELEASE] | app clear | app status\n"
      "                                        (inside a simulated player)\n"
      "\n"
      "Runs COMMAND, or an interactive shell, as root inside a fresh simulated Blu-ray\n"
      "player: new mount, PID, network and IPC namespaces; memory file systems on\n"
      "/mnt, /tmp, /dev/shm and /usr/local/bin; the loopback interface up; the boot\n"
      "partition /mnt/ubi_boot holding the boot overlay; morvia-install (the\n"
      "simulator build), morvia-pack and morvia-sim on PATH; the simulator's data\n"
      "(publisher key, overlay fixture, fake native program) read-only in\n"
      "/tmp/morvia-sim/share. The player and every process in it end with COMMAND.\n"
      "morvia-sim must run as root.\n"
      "\n"
      "Options:\n"
      "  --state DIR    keep the boot partition in DIR across runs (DIR is created\n"
      "                 when missing; an empty DIR is first filled with the overlay)\n"
      "  --boot-size SIZE\n"
      "                 the boot partition is a file system of SIZE bytes (K, M, G:\n"
      "                 powers of 1024; 4M to 64G), as small as a player's, so that\n"
      "                 --plan shows its real free space and an install that does not\n"
      "                 fit is refused: a memory file system of that size, or with\n"
      "                 --state an ext4 image DIR/boot-partition.ext4 on a loop device\n"
      "                 (needs mkfs.ext4 and /dev/loop-control). A DIR holding such an\n"
      "                 image keeps its size on later runs without --boot-size\n"
      "  --native MODE  start the fake native program in MODE before COMMAND and wait\n"
      "                 until it listens; the first runs as /usr/local/bin/bdpprog.1,\n"
      "                 a second as /mnt/ubi_boot/jb_overlay/bdp/bdpprog.1\n"
      "  --bind DIR[:PATH]\n"
      "                 show the host directory DIR inside the player, read-write, at\n"
      "                 PATH (default: DIR's own path), which must lie below /mnt,\n"
      "                 /tmp, /dev/shm or /usr/local/bin and outside /mnt/ubi_boot;\n"
      "                 host files under those four are otherwise hidden in the player\n"
      "  --             end of options: what follows is COMMAND, even \"shell\"\n"
      "  -h, --help     print this help\n"
      "\n"
      "Native modes: home, setup, screensaver, playing-video, playing-disc,\n"
      "  playing-bdmv, playing-audio, playing-picture, film-loaded, home-menu-not-home,\n"
      "  home-state-7, home-copy-differs, home-guard-word, silent-until-login, silent,\n"
      "  mute, late, chunked, chunked-lowercase, redirect, non-200, http2, oversize,\n"
      "  malformed, duplicated, largest.\n"
      "\n"
      "Inside a player:\n"
      "  morvia-sim native MODE    switch the running fake native program to MODE\n"
      "  morvia-sim native status  print its counters as one JSON object (requests per\n"
      "                            endpoint, HOME presses, login notices)\n"
      "  morvia-sim native WORD    other control words: home-key-works,\n"
      "                            home-key-ignored, firmware=STYLE/VERSION, quit,\n"
      "                            after=ENDPOINT:N:ACTION, reexec\n"
      "  morvia-sim app INSTRUCTION [RELEASE]\n"
      "                            make the demo application misbehave from its next\n"
      "                            start on (adds a line to /tmp/morvia-sim/app-behaviour;\n"
      "                            with RELEASE only when that release starts):\n"
      "                            never-ready, heartbeat-only, entry-exit-1, playing,\n"
      "                            stale-ready, keep-lock NAME, access-mode N\n"
      "  morvia-sim app clear      well-behaved again (removes the file)\n"
      "  morvia-sim app status     print the instructions in force\n"
      "\n"
      "Examples:\n"
      "  sudo morvia-sim --native home shell\n"
      "      an interactive shell in a player whose native program idles at home\n"
      "  sudo morvia-sim --state ~/player-boot --native home -- morvia-install --start\n"
      "      one operation on a boot partition kept in ~/player-boot\n"
      "  sudo morvia-sim --boot-size 8M --native home -- morvia-install --plan --source /tmp/pkg\n"
      "      the plan on a player whose boot partition holds 8 MiB\n"
      "  sudo morvia-sim --bind /tmp/my-app -- sh -c \\\n"
      "      'morvia-pack package --release ID /tmp/my-app/src /tmp/my-app/pkg'\n"
      "      sign a package of files from the host's /tmp/my-app\n"
      "  morvia-sim native setup; morvia-sim app never-ready   (inside the player)\n"
      "\n"
      "Exit status: COMMAND's (128+N when signal N ended it); 125 when morvia-sim\n"
      "itself fails (its command line, not root, no namespaces, the player's setup),\n"
      "126 when COMMAND cannot be executed, 127 when it is not found.\n",
      to);
}

// Options are collected in a local cfg, which is moved into *out only when the whole line is well
// formed. On --help, only out->action is set.
int sim_parse(int argc, char** argv, sim_config* out) {
  sim_config cfg;
  int i = 1;
  bool explicit_command = false;
  for (; i < argc; ++i) {
    const char* word = argv[i];
    if (std::strcmp(word, "--") == 0) {
      explicit_command = true;
      // Skipping "--" makes the next word COMMAND, even if it starts with '-' or is "shell",
      // "native" or "app".
      ++i;
      break;
    }
    // The first word without a leading '-' ends the options. Options after it belong to COMMAND,
    // or are extra words that a subcommand refuses.
    if (word[0] != '-') break;
    // --help returns at once. Options before it must already have parsed, and words after it are
    // never looked at.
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
    r = option_value(argv, argc, &i, "--boot-size", &value);
    if (r < 0) return usage_error("--boot-size needs a size, like 16M", nullptr);
    if (r > 0) {
      // A boot_size of 0 means the option was not given. parse_size never yields 0 (its minimum is
      // 4M), so this test cannot confuse a given size with a missing one.
      if (cfg.boot_size != 0) return usage_error("--boot-size given twice", nullptr);
      if (!parse_size(value, &cfg.boot_size)) return 0;
      continue;
    }
    r = option_value(argv, argc, &i, "--native", &value);
    if (r < 0) return usage_error("--native needs a mode", nullptr);
    if (r > 0) {
      // A third --native is refused here, before it is pushed.
      if (cfg.native_modes.size() == kSimMaxNative) {
        return usage_error("--native given more than twice", nullptr);
      }
      cfg.native_modes.push_back(value);
      continue;
    }
    r = option_value(argv, argc, &i, "--bind", &value);
    if (r < 0) return usage_error("--bind needs a directory", nullptr);
    if (r > 0) {
      sim_bind_request b;
      // The earlier binds are passed so that parse_bind can refuse overlapping paths.
      if (!parse_bind(value, cfg.binds, &b)) return 0;
      cfg.binds.push_back(std::move(b));
      continue;
    }
    // A word that starts with '-' and matches no option ends up here, and so does a lone "-".
    return usage_error("unknown option", word);
  }
  // This is reached when argv holds only options, or ends with "--".
  if (i >= argc) return usage_error("no command given", nullptr);

  // The native and app subcommands act on the player they run in, so any option given with them is
  // an error.
  const bool options_given = cfg.state_dir != nullptr || cfg.boot_size != 0 ||
                             !cfg.native_modes.empty() || !cfg.binds.empty();
  if (!explicit_command && std::strcmp(argv[i], "native") == 0) {
    if (options_given) {
      return usage_error("native takes no options; it acts on the player it runs in", nullptr);
    }
    // Exactly one word may follow "native". native_args points into argv, whose argv[argc] is
    // null, so the tail ends with a null.
    if (i + 2 != argc)
      return usage_error("native needs exactly one word: a MODE or status", nullptr);
    cfg.action = sim_action::native_control;
    cfg.native_args = argv + i + 1;
  } else if (!explicit_command && std::strcmp(argv[i], "app") == 0) {
    if (options_given) {
      return usage_error("app takes no options; it acts on the player it runs in", nullptr);
    }
    if (i + 1 >= argc) {
      return usage_error("app needs an INSTRUCTION [RELEASE], clear or status", nullptr);
    }
    cfg.action = sim_action::app_control;
    // At least one word must follow "app"; the number of further words is not limited here.
    cfg.app_args.assign(argv + i + 1, argv + argc);
  } else if (!explicit_command && std::strcmp(argv[i], "shell") == 0) {
    if (i + 1 != argc) {
      return usage_error("shell takes no arguments (use -- to run a program named shell)", nullptr);
    }
    cfg.action = sim_action::shell;
  } else {
    cfg.action = sim_action::run;
    // COMMAND and its arguments stay in argv. The null at argv[argc] ends the list that is later
    // passed to execvp.
    cfg.command = argv + i;
  }
  *out = std::move(cfg);
  return 1;
}
