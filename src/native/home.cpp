#include "native/home.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/clock.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "base/why.h"
#include "fs/dir.h"
#include "fs/private.h"
#include "locks/locks.h"
#include "native/http.h"
#include "native/status.h"

namespace {

constexpr const char kRouteDir[] = "/tmp/oppo-poster-demo";
constexpr const char kRouteLock[] = "ir-route.lock";
constexpr const char kMenuLock[] = "oppo-fenra-native-menu.lock";
constexpr const char kPlaybackLock[] = "playback.lock";
constexpr const char kCancel[] = "cancel";
constexpr const char kHomeKey[] = "{\"key\":\"HOM\"}";
constexpr int kHomeKeyTimeoutMs = 1000;
constexpr int kObservationPauseMs = 250;

bool cancel_absent(int dir) {
  struct stat st {};
  return fstatat(dir, kCancel, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Created when missing; a present file must be a private regular file with one
// link. O_NONBLOCK keeps a FIFO planted under the name from hanging the open.
unique_fd take_lock(int dir, const char* name) {
  unique_fd fd(openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.ok()) return fd;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !fs_private_file(st)) {
    return unique_fd();
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return unique_fd();
  return fd;
}

// The whole pause: a signal ending the poll early must not shorten the time
// between the two observations.
void pause_ms(int ms) {
  const int64_t until = mono_ms() + ms;
  for (int64_t now = mono_ms(); now < until; now = mono_ms()) {
    sleep_ms(static_cast<int>(until - now));
  }
}

bool at_home(const np_runtime* runtime, int layout_index, int code) {
  return code == kMenuHome && np_runtime_home(runtime, layout_index);
}

// One attempt with both locks held: the same menu code twice, 250 ms apart.
// A player that is idle but elsewhere gets one HOME press per call.
bool attempt_home(int cancel_dir, int64_t deadline, const np_runtime* runtime, int layout_index,
                  bool* pressed) {
  if (!ota_ir_free()) return false;
  const int code = inst_native_menu(runtime, false);
  if (code == kMenuNotIdle) return false;
  const bool before = at_home(runtime, layout_index, code);
  pause_ms(kObservationPauseMs);
  if (inst_native_menu(runtime, false) != code || !ota_ir_free() || !cancel_absent(cancel_dir)) {
    return false;
  }
  const bool now = at_home(runtime, layout_index, code);
  if (before && now) return true;
  if (!before && !now && deadline != 0 && !*pressed && np_runtime_same(runtime)) {
    np_http("sendremotekey", kHomeKey, kHomeKeyTimeoutMs, nullptr, nullptr);
    *pressed = true;
  }
  return false;
}

}  // namespace

int ota_ir_free() {
  // Absent when no party owns the route; a held lock is an answer too.
  const why_expect absent(ENOENT);
  unique_fd dir = inst_directory(kRouteDir);
  if (!dir.ok()) return errno == ENOENT ? 1 : 0;
  struct stat st {};
  if (fstat(dir.get(), &st) != 0 || !fs_guarded(st)) return 0;
  return inst_lock_free(dir.get(), kRouteLock);
}

int ota_native_home(const np_runtime* runtime, int layout_index) {
  return ota_ir_free() && inst_native_menu(runtime, false) == kMenuHome &&
                 np_runtime_home(runtime, layout_index)
             ? 1
             : 0;
}

int ota_native_idle() {
  unique_fd shm = inst_directory(kShmDir);
  if (!shm.ok() || !inst_lock_free(shm.get(), kMenuLock)) return 0;
  shm.reset();
  np_runtime runtime{};
  int layout = -1;
  if (!np_runtime_open_identity(&runtime, &layout, nullptr)) return 0;
  return ota_native_home(&runtime, layout);
}

int ota_acquire_home(int cancel_dir, int64_t deadline, int config_dir, int shm_dir,
                     const np_runtime* runtime, int layout_index, int* menu_lock,
                     int* playback_lock) {
  *menu_lock = -1;
  *playback_lock = -1;
  bool pressed = false;
  for (;;) {
    if (!np_runtime_same(runtime) || !cancel_absent(cancel_dir)) return 0;
    // Native-menu lock first, then playback; released in the opposite order.
    unique_fd menu = take_lock(shm_dir, kMenuLock);
    unique_fd playback;
    if (menu.ok()) playback = take_lock(config_dir, kPlaybackLock);
    if (menu.ok() && playback.ok() &&
        attempt_home(cancel_dir, deadline, runtime, layout_index, &pressed)) {
      *menu_lock = menu.release();
      *playback_lock = playback.release();
      return 1;
    }
    playback.reset();
    menu.reset();
    if (!ota_wait(cancel_dir, deadline)) return 0;
  }
}
