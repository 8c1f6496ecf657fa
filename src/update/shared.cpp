/*
 * Takes the shared state in a fixed order: the non-blocking flock on /mnt/ubi_boot, then the check
 * that no Fenra marker exists, then the extras mode, and last the installation lease. Any failure
 * after the flock unlocks it again, so only held leaves anything held. ota_open_roots must fill
 * the handles first, and ota_collect_temporaries acts only after a take that held the lease.
 */
#include "update/shared.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/paths.h"
#include "boot/registration.h"
#include "fs/atomic.h"
#include "fs/dir.h"
#include "locks/locks.h"

namespace {

constexpr const char* const kFenraMarkers[] = {
    "oppo-fenra-maintenance/bootstrap.json",
    "oppo-fenra-maintenance/transaction.json",
};

// A marker that cannot be looked up counts as present.
bool fenra_idle(int boot) {
  // Any fstatat error other than ENOENT, such as EACCES, makes the marker count as present, so
  // maintenance is taken as pending.
  for (const char* marker : kFenraMarkers) {
    struct stat st {};
    if (fstatat(boot, marker, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  }
  return true;
}

}  // namespace

int ota_open_roots(ota_shared* shared) {
  shared->overlay = inst_directory(kOverlayDir);
  shared->boot = inst_directory(kBootDir);
  shared->root = inst_directory(kAppRoot);
  return shared->boot.ok() && shared->root.ok() ? 1 : 0;
}

shared_take ota_take_shared(ota_shared* shared) {
  shared->lease.reset();
  if (flock(shared->boot.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? shared_take::busy : shared_take::refused;
  }
  // Whatever fails below gives the boot lock back: a waiting update must not
  // keep other maintainers off the boot partition while it sleeps.
  shared_take result = shared_take::refused;
  const extras_mode extras = fenra_idle(shared->boot.get())
                                 ? inst_extras_mode(shared->boot.get(), shared->overlay.get())
                                 : extras_unsafe;
  // An unsafe mode refuses; extras_on suffices alone, and any other mode also needs the overlay
  // open.
  if (extras != extras_unsafe && (extras == extras_on || shared->overlay.ok())) {
    shared->extras = extras == extras_on;
    shared->lease = inst_lease(shared->root.get(), false);
    if (shared->lease.ok()) return shared_take::held;
    result = errno == EWOULDBLOCK ? shared_take::busy : shared_take::refused;
  }
  flock(shared->boot.get(), LOCK_UN);
  return result;
}

void ota_collect_temporaries(const ota_shared* shared) {
  const int root = shared->root.get();
  // Nothing is removed with an invalid root, without the lease, or when inst_lock_free on
  // bootstrap.lock answers anything but 1.
  if (root < 0 || !shared->lease.ok() || inst_lock_free(root, "bootstrap.lock") != 1) return;
  (void)fs_collect_temporaries(root);
}
