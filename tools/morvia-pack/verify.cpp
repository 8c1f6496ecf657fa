// morvia-pack verify: a package directory or an update file, checked on the
// publisher's workstation exactly as the installer checks it.
//
// Update file: a private copy is placed as `package` in a scratch directory
// and read by the installer's update reader, with the public key given (the
// signature, every manifest rule, every file's size and digest, the payload
// read back as a package directory).
// Package directory: the installer's package reader on the directory as it
// is (what --install and --plan check), then the signature of its manifest
// and the update manifest's rules, which an update file made from it needs.
//
// Accepted: the identity line --ota-inspect prints, exit 0. Refused: the
// installer's own words for it (the INSTALL_ERROR line of --install, or the
// status document --ota-apply would leave), then what to change, exit 3.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "fs/tree.h"
#include "pack.h"
#include "shipped.h"
#include "update/container.h"
#include "update/status.h"

namespace {

struct verify_options {
  std::string key;
  std::string path;
};

int parse_options(int argc, char** argv, verify_options* o) {
  return pack_key_and_path(argc, argv, "verify", "verify takes --key PUBLIC.pem", &o->key, &o->path,
                           nullptr);
}

void print_identity(const char* version, const char* release, uint32_t revision) {
  // The line --ota-inspect prints, byte for byte.
  printf("{\"version\":\"%s\",\"release\":\"%s\",\"revision\":%u}\n", version, release, revision);
}

// The status document --ota-apply leaves for a file it rejects, written by
// the installer's own writer and shown as it is.
void print_rejected(const work_area& work, const char* version, const char* release) {
  std::string status;
  if (ota_status_write(work.dir.get(), "rejected", nullptr, version, release) &&
      read_entry(work.dir.get(), kStatusFile, 4096, &status)) {
    fprintf(stderr, "%s\n", status.c_str());
  }
}

int rejected(const std::string& why) {
  if (!why.empty()) fprintf(stderr, "morvia-pack: %s\n", why.c_str());
  return kPackRejected;
}

int verify_package(const shipped& s, const pack_public_key& key, const work_area& work) {
  const int dir = s.fd.get();
  std::string manifest;
  const bool have_manifest = read_entry(dir, kManifestFile, kUpdateManifestLimit, &manifest);
  package_record record{};
  if (!inst_package_read(dir, &record, false)) {
    // What --install and --plan print for this directory.
    fprintf(stderr, "INSTALL_ERROR %s\n", inst_error);
    std::string why = explain_package(dir);
    if (why.empty()) why = "the package changed while it was verified: verify it again";
    return rejected(why);
  }
  std::string again;
  if (!have_manifest || !read_entry(dir, kManifestFile, kUpdateManifestLimit, &again) ||
      again != manifest) {
    return rejected("manifest.json changed while it was verified: verify it again");
  }
  std::string signature;
  if (!read_entry(dir, kSignatureFile, 4096, &signature)) {
    print_rejected(work, nullptr, nullptr);
    return rejected(
        "manifest.sig is missing or not a regular file: sign the package (morvia-pack "
        "package --key PRIVATE.pem)");
  }
  if (!signature_verifies(work, manifest, signature, key)) {
    print_rejected(work, nullptr, nullptr);
    return rejected("manifest.sig does not verify with the key " + key.fingerprint + " (" +
                    key.path +
                    "): the package was signed with another key, or manifest.json was changed "
                    "after signing; build it again with morvia-pack package --key, or verify "
                    "with the signer's public key (--key)");
  }
  json_handle doc;
  package_record update{};
  char version[kVersionText] = {};
  if (!json_read(manifest.data(), manifest.size(), doc) ||
      !ota_update_manifest(doc.root(), &update, version)) {
    print_rejected(work, nullptr, nullptr);
    std::string why = explain_manifest(doc.root(), file_set::update);
    return rejected((why.empty() ? std::string("the manifest is not an update manifest") : why) +
                    " (an update file made from this package needs it)");
  }
  print_identity(version, record.release, record.revision);
  return kPackOk;
}

// A private copy of the file as `package`: the update service places the
// file so, and the reader takes nothing else. 1, or the status.
int place_copy(const shipped& s, const work_area& work, unique_fd* copy) {
  unique_fd out(openat(work.dir.get(), kUpdateFile,
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) return pack_error(kPackFailed, "cannot create a copy in " + work.path);
  std::vector<char> buf(1 << 16);
  uint64_t copied = 0;
  for (;;) {
    ssize_t n = pread(s.fd.get(), buf.data(), buf.size(), static_cast<off_t>(copied));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pack_error(kPackFailed, "cannot read " + s.path + ": " + strerror(errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return pack_error(kPackFailed, "cannot copy " + s.path + " into " + work.path);
      done += w;
    }
    copied += static_cast<uint64_t>(n);
    if (copied > s.size) break;
  }
  if (copied != s.size) {
    return pack_error(kPackFailed, s.path + " changed size while it was read: verify it again");
  }
  *copy = std::move(out);
  return 1;
}

int verify_update(const shipped& s, const pack_public_key& key, const work_area& work) {
  // Refused before a byte is read, as the reader does; no point copying it.
  if (s.size > kUpdateFileLimit) {
    print_rejected(work, nullptr, nullptr);
    return rejected("the file is " + std::to_string(s.size) +
                    " bytes, more than the 68157440 an update file may have: make the "
                    "components smaller");
  }
  unique_fd copy;
  if (int st = place_copy(s, work, &copy); st != 1) return st;
  package_record record{};
  ota_update_info info{};
  const ota_public_key pem{reinterpret_cast<const unsigned char*>(key.pem.data()), key.pem.size()};
  const int read = ota_read_update_with(work.dir.get(), pem, &record, &info);
  ota_remove_tree(work.dir.get(), kPayloadDir);
  if (read) {
    print_identity(info.version, record.release, record.revision);
    return kPackOk;
  }
  print_rejected(work, info.version, info.release);
  std::string why = explain_update(copy.get(), s.size, work, key);
  if (!s.recognised && why.rfind("neither", 0) == 0) why = s.path + " is " + why;
  if (why.empty()) why = "the update reader refused the file: " + std::string(inst_error);
  return rejected(why);
}

}  // namespace

int pack_verify(int argc, char** argv) {
  verify_options o;
  if (int st = parse_options(argc, argv, &o); st != 1) return st;
  pack_public_key key;
  if (int st = pack_load_public_key(o.key, &key); st != 1) return st;
  shipped s;
  if (int st = open_shipped(o.path, &s); st != 1) return st;
  work_area work;
  if (!work.make()) return kPackFailed;
  return s.form == ship_form::package_dir ? verify_package(s, key, work)
                                          : verify_update(s, key, work);
}
