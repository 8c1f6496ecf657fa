#pragma once
// The command line of morvia-sim:
//   morvia-sim [--state DIR] [--boot-size SIZE] [--native MODE]... [--bind DIR[:PATH]]...
//              [--] COMMAND [ARG...]
//   morvia-sim [--state DIR] [--boot-size SIZE] [--native MODE]... [--bind DIR[:PATH]]... shell
//   morvia-sim native MODE | native status
//   morvia-sim app INSTRUCTION [RELEASE] | app clear | app status
//   morvia-sim --help
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Exit statuses of morvia-sim itself; any other status is COMMAND's. The
// values follow env(1) and timeout(1), so a caller can tell the player's own
// failure from the command's.
inline constexpr int kSimFailed = 125;     // bad command line, or the player could not be set up
inline constexpr int kSimCannotRun = 126;  // COMMAND found but not executable
inline constexpr int kSimNotFound = 127;   // COMMAND not found

enum class sim_action { run, shell, native_control, app_control, help };

// --bind DIR[:PATH]: the host directory DIR, visible inside the player at PATH.
struct sim_bind_request {
  std::string host;
  std::string at;  // absolute, normalised, below one of the player's memory file systems
};

struct sim_config {
  sim_action action = sim_action::run;
  const char* state_dir = nullptr;        // --state DIR; null: a fresh boot partition
  uint64_t boot_size = 0;                 // --boot-size SIZE in bytes; 0: the host's free space
  std::vector<const char*> native_modes;  // each --native MODE, in order
  std::vector<sim_bind_request> binds;    // each --bind, in order
  char** command = nullptr;      // run: COMMAND and its arguments, null-terminated (argv's tail)
  char** native_args = nullptr;  // native_control: the words after "native"
  std::vector<const char*> app_args;  // app_control: the words after "app"
};

// The bounds of --boot-size: the overlay and a file system's own structures
// need the least; the most keeps a typing slip from asking for a huge image.
inline constexpr uint64_t kSimBootSizeMin = 4ull << 20;
inline constexpr uint64_t kSimBootSizeMax = 64ull << 30;

// Fills *out from argv. 1 when the line is well formed; 0 after printing the
// reason and a usage hint on stderr.
int sim_parse(int argc, char** argv, sim_config* out);

void sim_usage(FILE* to);
