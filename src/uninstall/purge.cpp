#include "uninstall/purge.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "base/buffer.h"
#include "base/error.h"
#include "base/paths.h"
#include "base/report.h"
#include "base/unique_fd.h"
#include "boot/registration.h"
#include "fs/atomic.h"
#include "fs/inuse.h"
#include "fs/mount.h"
#include "fs/private.h"
#include "fs/read.h"
#include "fs/tree.h"
#include "json/json.h"
#include "locks/locks.h"
#include "record/metadata.h"
#include "record/pointer.h"
#include "service/control.h"
#include "uninstall/purge_record.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kPrivateDepthLimit = 16;
constexpr char kAppRootName[] = "oppo-morvia";
constexpr char kReleasesPath[] = "/mnt/ubi_boot/oppo-morvia/releases";

constexpr char kRootChanged[] = "application root changed or contains a mount; purge deferred";
constexpr char kNotOwned[] = "application ownership unavailable; files preserved";
constexpr char kConfigUnsafe[] = "configuration directory unsafe; purge deferred";
constexpr char kReleaseBusy[] = "application release still in use; purge deferred";
constexpr char kCannotRecord[] = "cannot record purge before deleting files";
constexpr char kIncomplete[] = "application purge incomplete; run the uninstaller again";

// The lock files of the application's processes, removed in this order when a
// retained installation is finished; the stop request goes last, so that a
// component still starting keeps seeing it until every lock is gone.
constexpr const char* const kProcessLocks[] = {
    "manager.lock", "browser.lock",  "web-supervisor.lock",
    "service.lock", "playback.lock", kStopFile,
};

bool named(const char* name, const char* expected) {
  return strcmp(name, expected) == 0;
}

bool spared(const char* name, purge_pass pass) {
  if (pass.spare_top && (named(name, kLeaseFile) || named(name, kPurgeFile))) return true;
  return pass.spare_top && pass.keep_settings &&
         (named(name, kConfigDir) || named(name, kRecordFile) || named(name, kPointerFile));
}

bool private_entry(const struct stat& st, dev_t device) {
  return st.st_dev == device && fs_private(st);
}

// Opens the subdirectory name of dir and proves it is the entry that was
// looked up as st: no link, no mount, no swap in between.
unique_fd open_same_dir(int dir, const char* name, const struct stat& st) {
  unique_fd sub(openat(dir, name, kDirFlags));
  if (!sub.ok()) return sub;
  struct stat opened {};
  if (fstat(sub.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return unique_fd();
  }
  return sub;
}

// Directory levels a removal keeps open at once (each a handle and a listing).
// Deeper levels are closed from the top down and reached again through ".."
// on the way back, so a tree of any depth is removed with a bounded number of
// descriptors, well below any open-files limit the application runs with.
constexpr size_t kOpenLevels = 16;

// One directory on the way down: its name in the level above, what it was
// proven to be, and, while it is among the open levels, its handle and the
// listing that continues where the removal left it.
struct purge_level {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  unique_fd fd;
  dir_listing listing;
};

void close_level(purge_level& level) {
  if (level.listing.stream != nullptr) {
    closedir(level.listing.stream);
    level.listing.stream = nullptr;
  }
  level.fd.reset();
}

// Removes the directory name of dir, looked up as st, with everything below
// it, depth first. Every entry must lie on device; every directory is opened
// without following a link and proven to be the one looked up, and every
// level closed on the way down is proven again when it is reached back
// through "..": a directory moved, swapped or mounted over meanwhile stops
// the removal instead of leading it elsewhere.
int purge_dir(int dir, const char* name, const struct stat& st, dev_t device) {
  std::deque<purge_level> levels;
  levels.emplace_back();
  levels.back().name = name;
  levels.back().device = st.st_dev;
  levels.back().inode = st.st_ino;
  levels.back().fd = open_same_dir(dir, name, st);
  if (!levels.back().fd.ok()) return 0;
  size_t first_open = 0;
  for (;;) {
    purge_level& level = levels.back();
    if (level.listing.stream == nullptr && !dir_open(level.fd.get(), level.listing)) return 0;
    bool error = false;
    const char* entry = dir_next(level.listing, &error);
    if (error) return 0;
    if (entry != nullptr) {
      struct stat found {};
      if (fstatat(level.fd.get(), entry, &found, AT_SYMLINK_NOFOLLOW) != 0 ||
          found.st_dev != device) {
        return 0;
      }
      if (!S_ISDIR(found.st_mode)) {
        if (unlinkat(level.fd.get(), entry, 0) != 0) return 0;
        continue;
      }
      unique_fd sub = open_same_dir(level.fd.get(), entry, found);
      if (!sub.ok()) return 0;
      std::string sub_name = entry;
      if (levels.size() - first_open >= kOpenLevels) close_level(levels[first_open++]);
      levels.emplace_back();
      levels.back().name = std::move(sub_name);
      levels.back().device = found.st_dev;
      levels.back().inode = found.st_ino;
      levels.back().fd = std::move(sub);
      continue;
    }
    // This level is empty: remove it from the level above.
    if (levels.size() == 1) {
      levels.clear();
      return unlinkat(dir, name, AT_REMOVEDIR) == 0 ? 1 : 0;
    }
    purge_level& parent = levels[levels.size() - 2];
    if (!parent.fd.ok()) {
      unique_fd up(openat(level.fd.get(), "..", kDirFlags));
      struct stat reached {};
      if (!up.ok() || fstat(up.get(), &reached) != 0 || reached.st_dev != parent.device ||
          reached.st_ino != parent.inode) {
        return 0;
      }
      parent.fd = std::move(up);
      first_open = levels.size() - 2;
    }
    const std::string child = std::move(level.name);
    const dev_t child_device = level.device;
    const ino_t child_inode = level.inode;
    levels.pop_back();
    struct stat named {};
    if (fstatat(parent.fd.get(), child.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != child_device || named.st_ino != child_inode ||
        unlinkat(parent.fd.get(), child.c_str(), AT_REMOVEDIR) != 0) {
      return 0;
    }
  }
}

// Removes one entry of inst_purge_tree's level that is not spared.
int purge_entry(int dir, const char* name, dev_t device) {
  struct stat st {};
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != device) return 0;
  if (!S_ISDIR(st.st_mode)) return unlinkat(dir, name, 0) == 0 ? 1 : 0;
  return purge_dir(dir, name, st, device);
}

// inst_finish_retention first wants the record the keep-settings uninstall
// wrote.
bool retained_record(int app_root, const char* release) {
  json_handle record;
  if (!inst_metadata(app_root, record)) return false;
  const json_val* root = record.root();
  if (!inst_metadata_valid(root)) return false;
  const json_val* installed = field(root, "installed");
  const char* recorded = text(field(root, "release"), kReleaseId - 1);
  return installed != nullptr && installed->IsFalse() && recorded != nullptr &&
         strcmp(recorded, release) == 0;
}

// inst_purge_app, once the root is proven the one named: the application's
// processes are gone or there are none to stop. 1 to go on; 0 with the
// message set (a failed stop's own), or left as it stood for a config that
// is not private.
int stop_application(int app_root, int config, bool verify_empty) {
  if (verify_empty) {
    // Whatever this root holds was not proven ours: only our own lease and
    // record may be there.
    struct stat st {};
    if (fstat(app_root, &st) != 0 ||
        !inst_purge_tree(app_root, st.st_dev, {.spare_top = true, .verify_only = true})) {
      return inst_fail(kNotOwned);
    }
    return 1;
  }
  if (config >= 0) return 1;
  unique_fd own(openat(app_root, kConfigDir, kDirFlags));
  if (!own.ok()) {
    if (errno == ENOENT) return 1;
    return inst_fail(kConfigUnsafe);
  }
  struct stat st {};
  if (fstat(own.get(), &st) != 0 || !fs_private(st)) return 0;
  return inst_stop(own.get());
}

// inst_purge_app, before the first deletion. A full purge overrides an
// unfinished keep-settings uninstall; a keep-settings purge needs its own
// record.
int record_purge(int app_root, const char* release) {
  const purge_kind pending = inst_purge_record(app_root, nullptr);
  if (pending == purge_invalid) return inst_fail(kCannotRecord);
  if (release != nullptr) return pending == purge_keep ? 1 : inst_fail(kCannotRecord);
  if (pending == purge_full) return 1;
  if (!cfg_atomic(app_root, kPurgeFile, kPurgeFullText, kPurgeFullSize)) {
    return inst_fail(kCannotRecord);
  }
  return 1;
}

int unlink_present(int dir, const char* name) {
  return unlinkat(dir, name, 0) == 0 || errno == ENOENT ? 1 : 0;
}

// inst_purge_app, last: the deletion proper, in an order every later run
// can continue from.
int delete_root(int boot_dir, int app_root, dev_t device, const char* release) {
  const bool keep = release != nullptr;
  const purge_pass remove{.spare_top = true, .keep_settings = keep};
  const purge_pass verify{.spare_top = true, .verify_only = true, .keep_settings = keep};
  const bool done =
      unlink_present(app_root, kPointerFile) && inst_purge_tree(app_root, device, remove) &&
      inst_purge_tree(app_root, device, verify) && fsync(app_root) == 0 &&
      (!keep || inst_finish_retention(app_root, device, release)) &&
      unlinkat(app_root, kLeaseFile, 0) == 0 && unlinkat(app_root, kPurgeFile, 0) == 0 &&
      fsync(app_root) == 0 && (keep || unlinkat(boot_dir, kAppRootName, AT_REMOVEDIR) == 0) &&
      fsync(boot_dir) == 0;
  return done ? 1 : inst_fail(kIncomplete);
}

}  // namespace

int inst_purge_tree(int dir, dev_t device, purge_pass pass) {
  dir_listing listing;
  if (!dir_open(dir, listing)) return 0;
  for (;;) {
    bool error = false;
    const char* name = dir_next(listing, &error);
    if (name == nullptr) return error ? 0 : 1;
    if (spared(name, pass)) continue;
    if (pass.verify_only || !purge_entry(dir, name, device)) return 0;
  }
}

int inst_private_state(int dir, dev_t device, int depth) {
  if (depth > kPrivateDepthLimit) return 0;
  struct stat self {};
  if (fstat(dir, &self) != 0 || !private_entry(self, device)) return 0;
  dir_listing listing;
  if (!dir_open(dir, listing)) return 0;
  for (;;) {
    bool error = false;
    const char* name = dir_next(listing, &error);
    if (name == nullptr) return error ? 0 : 1;
    struct stat st {};
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !private_entry(st, device)) return 0;
    if (S_ISDIR(st.st_mode)) {
      unique_fd sub = open_same_dir(dir, name, st);
      if (!sub.ok() || !inst_private_state(sub.get(), device, depth + 1)) return 0;
    } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
      return 0;
    }
  }
}

int inst_finish_retention(int app_root, dev_t device, const char* release) {
  if (release == nullptr || !retained_record(app_root, release)) return 0;
  unique_fd config(openat(app_root, kConfigDir, kDirFlags));
  if (!config.ok() || !inst_private_state(config.get(), device, 0)) return 0;
  for (const char* lock : kProcessLocks) {
    if (!inst_lock_free(config.get(), lock) || !unlink_present(config.get(), lock)) return 0;
  }
  if (fsync(config.get()) != 0) return 0;
  config.reset();
  return inst_write_pointer(app_root, release) && fsync(app_root) == 0 ? 1 : 0;
}

int inst_sync_uninstalled(int boot_dir, int overlay) {
  const auto sync_below = [](int parent, const char* name, const char* child) {
    if (parent < 0) return true;
    unique_fd dir(openat(parent, name, kDirFlags));
    if (!dir.ok()) return true;
    if (child != nullptr) {
      unique_fd sub(openat(dir.get(), child, kDirFlags));
      if (sub.ok() && fsync(sub.get()) != 0) return false;
    }
    return fsync(dir.get()) == 0;
  };
  return sync_below(boot_dir, kExtrasDir, kMorviaDir) && sync_below(overlay, kAppsDir, nullptr) &&
                 (overlay < 0 || fsync(overlay) == 0) && fsync(boot_dir) == 0
             ? 1
             : 0;
}

int inst_purge_app(int boot_dir, int app_root, int config, bool verify_empty, const char* release) {
  struct stat root {};
  struct stat named_root {};
  if (fstat(app_root, &root) != 0 ||
      fstatat(boot_dir, kAppRootName, &named_root, AT_SYMLINK_NOFOLLOW) != 0 ||
      root.st_dev != named_root.st_dev || root.st_ino != named_root.st_ino ||
      !inst_tree_unmounted(kAppRoot)) {
    return inst_fail(kRootChanged);
  }
  if (!stop_application(app_root, config, verify_empty)) return 0;
  if (!inst_tree_idle(kReleasesPath)) return inst_fail(kReleaseBusy);
  if (!record_purge(app_root, release)) return 0;
  if (!delete_root(boot_dir, app_root, root.st_dev, release)) return 0;
  if (release != nullptr) {
    inst_report("UNINSTALL_RETAINED settings_preserved=1\n");
  } else {
    inst_report("UNINSTALL_PURGED application_root_removed=1\n");
  }
  return 1;
}
