#include "package/collect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/buffer.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "digest/sha256.h"
#include "fs/atomic.h"
#include "fs/inuse.h"
#include "fs/private.h"
#include "fs/read.h"
#include "fs/tree.h"
#include "json/json.h"
#include "package/manifest.h"
#include "package/store.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kNonceLength = 16;
constexpr size_t kGcNameSize = sizeof kGcPrefix - 1 + kReleaseIdLength + 1;
// The temporary of an atomic write (cfg_atomic), followed by a nonce.
constexpr char kSavePrefix[] = ".save-";

enum class entry_kind { release, gc, stage, foreign };

entry_kind classify(const char* name, char id[kReleaseIdLength + 1]) {
  id[0] = '\0';
  size_t gc = strlen(kGcPrefix);
  size_t stage = strlen(kStagePrefix);
  if (inst_hex(name, kReleaseIdLength)) {
    memcpy(id, name, kReleaseIdLength + 1);
    return entry_kind::release;
  }
  if (strncmp(name, kGcPrefix, gc) == 0 && inst_hex(name + gc, kReleaseIdLength)) {
    memcpy(id, name + gc, kReleaseIdLength + 1);
    return entry_kind::gc;
  }
  if (strncmp(name, kStagePrefix, stage) == 0 && inst_hex(name + stage, kNonceLength)) {
    return entry_kind::stage;
  }
  return entry_kind::foreign;
}

// The identifier a stage was being staged for, from its own manifest.
bool stage_release(int releases, const char* name, char id[kReleaseIdLength + 1]) {
  unique_fd stage(::openat(releases, name, kDirFlags));
  if (!stage.ok()) return false;
  wiped_buffer bytes;
  if (inst_read(stage.get(), kManifestFile, kRecordLimit, bytes) != 1) return false;
  json_handle doc;
  if (json_read(bytes.data(), bytes.size(), doc) != 1) return false;
  const char* release = text(field(doc.root(), "release"), kReleaseIdLength);
  if (!inst_hex(release, kReleaseIdLength)) return false;
  memcpy(id, release, kReleaseIdLength + 1);
  return true;
}

bool present(const struct stat& st) {
  return st.st_nlink != 0;
}

// The sync after a change to the store. A failed one leaves the change made
// but not durable: the entry may already be gone from the listing and still
// come back after a power loss, so the walk must not let it pass for done.
bool sync_store(int releases, bool* unsynced) {
  if (::fsync(releases) == 0) return true;
  *unsynced = true;
  return false;
}

// The ENOSPC path of the rename: a file system may need a free block to
// rename a directory. Unlinks the largest inventoried file, after proving the
// directory and that file are exactly as inventoried, and hands back the
// directory's status after the unlink as the new reference.
bool make_room(int releases, const char* name, const release_inventory& inv,
               struct stat* reference) {
  unique_fd dir(::openat(releases, name, kDirFlags));
  if (!dir.ok()) return false;
  int largest = -1;
  for (uint32_t i = 0; i < inv.count && i < kComponentSlots; ++i) {
    if (!present(inv.files[i])) continue;
    if (largest < 0 || inv.files[i].st_size > inv.files[largest].st_size) {
      largest = static_cast<int>(i);
    }
  }
  if (largest < 0) return false;
  const char* file = inst_component_name(static_cast<uint32_t>(largest), inv.legacy, inv.logo);
  if (file == nullptr) return false;
  struct stat now {};
  if (::fstat(dir.get(), &now) != 0 || !inst_same_file(now, inv.dir)) return false;
  if (::fstatat(dir.get(), file, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !inst_same_file(now, inv.files[largest])) {
    return false;
  }
  if (::unlinkat(dir.get(), file, 0) != 0) return false;
  return ::fstat(dir.get(), reference) == 0;
}

// Moves the entry to its collection name; the store is synced afterwards.
bool move_to_gc(int releases, const char* name, const char* gc_name, const release_inventory& inv,
                struct stat* reference, bool* unsynced) {
  struct stat st {};
  if (::fstatat(releases, gc_name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    return false;
  }
  if (::renameat(releases, name, releases, gc_name) != 0) {
    if (errno != ENOSPC) return false;
    if (!make_room(releases, name, inv, reference)) return false;
    if (::renameat(releases, name, releases, gc_name) != 0) return false;
  }
  return sync_store(releases, unsynced);
}

// Unlinks the inventoried files of .gc-<id>, each only when it is still the
// file inventoried, then manifest.json, then the directory. The unlinks of the
// files are synced before the manifest goes: without its manifest the next
// walk cannot prove what the directory holds and would have to keep it, so a
// power loss must never keep the manifest's unlink and lose a file's.
bool empty_gc(int releases, const char* gc_name, const release_inventory& inv, bool* unsynced) {
  unique_fd dir(::openat(releases, gc_name, kDirFlags));
  if (!dir.ok()) return false;
  struct stat now {};
  for (uint32_t i = 0; i < inv.count && i < kComponentSlots; ++i) {
    if (!present(inv.files[i])) continue;
    const char* file = inst_component_name(i, inv.legacy, inv.logo);
    if (file == nullptr) return false;
    if (::fstatat(dir.get(), file, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !inst_same_file(now, inv.files[i])) {
      return false;
    }
    if (::unlinkat(dir.get(), file, 0) != 0) return false;
  }
  if (::fsync(dir.get()) != 0) return false;
  if (::fstatat(dir.get(), kManifestFile, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !inst_same_file(now, inv.manifest)) {
    return false;
  }
  if (::unlinkat(dir.get(), kManifestFile, 0) != 0) return false;
  dir.reset();
  if (::unlinkat(releases, gc_name, AT_REMOVEDIR) != 0) return false;
  return sync_store(releases, unsynced);
}

// Removal of a release that the walk has just inventoried (inv) and found
// idle. Nothing happened since, so both are not repeated here: the release is
// read again, and its idleness checked again (the mounts and this process
// afresh, the other processes in the walk's scan), under the collection name
// before anything is removed.
bool remove_release(int releases, const char* name, const char* id, const release_inventory& inv,
                    inuse_scan* scan, bool* unsynced) {
  char gc_name[kGcNameSize];
  int n = snprintf(gc_name, sizeof gc_name, "%s%s", kGcPrefix, id);
  if (n < 0 || static_cast<size_t>(n) >= sizeof gc_name) return false;
  struct stat reference = inv.dir;
  if (strcmp(name, gc_name) != 0 &&
      !move_to_gc(releases, name, gc_name, inv, &reference, unsynced)) {
    return false;
  }
  // Whatever is removed from here on is proven to be the release that was
  // inventoried, now under the collection name that the next walk resumes.
  release_inventory gc{};
  if (!inst_release_inventory(releases, gc_name, id, true, &gc)) return false;
  if (!inst_same_file(gc.dir, reference)) return false;
  if (!inst_release_idle_once(scan, gc_name)) return false;
  return empty_gc(releases, gc_name, gc, unsynced);
}

// Opens a leftover directory of the store that may be removed: a private
// directory on the store's device that nothing uses, and still the same
// directory once opened. No descriptor of it is open during the idle check:
// this process would count as using it. *store gets the store's status,
// *first the directory's as first looked up.
unique_fd open_leftover(int releases, const char* name, inuse_scan* scan, struct stat* store,
                        struct stat* first) {
  if (::fstat(releases, store) != 0) return unique_fd();
  if (::fstatat(releases, name, first, AT_SYMLINK_NOFOLLOW) != 0) return unique_fd();
  if (!fs_private_dir(*first) || first->st_dev != store->st_dev) return unique_fd();
  if (!inst_release_idle_once(scan, name)) return unique_fd();
  unique_fd dir(::openat(releases, name, kDirFlags));
  if (!dir.ok()) return dir;
  struct stat opened {};
  if (::fstat(dir.get(), &opened) != 0 || !inst_same_file(*first, opened)) return unique_fd();
  return dir;
}

// A .gc- directory whose inventory failed is removed only when it is an
// empty leftover (open_leftover) that stays unchanged while it is looked at.
// Counts as removed in both modes.
bool empty_leftover(int releases, const char* name, bool apply, inuse_scan* scan, bool* unsynced) {
  struct stat store {};
  struct stat first {};
  {
    unique_fd dir = open_leftover(releases, name, scan, &store, &first);
    if (!dir.ok()) return false;
    dir_listing listing;
    if (!dir_open(dir.get(), listing)) return false;
    bool error = false;
    if (dir_next(listing, &error) != nullptr || error) return false;
  }
  struct stat again {};
  if (::fstatat(releases, name, &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      !inst_same_file(first, again)) {
    return false;
  }
  if (!apply) return true;
  if (::unlinkat(releases, name, AT_REMOVEDIR) != 0) return false;
  return sync_store(releases, unsynced);
}

// What staging itself writes into a stage: the manifest, component files and
// the ".save-" temporary of an atomic write that a crash interrupted.
bool stage_file_name(const char* name) {
  if (strcmp(name, kManifestFile) == 0 || strcmp(name, kHomeWatchName) == 0) return true;
  for (const char* component : inst_names) {
    if (strcmp(name, component) == 0) return true;
  }
  size_t save = strlen(kSavePrefix);
  return strncmp(name, kSavePrefix, save) == 0 && inst_hex(name + save, kNonceLength);
}

// More than staging can leave: every name above once, and a few temporaries.
constexpr size_t kResidueLimit = 32;

struct residue_file {
  char name[sizeof kSavePrefix + kNonceLength];
  struct stat st;
};

// A stage whose inventory failed because a crash interrupted it part way: a
// component still 0600 before its chmod, a ".save-" temporary, no manifest
// yet. It can never become a release, so it is removed whatever its inner
// state, but only when every entry is a file staging itself writes there
// (its names, private, one link, on the store's device) and nothing uses the
// stage. Each file is unlinked only while it is still the file listed. An
// interruption leaves a smaller stage that the next walk removes the same way.
// bytes receives the sizes of the files removed (or, in a dry run, that would
// be). The stage itself must be a leftover that may be removed (open_leftover).
bool remove_stage_residue(int releases, const char* name, bool apply, uint64_t* bytes,
                          inuse_scan* scan, bool* unsynced) {
  struct stat store {};
  struct stat first {};
  unique_fd dir = open_leftover(releases, name, scan, &store, &first);
  if (!dir.ok()) return false;

  residue_file files[kResidueLimit];
  size_t count = 0;
  uint64_t total = 0;
  {
    dir_listing listing;
    if (!dir_open(dir.get(), listing)) return false;
    for (;;) {
      bool error = false;
      const char* entry = dir_next(listing, &error);
      if (error) return false;
      if (entry == nullptr) break;
      if (count == kResidueLimit || !stage_file_name(entry)) return false;
      residue_file& f = files[count];
      if (::fstatat(dir.get(), entry, &f.st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      if (!fs_private_file(f.st) || f.st.st_dev != store.st_dev || f.st.st_size < 0) {
        return false;
      }
      snprintf(f.name, sizeof f.name, "%s", entry);
      total += static_cast<uint64_t>(f.st.st_size);
      ++count;
    }
  }
  if (apply) {
    struct stat now {};
    for (size_t i = 0; i < count; ++i) {
      if (::fstatat(dir.get(), files[i].name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
          !inst_same_file(now, files[i].st)) {
        return false;
      }
      if (::unlinkat(dir.get(), files[i].name, 0) != 0) return false;
    }
    dir.reset();
    if (::unlinkat(releases, name, AT_REMOVEDIR) != 0) return false;
    if (!sync_store(releases, unsynced)) return false;
  }
  *bytes = total;
  return true;
}

void collect_entry(int releases, const char* name, bool apply, collect_counters* c,
                   inuse_scan* scan) {
  char id[kReleaseIdLength + 1];
  entry_kind kind = classify(name, id);
  switch (kind) {
    case entry_kind::foreign:
      ++c->preserved;
      return;
    case entry_kind::release:
    case entry_kind::gc:
    case entry_kind::stage:
      break;
  }
  release_inventory inv{};
  bool usable = inst_release_inventory(releases, name, kind == entry_kind::stage ? nullptr : id,
                                       true, &inv) &&
                inst_release_idle_once(scan, name);
  bool unsynced = false;
  if (!usable) {
    uint64_t residue = 0;
    if (kind == entry_kind::stage &&
        remove_stage_residue(releases, name, apply, &residue, scan, &unsynced)) {
      ++c->removed;
      c->verified_bytes += residue;
    } else if (kind == entry_kind::gc && empty_leftover(releases, name, apply, scan, &unsynced)) {
      ++c->removed;
    } else {
      ++c->preserved;
    }
    if (unsynced) ++c->unsynced;
    return;
  }
  if (kind == entry_kind::stage && !stage_release(releases, name, id)) {
    ++c->preserved;
    return;
  }
  if (apply && !remove_release(releases, name, id, inv, scan, &unsynced)) {
    ++c->preserved;
    if (unsynced) ++c->unsynced;
    return;
  }
  ++c->removed;
  c->verified_bytes += inv.total;
}

}  // namespace

void inst_collect(int releases, const char* keep, const char* keep2, bool apply,
                  collect_counters* counters) {
  if (counters == nullptr) return;
  *counters = collect_counters{};
  dir_listing listing;
  if (releases < 0 || !dir_open(releases, listing)) {
    ++counters->preserved;
    return;
  }
  uint32_t examined = 0;
  // One scan of the processes serves the whole walk, taken at its first
  // in-use check: nothing this walk does starts or stops a process, and the
  // caller's lease keeps the application from starting meanwhile.
  inuse_scan scan;
  for (;;) {
    bool error = false;
    const char* name = dir_next(listing, &error);
    if (error) {
      ++counters->preserved;
      return;
    }
    if (name == nullptr) return;
    if (examined == kCollectEntryLimit) {
      ++counters->preserved;
      return;
    }
    ++examined;
    if ((keep != nullptr && strcmp(name, keep) == 0) ||
        (keep2 != nullptr && strcmp(name, keep2) == 0)) {
      continue;
    }
    collect_entry(releases, name, apply, counters, &scan);
  }
}
