/*
 * Serializes the status document and replaces status.json through cfg_atomic, and gates the start
 * of an install on the cancel file under the runtime directory's flock. ota_presence and
 * ota_private_dir inspect entries without following links; the three results of ota_presence let
 * callers tell absent from unreadable.
 */
#include "update/status.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/buffer.h"
#include "base/unique_fd.h"
#include "fs/atomic.h"
#include "fs/private.h"
#include "json/json.h"

namespace {

bool given(const char* s) {
  return s != nullptr && s[0] != '\0';
}

void add_text(rapidjson::Document& doc, const char* name, const char* value) {
  if (!given(value)) return;
  rapidjson::Document::AllocatorType& a = doc.GetAllocator();
  // The member name is referenced, not copied, so it must outlive doc, and each call here passes a
  // literal; the value is copied into the document's allocator.
  doc.AddMember(rapidjson::StringRef(name),
                rapidjson::Value(value, static_cast<rapidjson::SizeType>(strlen(value)), a), a);
}

}  // namespace

int ota_status_write(int dir, const char* status, const char* phase, const char* version,
                     const char* release) {
  rapidjson::Document doc;
  doc.SetObject();
  add_text(doc, "status", status);
  add_text(doc, "phase", phase);
  add_text(doc, "version", version);
  add_text(doc, "release", release);
  wiped_buffer bytes;
  if (json_write(doc, bytes) != 1) return 0;
  return cfg_atomic(dir, kStatusFile, bytes.data(), bytes.size());
}

int ota_begin_install(int dir, const char* version, const char* release) {
  // Blocking on purpose: the service holds this lock only for the moment it
  // takes to decide and create `cancel`.
  int locked = 0;
  do {
    locked = flock(dir, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return 0;
  int written = 0;
  // Only 0 writes: an existing cancel and a failed lookup (-1) both leave the status unwritten and
  // return 0.
  if (ota_presence(dir, kCancelFile) == 0) {
    written = ota_status_write(dir, "installing", "installing", version, release);
  }
  flock(dir, LOCK_UN);
  return written;
}

int ota_presence(int dir, const char* name) {
  struct stat st {};
  // A symbolic link counts as present even when its target is missing.
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

int ota_private_dir(int dir, const char* name) {
  unique_fd fd(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return -1;
  struct stat st {};
  // fstat checks the opened handle itself, so the directory checked is the one returned; on
  // refusal unique_fd closes it.
  if (fstat(fd.get(), &st) != 0 || !fs_private(st)) return -1;
  return fd.release();
}
