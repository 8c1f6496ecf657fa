#pragma once
// Helpers shared by the file-layer tests: a temporary directory on a memory
// file system, directory listings, descriptor counts, and a fanotify
// permission watch that runs a step of the test at an exact point inside an
// operation (between its open and its read, between two checks).
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "base/unique_fd.h"
#include "support/tmpdir.h"

// A private temporary directory under /dev/shm (tmpfs on the host and in the
// simulated player), removed with everything in it.
struct shm_dir : temp_dir {
  shm_dir() : temp_dir(kShmDir) {}
};

// Names in a directory, without "." and "..", sorted.
std::vector<std::string> list_dir(const std::string& path);
// Number of descriptors open in this process.
int open_fds();
// lstat() of a path; st_mode 0 when it does not exist.
struct stat lstat_of(const std::string& path);
// Sets the file-creation mask for the lifetime of the object.
class scoped_umask {
 public:
  explicit scoped_umask(mode_t mask);
  ~scoped_umask();

 private:
  mode_t old_;
};

// Holds back every event of mask on path (FAN_OPEN_PERM, FAN_ACCESS_PERM; with
// FAN_EVENT_ON_CHILD on a directory) until on_event(event_fd, index) has run,
// then allows it. The event descriptor is opened with event_flags and does not
// itself raise events, so on_event may change the file through it.
class perm_watch {
 public:
  using handler = std::function<void(int event_fd, int index)>;
  perm_watch(const std::string& path, uint64_t mask, int event_flags, handler on_event);
  ~perm_watch();
  perm_watch(const perm_watch&) = delete;
  perm_watch& operator=(const perm_watch&) = delete;

  // False when the kernel offers no permission events here (the test skips).
  bool ok() const { return ok_; }
  int events() const { return events_.load(); }

 private:
  void run();

  unique_fd fan_;
  int stop_[2] = {-1, -1};
  handler on_event_;
  std::atomic<int> events_{0};
  std::thread thread_;
  bool ok_ = false;
};
