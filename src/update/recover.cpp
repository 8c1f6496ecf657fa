// --ota-recover: resolves a journal that a crash or a power loss left behind.
//   1. open the overlay, /mnt/ubi_boot and the application root
//   2. take the shared state without waiting (the first busy lock ends it)
//   3. .update-transaction: the application must not be running; restore the
//      state before the update, discard the journal, report
//      "restored_start_unconfirmed" with the target release (nothing started)
//   4. a .update-transaction that is not a private directory: refuse
//   5. .update-complete: finish the install completion for the current
//      release and remove the journal; "installed" or "cleanup_pending"
// Nothing is printed; the outcome is the exit status and, when no update
// holds the lease, status.json.
#include <fcntl.h>

#include <cstring>

#include "base/buffer.h"
#include "base/unique_fd.h"
#include "fs/read.h"
#include "fs/tree.h"
#include "install/finish.h"
#include "locks/locks.h"
#include "package/manifest.h"
#include "package/store.h"
#include "record/pointer.h"
#include "update/journal.h"
#include "update/shared.h"
#include "update/status.h"
#include "update/update.h"

namespace {

constexpr const char* const kApplicationLocks[] = {"manager.lock", "browser.lock", "service.lock",
                                                   "playback.lock"};

// Step 3a: the configuration is never swapped under a running application.
bool application_quiet(int root) {
  unique_fd config(ota_private_dir(root, kConfigDir));
  if (!config.ok()) return ota_presence(root, kConfigDir) == 0;
  for (const char* lock : kApplicationLocks) {
    if (inst_lock_free(config.get(), lock) != 1) return false;
  }
  return true;
}

// Step 3c: the release the discarded journal was heading for, when readable.
void discarded_target(int root, char target[kReleaseIdLength + 1]) {
  target[0] = '\0';
  unique_fd journal(ota_private_dir(root, kJournalPrepare));
  wiped_buffer bytes;
  if (!journal.ok() || !inst_read(journal.get(), kJournalTarget, kRecordLimit, bytes)) return;
  if (bytes.size() != kReleaseIdLength) return;
  memcpy(target, bytes.data(), kReleaseIdLength);
  target[kReleaseIdLength] = '\0';
  if (!inst_release_id(target)) target[0] = '\0';
}

// Step 3.
int undo_unconfirmed(int root, int journal) {
  if (!application_quiet(root)) return 0;
  if (!ota_remove_tree(root, kJournalPrepare)) return 0;
  if (!ota_restore(root, journal)) return 0;
  if (!ota_discard_journal(root)) return 0;
  char target[kReleaseIdLength + 1];
  discarded_target(root, target);
  ota_recovered("restored_start_unconfirmed", nullptr, target);
  ota_remove_tree(root, kJournalPrepare);
  return 1;
}

// Step 5a: the package the pointer names, read from the store.
int current_package(int root, package_record* pkg, char version[kVersionText]) {
  unique_fd releases(ota_private_dir(root, kReleasesDir));
  char current[kReleaseId];
  if (!releases.ok() || !inst_read_pointer(root, current) || current[0] == '\0') return 0;
  unique_fd release(ota_private_dir(releases.get(), current));
  if (!release.ok() || !inst_package_read(release.get(), pkg, false)) return 0;
  if (strcmp(pkg->release, current) != 0) return 0;
  release_inventory inventory{};
  if (inst_release_inventory(releases.get(), current, current, false, &inventory)) {
    memcpy(version, inventory.version, kVersionText);
  }
  return 1;
}

// Step 5.
int finish_confirmed(ota_shared* shared) {
  package_record pkg{};
  char version[kVersionText] = {};
  if (!current_package(shared->root.get(), &pkg, version)) return 0;
  // The completion takes the installation lease itself.
  shared->lease.reset();
  const bool done =
      inst_finish_install(&pkg) && ota_remove_tree(shared->root.get(), kJournalComplete);
  ota_recovered(done ? "installed" : "cleanup_pending", version, pkg.release);
  return 1;
}

}  // namespace

int ota_recover() {
  ota_shared shared;
  if (!ota_open_roots(&shared)) return 0;
  if (ota_take_shared(&shared) != 1) return 0;
  const int root = shared.root.get();

  unique_fd journal(ota_private_dir(root, kJournalCommitted));
  if (journal.ok()) return undo_unconfirmed(root, journal.get());
  if (ota_presence(root, kJournalCommitted) != 0) return 0;

  const int complete = ota_presence(root, kJournalComplete);
  if (complete == 0) return 1;
  if (complete < 0) return 0;
  return finish_confirmed(&shared);
}
