// Run inside a simulated player: opens the application root through cfg_dir()
// and prints one line saying what it got, for cfg_dir_test.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fs/dir.h"

int main() {
  unique_fd fd = cfg_dir();
  if (!fd.ok()) {
    std::printf("refused\n");
    return 1;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    std::printf("fstat failed %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("handle %o %u\n", static_cast<unsigned>(st.st_mode & 07777),
              static_cast<unsigned>(st.st_uid));
  return 0;
}
