// bench-measure: runs one command and appends how long it took and the peak
// resident memory of that process itself to a file.
//
//   bench-measure OUT_FILE -- COMMAND [ARG...]
//
// Appends one line "WALL_S USER_S SYS_S PEAK_KIB STATUS" to OUT_FILE: the
// wall-clock time from fork to reaping, the CPU time of the command and every
// child it waited for, the command's own peak resident set (VmHWM), and its
// exit status (128 + N when signal N ended it). The command's standard
// streams are left as they are; bench-measure exits with the command's status.
//
// The peak is read from /proc while the command is stopped on its way out
// (PTRACE_O_TRACEEXIT), before the kernel releases its memory: the resource
// usage that wait4 reports would be the largest of the command and every
// process it waited for (openssl, shells), not the command's own figure.
// Only the exit is traced; forks and system calls run untraced.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// VmHWM of a live process, in KiB; -1 when it cannot be read.
long peak_kib(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "VmHWM:", 6) == 0) {
      kib = strtol(line + 6, nullptr, 10);
      break;
    }
  }
  fclose(f);
  return kib;
}

int usage() {
  fprintf(stderr, "usage: bench-measure OUT_FILE -- COMMAND [ARG...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || strcmp(argv[2], "--") != 0) return usage();
  FILE* out = fopen(argv[1], "ae");
  if (out == nullptr) {
    perror(argv[1]);
    return 2;
  }

  const double start = now_s();
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 2;
  }
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(127);
    raise(SIGSTOP);
    execvp(argv[3], argv + 3);
    _exit(127);
  }

  long peak = -1;
  int status = 0;
  rusage usage_of_child{};
  bool options_set = false;
  for (;;) {
    pid_t got = wait4(pid, &status, 0, &usage_of_child);
    if (got < 0) {
      if (errno == EINTR) continue;
      perror("wait4");
      return 2;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    int sig = WSTOPSIG(status);
    int forward = 0;
    if (!options_set && sig == SIGSTOP) {
      // The stop before exec: from here on only the exit is reported.
      ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             reinterpret_cast<void*>(static_cast<long>(PTRACE_O_TRACEEXIT)));
      options_set = true;
    } else if (sig == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXIT) {
      peak = peak_kib(pid);
    } else if (sig != SIGTRAP) {
      forward = sig;  // an ordinary signal for the command: deliver it
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(forward)));
  }
  const double wall = now_s() - start;

  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  fprintf(out, "%.6f %.6f %.6f %ld %d\n", wall, seconds(usage_of_child.ru_utime),
          seconds(usage_of_child.ru_stime), peak, code);
  fclose(out);
  return code;
}
