// --ota-recover: resolves a journal that a crash or a power loss left behind.
//   1. open the overlay, /mnt/ubi_boot and the application root
//   2. take the shared state without waiting (the first busy lock ends it);
//      collect the temporaries a killed run left in the application root
//   3. .update-transaction: the application must not be running (an
//      application of the journal's own releases that still runs is stopped
//      first, as the update stops it); restore the state before the update,
//      discard the journal, report "restored_start_unconfirmed" with the
//      target release (nothing started)
//   4. a .update-transaction that is not a private directory: refuse
//   5. .update-complete: finish the install completion for the current
//      release and remove the journal; "installed" or "cleanup_pending"
//   6. no journal: a status.json left saying "installing" by a run that was
//      killed gets the final status the state on disk shows
// Nothing is printed; the outcome is the exit status and, when no update
// holds the lease, status.json.
#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "base/buffer.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "fs/dir.h"
#include "fs/inuse.h"
#include "fs/read.h"
#include "fs/tree.h"
#include "install/finish.h"
#include "json/json.h"
#include "locks/locks.h"
#include "package/manifest.h"
#include "package/store.h"
#include "record/pointer.h"
#include "service/control.h"
#include "update/journal.h"
#include "update/shared.h"
#include "update/status.h"
#include "update/update.h"

namespace {

constexpr const char* const kApplicationLocks[] = {"manager.lock", "browser.lock", "service.lock",
                                                   "playback.lock"};

// The configuration is never swapped under a running application.
bool application_quiet(int root) {
  unique_fd config(ota_private_dir(root, kConfigDir));
  if (!config.ok()) return ota_presence(root, kConfigDir) == 0;
  for (const char* lock : kApplicationLocks) {
    if (inst_lock_free(config.get(), lock) != 1) return false;
  }
  return true;
}

// A release identifier the journal names in file (`target`: 32 bytes;
// `previous`: 33, ending in a newline); id empty when it is not readable.
void journal_release(int journal, const char* file, size_t size, char id[kReleaseIdLength + 1]) {
  id[0] = '\0';
  wiped_buffer bytes;
  if (!inst_read(journal, file, kRecordLimit, bytes) || bytes.size() != size) return;
  if (size > kReleaseIdLength && bytes.data()[kReleaseIdLength] != '\n') return;
  memcpy(id, bytes.data(), kReleaseIdLength);
  id[kReleaseIdLength] = '\0';
  if (!inst_release_id(id)) id[0] = '\0';
}

// The release the discarded journal was heading for, when readable.
void discarded_target(int root, char target[kReleaseIdLength + 1]) {
  target[0] = '\0';
  unique_fd journal(ota_private_dir(root, kJournalPrepare));
  if (journal.ok()) journal_release(journal.get(), kJournalTarget, kReleaseIdLength, target);
}

// 1 when a process runs from, maps or holds something of the stored release.
// The handle that proves it stored is closed before the scan, which would
// otherwise count this very process as a user.
bool release_running(int releases, const char* id) {
  if (id[0] == '\0') return false;
  {
    unique_fd release(ota_private_dir(releases, id));
    if (!release.ok()) return false;
  }
  return inst_release_idle(id) != 1;
}

// When the application still runs. A process-only crash after the
// commit point leaves it running with its locks held, and so does a start of
// it (at boot, or by hand) before the recovery; nothing else could then ever
// resolve the journal. The update itself stops the application it found, so
// the recovery may too, and as conservatively: only when a process of one of
// the journal's own two releases runs, only by the installer's stop request
// and the same waits, never by a signal, and never while media plays (the
// update stops it only with the player idle at its home screen; the recovery
// can be run again later). Locks held by anything else are left alone, and
// so is the state.
bool stop_journal_releases(int root, int journal) {
  char previous[kReleaseIdLength + 1];
  char target[kReleaseIdLength + 1];
  journal_release(journal, kJournalPrevious, kReleaseIdLength + 1, previous);
  journal_release(journal, kJournalTarget, kReleaseIdLength, target);
  unique_fd releases(ota_private_dir(root, kReleasesDir));
  if (!releases.ok()) return false;
  if (!release_running(releases.get(), previous) && !release_running(releases.get(), target)) {
    return false;
  }
  unique_fd config(ota_private_dir(root, kConfigDir));
  if (!config.ok() || inst_lock_free(config.get(), "playback.lock") != 1) return false;
  return inst_stop(config.get()) && ota_wait_writes_quiet(config.get());
}

// Step 3: a committed journal is resolved backwards.
int undo_unconfirmed(int root, int journal) {
  if (!application_quiet(root) && !stop_journal_releases(root, journal)) return 0;
  if (!ota_remove_tree(root, kJournalPrepare)) return 0;
  if (!ota_restore(root, journal)) return 0;
  if (!ota_discard_journal(root)) return 0;
  char target[kReleaseIdLength + 1];
  discarded_target(root, target);
  ota_recovered("restored_start_unconfirmed", nullptr, target);
  ota_remove_tree(root, kJournalPrepare);
  return 1;
}

// The package the pointer names, read from the store.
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

// Step 5: a confirmed journal is resolved forwards.
int finish_confirmed(ota_shared* shared) {
  package_record pkg{};
  char version[kVersionText] = {};
  if (!current_package(shared->root.get(), &pkg, version)) return 0;
  // The completion takes the installation lease itself.
  shared->lease.reset();
  const bool done =
      inst_finish_install(&pkg) == 1 && ota_remove_tree(shared->root.get(), kJournalComplete);
  ota_recovered(done ? "installed" : "cleanup_pending", version, pkg.release);
  return 1;
}

// What an interrupted run's status says, when it says "installing".
struct progress {
  char phase[kVersionText] = {};
  char version[kVersionText] = {};
  char release[kReleaseIdLength + 1] = {};
};

bool in_progress(int runtime, progress* p) {
  wiped_buffer bytes;
  json_handle doc;
  if (cfg_read_private_limit(runtime, kStatusFile, bytes, kRecordLimit) != private_read::read ||
      !json_read(bytes.data(), bytes.size(), doc)) {
    return false;
  }
  const char* status = text(field(doc.root(), "status"), kVersionText - 1);
  if (status == nullptr || strcmp(status, "installing") != 0) return false;
  *p = progress{};
  if (const char* phase = text(field(doc.root(), "phase"), kVersionText - 1)) {
    snprintf(p->phase, sizeof p->phase, "%s", phase);
  }
  if (const char* version = text(field(doc.root(), "version"), kVersionText - 1)) {
    snprintf(p->version, sizeof p->version, "%s", version);
  }
  const char* release = text(field(doc.root(), "release"), kReleaseIdLength);
  if (release != nullptr && inst_release_id(release)) {
    snprintf(p->release, sizeof p->release, "%s", release);
  }
  return true;
}

// Step 6. No journal is left, yet status.json may still say "installing": the
// run that wrote it was killed before its commit point, or after its
// rollback or cleanup had resolved the journal, and never wrote its final
// status; the update service would read for ever that an update is in
// progress. With the update lease free (no update runs) that is false, and
// the state on disk tells what became of it: before the commit point nothing
// live was changed ("failed"); later, `current` naming the update's release
// means it was confirmed and cleaned up ("installed"), anything else that the
// previous release was put back without a confirmed start
// ("restored_start_unconfirmed"). Any other document is left as it is.
void settle_status(int root) {
  unique_fd runtime = runtime_directory(kUpdateRuntimeDir, false);
  progress p;
  if (!runtime.ok() || !in_progress(runtime.get(), &p)) return;
  unique_fd lease(ota_lease(runtime.get(), nullptr));
  // Read again under the lease: the document may have changed meanwhile.
  if (!lease.ok() || !in_progress(runtime.get(), &p)) return;
  char current[kReleaseId];
  const char* status = "restored_start_unconfirmed";
  if (strcmp(p.phase, "waiting") == 0 || strcmp(p.phase, "installing") == 0) {
    status = "failed";
  } else if (p.release[0] != '\0' && inst_read_pointer(root, current) &&
             strcmp(current, p.release) == 0) {
    status = "installed";
  }
  ota_status_write(runtime.get(), status, nullptr, p.version, p.release);
}

}  // namespace

int ota_recover() {
  ota_shared shared;
  if (!ota_open_roots(&shared)) return 0;
  if (ota_take_shared(&shared) != shared_take::held) return 0;
  const int root = shared.root.get();
  // The run being recovered may have been killed while it rewrote the record
  // or the pointer; its temporary would otherwise stay for good.
  ota_collect_temporaries(&shared);

  unique_fd journal(ota_private_dir(root, kJournalCommitted));
  if (journal.ok()) return undo_unconfirmed(root, journal.get());
  if (ota_presence(root, kJournalCommitted) != 0) return 0;

  const int complete = ota_presence(root, kJournalComplete);
  if (complete == 0) {
    settle_status(root);
    return 1;
  }
  if (complete < 0) return 0;
  return finish_confirmed(&shared);
}
