#include "package/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/buffer.h"
#include "base/error.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "digest/sha256.h"
#include "fs/atomic.h"
#include "fs/dir.h"
#include "fs/private.h"
#include "fs/proven.h"
#include "fs/read.h"
#include "json/json.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool single_name(const char* name) {
  return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr &&
         strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// 1 when the directory holds nothing but manifest.json and the components of
// the given forms and count; 0 on anything else or a listing error.
int holds_only(int dir, uint32_t count, bool legacy, bool logo) {
  unique_fd self(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self.ok()) return 0;
  DIR* listing = fdopendir(self.get());
  if (listing == nullptr) return 0;
  (void)self.release();
  int verdict = 1;
  uint32_t entries = 0;
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(listing);
    if (e == nullptr) {
      if (errno != 0) verdict = 0;
      break;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    bool known = strcmp(e->d_name, kManifestFile) == 0;
    for (uint32_t i = 0; i < count && !known; ++i) {
      known = strcmp(e->d_name, inst_component_name(i, legacy, logo)) == 0;
    }
    if (!known || ++entries > count + 1) {
      verdict = 0;
      break;
    }
  }
  closedir(listing);
  return verdict;
}

// The file (status st) has the digest: proven earlier in this run under this
// very status (staged or read by this run, fs/proven.h), or read now. The
// file read must be the one whose status was taken; a file read now is
// remembered for the next inventory of the same release.
bool digest_proven(int dir, const char* name, const char* expected, const struct stat& st) {
  if (fs_proven(st, expected)) return true;
  char digest[kDigestText];
  struct stat read_st {};
  if (!fs_hash_file(dir, name, kComponentLimit, digest, &read_st)) return false;
  if (read_st.st_dev != st.st_dev || read_st.st_ino != st.st_ino || read_st.st_size != st.st_size ||
      strcmp(digest, expected) != 0) {
    return false;
  }
  fs_proven_note(read_st, digest, nullptr);
  return true;
}

// A stored component: ours, one link, the exact mode for its position, the
// declared size and digest.
int stored_component(int dir, uint32_t index, bool logo, const char* name, const package_file& file,
                     const struct stat& st) {
  if (!S_ISREG(st.st_mode) || !fs_ours(st) || st.st_nlink != 1 ||
      (st.st_mode & 0777) != inst_component_mode(index, logo) ||
      st.st_size != static_cast<off_t>(file.size)) {
    return 0;
  }
  return digest_proven(dir, name, file.sha256, st) ? 1 : 0;
}

bool same_record(const package_record& a, const package_record& b) {
  if (a.legacy != b.legacy || a.logo != b.logo || a.count != b.count || a.revision != b.revision ||
      a.total != b.total || strcmp(a.release, b.release) != 0) {
    return false;
  }
  for (uint32_t i = 0; i < a.count; ++i) {
    if (a.files[i].size != b.files[i].size || strcmp(a.files[i].sha256, b.files[i].sha256) != 0) {
      return false;
    }
  }
  return true;
}

// The manifest about to be stored must still describe exactly the verified
// package: a manifest edited since the package was read would otherwise end up
// beside files it does not list, a release that fails its own inventory.
int manifest_describes(const wiped_buffer& bytes, const package_record& record) {
  json_handle doc;
  if (!json_read(bytes.data(), bytes.size(), doc)) return 0;
  package_record stored{};
  return inst_manifest_record(doc.root(), file_set::rollback, &stored) &&
                 same_record(stored, record)
             ? 1
             : 0;
}

// Copies manifest.json and every component into the stage, each file checked
// again against the record while it is copied (the package may have changed
// since it was read), with its final mode and synced.
int fill_stage(int package, int stage, const package_record& record) {
  wiped_buffer bytes;
  if (!inst_read(package, kManifestFile, kRecordLimit, bytes)) return 0;
  if (!manifest_describes(bytes, record)) return 0;
  if (!cfg_atomic(stage, kManifestFile, bytes.data(), bytes.size())) return 0;
  bytes.reset();
  for (uint32_t i = 0; i < record.count; ++i) {
    const char* name = inst_component_name(i, record.legacy, record.logo);
    if (name == nullptr ||
        !fs_atomic_copy(stage, name, package, name, record.files[i].size, record.files[i].sha256,
                        inst_component_mode(i, record.logo))) {
      return 0;
    }
  }
  return 1;
}

// Removes what a failed staging wrote. Errors are ignored: a stage that stays
// behind is residue that collection removes.
void discard_stage(int releases, int stage, const char* stage_name, const package_record& record) {
  for (uint32_t i = 0; i < record.count; ++i) {
    const char* name = inst_component_name(i, record.legacy, record.logo);
    if (name != nullptr) unlinkat(stage, name, 0);
  }
  unlinkat(stage, kManifestFile, 0);
  unlinkat(releases, stage_name, AT_REMOVEDIR);
}

int stage_release(int package, int releases, const package_record& record) {
  char nonce[17];
  if (!cfg_nonce(nonce)) return 0;
  char stage_name[64];
  snprintf(stage_name, sizeof stage_name, "%s%s", kStagePrefix, nonce);
  // Created here rather than found: whatever the cleanup below removes is
  // known to be this run's own.
  if (mkdirat(releases, stage_name, 0700) != 0) return 0;
  unique_fd stage = inst_child_dir(releases, stage_name);
  if (!stage.ok()) {
    unlinkat(releases, stage_name, AT_REMOVEDIR);
    return 0;
  }
  if (!fill_stage(package, stage.get(), record) || fsync(stage.get()) != 0 ||
      renameat(releases, stage_name, releases, record.release) != 0) {
    discard_stage(releases, stage.get(), stage_name, record);
    return 0;
  }
  // The release is in place; only its durability is in doubt when this fails.
  return fsync(releases) == 0 ? 1 : 0;
}

bool record_sane(const package_record* record) {
  return record != nullptr && inst_release_id(record->release) && record->count <= kComponentSlots;
}

}  // namespace

int inst_release_inventory(int releases, const char* name, const char* expected_id,
                           bool allow_missing, release_inventory* inventory) {
  if (inventory == nullptr) return 0;
  memset(inventory, 0, sizeof *inventory);
  if (releases < 0 || !single_name(name)) return 0;
  release_inventory inv;
  memset(&inv, 0, sizeof inv);

  struct stat store {};
  if (fstat(releases, &store) != 0) return 0;
  unique_fd dir(openat(releases, name, kDirFlags));
  if (!dir.ok() || fstat(dir.get(), &inv.dir) != 0) return 0;
  if (!fs_private_dir(inv.dir) || inv.dir.st_dev != store.st_dev) return 0;

  wiped_buffer bytes;
  if (!inst_read(dir.get(), kManifestFile, kRecordLimit, bytes, &inv.manifest)) return 0;
  if (!fs_private(inv.manifest)) return 0;
  inv.total = bytes.size();
  json_handle doc;
  int parsed = json_read(bytes.data(), bytes.size(), doc);
  bytes.reset();
  if (!parsed) return 0;

  const json_val* root = doc.root();
  int64_t schema = 0;
  if (!json_int(field(root, "schema"), &schema) || schema != 1) return 0;
  const char* release = text(field(root, "release"), kReleaseIdLength);
  if (!inst_release_id(release)) return 0;
  if (expected_id != nullptr && strcmp(release, expected_id) != 0) return 0;
  const json_val* files = field(root, "files");
  if (files == nullptr || !files->IsArray() || files->Size() < 11 ||
      files->Size() > kComponentSlots) {
    return 0;
  }
  const char* version = text(field(root, "version"), sizeof inv.version - 1);
  if (version != nullptr) memcpy(inv.version, version, strlen(version) + 1);

  inv.legacy = inst_manifest_name(files, kHomeWatchIndex, kHomeWatchName) != 0;
  inv.logo = inst_manifest_name(files, kLogoIndex, kLogoName) != 0;
  inv.count = files->Size();
  if (!inst_file_set_accepted(file_set::inventory, inv.count, inv.legacy, inv.logo)) return 0;

  for (uint32_t i = 0; i < inv.count; ++i) {
    package_file file{};
    if (!inst_manifest_entry(files, i, inv.legacy, inv.logo, &file)) return 0;
    const char* component = inst_component_name(i, inv.legacy, inv.logo);
    struct stat st {};
    if (fstatat(dir.get(), component, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!stored_component(dir.get(), i, inv.logo, component, file, st)) return 0;
      inv.files[i] = st;
      memcpy(inv.sha256[i], file.sha256, kDigestText);
      inv.total += file.size;
    } else if (errno != ENOENT || !allow_missing) {
      return 0;
    }
  }
  if (!holds_only(dir.get(), inv.count, inv.legacy, inv.logo)) return 0;
  *inventory = inv;
  return 1;
}

int inst_release(int package, int releases, const package_record* record) {
  if (package < 0 || releases < 0 || !record_sane(record)) return 0;
  struct stat st {};
  if (fstatat(releases, record->release, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? stage_release(package, releases, *record) : 0;
  }
  unique_fd existing(openat(releases, record->release, kDirFlags));
  if (!existing.ok()) return 0;
  // Reused only when it passes the full inventory and holds exactly these
  // files: a directory with extra entries or a foreign manifest is not the
  // package, and a later inventory of it would fail after the switch.
  if (inst_reuse(releases, record)) return 1;
  return inst_fail("existing release differs; it was preserved");
}

int inst_reuse(int releases, const package_record* record) {
  if (releases < 0 || !record_sane(record)) return 0;
  release_inventory inv;
  if (!inst_release_inventory(releases, record->release, record->release, false, &inv)) return 0;
  if (inv.count != record->count || inv.legacy != record->legacy || inv.logo != record->logo) {
    return 0;
  }
  unique_fd dir(openat(releases, record->release, kDirFlags));
  struct stat st {};
  if (!dir.ok() || fstat(dir.get(), &st) != 0 || st.st_dev != inv.dir.st_dev ||
      st.st_ino != inv.dir.st_ino) {
    return 0;
  }
  // The inventory has just read every file and found the digest its stored
  // manifest lists; the record must list the same.
  for (uint32_t i = 0; i < record->count; ++i) {
    if (inv.files[i].st_size != static_cast<off_t>(record->files[i].size) ||
        strcmp(inv.sha256[i], record->files[i].sha256) != 0) {
      return 0;
    }
  }
  return 1;
}
