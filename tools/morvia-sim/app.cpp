/*
 * Lets a user inside a simulated player steer the demo application through one behaviour file.
 * sim_app_control refuses to act outside a player. It handles clear (remove the file) and status
 * (print it) itself. Any other words go to instruction_line, which checks them against
 * kInstructions and builds one line: the instruction, its argument when the table names one, and
 * an optional release identifier. write_line appends that line, so instructions pile up until
 * clear.
 */
#include "app.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/unique_fd.h"
#include "layout.h"
#include "options.h"

namespace {

// Only ever appended to: each accepted instruction adds one line, and only clear empties it.
constexpr char kBehaviourFile[] = "/tmp/morvia-sim/app-behaviour";

// The instructions the demo application knows, with the argument each takes.
// It ignores lines it does not know, so a typo here would pass unnoticed.
struct instruction {
  const char* word;
  const char* argument;  // null: none
};
// This order is the order of the known list in error messages. keep-lock's argument is checked by
// lock_name and any other argument by access_mode (see instruction_line), so a new instruction
// that takes an argument needs its own check there.
constexpr instruction kInstructions[] = {
    {"never-ready", nullptr}, {"heartbeat-only", nullptr}, {"entry-exit-1", nullptr},
    {"playing", nullptr},     {"stale-ready", nullptr},    {"keep-lock", "NAME"},
    {"access-mode", "N"},
};

int refuse(const std::string& message) {
  std::fprintf(stderr, "morvia-sim: app: %s\nTry 'morvia-sim --help'.\n", message.c_str());
  return kSimFailed;
}

// Exactly 32 characters, each a digit or lowercase a-f; an uppercase letter is refused.
bool release_id(const char* s) {
  if (std::strlen(s) != 32) return false;
  for (const char* p = s; *p != '\0'; ++p) {
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  }
  return true;
}

// A file name in the application's config directory.
bool lock_name(const char* s) {
  return *s != '\0' && std::strchr(s, '/') == nullptr && std::strcmp(s, ".") != 0 &&
         std::strcmp(s, "..") != 0;
}

// The three-digit cap keeps atoi far from overflow; within it 255 and 007 (read as 7) pass, while
// 256 fails the bound.
bool access_mode(const char* s) {
  if (*s == '\0' || std::strlen(s) > 3) return false;
  for (const char* p = s; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return std::atoi(s) <= 255;
}

std::string known_instructions() {
  std::string list;
  for (const instruction& i : kInstructions) {
    if (!list.empty()) list += ", ";
    list += i.word;
    if (i.argument != nullptr) list += std::string(" ") + i.argument;
  }
  return list;
}

// The line for args, or a refusal in *why.
bool instruction_line(const std::vector<const char*>& args, std::string* line, std::string* why) {
  // args must hold at least one word: args[0] is read without a size check here and in
  // sim_app_control.
  const instruction* found = nullptr;
  for (const instruction& i : kInstructions) {
    if (std::strcmp(args[0], i.word) == 0) found = &i;
  }
  if (found == nullptr) {
    *why = std::string("unknown instruction '") + args[0] + "'; known: " + known_instructions() +
           ", or clear or status";
    return false;
  }
  // Words consumed. For keep-lock web-supervisor.lock plus a release, used becomes 2 and
  // args.size() is 3, so the third word is checked as the release.
  size_t used = 1;
  *line = found->word;
  if (found->argument != nullptr) {
    if (args.size() < 2) {
      *why = std::string(found->word) + " needs " + found->argument;
      return false;
    }
    const char* value = args[1];
    bool ok = std::strcmp(found->word, "keep-lock") == 0 ? lock_name(value) : access_mode(value);
    if (!ok) {
      *why = std::string(found->word) + " " + found->argument + ": '" + value + "' is not " +
             (std::strcmp(found->word, "keep-lock") == 0
                  ? "a file name in the application's config directory (such as "
                    "web-supervisor.lock)"
                  : "a whole number 0..255");
      return false;
    }
    *line += std::string(" ") + value;
    used = 2;
  }
  // Only one word may follow the instruction and its argument, and it must be a release; playing x
  // y is refused.
  if (args.size() == used + 1) {
    if (!release_id(args[used])) {
      *why = std::string("'") + args[used] +
             "' is not a release identifier (32 lowercase hexadecimal characters)";
      return false;
    }
    *line += std::string(" ") + args[used];
  } else if (args.size() > used + 1) {
    *why = "one instruction at a time: give an INSTRUCTION, its argument and at most a RELEASE";
    return false;
  }
  *line += "\n";
  return true;
}

// O_APPEND puts the line after earlier ones; a write that stores fewer bytes than the line counts
// as a failure.
int write_line(const std::string& line) {
  unique_fd fd(
      ::open(kBehaviourFile, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.ok() ||
      ::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "morvia-sim: app: cannot write %s: %s\n", kBehaviourFile,
                 std::strerror(errno));
    return kSimFailed;
  }
  return 0;
}

int show() {
  unique_fd fd(::open(kBehaviourFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT) return 0;  // well-behaved: nothing in force
    std::fprintf(stderr, "morvia-sim: app: cannot read %s: %s\n", kBehaviourFile,
                 std::strerror(errno));
    return kSimFailed;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "morvia-sim: app: cannot read %s: %s\n", kBehaviourFile,
                   std::strerror(errno));
      return kSimFailed;
    }
    if (n == 0) break;
    std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
  }
  return 0;
}

}  // namespace

int sim_app_control(const std::vector<const char*>& args) {
  if (!sim_inside_player()) {
    return refuse(
        "not inside a simulated player; use it in `morvia-sim shell` or in the COMMAND of "
        "`morvia-sim -- COMMAND`");
  }
  // clear and status act on the file itself rather than adding a line, so they are handled before
  // the table lookup.
  const bool clear = std::strcmp(args[0], "clear") == 0;
  if (clear || std::strcmp(args[0], "status") == 0) {
    if (args.size() != 1) return refuse(std::string(args[0]) + " takes no arguments");
    if (!clear) return show();
    // A file that is already gone counts as cleared, so clear can be repeated.
    if (::unlink(kBehaviourFile) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "morvia-sim: app: cannot remove %s: %s\n", kBehaviourFile,
                   std::strerror(errno));
      return kSimFailed;
    }
    return 0;
  }
  std::string line;
  std::string why;
  if (!instruction_line(args, &line, &why)) return refuse(why);
  return write_line(line);
}
