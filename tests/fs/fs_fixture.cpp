/*
 * Implements the file-test helpers: sorted directory listings, a descriptor count read from
 * /proc/self/fd, an lstat that yields a zeroed status on failure, a umask restored on destruction,
 * and a fanotify permission watch. The watch's constructor builds the group, the mark and a stop
 * pipe, and starts its thread only after all three succeed. The thread polls the group and the
 * pipe and runs the handler on each event before answering. The destructor writes a byte to the
 * pipe and joins the thread before closing the pipe ends.
 */
#include "fs/fs_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) throw std::runtime_error("cannot list " + path);
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

int open_fds() {
  // The listing itself holds one descriptor while it runs; it is the same
  // one on every call, so counts stay comparable.
  return static_cast<int>(list_dir("/proc/self/fd").size());
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  // On failure the whole status is zeroed, so st_mode and st_ino read 0 for a missing path.
  if (::lstat(path.c_str(), &st) != 0) memset(&st, 0, sizeof st);
  return st;
}

scoped_umask::scoped_umask(mode_t mask) : old_(::umask(mask)) {}
scoped_umask::~scoped_umask() {
  ::umask(old_);
}

perm_watch::perm_watch(const std::string& path, uint64_t mask, int event_flags, handler on_event)
    : on_event_(std::move(on_event)) {
  fan_ = unique_fd(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, event_flags | O_CLOEXEC));
  if (!fan_.ok()) return;
  if (fanotify_mark(fan_.get(), FAN_MARK_ADD, mask, AT_FDCWD, path.c_str()) != 0) return;
  if (pipe2(stop_, O_CLOEXEC) != 0) return;
  ok_ = true;
  thread_ = std::thread([this] { run(); });
}

perm_watch::~perm_watch() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!write(stop_[1], &c, 1);
    thread_.join();
  }
  if (stop_[0] >= 0) ::close(stop_[0]);
  if (stop_[1] >= 0) ::close(stop_[1]);
  // Closing the group allows whatever is still pending.
}

void perm_watch::run() {
  alignas(struct fanotify_event_metadata) char buf[4096];
  for (;;) {
    struct pollfd fds[2] = {{fan_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // A stop byte ends the thread before any further events are read.
    if (fds[1].revents != 0) return;
    ssize_t len = read(fan_.get(), buf, sizeof buf);
    if (len <= 0) continue;
    auto* md = reinterpret_cast<struct fanotify_event_metadata*>(buf);
    for (; FAN_EVENT_OK(md, len); md = FAN_EVENT_NEXT(md, len)) {
      if (md->fd >= 0) {
        // fetch_add returns the count before it grows, so the first event gets index 0; the
        // operation stays held until the handler returns.
        on_event_(md->fd, events_.fetch_add(1));
        struct fanotify_response answer = {md->fd, FAN_ALLOW};
        (void)!write(fan_.get(), &answer, sizeof answer);
        ::close(md->fd);
      }
    }
  }
}
