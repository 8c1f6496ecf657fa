/*
 * Shared helpers for the fuzz targets. They decide which inputs get the slow checks, round-trip a
 * JSON value through json_write and json_read, and ask /bin/sh -n whether a script parses, using
 * one reused memory file per process.
 */
#include "fuzz_check.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

bool fuzz_replaying = false;

bool fuzz_slow_checks(const uint8_t* data, size_t size) {
  // Read once per process; while the variable is set, every input gets the slow checks.
  static const bool always = getenv("MORVIA_FUZZ_SLOW_CHECKS") != nullptr;
  if (fuzz_replaying || always) return true;
  uint32_t h = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  // Only inputs whose FNV-1a hash has its low four bits zero, about one in sixteen, take the slow
  // path; the choice is the same for the same bytes.
  return (h & 15) == 0;
}

int fuzz_json_again(const json_val& value, wiped_buffer& text, json_handle& again) {
  if (json_write(value, text) != 1) return 0;
  return json_read(text.data(), text.size(), again);
}

namespace {

// One memory file per process, left open (without close-on-exec) so that the
// shell reaches it as /proc/self/fd/N.
int script_file() {
  static int fd = -1;
  // Flags 0 keep the descriptor open across posix_spawn, so the shell inherits it.
  if (fd < 0) fd = memfd_create("fuzz-script", 0);
  FUZZ_CHECK(fd >= 0);
  return fd;
}

}  // namespace

int fuzz_shell_parses(const char* text, size_t length) {
  const int fd = script_file();
  // Truncating first keeps a longer earlier script from leaving a tail.
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  size_t done = 0;
  while (done < length) {
    ssize_t n = pwrite(fd, text + done, length - done, static_cast<off_t>(done));
    FUZZ_CHECK(n > 0 || (n < 0 && errno == EINTR));
    if (n > 0) done += static_cast<size_t>(n);
  }
  char path[64];
  // In the shell, /proc/self names the shell itself, whose inherited descriptor N is this same
  // memory file.
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  // The player runs autostart.sh with /bin/sh whatever its first line says.
  char shell[] = "/bin/sh";
  char flag[] = "-n";
  char* argv[] = {shell, flag, path, nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The shell's complaints would only bury the fuzzer's own output.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  FUZZ_CHECK(err == 0);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) FUZZ_CHECK(errno == EINTR);
  // A shell ended by a signal counts as not parsing.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}
