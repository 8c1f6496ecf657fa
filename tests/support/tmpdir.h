#pragma once
// Real temporary directories for in-process tests of the file layer. They live
// under the build tree (not /tmp), which a simulated player run by the test
// support shows at a fixed place (support/sim.h, sim_path), whereas its /tmp
// is its own memory file system.
#include <string>

#include "base/unique_fd.h"

class temp_dir {
 public:
  // A fresh directory under <build tree>/test-tmp.
  temp_dir();
  // A fresh directory under parent, which must exist: for tests that need a
  // particular file system, such as the memory one at /dev/shm.
  explicit temp_dir(const std::string& parent);
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // An O_DIRECTORY|O_CLOEXEC handle of the directory.
  unique_fd open() const;

 private:
  std::string path_;
};

// Small test helpers on paths (tests may use paths; product code may not).
void write_file(const std::string& path, const std::string& data, int mode = 0600);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
