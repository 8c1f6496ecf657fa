// The fake application of the simulated player: one program that a demo
// package (morvia-pack demo-app) carries under every executable component
// name. It does what the installer relies on the application to do, and no
// more, and can be told to misbehave.
//
// Roles, chosen by the name of the executable file it runs from:
//   morvia-entry      run by the package's start.sh (with no argument, or with
//                     --ota-trial): starts the entry component in the
//                     background and exits 0. The entry component holds
//                     config/service.lock, starts the other components from
//                     its own release directory and writes entry-ready.json.
//   morvia-manager    config/manager.lock; refreshes services.v1 every 500 ms.
//   morvia-browser    config/browser.lock.
//   morvia-config     config/web-supervisor.lock; writes web-ready.json.
//   morvia-playback   config/playback.lock, only while "playing".
//   any other name    does nothing and exits 0.
// The components other than the entry run as `NAME --component`.
//
// Every component leaves, releasing its lock, once config/service.stop
// exists. The release directory is the directory of the executable, the
// application root the directory above its `releases`.
//
// Behaviour: /tmp/morvia-sim/app-behaviour, read by every process when it
// starts, one instruction per line; a line may end with a release identifier
// and then applies only to that release. An absent file means well-behaved.
//   never-ready        no entry-ready.json, web-ready.json or services.v1
//   heartbeat-only     services.v1 only, no ready documents
//   entry-exit-1       the launcher exits 1 without starting anything
//   keep-lock NAME     the component holding config/NAME never releases it
//   playing            morvia-playback holds config/playback.lock
//   stale-ready        the documents name processes that are not the
//                      running components (start times off by one, the
//                      heartbeat naming the entry component as manager)
//   access-mode N      services.v1 carries access mode N (0..255) instead of
//                      the one config/entry-access asks for
// Unknown lines are ignored.
//
// Each process appends what it did to /tmp/morvia-sim/app.log, one line per
// event ("entry 123 start release=... trial=1"), so tests can tell what ran.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/unique_fd.h"

namespace {

constexpr char kBehaviourFile[] = "/tmp/morvia-sim/app-behaviour";
constexpr char kLogFile[] = "/tmp/morvia-sim/app.log";
constexpr char kServiceDir[] = "/tmp/oppo-morvia-service";
constexpr char kRuntimeDir[] = "/tmp/oppo-morvia-runtime";
// Where the native program may run from; the first process found running one
// of them is the one the components attach to.
constexpr const char* const kNativePaths[] = {
    "/mnt/ubi_boot/jb_overlay/bdp/bdpprog.1",
    "/usr/local/bin/bdpprog.1",
    "/mnt/ubi_boot/bdpprog",
};
constexpr int kPollMs = 100;
constexpr int64_t kHeartbeatMs = 500;

// ---- what this process is ----

struct behaviour {
  bool never_ready = false;
  bool heartbeat_only = false;
  bool entry_exit_1 = false;
  bool playing = false;
  bool stale = false;
  int access_mode = -1;  // -1: from config/entry-access
  std::vector<std::string> kept_locks;
};

struct self_info {
  std::string name;         // component name (the executable's file name)
  std::string release_dir;  // directory of the executable
  std::string release;      // its last component
  std::string config;       // <application root>/config
  behaviour how;
};

self_info self;

bool read_all(const std::string& path, std::string* out, size_t limit) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.ok()) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > limit) return false;
  }
}

void log_event(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_event(const char* format, ...) {
  char line[512];
  int head = snprintf(line, sizeof line, "%s %d ",
                      self.name.empty() ? "app" : self.name.c_str() + (self.name.rfind('-') + 1),
                      static_cast<int>(getpid()));
  if (head < 0 || static_cast<size_t>(head) >= sizeof line) return;
  va_list ap;
  va_start(ap, format);
  int body = vsnprintf(line + head, sizeof line - static_cast<size_t>(head) - 1, format, ap);
  va_end(ap);
  if (body < 0) return;
  size_t len = std::strlen(line);
  line[len++] = '\n';
  unique_fd fd(open(kLogFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.ok()) return;
  // One write per line, so lines of concurrent components never interleave.
  ssize_t ignored = write(fd.get(), line, len);
  (void)ignored;
}

bool release_id(const std::string& word) {
  if (word.size() != 32) return false;
  for (char c : word) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

behaviour read_behaviour(const std::string& release) {
  behaviour how;
  std::string text;
  if (!read_all(kBehaviourFile, &text, 65536)) return how;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> w = words_of(text.substr(pos, end - pos));
    pos = end + 1;
    if (w.size() >= 2 && release_id(w.back())) {
      if (w.back() != release) continue;
      w.pop_back();
    }
    if (w.empty()) continue;
    const std::string& word = w[0];
    if (word == "never-ready") {
      how.never_ready = true;
    } else if (word == "heartbeat-only") {
      how.heartbeat_only = true;
    } else if (word == "entry-exit-1") {
      how.entry_exit_1 = true;
    } else if (word == "playing") {
      how.playing = true;
    } else if (word == "stale-ready") {
      how.stale = true;
    } else if (word == "keep-lock" && w.size() == 2) {
      how.kept_locks.push_back(w[1]);
    } else if (word == "access-mode" && w.size() == 2) {
      char* rest = nullptr;
      long v = strtol(w[1].c_str(), &rest, 10);
      if (*rest == '\0' && v >= 0 && v <= 255) how.access_mode = static_cast<int>(v);
    }
  }
  return how;
}

bool find_self(self_info* out) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  std::string path(exe);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  out->name = path.substr(slash + 1);
  out->release_dir = path.substr(0, slash);
  size_t rel = out->release_dir.rfind('/');
  if (rel == std::string::npos) return false;
  out->release = out->release_dir.substr(rel + 1);
  std::string store = out->release_dir.substr(0, rel);  // .../releases
  size_t root = store.rfind('/');
  if (root == std::string::npos || root == 0) return false;
  out->config = store.substr(0, root) + "/config";
  return true;
}

// ---- files ----

// A private directory the application owns; created when absent.
void ensure_dir(const char* path) {
  if (mkdir(path, 0700) == 0) chmod(path, 0700);
}

// Replaces dir/name with data through a fresh private temporary and a rename,
// so a reader never sees half a document.
bool write_atomic(const std::string& dir, const char* name, const void* data, size_t len) {
  std::string tmp = dir + "/." + name + "." + std::to_string(getpid());
  unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return false;
  const char* p = static_cast<const char*>(data);
  size_t off = 0;
  while (off < len) {
    ssize_t n = write(fd.get(), p + off, len - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      unlink(tmp.c_str());
      return false;
    }
    off += static_cast<size_t>(n);
  }
  fd.reset();
  if (rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool stop_requested() {
  struct stat st {};
  return lstat((self.config + "/service.stop").c_str(), &st) == 0;
}

bool keeps(const char* lock) {
  for (const std::string& k : self.how.kept_locks) {
    if (k == lock) return true;
  }
  return false;
}

// Takes config/name, retrying while someone (an installer's probe, a
// component of the previous start still leaving) holds it. Invalid when a stop
// was requested first.
unique_fd take_lock(const char* name) {
  ensure_dir(self.config.c_str());
  std::string path = self.config + "/" + name;
  for (;;) {
    if (stop_requested()) return unique_fd();
    unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (fd.ok() && flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    sleep_ms(50);
  }
}

// Ends a component with its lock still open: the kernel lets the lock go only
// after the process has lost its executable, so a stopper that finds every
// lock free never meets a leaving component that still passes for a running
// one (a restart would otherwise take the old manager's last heartbeat for
// the new one).
[[noreturn]] void leave(unique_fd& lock) {
  log_event("down");
  (void)lock.release();
  _exit(0);
}

// 1 when another process holds config/name now. The probe holds the lock
// for an instant when it is free; the component that wants it retries.
bool lock_held(const char* name) {
  std::string path = self.config + "/" + name;
  unique_fd fd(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return false;
  return flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Field 22 of /proc/<pid>/stat, 0 when unreadable.
uint64_t start_time(pid_t pid) {
  std::string stat;
  if (!read_all("/proc/" + std::to_string(pid) + "/stat", &stat, 4096)) return 0;
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  // After ") " come field 3 (state) onwards; field 22 is the 20th of them.
  size_t pos = paren + 2;
  for (int field = 3; field < 22; ++field) {
    pos = stat.find(' ', pos);
    if (pos == std::string::npos) return 0;
    ++pos;
  }
  return strtoull(stat.c_str() + pos, nullptr, 10);
}

std::string exe_of(pid_t pid) {
  char link[4096];
  std::string path = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
  if (n <= 0) return std::string();
  return std::string(link, static_cast<size_t>(n));
}

pid_t find_native() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t found = 0;
  while (struct dirent* e = readdir(proc)) {
    char* rest = nullptr;
    long pid = strtol(e->d_name, &rest, 10);
    if (*rest != '\0' || pid <= 0) continue;
    std::string exe = exe_of(static_cast<pid_t>(pid));
    for (const char* path : kNativePaths) {
      if (exe == path) found = static_cast<pid_t>(pid);
    }
    if (found != 0) break;
  }
  closedir(proc);
  return found;
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// ---- components ----

// Runs the loop of a component until a stop is requested (or for good when it
// keeps its lock), calling tick every 100 ms.
template <typename Tick>
void run_until_stopped(const char* lock, Tick tick) {
  for (;;) {
    tick();
    if (stop_requested()) {
      if (lock == nullptr || !keeps(lock)) return;
    }
    sleep_ms(kPollMs);
  }
}

int access_mode() {
  if (self.how.access_mode >= 0) return self.how.access_mode;
  std::string text;
  std::string path = self.config + "/entry-access";
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return 5;
  if (read_all(path, &text, 8) && text == "on") return 5;
  return 11;
}

void put_le(unsigned char* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

int run_manager() {
  unique_fd lock = take_lock("manager.lock");
  if (!lock.ok()) return 0;
  log_event("up");
  ensure_dir(kServiceDir);
  const bool beats = !self.how.never_ready;
  const pid_t named = self.how.stale ? getppid() : getpid();
  const int mode = access_mode();
  int64_t last = 0;
  run_until_stopped("manager.lock", [&] {
    int64_t now = mono_ms();
    if (!beats || now - last < kHeartbeatMs) return;
    unsigned char beat[32] = {};
    put_le(beat, static_cast<uint64_t>(now), 8);
    put_le(beat + 8, 1, 4);
    put_le(beat + 12, static_cast<uint32_t>(named), 4);
    beat[18] = static_cast<unsigned char>(mode);
    beat[19] = 13;
    if (write_atomic(kServiceDir, "services.v1", beat, sizeof beat)) last = now;
  });
  leave(lock);
}

int run_config() {
  unique_fd lock = take_lock("web-supervisor.lock");
  if (!lock.ok()) return 0;
  log_event("up");
  if (!self.how.never_ready && !self.how.heartbeat_only) {
    ensure_dir(kRuntimeDir);
    uint64_t started = start_time(getpid()) + (self.how.stale ? 1 : 0);
    std::string doc = "{\"bundle\":" + json_text(self.release_dir) +
                      ",\"pid\":" + std::to_string(getpid()) +
                      ",\"started\":" + std::to_string(started) + "}";
    if (write_atomic(kRuntimeDir, "web-ready.json", doc.data(), doc.size())) {
      log_event("web-ready");
    }
  }
  run_until_stopped("web-supervisor.lock", [] {});
  leave(lock);
}

int run_holder(const char* lock_name) {
  unique_fd lock = take_lock(lock_name);
  if (!lock.ok()) return 0;
  log_event("up");
  run_until_stopped(lock_name, [] {});
  leave(lock);
}

pid_t spawn(const char* name) {
  std::string path = self.release_dir + "/" + name;
  pid_t pid = fork();
  if (pid == 0) {
    execl(path.c_str(), name, "--component", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// The entry component: starts the others and writes entry-ready.json once
// every one of them holds its lock, the manager runs its own executable, and
// a native program was found.
int run_entry() {
  unique_fd lock = take_lock("service.lock");
  if (!lock.ok()) return 0;
  log_event("up");
  const pid_t manager = spawn("morvia-manager");
  spawn("morvia-browser");
  spawn("morvia-config");
  if (self.how.playing) spawn("morvia-playback");

  const bool writes = !self.how.never_ready && !self.how.heartbeat_only;
  bool written = false;
  const std::string manager_exe = self.release_dir + "/morvia-manager";
  run_until_stopped("service.lock", [&] {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (!writes || written || manager <= 0 || exe_of(manager) != manager_exe) return;
    for (const char* other : {"manager.lock", "browser.lock", "web-supervisor.lock"}) {
      if (!lock_held(other)) return;
    }
    if (self.how.playing && !lock_held("playback.lock")) return;
    pid_t native = find_native();
    if (native == 0) return;
    const uint64_t skew = self.how.stale ? 1 : 0;
    std::string doc = "{\"schema\":1,\"bundle\":" + json_text(self.release_dir) +
                      ",\"entry\":" + std::to_string(getpid()) +
                      ",\"entry_started\":" + std::to_string(start_time(getpid()) + skew) +
                      ",\"native\":" + std::to_string(native) +
                      ",\"native_started\":" + std::to_string(start_time(native)) +
                      ",\"manager\":" + std::to_string(manager) +
                      ",\"manager_started\":" + std::to_string(start_time(manager) + skew) + "}";
    ensure_dir(kServiceDir);
    written = write_atomic(kServiceDir, "entry-ready.json", doc.data(), doc.size());
    if (written) log_event("entry-ready native=%d", static_cast<int>(native));
  });
  leave(lock);
}

// The launcher: what start.sh hands over to.
int run_launcher(int argc, char** argv) {
  bool trial = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ota-trial") == 0) {
      trial = true;
    } else {
      log_event("refused argument %s", argv[i]);
      return 2;
    }
  }
  if (self.how.entry_exit_1) {
    log_event("exit 1 release=%s", self.release.c_str());
    return 1;
  }
  pid_t child = fork();
  if (child < 0) return 1;
  if (child > 0) {
    log_event("start release=%s trial=%d entry=%d", self.release.c_str(), trial ? 1 : 0,
              static_cast<int>(child));
    return 0;
  }
  // The entry component outlives the launcher: its own session, no terminal,
  // no streams of whoever started the launcher.
  setsid();
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
  }
  _exit(run_entry());
}

}  // namespace

int main(int argc, char** argv) {
  // A component's stop is its own decision; a terminal's signals are not.
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  if (!find_self(&self)) {
    fprintf(stderr, "morvia demo application: cannot find its own executable\n");
    return 1;
  }
  self.how = read_behaviour(self.release);
  const bool component = argc == 2 && std::strcmp(argv[1], "--component") == 0;
  if (self.name == "morvia-entry") return run_launcher(argc, argv);
  if (!component) return 0;
  if (self.name == "morvia-manager") return run_manager();
  if (self.name == "morvia-browser") return run_holder("browser.lock");
  if (self.name == "morvia-config") return run_config();
  if (self.name == "morvia-playback") return run_holder("playback.lock");
  return 0;
}
