#pragma once
// The shared state an update or its recovery works under, taken in the lock
// order of the whole system: the boot-partition lock, no Fenra maintenance
// pending, a registration state this program can explain, then the
// installation lease (which must already exist). Nothing here sets a message
// the update commands would print; they report through their status only.
#include "base/unique_fd.h"

struct ota_shared {
  unique_fd overlay;    // /mnt/ubi_boot/jb_overlay, or invalid when absent
  unique_fd boot;       // /mnt/ubi_boot; its flock is the boot-partition lock
  unique_fd root;       // the application root
  unique_fd lease;      // install.lock, once taken
  bool extras = false;  // registered only through the Extras registration
};

// Opens the overlay (may be absent), /mnt/ubi_boot and the application root;
// 1 when the last two are open.
int ota_open_roots(ota_shared* shared);

// What one attempt at the shared state came to.
enum class shared_take {
  held,     // the boot lock and the installation lease held, the hook mode decided
  busy,     // a lock is held elsewhere: nothing is held, the caller may wait and retry
  refused,  // for good: nothing is held
};
shared_take ota_take_shared(ota_shared* shared);

// Removes from the application root what the program's writers leave there
// when a run is killed before their rename (fs_collect_temporaries), with the
// shared state held (ota_take_shared gave held), so that no run of ours still
// writes there. Left alone while the application's bootstrap runs (it holds
// bootstrap.lock); config is never looked at: the running application writes
// it too. Silent: a residue that cannot be removed stays, as harmless as
// before.
void ota_collect_temporaries(const ota_shared* shared);
