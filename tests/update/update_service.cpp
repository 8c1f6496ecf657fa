// The application's update service as the update tests need it, inside a
// simulated player: holds the update lease, hands it to the installer as an
// inherited descriptor, follows status.json as it changes, and cancels or
// kills when told.
//
//   morvia-update-service [OPTION]... DIR -- COMMAND [ARG]...
//
// Takes DIR/update.lock (created 0600) with an exclusive flock and runs
// COMMAND with the lease open as descriptor 5; the argument word @LEASE is
// replaced by "5". While COMMAND runs, every new content of DIR/status.json
// is printed as "status <content>". At the end: "exit N" or "signal N".
// Statuses come from fanotify: each file closed after writing in DIR is read
// through the descriptor the event carries, so a status that the next one
// replaces at once is still seen, however loaded the machine. Where fanotify
// is refused, DIR/status.json is read on each inotify event instead, which
// can miss such a status.
//   --no-pass            keep the lease but do not pass it (descriptor 5 closed)
//   --hold PATH          also hold an exclusive flock on the existing PATH
//   --cancel-at TEXT     once a status contains TEXT: flock DIR, create
//                        DIR/cancel, unlock; prints "cancel"
//   --cancel-delay MS    wait MS milliseconds before that cancel
//   --kill-at TEXT       once a status contains TEXT: SIGKILL the command;
//                        prints "killed"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kLeaseFd = 5;

struct options {
  bool pass = true;
  std::vector<std::string> hold;
  std::string cancel_at;
  int cancel_delay = 0;
  std::string kill_at;
  std::string dir;
  std::vector<std::string> command;
};

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "morvia-update-service: %s: %s\n", what, strerror(errno));
  exit(125);
}

std::string read_status(const std::string& dir) {
  int fd = open((dir + "/status.json").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string s;
  char buf[1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return s;
}

struct written {
  std::string text;
  dev_t dev;
  ino_t ino;
};

// The status documents closed after writing since the last call, in the order
// they were written. Temporaries are renamed into place, never written again,
// so what the event's descriptor reads is what was published.
std::vector<written> written_statuses(int fan) {
  std::vector<written> out;
  alignas(fanotify_event_metadata) char buf[8192];
  for (;;) {
    ssize_t n = read(fan, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
    for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
      if (m->fd < 0) continue;
      std::string text;
      char chunk[1024];
      off_t at = 0;
      for (;;) {
        ssize_t got = pread(m->fd, chunk, sizeof chunk, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || text.size() > 65536) break;
        text.append(chunk, static_cast<size_t>(got));
        at += got;
      }
      struct stat st {};
      const bool known = fstat(m->fd, &st) == 0;
      close(m->fd);
      if (known && text.rfind("{\"status\":", 0) == 0) out.push_back({text, st.st_dev, st.st_ino});
    }
  }
  return out;
}

void cancel(const std::string& dir) {
  int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0 || flock(d, LOCK_EX) != 0) die("lock the runtime directory");
  int fd = openat(d, "cancel", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) die("create cancel");
  close(fd);
  flock(d, LOCK_UN);
  close(d);
  printf("cancel\n");
  fflush(stdout);
}

options parse(int argc, char** argv) {
  options o;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "morvia-update-service: %s needs a value\n", a.c_str());
        exit(125);
      }
      return argv[++i];
    };
    if (a == "--no-pass") {
      o.pass = false;
    } else if (a == "--hold") {
      o.hold.push_back(value());
    } else if (a == "--cancel-at") {
      o.cancel_at = value();
    } else if (a == "--cancel-delay") {
      o.cancel_delay = atoi(value().c_str());
    } else if (a == "--kill-at") {
      o.kill_at = value();
    } else if (o.dir.empty()) {
      o.dir = a;
    } else {
      fprintf(stderr, "morvia-update-service: unexpected %s\n", a.c_str());
      exit(125);
    }
  }
  for (++i; i < argc; ++i) o.command.push_back(argv[i]);
  if (o.dir.empty() || o.command.empty()) {
    fprintf(stderr, "usage: morvia-update-service [OPTION]... DIR -- COMMAND [ARG]...\n");
    exit(125);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  options o = parse(argc, argv);
  int lease = open((o.dir + "/update.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (lease < 0 || flock(lease, LOCK_EX | LOCK_NB) != 0) die("take update.lock");
  for (const std::string& path : o.hold) {
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) die(path.c_str());
  }
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || inotify_add_watch(watch, o.dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    die("watch the runtime directory");
  }
  int fan = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
  if (fan >= 0 && fanotify_mark(fan, FAN_MARK_ADD, FAN_CLOSE_WRITE | FAN_EVENT_ON_CHILD, AT_FDCWD,
                                o.dir.c_str()) != 0) {
    close(fan);
    fan = -1;
  }

  const std::string initial = read_status(o.dir);
  pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    if (o.pass) {
      if (dup2(lease, kLeaseFd) != kLeaseFd) _exit(126);
    } else {
      close(kLeaseFd);
    }
    if (lease != kLeaseFd) close(lease);
    std::vector<char*> args;
    for (std::string& a : o.command) {
      if (a == "@LEASE") a = std::to_string(kLeaseFd);
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }

  // Only what this run writes counts; an earlier run's final status is old.
  std::string last = initial;
  bool cancelled = false;
  bool killed = false;
  int status = 0;
  // A cancel or kill cued by a status comes once the service could have read
  // it: a status seen through fanotify is still a temporary until its rename,
  // so wait (briefly) until status.json is that file, or the command is gone.
  auto published = [&](const written* w) {
    if (w == nullptr) return;
    const std::string path = o.dir + "/status.json";
    for (int i = 0; i < 500; ++i) {
      struct stat st {};
      if (stat(path.c_str(), &st) == 0 && st.st_dev == w->dev && st.st_ino == w->ino) return;
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == child) {
        return;
      }
      usleep(2000);
    }
  };
  auto seen = [&](const std::string& now, const written* w) {
    if (now.empty() || now == last) return;
    last = now;
    printf("status %s\n", now.c_str());
    fflush(stdout);
    const bool cue =
        (!o.cancel_at.empty() && !cancelled && now.find(o.cancel_at) != std::string::npos) ||
        (!o.kill_at.empty() && !killed && now.find(o.kill_at) != std::string::npos);
    if (cue) published(w);
    if (!o.cancel_at.empty() && !cancelled && now.find(o.cancel_at) != std::string::npos) {
      cancelled = true;
      if (o.cancel_delay > 0) usleep(static_cast<useconds_t>(o.cancel_delay) * 1000);
      cancel(o.dir);
    }
    if (!o.kill_at.empty() && !killed && now.find(o.kill_at) != std::string::npos) {
      killed = true;
      kill(child, SIGKILL);
      printf("killed\n");
      fflush(stdout);
    }
  };
  auto follow = [&] {
    if (fan < 0) {
      seen(read_status(o.dir), nullptr);
      return;
    }
    for (const written& w : written_statuses(fan)) seen(w.text, &w);
  };
  for (;;) {
    pollfd p{fan >= 0 ? fan : watch, POLLIN, 0};
    poll(&p, 1, 20);
    char events[4096];
    while (read(watch, events, sizeof events) > 0) {
    }
    follow();
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
  }
  follow();
  if (WIFEXITED(status)) {
    printf("exit %d\n", WEXITSTATUS(status));
  } else {
    printf("signal %d\n", WTERMSIG(status));
  }
  return 0;
}
