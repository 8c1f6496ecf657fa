// morvia-pack update: an update file from a package directory.
//
// The package is read with the installer's own package reader and its
// manifest checked with the update reader's rules, so a file this command
// writes is one the installer accepts (when signed with the key it trusts).
// The manifest is signed again with --key, then written with the release
// files in one of the two forms:
//   stream  "MORUPD1\n", the manifest length (32-bit big-endian), the 256-byte
//           signature, the manifest, the release files back to back;
//   zip     a plain ZIP archive: manifest.json, manifest.sig, then the release
//           files in manifest order, every entry stored, no data descriptors,
//           extra fields or comments, packed without gaps.
// The file is assembled beside OUT_FILE and renamed into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/buffer.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "fs/read.h"
#include "json/json.h"
#include "pack.h"
#include "package/manifest.h"
#include "update/container.h"

namespace {

struct update_options {
  std::string key;
  std::string format;
  std::string package;
  std::string out;
};

// One member of the archive or stream, in order.
struct member {
  std::string name;
  std::string path;  // file to copy, or empty for the bytes below
  std::string bytes;
  uint32_t size = 0;
  uint32_t crc = 0;
  mode_t mode = 0644;
};

// DOS date and time of every ZIP entry: 1980-01-01 00:00, the earliest the
// format can say, so the same package always gives the same file.
constexpr uint16_t kDosTime = 0;
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr uint16_t kMadeBy = (3 << 8) | 20;  // Unix, ZIP 2.0
constexpr uint16_t kNeeded = 10;             // stored entries need ZIP 1.0

uint32_t crc_table_entry(uint32_t n) {
  uint32_t c = n;
  for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  return c;
}

uint32_t crc_update(uint32_t crc, const unsigned char* p, size_t n) {
  static uint32_t table[256];
  static bool made = false;
  if (!made) {
    for (uint32_t i = 0; i < 256; ++i) table[i] = crc_table_entry(i);
    made = true;
  }
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put32_be(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

int parse_options(int argc, char** argv, update_options* o) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      for (++i; i < argc; ++i) positional.push_back(argv[i]);
      break;
    }
    if (arg.rfind("--", 0) != 0) {
      positional.push_back(arg);
      continue;
    }
    if (arg != "--key" && arg != "--format") {
      return pack_error(kPackRefused, "unknown option '" + arg + "'");
    }
    if (i + 1 >= argc) return pack_error(kPackRefused, arg + " needs a value");
    (arg == "--key" ? o->key : o->format) = argv[++i];
  }
  if (o->format != "stream" && o->format != "zip") {
    return pack_error(kPackRefused, "--format stream or --format zip is required");
  }
  if (positional.size() != 2) return pack_error(kPackRefused, "PACKAGE_DIR and OUT_FILE expected");
  o->package = positional[0];
  o->out = positional[1];
  if (o->key.empty()) o->key = pack_default_key();
  if (access(o->key.c_str(), R_OK) != 0) {
    return pack_error(kPackRefused, "cannot read the private key " + o->key);
  }
  return 1;
}

// Streams a file of exactly `size` bytes to out (or only through the CRC when
// out is -1). 1 when the size held.
int copy_file(const std::string& path, uint32_t size, int out, uint32_t* crc) {
  unique_fd in(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.ok()) return 0;
  std::vector<unsigned char> buf(1 << 16);
  uint64_t done = 0;
  uint32_t c = 0;
  for (;;) {
    ssize_t n = read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
    if (done > size) return 0;
    c = crc_update(c, buf.data(), static_cast<size_t>(n));
    if (out >= 0) {
      size_t off = 0;
      while (off < static_cast<size_t>(n)) {
        ssize_t w = write(out, buf.data() + off, static_cast<size_t>(n) - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 0;
        off += static_cast<size_t>(w);
      }
    }
  }
  if (done != size) return 0;
  *crc = c;
  return 1;
}

int write_text(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = write(fd, s.data() + off, s.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    off += static_cast<size_t>(w);
  }
  return 1;
}

int write_member(int fd, const member& m) {
  if (m.path.empty()) return write_text(fd, m.bytes);
  uint32_t crc = 0;
  return copy_file(m.path, m.size, fd, &crc) && crc == m.crc;
}

// The 26 bytes every local and central header share, from "version needed"
// on: version, flags, method, time, date, CRC-32, sizes, name length.
std::string shared_fields(const member& m) {
  std::string s;
  put16(s, kNeeded);
  put16(s, 0);
  put16(s, 0);
  put16(s, kDosTime);
  put16(s, kDosDate);
  put32(s, m.crc);
  put32(s, m.size);
  put32(s, m.size);
  put16(s, static_cast<uint16_t>(m.name.size()));
  return s;
}

int write_zip(int fd, const std::vector<member>& members) {
  std::string central;
  uint32_t offset = 0;
  for (const member& m : members) {
    std::string local = "PK\x03\x04";
    local += shared_fields(m);
    put16(local, 0);  // extra field length
    local += m.name;
    if (!write_text(fd, local) || !write_member(fd, m)) return 0;

    central += "PK\x01\x02";
    put16(central, kMadeBy);
    central += shared_fields(m);
    put16(central, 0);  // extra field length
    put16(central, 0);  // comment length
    put16(central, 0);  // disk number
    put16(central, 0);  // internal attributes
    put32(central, static_cast<uint32_t>(S_IFREG | m.mode) << 16);
    put32(central, offset);
    central += m.name;
    offset += static_cast<uint32_t>(local.size()) + m.size;
  }
  std::string end = "PK\x05\x06";
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<uint16_t>(members.size()));
  put16(end, static_cast<uint16_t>(members.size()));
  put32(end, static_cast<uint32_t>(central.size()));
  put32(end, offset);
  put16(end, 0);  // no archive comment
  return write_text(fd, central) && write_text(fd, end);
}

int write_stream(int fd, const std::vector<member>& members) {
  std::string head(kStreamMagic, 8);
  put32_be(head, members[0].size);
  if (!write_text(fd, head) || !write_member(fd, members[1]) || !write_member(fd, members[0])) {
    return 0;
  }
  for (size_t i = 2; i < members.size(); ++i) {
    if (!write_member(fd, members[i])) return 0;
  }
  return 1;
}

std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Removes the temporaries unless they were handed over.
struct temp_files {
  std::vector<std::string> paths;
  ~temp_files() {
    for (const std::string& p : paths) unlink(p.c_str());
  }
};

// The package as the installer reads it, and its manifest as an update
// manifest. 1, or the exit status.
int check_package(const update_options& o, package_record* record, std::string* manifest) {
  unique_fd dir(open(o.package.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return pack_error(kPackRefused, "cannot open package directory " + o.package);
  if (!inst_package_read(dir.get(), record, false)) {
    return pack_error(kPackRefused,
                      o.package + " is not a package an update may carry: " + inst_error);
  }
  if (!pack_read_small(o.package + "/" + kManifestFile, kUpdateManifestLimit, manifest)) {
    return pack_error(kPackFailed, "cannot read " + o.package + "/" + kManifestFile);
  }
  json_handle doc;
  package_record update{};
  char version[kVersionText];
  if (!json_read(manifest->data(), manifest->size(), doc) ||
      !ota_update_manifest(doc.root(), &update, version)) {
    return pack_error(kPackRefused, "the manifest of " + o.package +
                                        " is not an update manifest (schema 1, product " +
                                        kProductName +
                                        ", update_format 1, a revision and a version needed)");
  }
  return 1;
}

}  // namespace

int pack_update(int argc, char** argv) {
  update_options o;
  if (int s = parse_options(argc, argv, &o); s != 1) return s;
  struct stat existing {};
  if (lstat(o.out.c_str(), &existing) == 0) return pack_error(kPackRefused, o.out + " exists");

  package_record record{};
  std::string manifest;
  if (int s = check_package(o, &record, &manifest); s != 1) return s;

  temp_files temps;
  std::string pattern = parent_of(o.out) + "/.morvia-update-XXXXXX";
  int raw = mkstemp(pattern.data());
  if (raw < 0) return pack_error(kPackFailed, "cannot create a file beside " + o.out);
  unique_fd out(raw);
  temps.paths.push_back(pattern);
  const std::string signature_path = pattern + ".sig";
  const std::string manifest_path = pattern + ".json";
  temps.paths.push_back(signature_path);
  temps.paths.push_back(manifest_path);

  // The manifest is signed as read, from a copy, so a change to the package
  // after the check cannot slip in unsigned.
  unique_fd copy(open(manifest_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!copy.ok() || !write_text(copy.get(), manifest)) {
    return pack_error(kPackFailed, "cannot write " + manifest_path);
  }
  copy.reset();
  if (!pack_sign(o.key, manifest_path, signature_path)) return kPackFailed;
  std::string signature;
  if (!pack_read_small(signature_path, 4096, &signature) ||
      signature.size() != kUpdateSignatureSize) {
    return pack_error(kPackFailed, "the signature is not 256 bytes: " + o.key +
                                       " is not an RSA 2048-bit private key");
  }

  std::vector<member> members;
  members.push_back({kManifestFile, "", manifest, static_cast<uint32_t>(manifest.size()), 0, 0644});
  members.push_back({kSignatureFile, "", signature, kUpdateSignatureSize, 0, 0644});
  for (member& m : members) {
    m.crc = crc_update(0, reinterpret_cast<const unsigned char*>(m.bytes.data()), m.bytes.size());
  }
  for (uint32_t i = 0; i < record.count; ++i) {
    member m;
    m.name = inst_component_name(i, false, record.logo);
    m.path = o.package + "/" + m.name;
    m.size = record.files[i].size;
    m.mode = record.logo && i == kLogoIndex ? 0644 : 0755;
    if (!copy_file(m.path, m.size, -1, &m.crc)) {
      return pack_error(kPackFailed, "cannot read " + m.path + " (changed while read?)");
    }
    members.push_back(m);
  }

  const int written =
      o.format == "zip" ? write_zip(out.get(), members) : write_stream(out.get(), members);
  if (!written || fchmod(out.get(), 0600) != 0 || fsync(out.get()) != 0) {
    return pack_error(kPackFailed, "cannot write " + pattern + " (package changed while read?)");
  }
  struct stat st {};
  if (fstat(out.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kUpdateFileLimit) {
    return pack_error(kPackRefused, "the update file would exceed 68157440 bytes");
  }
  if (o.format == "zip") {
    ota_zip_table table{};
    if (!ota_zip_open(out.get(), static_cast<uint64_t>(st.st_size), &table)) {
      return pack_error(kPackFailed, "the written archive does not read back");
    }
  }
  if (link(pattern.c_str(), o.out.c_str()) != 0) {
    return pack_error(errno == EEXIST ? kPackRefused : kPackFailed,
                      "cannot move the update file to " + o.out + ": " + strerror(errno));
  }
  return kPackOk;
}
