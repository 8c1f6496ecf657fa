// The update file past its signature, from arbitrary bytes: the bytes as a
// memory file, their head read as the update reader reads it, then the
// container parsed as the reader parses it once the signature has verified
// (here every manifest counts as signed: the publisher is the attacker), and
// the release files extracted into a payload directory on /dev/shm.
//
// Checks, beyond memory safety:
// - the head is what the bytes say: the stream form's magic, length,
//   signature and manifest where they belong; the ZIP form's manifest and
//   signature at their entries;
// - an accepted container names the release files of its file set in order,
//   each as the manifest does, with a valid digest text and size; the files
//   lie back to back from the end of the manifest (stream) or at their
//   entries (ZIP), inside the file; the sizes add up to the record's total;
// - a refusal after the manifest passed has a cause in the layout (a file
//   past the end, a ZIP entry of another size), and then still names the
//   update; one before it names nothing;
// - each release file extracts exactly when its bytes have the manifest's
//   digest, and then as a private copy of exactly those bytes; when all do,
//   the package reader accepts the payload with the same record;
// - the accepted container written again in both forms reads back to the
//   same record, version and file contents, without trailing bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/unique_fd.h"
#include "digest/sha256.h"
#include "fs/atomic.h"
#include "fs/dir.h"
#include "fs/read.h"
#include "fs/tree.h"
#include "fuzz_check.h"
#include "package/version.h"
#include "update/container.h"

namespace {

constexpr size_t kStreamHead = 12 + kUpdateSignatureSize;  // magic, length, signature

// One memory file for the inputs and one private scratch directory for the
// payloads, for the whole run.
int input_file() {
  static int fd = -1;
  if (fd < 0) fd = memfd_create("update", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  return fd;
}

char scratch_path[] = "/dev/shm/morvia-fuzz-XXXXXX";

void remove_scratch() {
  unique_fd dir(open(scratch_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.ok()) ota_remove_tree(dir.get(), kPayloadDir);
  rmdir(scratch_path);
}

int scratch_dir() {
  static int fd = -1;
  if (fd < 0) {
    FUZZ_CHECK(mkdtemp(scratch_path) != nullptr);
    atexit(remove_scratch);
    fd = open(scratch_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
  }
  return fd;
}

// Puts bytes into the memory file as its whole contents, position at 0.
void fill(int fd, const void* bytes, size_t size) {
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  size_t done = 0;
  while (done < size) {
    ssize_t n =
        pwrite(fd, static_cast<const char*>(bytes) + done, size - done, static_cast<off_t>(done));
    FUZZ_CHECK(n > 0 || (n < 0 && errno == EINTR));
    if (n > 0) done += static_cast<size_t>(n);
  }
  FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
}

uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

bool lower_hex(const char* s, size_t n) {
  if (strlen(s) != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

bool same_record(const package_record& a, const package_record& b) {
  if (a.legacy != b.legacy || a.logo != b.logo || a.count != b.count || a.revision != b.revision ||
      a.total != b.total || strcmp(a.release, b.release) != 0) {
    return false;
  }
  for (uint32_t i = 0; i < a.count; ++i) {
    if (a.files[i].size != b.files[i].size || strcmp(a.files[i].sha256, b.files[i].sha256) != 0)
      return false;
  }
  return true;
}

void check_head(const uint8_t* data, size_t size, const ota_update_head& head) {
  FUZZ_CHECK(head.file_size == size);
  const size_t length = head.manifest.size();
  FUZZ_CHECK(length >= 1 && length <= kUpdateManifestLimit);
  if (head.zip) {
    FUZZ_CHECK(memcmp(data, "PK\x03\x04", 4) == 0);
    const ota_zip_entry& manifest = head.table.entries[0];
    const ota_zip_entry& signature = head.table.entries[1];
    FUZZ_CHECK(manifest.size == length && manifest.offset + length <= size);
    FUZZ_CHECK(memcmp(data + manifest.offset, head.manifest.data(), length) == 0);
    FUZZ_CHECK(signature.size == kUpdateSignatureSize && signature.offset + signature.size <= size);
    FUZZ_CHECK(memcmp(data + signature.offset, head.signature, kUpdateSignatureSize) == 0);
    FUZZ_CHECK(head.data == 0);
    return;
  }
  FUZZ_CHECK(memcmp(data, kStreamMagic, 8) == 0);
  FUZZ_CHECK(be32(data + 8) == length);
  FUZZ_CHECK(head.data == kStreamHead + length && head.data <= size);
  FUZZ_CHECK(memcmp(data + 12, head.signature, kUpdateSignatureSize) == 0);
  FUZZ_CHECK(memcmp(data + kStreamHead, head.manifest.data(), length) == 0);
}

// What the manifest says of its files, read independently of the parser.
void check_names(const ota_update_head& head, const package_record& r) {
  json_handle doc;
  FUZZ_CHECK(json_read(head.manifest.data(), head.manifest.size(), doc) == 1);
  const json_val* files = field(doc.root(), "files");
  FUZZ_CHECK(files != nullptr && files->IsArray() && files->Size() == r.count);
  for (uint32_t i = 0; i < r.count; ++i) {
    const char* expected = inst_component_name(i, false, r.logo);
    FUZZ_CHECK(expected != nullptr && fs_component(expected) == 1);
    const json_val* entry = &(*files)[static_cast<rapidjson::SizeType>(i)];
    const char* name = text(field(entry, "name"), 63);
    FUZZ_CHECK(name != nullptr && strcmp(name, expected) == 0);
    const char* digest = text(field(entry, "sha256"), 64);
    FUZZ_CHECK(digest != nullptr && strcmp(digest, r.files[i].sha256) == 0);
  }
}

void check_accepted(const ota_update_head& head, const package_record& r,
                    const ota_update_info& info, const ota_release_layout& l) {
  FUZZ_CHECK(r.count == 11 || r.count == 12);
  FUZZ_CHECK(r.logo == (r.count == 12) && !r.legacy);
  FUZZ_CHECK(r.revision >= 1 && r.revision <= kRevisionMax);
  FUZZ_CHECK(lower_hex(r.release, kReleaseIdLength) && strcmp(info.release, r.release) == 0);
  FUZZ_CHECK(morvia_version_text(info.version));
  FUZZ_CHECK(l.count == r.count);
  if (head.zip) FUZZ_CHECK(r.count == head.table.files);
  check_names(head, r);
  uint64_t total = 0;
  uint64_t next = head.data;
  for (uint32_t i = 0; i < r.count; ++i) {
    const uint32_t size = r.files[i].size;
    FUZZ_CHECK(size >= 1 && size <= kComponentSizeLimit);
    FUZZ_CHECK(lower_hex(r.files[i].sha256, 64));
    if (head.zip) {
      FUZZ_CHECK(l.offset[i] == head.table.entries[i + 2].offset);
      FUZZ_CHECK(size == head.table.entries[i + 2].size);
    } else {
      FUZZ_CHECK(l.offset[i] == next);  // back to back from the manifest's end
    }
    FUZZ_CHECK(l.offset[i] >= (head.zip ? 0 : head.data));
    next = l.offset[i] + size;
    FUZZ_CHECK(next <= head.file_size);
    total += size;
  }
  FUZZ_CHECK(l.end == next);
  FUZZ_CHECK(total == r.total && total <= kPackageTotalLimit);
}

// A refusal names the update exactly when its manifest passed (and a ZIP has
// as many files); it then has its cause in the layout.
void check_refused(const ota_update_head& head, const ota_update_info& info) {
  json_handle doc;
  package_record r{};
  char version[kVersionText] = {};
  const bool passed = json_read(head.manifest.data(), head.manifest.size(), doc) == 1 &&
                      ota_update_manifest(doc.root(), &r, version) == 1;
  if (info.release[0] == '\0') {
    // Nothing named: the manifest failed, or a ZIP has another number of files.
    FUZZ_CHECK(info.version[0] == '\0');
    FUZZ_CHECK(!passed || (head.zip && r.count != head.table.files));
    return;
  }
  FUZZ_CHECK(passed);
  FUZZ_CHECK(strcmp(version, info.version) == 0 && strcmp(r.release, info.release) == 0);
  bool cause = false;
  uint64_t end = head.data;
  for (uint32_t i = 0; i < r.count; ++i) {
    if (head.zip) {
      cause = cause || head.table.entries[i + 2].size != r.files[i].size;
    } else {
      end += r.files[i].size;
    }
  }
  if (!head.zip) cause = end > head.file_size;
  FUZZ_CHECK(cause);
}

// Each release file on its own: extracted exactly when its bytes carry the
// manifest's digest, and then a private copy of them. 1 when all were.
bool check_extraction(int fd, const uint8_t* data, const package_record& r,
                      const ota_release_layout& l, int payload) {
  bool all = true;
  for (uint32_t i = 0; i < r.count; ++i) {
    const char* name = inst_component_name(i, false, r.logo);
    const uint32_t size = r.files[i].size;
    char digest[kDigestText];
    inst_hash(data + l.offset[i], size, digest);
    const bool matches = strcmp(digest, r.files[i].sha256) == 0;
    FUZZ_CHECK(lseek(fd, static_cast<off_t>(l.offset[i]), SEEK_SET) ==
               static_cast<off_t>(l.offset[i]));
    const int extracted = ota_extract_file(fd, payload, name, size, r.files[i].sha256);
    FUZZ_CHECK(extracted == (matches ? 1 : 0));
    if (!extracted) {
      all = false;
      continue;
    }
    FUZZ_CHECK(lseek(fd, 0, SEEK_CUR) == static_cast<off_t>(l.offset[i] + size));
    wiped_buffer copy;
    struct stat st {};
    FUZZ_CHECK(inst_read(payload, name, kComponentSizeLimit, copy, &st) == 1);
    FUZZ_CHECK(copy.size() == size && memcmp(copy.data(), data + l.offset[i], size) == 0);
    FUZZ_CHECK((st.st_mode & 07777) == 0600 && st.st_uid == geteuid());
  }
  return all;
}

void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The parts written again as a stream or as a ZIP of the accepted form (the
// CRC-32 values left 0: nothing reads them).
std::string stream_again(const ota_update_head& head, const std::string* files, uint32_t count) {
  const uint32_t length = static_cast<uint32_t>(head.manifest.size());
  std::string s(kStreamMagic, 8);
  for (int i = 3; i >= 0; --i) s += static_cast<char>((length >> (8 * i)) & 0xFF);
  s.append(reinterpret_cast<const char*>(head.signature), kUpdateSignatureSize);
  s.append(head.manifest.data(), length);
  for (uint32_t i = 0; i < count; ++i) s += files[i];
  return s;
}

std::string zip_again(const ota_update_head& head, const std::string* files, uint32_t count,
                      bool logo) {
  std::string local;
  std::string central;
  for (uint32_t i = 0; i < count + 2; ++i) {
    const char* name = i == 0   ? kManifestFile
                       : i == 1 ? kSignatureFile
                                : inst_component_name(i - 2, false, logo);
    const std::string data =
        i == 0   ? std::string(head.manifest.data(), head.manifest.size())
        : i == 1 ? std::string(reinterpret_cast<const char*>(head.signature), kUpdateSignatureSize)
                 : files[i - 2];
    std::string shared;  // version needed .. name length, in both headers
    put16(shared, 10);
    put16(shared, 0);
    put16(shared, 0);
    put16(shared, 0);
    put16(shared, 0x21);
    put32(shared, 0);
    put32(shared, static_cast<uint32_t>(data.size()));
    put32(shared, static_cast<uint32_t>(data.size()));
    put16(shared, static_cast<uint32_t>(strlen(name)));
    const uint32_t offset = static_cast<uint32_t>(local.size());
    local += std::string("PK\x03\x04", 4) + shared;
    put16(local, 0);
    local += name;
    local += data;
    central += std::string("PK\x01\x02", 4);
    put16(central, (3 << 8) | 20);
    central += shared;
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0100600u << 16);
    put32(central, offset);
    central += name;
  }
  std::string end("PK\x05\x06", 4);
  put16(end, 0);
  put16(end, 0);
  put16(end, count + 2);
  put16(end, count + 2);
  put32(end, static_cast<uint32_t>(central.size()));
  put32(end, static_cast<uint32_t>(local.size()));
  put16(end, 0);
  return local + central + end;
}

// The written form reads back, head and container, to the same update.
void check_again(const std::string& bytes, bool zip, const package_record& r,
                 const ota_update_info& info, const std::string* files) {
  static int fd = memfd_create("update-again", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  fill(fd, bytes.data(), bytes.size());
  ota_update_head head{};
  FUZZ_CHECK(ota_read_head(fd, bytes.size(), &head) == 1);
  FUZZ_CHECK(head.zip == zip);
  package_record again{};
  ota_update_info again_info{};
  ota_release_layout layout{};
  FUZZ_CHECK(ota_parse_container(&head, &again, &again_info, &layout) == 1);
  FUZZ_CHECK(same_record(again, r));
  FUZZ_CHECK(strcmp(again_info.version, info.version) == 0);
  FUZZ_CHECK(strcmp(again_info.release, info.release) == 0);
  for (uint32_t i = 0; i < r.count; ++i) {
    FUZZ_CHECK(bytes.compare(layout.offset[i], r.files[i].size, files[i]) == 0);
  }
  if (!zip) FUZZ_CHECK(layout.end == bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kUpdateFileLimit) return 0;  // refused before a byte is read
  const int fd = input_file();
  fill(fd, data, size);

  ota_update_head head{};
  if (!ota_read_head(fd, size, &head)) return 0;
  check_head(data, size, head);

  package_record record{};
  ota_update_info info{};
  ota_release_layout layout{};
  memset(&record, 0xA5, sizeof record);
  const package_record before = record;
  if (!ota_parse_container(&head, &record, &info, &layout)) {
    FUZZ_CHECK(memcmp(&record, &before, sizeof record) == 0);
    check_refused(head, info);
    return 0;
  }
  check_accepted(head, record, info, layout);

  // Extraction into a fresh payload; the whole payload, manifest included,
  // then reads as the package the manifest describes.
  const int scratch = scratch_dir();
  FUZZ_CHECK(ota_remove_tree(scratch, kPayloadDir) == 1);
  unique_fd payload = inst_child_dir(scratch, kPayloadDir);
  FUZZ_CHECK(payload.ok());
  if (check_extraction(fd, data, record, layout, payload.get())) {
    FUZZ_CHECK(
        cfg_atomic(payload.get(), kManifestFile, head.manifest.data(), head.manifest.size()) == 1);
    package_record read{};
    FUZZ_CHECK(inst_package_read(payload.get(), &read, false) == 1);
    FUZZ_CHECK(same_record(read, record));
  }

  std::string files[kComponentSlots];
  for (uint32_t i = 0; i < record.count; ++i) {
    files[i].assign(reinterpret_cast<const char*>(data + layout.offset[i]), record.files[i].size);
  }
  check_again(stream_again(head, files, record.count), false, record, info, files);
  check_again(zip_again(head, files, record.count, record.logo), true, record, info, files);
  return 0;
}
