// Stands in for /usr/bin/openssl inside a test's private mount namespace, to
// show what the verifier was started with. It writes to /mnt/openssl-report:
//   pid <number>
//   env <entry>          one line per environment entry
//   fd <n> <target>      one line per open descriptor below 1024
//   arg <argument>       one line per argument after the program name
// then exits 0, or, when /mnt/openssl-block exists, waits until it is killed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  // Looked at before anything is opened here, so only what was inherited shows.
  std::string report = "pid " + std::to_string(getpid()) + "\n";
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) continue;
    report += "fd " + std::to_string(fd) + " " + std::string(target, static_cast<size_t>(n)) + "\n";
  }
  for (char** e = environ; *e != nullptr; ++e) report += "env " + std::string(*e) + "\n";
  for (int i = 1; i < argc; ++i) report += "arg " + std::string(argv[i]) + "\n";
  bool block = access("/mnt/openssl-block", F_OK) == 0;
  int out = open("/mnt/openssl-report.new", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return 2;
  if (write(out, report.data(), report.size()) != static_cast<ssize_t>(report.size())) return 2;
  close(out);
  // Renamed into place so a reader never sees half a report.
  if (rename("/mnt/openssl-report.new", "/mnt/openssl-report") != 0) return 2;
  while (block) pause();
  return 0;
}
