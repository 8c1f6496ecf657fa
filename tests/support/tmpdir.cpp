/*
 * Creates unique scratch directories for tests and removes them along with everything tests left
 * inside, and provides small path-based file helpers. Each temp_dir gets its directory from
 * mkdtemp, by default under MORVIA_BUILD_DIR/test-tmp. On destruction it walks the tree twice with
 * nftw: first giving every directory owner rwx, then deleting depth-first.
 */
#include "support/tmpdir.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

int open_up(const char* path, const struct stat* st, int type, struct FTW*) {
  // The walk visits parents before children, so an unreadable directory (FTW_DNR) is opened up
  // before nftw tries to enter it. FTW_PHYS means symlinks are never followed or chmodded.
  if (type == FTW_D || type == FTW_DNR) ::chmod(path, (st->st_mode & 07777) | 0700);
  return 0;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

// mkdtemp creates the directory with mode 0700.
std::string make_temp(std::string pattern) {
  // mkdtemp replaces the XXXXXX in place, and the result is the new path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  return pattern;
}

}  // namespace

temp_dir::temp_dir() {
  std::string base = std::string(MORVIA_BUILD_DIR) + "/test-tmp";
  ::mkdir(base.c_str(), 0700);
  path_ = make_temp(base + "/t.XXXXXX");
}

// A recognisable name: directories such as /dev/shm are shared with the rest
// of the machine.
temp_dir::temp_dir(const std::string& parent) : path_(make_temp(parent + "/morvia-test.XXXXXX")) {}

temp_dir::~temp_dir() {
  // Tests leave hostile layouts behind (modes 0000, foreign owners); make the
  // tree removable first.
  nftw(path_.c_str(), open_up, 16, FTW_PHYS);
  nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

unique_fd temp_dir::open() const {
  return unique_fd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void write_file(const std::string& path, const std::string& data, int mode) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) throw std::runtime_error("cannot write " + path);
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  // Uses lstat, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}
