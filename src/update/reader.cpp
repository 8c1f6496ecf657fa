#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/buffer.h"
#include "base/unique_fd.h"
#include "base/why.h"
#include "fs/atomic.h"
#include "fs/dir.h"
#include "fs/private.h"
#include "fs/tree.h"
#include "package/profile_key.h"
#include "package/signature.h"
#include "update/container.h"

namespace {

// Opens `package` and checks it before a byte of it is read: a private
// regular file with one link, 1 to 65 MiB.
unique_fd open_update(int runtime, uint64_t* size) {
  unique_fd fd(openat(runtime, kUpdateFile, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    why_call("openat", runtime, kUpdateFile);
    return fd;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    why_call("fstat", runtime, kUpdateFile);
    return unique_fd();
  }
  if (!fs_private_file(st) || st.st_size < 1 ||
      static_cast<uint64_t>(st.st_size) > kUpdateFileLimit) {
    why_refused("private-file-within-limit", runtime, kUpdateFile, st);
    return unique_fd();
  }
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

bool seek_to(int fd, uint64_t offset) {
  return lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

// A stream-form file ends exactly after its last release file.
bool at_end(int fd) {
  unsigned char byte = 0;
  for (;;) {
    ssize_t n = read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

// The manifest and its signature go into payload, openssl verifies
// them there, and the key and signature leave again.
bool verify_manifest(int payload, const wiped_buffer& manifest, const unsigned char* signature,
                     const ota_public_key& key) {
  if (!cfg_atomic(payload, kManifestFile, manifest.data(), manifest.size())) return false;
  if (!cfg_atomic(payload, kSignatureFile, signature, kUpdateSignatureSize)) return false;
  if (!morvia_verify_signature_with(payload, key.pem, key.size)) return false;
  const bool key_gone = unlinkat(payload, kPublicKeyFile, 0) == 0;
  const bool signature_gone = unlinkat(payload, kSignatureFile, 0) == 0;
  return key_gone && signature_gone;
}

int read_update_into(int runtime, int payload, const ota_public_key& key, package_record* record,
                     ota_update_info* info) {
  if (record == nullptr || info == nullptr) return 0;
  *record = package_record{};
  *info = ota_update_info{};

  // A file that is ours.
  uint64_t size = 0;
  unique_fd file = open_update(runtime, &size);
  if (!file.ok()) return 0;
  const int fd = file.get();

  // The form, the signature and the manifest, only located.
  ota_update_head head{};
  if (!ota_read_head(fd, size, &head)) {
    why_refused_text("update-form", runtime, kUpdateFile, "not a stream or ZIP update file");
    return 0;
  }

  // From here on the manifest is the publisher's.
  if (!verify_manifest(payload, head.manifest, head.signature, key)) {
    why_refused_text("signature", runtime, kUpdateFile, "the manifest signature does not verify");
    return 0;
  }

  // The update manifest, and where the release files lie.
  package_record r{};
  ota_release_layout layout{};
  if (!ota_parse_container(&head, &r, info, &layout)) {
    why_refused_text("update-manifest", runtime, kUpdateFile,
                     "manifest fields or release file layout not accepted");
    return 0;
  }
  head.manifest.reset();

  // Every release file against its digest. A stream file's next one
  // starts where the previous read stopped.
  for (uint32_t i = 0; i < r.count; ++i) {
    if (head.zip && !seek_to(fd, layout.offset[i])) return 0;
    const char* name = inst_component_name(i, false, r.logo);
    if (!ota_extract_file(fd, payload, name, r.files[i].size, r.files[i].sha256)) {
      why_refused_text("update-release-file", payload, name,
                       "not extracted with the size and digest of the manifest");
      return 0;
    }
  }
  // The stream form ends right after its last release file.
  if (!head.zip && !at_end(fd)) {
    why_refused_text("update-form", runtime, kUpdateFile, "bytes after the last release file");
    return 0;
  }

  // The package reader has the last word on the directory as a whole.
  package_record read{};
  if (!inst_package_read(payload, &read, false)) return 0;
  if (fsync(payload) != 0) return 0;
  *record = read;
  return 1;
}

}  // namespace

int ota_read_update(int runtime, package_record* record, ota_update_info* info) {
  return ota_read_update_with(runtime, ota_public_key{morvia_public_key, morvia_public_key_size},
                              record, info);
}

int ota_read_update_with(int runtime, const ota_public_key& key, package_record* record,
                         ota_update_info* info) {
  if (record == nullptr || info == nullptr) return 0;
  *record = package_record{};
  *info = ota_update_info{};

  // A fresh payload: nothing of an earlier read may count.
  if (!ota_remove_tree(runtime, kPayloadDir)) return 0;
  unique_fd payload = inst_child_dir(runtime, kPayloadDir);
  if (!payload.ok()) return 0;
  return read_update_into(runtime, payload.get(), key, record, info);
}

int ota_read_update_into(int runtime, int payload, package_record* record, ota_update_info* info) {
  return read_update_into(runtime, payload,
                          ota_public_key{morvia_public_key, morvia_public_key_size}, record, info);
}
