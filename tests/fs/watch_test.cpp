// Pauses that end when the directory they watch changes. The bounds below are
// generous: a pause that a change must end is given a minute, one that
// nothing may end is measured against most of its own length.
#include "fs/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/clock.h"
#include "support/tmpdir.h"

namespace {

constexpr int kLong = 60000;

// Runs act in a child after a short delay while this process pauses on the
// watch; the milliseconds the pause took.
int64_t pause_while(dir_watch* w, int ms, const std::function<void()>& act) {
  pid_t child = ::fork();
  if (child == 0) {
    sleep_ms(50);
    act();
    ::_exit(0);
  }
  const int64_t start = mono_ms();
  dir_watch_pause(w, ms);
  const int64_t took = mono_ms() - start;
  int status = 0;
  ::waitpid(child, &status, 0);
  return took;
}

}  // namespace

TEST(DirWatch, AChangeEndsThePause) {
  struct row {
    const char* what;
    watch_for kind;
    std::function<void(const std::string& dir)> act;
  };
  const row rows[] = {
      {"a document renamed into place", watch_for::writes,
       [](const std::string& dir) {
         write_file(dir + "/.tmp", "{}", 0600);
         ::rename((dir + "/.tmp").c_str(), (dir + "/ready.json").c_str());
       }},
      {"a file written and closed", watch_for::writes,
       [](const std::string& dir) { write_file(dir + "/ready.json", "{}", 0600); }},
      {"a lock held through a read-only descriptor released", watch_for::closes,
       [](const std::string& dir) {
         int fd = ::open((dir + "/held.lock").c_str(), O_RDONLY | O_CLOEXEC);
         ::flock(fd, LOCK_EX);
         ::close(fd);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir t;
    write_file(t / "held.lock", "", 0600);
    unique_fd dir = t.open();
    dir_watch w;
    ASSERT_EQ(dir_watch_add(&w, dir.get(), r.kind), 1);
    EXPECT_LT(pause_while(&w, kLong, [&] { r.act(t.path()); }), kLong / 2);
  }
}

// A wait's own reading of a document must not end its pause, nor may a
// change that happened before the wait drained its events.
TEST(DirWatch, ReadsAndDrainedEventsDoNotEndThePause) {
  temp_dir t;
  write_file(t / "ready.json", "{}", 0600);
  unique_fd dir = t.open();
  dir_watch w;
  ASSERT_EQ(dir_watch_add(&w, dir.get(), watch_for::writes), 1);
  write_file(t / "before.json", "{}", 0600);
  dir_watch_drain(&w);
  const int64_t took = pause_while(&w, 400, [&] { (void)read_file(t / "ready.json"); });
  EXPECT_GE(took, 300);
}

TEST(DirWatch, WithoutAWatchThePauseIsTheWholeInterval) {
  dir_watch w;
  EXPECT_EQ(dir_watch_add_path(&w, "/nonexistent-morvia-directory", watch_for::writes), 0);
  const int64_t start = mono_ms();
  dir_watch_pause(&w, 200);
  EXPECT_GE(mono_ms() - start, 150);
}
