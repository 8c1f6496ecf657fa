/*
 * Recognises what a publisher ships and, when the installer's readers refuse it, walks the same
 * rules again to say which one broke. open_shipped sorts a path into a package directory or one of
 * the two update-file forms by its file type and first twelve bytes. work_area gives a private
 * scratch directory, in which signature_verifies makes a fresh subdirectory for each check.
 * explain_package and explain_update run their checks in the reader's order and return the first
 * failure as a sentence ending in what to change, or an empty string when nothing is found. Both
 * pass manifest faults to explain_manifest, which passes a bad files entry to explain_entry.
 */
#include "shipped.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "digest/sha256.h"
#include "fs/atomic.h"
#include "fs/read.h"
#include "package/signature.h"
#include "update/container.h"

namespace {

// Compared against a file's first four bytes, which decides the ZIP form; the last byte pair
// differs from kZipEnd, so the two signatures never match each other.
constexpr unsigned char kZipLocal[] = {0x50, 0x4B, 0x03, 0x04};
constexpr unsigned char kZipEnd[] = {0x50, 0x4B, 0x05, 0x06};
// Twelve bytes is enough both to classify a file and to hold the stream header (eight magic bytes
// plus a four-byte length), so one read serves both.
constexpr size_t kStreamHead = 12;  // magic and manifest length
// Without an archive comment, the ZIP end record is exactly this long and sits at the very end of
// the file, which explain_update relies on.
constexpr size_t kZipEndRecord = 22;

// Callers slice this text at its first ':' to reuse only the opening clause, so that colon has to
// stay the first one.
const std::string kNeither =
    "neither a package directory nor an update file: it starts with neither \"MORUPD1\\n\" "
    "(stream form) nor a ZIP local header (ZIP form); give the directory morvia-pack package "
    "wrote or the file morvia-pack update wrote";
const std::string kRebuildPackage = "build the package again with morvia-pack package";
const std::string kRebuildUpdate = "build the update file again with morvia-pack update";

std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// Loops until all n bytes are read, because pread may return fewer. It retries on EINTR and fails
// on any other error or on end of file, so a file shorter than offset+n gives false.
bool pread_all(int fd, uint64_t offset, void* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r =
        pread(fd, static_cast<char*>(buf) + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Runs as an nftw callback; errors are ignored and 0 is returned, so the walk still visits every
// entry when one removal fails.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// The name the installer expects at index i of a files array, for messages.
std::string expected_name(uint32_t i, bool legacy, bool logo) {
  // A null name means index i is past every slot the installer knows, so the message says the list
  // is too long.
  const char* n = inst_component_name(i, legacy, logo);
  return n != nullptr ? n : "(none: the list is too long)";
}

// Only called for an entry that inst_manifest_entry refused. A wrong name is reported first,
// because the components are positional; otherwise the fault must be in size or sha256, which this
// one sentence covers.
std::string explain_entry(const json_val* files, uint32_t i, bool legacy, bool logo) {
  const std::string want = expected_name(i, legacy, logo);
  const std::string where = "files[" + std::to_string(i) + "]";
  if (!inst_manifest_name(files, i, want.c_str())) {
    const json_val* entry = &(*files)[static_cast<rapidjson::SizeType>(i)];
    // The name may be absent or not usable text, and then the message says "nothing usable"
    // instead of quoting it.
    const char* name = text(field(entry, "name"), 63);
    return where + " is named " + (name != nullptr ? quoted(name) : std::string("nothing usable")) +
           ", the installer expects " + quoted(want) +
           " there (the components come in a fixed order): " + kRebuildPackage;
  }
  return where + " (" + want +
         ") needs \"size\" a whole number 1..16777216 and \"sha256\" 64 lowercase hexadecimal "
         "characters, each once: " +
         kRebuildPackage;
}

}  // namespace

// The empty string is returned only for a value outside the three enumerators.
const char* ship_form_text(ship_form form) {
  switch (form) {
    case ship_form::package_dir:
      return "package directory";
    case ship_form::stream:
      return "update file, stream form";
    case ship_form::zip:
      return "update file, ZIP form";
  }
  return "";
}

const char* ship_form_word(ship_form form) {
  switch (form) {
    case ship_form::package_dir:
      return "package";
    case ship_form::stream:
      return "stream";
    case ship_form::zip:
      return "zip";
  }
  return "";
}

int open_shipped(const std::string& path, shipped* out) {
  // O_NONBLOCK keeps the open from waiting on a FIFO or device before its type has been checked; a
  // directory opens as well, because O_RDONLY is enough.
  unique_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    return pack_error(kPackRefused, "cannot open " + path + ": " + strerror(errno) +
                                        "; give a package directory or an update file");
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return pack_error(kPackFailed, "cannot examine " + path);
  out->path = path;
  // A directory is kept as an open fd and never read here; explain_package later looks at its
  // entries through that fd.
  if (S_ISDIR(st.st_mode)) {
    out->form = ship_form::package_dir;
    out->fd = std::move(fd);
    return 1;
  }
  if (!S_ISREG(st.st_mode)) {
    return pack_error(kPackRejected, path + " is " + kNeither.substr(0, kNeither.find(':')) +
                                         " (not a directory or regular file): give the directory "
                                         "morvia-pack package wrote or the file morvia-pack update "
                                         "wrote");
  }
  unsigned char first[kStreamHead] = {};
  // Short files never reach pread_all. For example, a 10-byte file leaves long_enough false, so it
  // becomes the stream form with recognised false.
  const bool long_enough = static_cast<uint64_t>(st.st_size) >= kStreamHead &&
                           pread_all(fd.get(), 0, first, sizeof first);
  out->form = long_enough && memcmp(first, kZipLocal, sizeof kZipLocal) == 0 ? ship_form::zip
                                                                             : ship_form::stream;
  // The ZIP form needs only its four-byte signature, but the stream form must match all eight
  // magic bytes, so a file of twelve or more bytes that matches neither is opened as stream and
  // marked unrecognised.
  out->recognised =
      long_enough && (out->form == ship_form::zip || memcmp(first, kStreamMagic, 8) == 0);
  out->fd = std::move(fd);
  out->size = static_cast<uint64_t>(st.st_size);
  return 1;
}

// The directory fd is closed before the tree is removed. With FTW_DEPTH, nftw visits the contents
// before their directory, and FTW_PHYS removes links rather than following them.
work_area::~work_area() {
  dir.reset();
  if (!path.empty()) nftw(path.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

int work_area::make() {
  const char* tmp = getenv("TMPDIR");
  // TMPDIR is used only when it is absolute; otherwise /tmp is used, so the pattern is always an
  // absolute path.
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/morvia-pack-XXXXXX";
  // mkdtemp fills the X's in place and creates the directory with mode 0700. On failure, the
  // message gives the parent by cutting the pattern at its last '/'.
  if (mkdtemp(pattern.data()) == nullptr) {
    return pack_error(0, "cannot create a directory to work in under " +
                             pattern.substr(0, pattern.rfind('/')) + ": " + strerror(errno) +
                             " (set TMPDIR to a writable directory)");
  }
  path = pattern;
  // O_NOFOLLOW and O_DIRECTORY make sure the fd refers to the directory just created and not to a
  // link put in its place.
  dir.reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return pack_error(0, "cannot open " + path);
  return 1;
}

bool read_entry(int dir, const char* name, size_t limit, std::string* out) {
  // The fd is opened first and checked with fstat, so the type and size tests apply to the very
  // file that is read. O_NOFOLLOW makes a link in dir fail to open.
  unique_fd fd(openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > limit) {
    return false;
  }
  // The buffer is sized from fstat. A file that grows afterwards is read only up to its old size,
  // and one that shrinks makes pread_all fail.
  out->assign(static_cast<size_t>(st.st_size), '\0');
  // A zero-byte file succeeds with no read at all.
  return out->empty() || pread_all(fd.get(), 0, out->data(), out->size());
}

int signature_verifies(const work_area& work, const std::string& manifest,
                       const std::string& signature, const pack_public_key& key) {
  // A directory of its own each time: the check leaves public.pem and
  // manifest.sig behind, and refuses a public.pem that is already there.
  char name[] = "sig-XXXXXX";
  std::string pattern = work.path + "/" + name;
  // mkdtemp rewrites the X's in pattern, so each call gets a new directory under the work area,
  // even when the same key is tried twice.
  if (mkdtemp(pattern.data()) == nullptr) return 0;
  unique_fd dir(open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Both files go into the fresh directory under the names the installer's check looks for, and
  // any write failure counts as not verifying.
  if (!dir.ok() || !cfg_atomic(dir.get(), kManifestFile, manifest.data(), manifest.size()) ||
      !cfg_atomic(dir.get(), kSignatureFile, signature.data(), signature.size())) {
    return 0;
  }
  return morvia_verify_signature_with(
      dir.get(), reinterpret_cast<const unsigned char*>(key.pem.data()), key.pem.size());
}

// The checks run in a fixed order and the first failure is returned, so one message names one
// rule. An empty result means every rule here passed.
std::string explain_manifest(const json_val* root, file_set row) {
  const bool update = row == file_set::update;
  const std::string fix = update ? kRebuildUpdate : kRebuildPackage;
  if (root == nullptr || !root->IsObject()) return "manifest.json is not a JSON object: " + fix;
  const json_val* files = field(root, "files");
  if (files == nullptr || !files->IsArray()) {
    return "the manifest's \"files\" is missing, given twice or not an array: " + fix;
  }
  int64_t number = 0;
  if (!json_int(field(root, "schema"), &number) || number != 1) {
    return "the manifest's \"schema\" must be the number 1 (given once): " + fix;
  }
  char release[kReleaseIdLength + 1];
  if (!cfg_str(root, "release", release, sizeof release, false) || !inst_release_id(release)) {
    return "the manifest's \"release\" must be 32 lowercase hexadecimal characters: " + fix;
  }
  const json_val* revision = field(root, "revision");
  uint64_t value = 0;
  // For an install manifest, revision may be left out, but if present it must be in range. For an
  // update, it is required, because a null field fails json_uint.
  if ((revision != nullptr || update) &&
      (!json_uint(revision, &value) || value < 1 || value > kRevisionMax)) {
    return std::string("the manifest's \"revision\" must be a whole number 1..2147483647") +
           (update ? " (an update needs one)" : "") + ": " + fix + " --revision N";
  }
  if (update) {
    const char* product = text(field(root, "product"), sizeof kProductName - 1);
    if (product == nullptr || strcmp(product, kProductName) != 0) {
      return std::string("the manifest's \"product\" must be \"") + kProductName + "\": " + fix;
    }
    if (!json_int(field(root, "update_format"), &number) || number != 1) {
      return "the manifest's \"update_format\" must be the number 1: " + fix;
    }
    const char* v = text(field(root, "version"), kVersionText - 1);
    bool alphabet = v != nullptr;
    // Each character must come from the allowed set; a null or too-long version leaves alphabet
    // false, so the loop does not run.
    for (const char* c = v; alphabet && *c != '\0'; ++c) {
      alphabet =
          strchr("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz.-", *c) != nullptr;
    }
    if (!alphabet) {
      return "the manifest's \"version\" must be 1 to 63 letters, digits, '.' or '-' (an update "
             "needs one): " +
             fix + " --version V";
    }
  }
  // legacy and logo are inferred from the names at fixed positions, and they choose which
  // component list every later check compares against.
  const bool legacy = inst_manifest_name(files, kHomeWatchIndex, kHomeWatchName) != 0;
  const bool logo = inst_manifest_name(files, kLogoIndex, kLogoName) != 0;
  const uint32_t count = files->Size();
  // The count is checked against the slot count first, so inst_file_set_accepted and the entry
  // loop never see more entries than there are slots.
  if (count > kComponentSlots || !inst_file_set_accepted(row, count, legacy, logo)) {
    std::string why = "the manifest lists " + std::to_string(count) + " files" +
                      (logo ? " with logo.png at position 8" : " without logo.png at position 8") +
                      (legacy ? " and home-watch at position 5" : "");
    // If the same list would be accepted for a rollback, the message names the legacy package
    // instead of the general rule.
    if (legacy && inst_file_set_accepted(file_set::rollback, count, legacy, logo)) {
      return why +
             ": a legacy home-watch package, which the installer takes only for a "
             "rollback; put morvia-entry in place of home-watch and " +
             fix;
    }
    return why +
           "; the installer takes 11 files without logo.png or 12 with it, in the fixed "
           "order: " +
           fix;
  }
  // The sum is kept in 64 bits. With at most kComponentSlots entries, each bounded by the entry
  // rules, it cannot overflow before the limit check.
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    package_file pf{};
    if (!inst_manifest_entry(files, i, legacy, logo, &pf)) {
      return explain_entry(files, i, legacy, logo);
    }
    total += pf.size;
  }
  if (total > kPackageTotalLimit) {
    return "the files total " + std::to_string(total) +
           " bytes, more than 64 MiB (67108864), the most a release may hold: make the "
           "components smaller";
  }
  return "";
}

std::string explain_package(int dir) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a linked manifest show up as a link, so it is reported as not a
  // regular file instead of being followed.
  if (fstatat(dir, kManifestFile, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return "manifest.json is missing: give the directory morvia-pack package wrote";
  }
  if (!S_ISREG(st.st_mode)) {
    return "manifest.json is not a regular file (a link or a directory): " + kRebuildPackage;
  }
  if (st.st_nlink != 1) {
    return "manifest.json has " + std::to_string(st.st_nlink) +
           " hard links; the installer reads only a file with one: copy the package instead of "
           "linking it";
  }
  std::string manifest;
  // The stat size is tested first so that an oversized manifest gets this message without being
  // opened; read_entry then repeats the limit on the fd it actually reads.
  if (st.st_size > 65536 || !read_entry(dir, kManifestFile, 65536, &manifest)) {
    return "manifest.json is larger than 65536 bytes or unreadable: " + kRebuildPackage;
  }
  json_handle doc;
  if (!json_read(manifest.data(), manifest.size(), doc)) {
    return "manifest.json is not strict JSON (UTF-8, no comments, no trailing commas, one "
           "value): " +
           kRebuildPackage;
  }
  package_record record{};
  if (!inst_manifest_record(doc.root(), file_set::install, &record)) {
    std::string why = explain_manifest(doc.root(), file_set::install);
    // The reader refused but the walk found nothing, so a general sentence stands in for an empty
    // one.
    return why.empty() ? "the manifest breaks a rule of the installer: " + kRebuildPackage : why;
  }
  // Each component is checked in the order the reader uses: present, regular, one link, the
  // manifest's size, then its sha256. The first fault found is reported.
  for (uint32_t i = 0; i < record.count; ++i) {
    const char* name = inst_component_name(i, record.legacy, record.logo);
    const std::string shown = name;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return shown + " is missing from the package: " + kRebuildPackage;
    }
    if (!S_ISREG(st.st_mode)) {
      return shown + " is not a regular file (a link or a directory): put the file itself there";
    }
    if (st.st_nlink != 1) {
      return shown + " has " + std::to_string(st.st_nlink) +
             " hard links; the installer reads only a file with one: copy the package instead "
             "of linking it";
    }
    // The size is compared before hashing, so a changed length is reported with both numbers and
    // without reading the whole file.
    if (static_cast<uint64_t>(st.st_size) != record.files[i].size) {
      return shown + " is " + std::to_string(st.st_size) + " bytes, the manifest says " +
             std::to_string(record.files[i].size) +
             ": the file was changed after the package was made; " + kRebuildPackage;
    }
    char digest[kDigestText];
    if (!fs_hash_file(dir, name, kComponentSizeLimit, digest)) {
      return shown + " cannot be read: make it readable, then verify again";
    }
    if (strcmp(digest, record.files[i].sha256) != 0) {
      return shown +
             " does not match its sha256 in the manifest: the file was changed after "
             "the package was made; " +
             kRebuildPackage;
    }
  }
  return "";
}

std::string explain_unrecognised() {
  return kNeither;
}

std::string explain_update(int fd, uint64_t size, const work_area& work,
                           const pack_public_key& key) {
  // The size and empty-file checks come before any read, so a huge or empty file gets its message
  // without being opened further.
  if (size > kUpdateFileLimit) {
    return "the file is " + std::to_string(size) +
           " bytes, more than the 68157440 an update file may have: make the components smaller";
  }
  if (size == 0) return "the file is empty: give the file morvia-pack update wrote";
  unsigned char first[kStreamHead] = {};
  const size_t have = size < kStreamHead ? static_cast<size_t>(size) : kStreamHead;
  if (!pread_all(fd, 0, first, have)) return "the file cannot be read: verify it again";
  // A file too short to tell is cut off when it begins as one of the forms.
  const size_t zip_part = have < sizeof kZipLocal ? have : sizeof kZipLocal;
  const size_t magic_part = have < 8 ? have : 8;
  if (memcmp(first, kZipLocal, zip_part) != 0 && memcmp(first, kStreamMagic, magic_part) != 0) {
    return kNeither;
  }
  if (size < kStreamHead) {
    return "the file is " + std::to_string(size) +
           " bytes, too short for an update file (cut "
           "off?): " +
           kRebuildUpdate;
  }
  // The ZIP form is decided only here, once at least twelve bytes exist; anything else that got
  // past the prefix test is treated as the stream form.
  const bool zip = memcmp(first, kZipLocal, sizeof kZipLocal) == 0;
  ota_update_head head{};
  if (!ota_read_head(fd, size, &head)) {
    if (zip) {
      unsigned char end[kZipEndRecord] = {};
      // Seeking the end record in exactly the last 22 bytes tells a cut-off file or an archive
      // comment apart from a badly laid-out archive.
      if (size < kZipEndRecord || !pread_all(fd, size - kZipEndRecord, end, sizeof end) ||
          memcmp(end, kZipEnd, sizeof kZipEnd) != 0) {
        return "the ZIP archive has no end record in its last 22 bytes: the file is cut off, or "
               "carries an archive comment; " +
               kRebuildUpdate + " --format zip";
      }
      return "the ZIP archive is not in the form the installer reads (manifest.json, "
             "manifest.sig, then the release files in manifest order, every entry stored, no "
             "data descriptor, extra field or comment, packed without gaps; a cut-off file also "
             "ends so): " +
             kRebuildUpdate + " --format zip";
    }
    // Bytes 8 to 11 hold the manifest length in big-endian order; for example, 00 00 01 00 gives
    // 256.
    const uint32_t length = (static_cast<uint32_t>(first[8]) << 24) |
                            (static_cast<uint32_t>(first[9]) << 16) |
                            (static_cast<uint32_t>(first[10]) << 8) | first[11];
    if (length < 1 || length > kUpdateManifestLimit) {
      return "the stream header gives a manifest length of " + std::to_string(length) +
             ", outside 1..65536: the file is damaged; " + kRebuildUpdate;
    }
    // With a 256-byte signature, a length of 256 needs 12 + 256 + 256 = 524 bytes, so a shorter
    // file is reported as cut off.
    return "the file ends inside its head: " + std::to_string(size) + " bytes, the signature " +
           "and manifest need " + std::to_string(kStreamHead + kUpdateSignatureSize + length) +
           " (cut off?); " + kRebuildUpdate;
  }
  const std::string manifest(head.manifest.data(), head.manifest.size());
  const std::string signature(reinterpret_cast<const char*>(head.signature), kUpdateSignatureSize);
  if (!signature_verifies(work, manifest, signature, key)) {
    std::string why = "manifest.sig does not verify with the key " + key.fingerprint + " (" +
                      key.path + "): the file was signed with another key, or its manifest was " +
                      "changed after signing";
    // The simulator's default key is tried only when the user's key is a different file, so that
    // an update built without --key gets a pointed message.
    pack_public_key sim;
    const bool sim_key = key.path != pack_default_public_key() &&
                         pack_load_public_key(pack_default_public_key(), &sim, true) == 1 &&
                         signature_verifies(work, manifest, signature, sim);
    if (sim_key) {
      why +=
          "; it verifies with the simulator's key, so it was made without --key: build it "
          "again with morvia-pack update --key PRIVATE.pem";
    } else {
      why +=
          "; sign it with the private half of this key (morvia-pack update --key), or "
          "verify with the signer's public key (--key)";
    }
    return why;
  }
  json_handle doc;
  if (!json_read(manifest.data(), manifest.size(), doc)) {
    return "the manifest is not strict JSON: " + kRebuildUpdate;
  }
  package_record record{};
  char version[kVersionText];
  if (!ota_update_manifest(doc.root(), &record, version)) {
    std::string why = explain_manifest(doc.root(), file_set::update);
    return why.empty() ? "the manifest breaks a rule of the update reader: " + kRebuildUpdate : why;
  }
  // Only the ZIP form carries its own entry count. In it, manifest.json and manifest.sig come
  // first, so the table's files count covers only the release files.
  if (head.zip && record.count != head.table.files) {
    return "the archive holds " + std::to_string(head.table.files) +
           " release files, the manifest lists " + std::to_string(record.count) + ": " +
           kRebuildUpdate;
  }
  ota_update_info info{};
  ota_release_layout layout{};
  if (!ota_parse_container(&head, &record, &info, &layout)) {
    if (head.zip) {
      for (uint32_t i = 0; i < record.count; ++i) {
        // entries[i + 2] skips the manifest and signature entries, which put the release files two
        // places in.
        if (head.table.entries[i + 2].size != record.files[i].size) {
          return std::string("the archive's ") + expected_name(i, false, record.logo) + " is " +
                 std::to_string(head.table.entries[i + 2].size) + " bytes, the manifest says " +
                 std::to_string(record.files[i].size) + ": " + kRebuildUpdate;
        }
      }
    }
    // Adding every release file's size to head.data gives the length the file would need; a short
    // file is reported against that sum.
    uint64_t needed = head.data;
    for (uint32_t i = 0; i < record.count; ++i) needed += record.files[i].size;
    return "the file ends before its release files do: " + std::to_string(size) +
           " bytes, its manifest needs " + std::to_string(needed) + " (cut off?); " +
           kRebuildUpdate;
  }
  // One buffer is reused for every file, and each file is hashed in pieces of at most
  // kExtractChunk bytes, so no whole component is held in memory.
  std::vector<unsigned char> chunk(kExtractChunk);
  for (uint32_t i = 0; i < record.count; ++i) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    uint64_t at = layout.offset[i];
    uint32_t left = record.files[i].size;
    while (left > 0) {
      const size_t n = left < chunk.size() ? left : chunk.size();
      if (!pread_all(fd, at, chunk.data(), n)) return "the file cannot be read: verify again";
      sha256_update(&ctx, chunk.data(), n);
      at += n;
      left -= static_cast<uint32_t>(n);
    }
    uint8_t raw[32];
    sha256_final(&ctx, raw);
    char digest[kDigestText];
    sha256_text(raw, digest);
    if (strcmp(digest, record.files[i].sha256) != 0) {
      return "release file " + expected_name(i, false, record.logo) +
             " does not match its sha256 in the signed manifest: the file was changed after "
             "signing; " +
             kRebuildUpdate;
    }
  }
  // Only the stream form has to end exactly where its last release file ends; any byte after it is
  // reported with its count.
  if (!head.zip && size != layout.end) {
    const uint64_t extra = size - layout.end;
    return std::to_string(extra) + (extra == 1 ? " byte follows" : " bytes follow") +
           " the last release file; the stream form ends right after it: " + kRebuildUpdate;
  }
  return "";
}
