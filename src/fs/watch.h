#pragma once
// Pauses of a polling wait that end early when something may have changed in
// the directories the wait looks at: a file written and closed, renamed into
// place, created or removed. The wait still checks its condition itself after
// every pause and keeps its interval and deadline; the watch only saves the
// rest of an interval once the condition may already hold. Without a watch
// (no inotify, a directory not there yet) a pause is the whole interval.
#include "base/unique_fd.h"

struct dir_watch {
  unique_fd fd;
  int watches = 0;
};

// What ends a pause: a file written (closed after writing, renamed into place,
// created or removed), or, for lock files, any file closed at all, since a
// lock may be held through a descriptor opened for reading only.
enum class watch_for { writes, closes };

// Adds a directory, by handle or by absolute path; 0 when it cannot be
// watched (the pauses then simply run their full length).
int dir_watch_add(dir_watch* w, int dir, watch_for what);
int dir_watch_add_path(dir_watch* w, const char* path, watch_for what);

// Forgets the events seen so far: a wait calls it right after it checked its
// condition, so that what its own check did (a probe lock taken and released
// closes a file it opened for writing) does not end the next pause at once.
void dir_watch_drain(dir_watch* w);

// Sleeps up to ms milliseconds, less when a watched directory reports a
// change, but at least a few milliseconds: a directory someone else keeps
// touching must not turn the wait into a busy loop. A signal may end it early
// too, which every caller tolerates.
void dir_watch_pause(dir_watch* w, int ms);
