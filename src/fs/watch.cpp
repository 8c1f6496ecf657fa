#include "fs/watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "base/clock.h"

namespace {

// A writer closing (the application's lock files, its ready documents), a
// document renamed into place, a file appearing or going away. Reads close
// without writing and are not watched, so a wait's own reading of a document
// never wakes it.
constexpr uint32_t kWrites = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE;
constexpr uint32_t kCloses = kWrites | IN_CLOSE_NOWRITE;
// The shortest pause that a change may leave.
constexpr int kLeastPauseMs = 5;

bool ready(dir_watch* w) {
  if (w->fd.ok()) return true;
  w->fd.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  return w->fd.ok();
}

}  // namespace

int dir_watch_add(dir_watch* w, int dir, watch_for what) {
  if (w == nullptr || dir < 0) return 0;
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", dir);
  return dir_watch_add_path(w, path, what);
}

int dir_watch_add_path(dir_watch* w, const char* path, watch_for what) {
  if (w == nullptr || path == nullptr || !ready(w)) return 0;
  uint32_t events = kWrites;
  switch (what) {
    case watch_for::writes:
      break;
    case watch_for::closes:
      events = kCloses;
      break;
  }
  // IN_ONLYDIR: a path that is not (or no longer) a directory is not watched.
  if (inotify_add_watch(w->fd.get(), path, events | IN_ONLYDIR) < 0) return 0;
  ++w->watches;
  return 1;
}

void dir_watch_drain(dir_watch* w) {
  if (w == nullptr || !w->fd.ok()) return;
  alignas(struct inotify_event) char events[4096];
  while (read(w->fd.get(), events, sizeof events) > 0) {
  }
}

void dir_watch_pause(dir_watch* w, int ms) {
  if (ms <= 0) return;
  if (w == nullptr || !w->fd.ok() || w->watches == 0) {
    sleep_ms(ms);
    return;
  }
  const int64_t start = mono_ms();
  pollfd p{w->fd.get(), POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return;
  const int64_t spent = mono_ms() - start;
  const int least = ms < kLeastPauseMs ? ms : kLeastPauseMs;
  if (spent < least) sleep_ms(static_cast<int>(least - spent));
}
