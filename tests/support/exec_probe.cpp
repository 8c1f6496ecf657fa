#include "support/exec_probe.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Starts this test program again, to list no test; the exec's errno comes
// back through a close-on-exec pipe, which a successful exec closes empty.
bool probe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return true;
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execl("/proc/self/exe", "exec-probe", "--gtest_list_tests", "--gtest_filter=-*",
          static_cast<char*>(nullptr));
    int err = errno;
    (void)!write(fds[1], &err, sizeof err);
    _exit(127);
  }
  close(fds[1]);
  int err = 0;
  ssize_t n;
  do {
    n = read(fds[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return !(n == static_cast<ssize_t>(sizeof err) && err == ENOEXEC);
}

}  // namespace

bool starts_own_machine_programs() {
  static const bool starts = probe();
  return starts;
}
