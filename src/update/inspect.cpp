// --ota-inspect: the update file is verified exactly as an apply would verify
// it, and only its identity is reported.
//
// The inspection unpacks into a directory of its own, ".inspect-" and a
// nonce, never into `payload`: an apply waiting for its locks (up to four
// hours in the leased form) keeps its unpacked update there, and an
// inspection run meanwhile must not take it away. The directory is locked
// (flock) from before its first entry until it is removed, so that a later
// run can tell one whose inspection was killed from one still in use.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "fs/dir.h"
#include "fs/read.h"
#include "fs/tree.h"
#include "update/container.h"
#include "update/status.h"
#include "update/update.h"

namespace {

constexpr char kInspectPrefix[] = ".inspect-";
constexpr size_t kInspectPrefixLength = sizeof kInspectPrefix - 1;
constexpr size_t kNonceLength = 16;

bool inspection_name(const char* name) {
  if (strncmp(name, kInspectPrefix, kInspectPrefixLength) != 0) return false;
  const char* nonce = name + kInspectPrefixLength;
  if (strlen(nonce) != kNonceLength) return false;
  for (const char* c = nonce; *c != '\0'; ++c) {
    if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
  }
  return true;
}

bool has_entries(int dir) {
  unique_fd copy(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy.ok()) return true;
  DIR* d = fdopendir(copy.get());
  if (d == nullptr) return true;
  (void)copy.release();
  bool found = false;
  while (const dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// A fresh, empty inspection directory, locked; its name in name.
unique_fd make_inspection(int runtime, char name[sizeof kInspectPrefix + kNonceLength]) {
  char nonce[kNonceLength + 1];
  if (!cfg_nonce(nonce)) return unique_fd();
  snprintf(name, sizeof kInspectPrefix + kNonceLength, "%s%s", kInspectPrefix, nonce);
  if (mkdirat(runtime, name, 0700) != 0) return unique_fd();
  unique_fd dir(ota_private_dir(runtime, name));
  // Blocking: a collector holds it only for the instant it takes to see that
  // the directory is still empty.
  int locked = -1;
  do {
    locked = dir.ok() ? flock(dir.get(), LOCK_EX) : -1;
  } while (locked != 0 && dir.ok() && errno == EINTR);
  if (locked != 0) {
    ota_remove_tree(runtime, name);
    return unique_fd();
  }
  return dir;
}

}  // namespace

void ota_collect_inspections(int runtime) {
  std::vector<std::string> names;
  {
    unique_fd copy(openat(runtime, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* d = copy.ok() ? fdopendir(copy.get()) : nullptr;
    if (d == nullptr) return;
    (void)copy.release();
    while (const dirent* e = readdir(d)) {
      if (inspection_name(e->d_name)) names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  for (const std::string& name : names) {
    unique_fd dir(ota_private_dir(runtime, name.c_str()));
    // Held: an inspection is still at work in it. Unlocked but empty: one
    // may have just made it and not yet locked it; it costs nothing.
    if (!dir.ok() || flock(dir.get(), LOCK_EX | LOCK_NB) != 0 || !has_entries(dir.get())) continue;
    ota_remove_tree(runtime, name.c_str());
  }
}

int ota_inspect(const char* source, ota_identity* identity) {
  unique_fd runtime = runtime_directory(source, false);
  if (!runtime.ok()) return 0;
  ota_collect_inspections(runtime.get());
  char name[sizeof kInspectPrefix + kNonceLength];
  unique_fd payload = make_inspection(runtime.get(), name);
  if (!payload.ok()) return 0;
  package_record record{};
  ota_update_info info{};
  const int read = ota_read_update_into(runtime.get(), payload.get(), &record, &info);
  // The inspection leaves nothing behind, whatever its outcome.
  const int removed = ota_remove_tree(runtime.get(), name);
  if (!read || !removed) return 0;
  ota_identity id{};
  memcpy(id.version, info.version, sizeof id.version);
  memcpy(id.release, record.release, sizeof id.release);
  id.revision = record.revision;
  *identity = id;
  return 1;
}
