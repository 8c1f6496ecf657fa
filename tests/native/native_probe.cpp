// morvia-native-probe: runs the native-player functions inside a simulated
// player, one step per argument, and prints one result line per step, so that
// end-to-end tests can put steps of the fake native program (restart it,
// switch its mode, hold a lock) between the steps of the installer.
//
// Steps:
//   identify          np_runtime_open_identity -> "identify 1 pid=P path=I layout=L style=S"
//   same              np_runtime_same          -> "same 0|1"
//   home              np_runtime_home          -> "home 0|1"
//   menu | menu-login inst_native_menu         -> "menu N error=..."
//   closed | closed-login inst_native_closed   -> "closed 0|1 error=..."
//   supported         inst_entry_supported     -> "supported 0|1 error=..."
//   idle              ota_native_idle          -> "idle 0|1"
//   native-home       ota_native_home          -> "native-home 0|1"
//   acquire=MS        ota_acquire_home with a deadline MS from now (0: none)
//                     -> "acquire 0|1 menu=held|free|-1 playback=held|free|-1"
//   elapsed           milliseconds since the previous elapsed step (or the
//                     start)                    -> "elapsed MS"
//   sh=CMD            /bin/sh -c CMD           -> "sh STATUS"
//   hold=PATH         a child takes (creating it 0600) and keeps the lock PATH
//                     until the player ends -> "hold 0|1"
// The acquire step uses /tmp/morvia-sim/probe/{cancel,config} and /dev/shm.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "native/home.h"
#include "native/identity.h"
#include "native/status.h"

namespace {

np_runtime runtime{};
int layout = -1;
int64_t last_mark = mono_ms();
const char kProbeDir[] = "/tmp/morvia-sim/probe";

bool starts(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

unique_fd open_dir(const std::string& path) {
  mkdir(path.c_str(), 0700);
  return unique_fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// "held" when another open file description cannot take the lock now.
const char* lock_state(int fd) {
  if (fd < 0) return "-1";
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  unique_fd other(open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!other.ok()) return "unknown";
  return flock(other.get(), LOCK_EX | LOCK_NB) == 0 ? "free" : "held";
}

void acquire(int64_t ms) {
  mkdir("/tmp/morvia-sim", 0755);
  mkdir(kProbeDir, 0700);
  unique_fd cancel = open_dir(std::string(kProbeDir) + "/cancel");
  unique_fd config = open_dir(std::string(kProbeDir) + "/config");
  unique_fd shm(open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int menu = -2;
  int playback = -2;
  const int64_t deadline = ms == 0 ? 0 : mono_ms() + ms;
  int ok = ota_acquire_home(cancel.get(), deadline, config.get(), shm.get(), &runtime, layout,
                            &menu, &playback);
  std::printf("acquire %d menu=%s playback=%s\n", ok, lock_state(menu), lock_state(playback));
  if (menu >= 0) close(menu);
  if (playback >= 0) close(playback);
}

// Another process holding a lock, as the Fenra application or the owner of
// the remote-control route would.
void hold(const std::string& path) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    std::printf("hold 0\n");
    return;
  }
  pid_t child = fork();
  if (child == 0) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = '0';
  if (child < 0 || read(ready[0], &ok, 1) != 1) ok = '0';
  close(ready[0]);
  std::printf("hold %c\n", ok);
}

int step(const std::string& s) {
  if (s == "identify") {
    const native_identity* identity = nullptr;
    int ok = np_runtime_open_identity(&runtime, &layout, &identity);
    std::printf(
        "identify %d pid=%d path=%d layout=%d style=%s\n", ok, runtime.pid, runtime.path_index,
        layout,
        identity != nullptr && identity->player_style != nullptr ? identity->player_style : "-");
  } else if (s == "same") {
    std::printf("same %d\n", np_runtime_same(&runtime));
  } else if (s == "home") {
    std::printf("home %d\n", np_runtime_home(&runtime, layout));
  } else if (s == "menu" || s == "menu-login") {
    inst_error = "-";
    int code = inst_native_menu(&runtime, s == "menu-login");
    std::printf("menu %d error=%s\n", code, inst_error);
  } else if (s == "closed" || s == "closed-login") {
    inst_error = "-";
    int ok = inst_native_closed(s == "closed-login");
    std::printf("closed %d error=%s\n", ok, inst_error);
  } else if (s == "supported") {
    inst_error = "-";
    int ok = inst_entry_supported();
    std::printf("supported %d error=%s\n", ok, inst_error);
  } else if (s == "idle") {
    std::printf("idle %d\n", ota_native_idle());
  } else if (s == "native-home") {
    std::printf("native-home %d\n", ota_native_home(&runtime, layout));
  } else if (s == "elapsed") {
    const int64_t now = mono_ms();
    std::printf("elapsed %lld\n", static_cast<long long>(now - last_mark));
    last_mark = now;
  } else if (starts(s, "acquire=")) {
    acquire(std::atoll(s.c_str() + 8));
  } else if (starts(s, "hold=")) {
    hold(s.substr(5));
  } else if (starts(s, "sh=")) {
    std::fflush(stdout);
    int st = std::system(s.c_str() + 3);
    std::printf("sh %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  } else {
    std::fprintf(stderr, "morvia-native-probe: unknown step %s\n", s.c_str());
    return 0;
  }
  std::fflush(stdout);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!step(argv[i])) return 2;
  }
  return 0;
}
