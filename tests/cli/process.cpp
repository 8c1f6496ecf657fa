/*
 * Runs a program in a child process with its standard output and error captured through two
 * close-on-exec pipes, reads both until each reaches end of file, then reaps the child. The status
 * stays -1 when a pipe or fork fails or the child did not exit normally; a failed exec gives 127.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Polls both read ends and appends each read to the matching string. A descriptor set to -1 is
// ignored by poll and retired on end of file or on a read error other than EINTR.
void drain(int out_fd, int err_fd, std::string* out, std::string* err) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

process_result run_process(const std::string& program, const std::vector<std::string>& args) {
  process_result result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  // argv points into program and args, so both must outlive execv; the list ends with nullptr.
  std::vector<char*> argv;
#ifdef MORVIA_TEST_EMULATOR
  // A cross build's programs are the target's: they run through the emulator
  // that runs this test.
  argv.push_back(const_cast<char*>(MORVIA_TEST_EMULATOR));
#endif
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // The dup2 copies lose close-on-exec, so only descriptors 1 and 2 of the pipes survive exec.
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent closes its write ends first; otherwise the reads would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid > 0) drain(out_pipe[0], err_pipe[0], &result.out, &result.err);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  }
  return result;
}
