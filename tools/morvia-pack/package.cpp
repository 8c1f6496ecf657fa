// morvia-pack package: a package directory from a folder of component files.
//
// The file set is recognised from the names in SRC_DIR among the sets a
// package may have (11 or 12 files; the legacy home-watch forms of 11, 12 and
// 13 files, which only a rollback accepts). Everything is checked before any
// byte is written; the package is assembled in a temporary directory beside
// OUT_DIR, read back with the installer's own package reader, and renamed into
// place, so OUT_DIR is either absent/empty or complete.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "digest/sha256.h"
#include "pack.h"
#include "package/manifest.h"
#include "package/version.h"

namespace {

// Defaults are revision 1 and version "1.0.0". key stays empty until parse_options substitutes
// pack_default_key(). release has no default, so parse_options refuses a command line without it.
struct package_options {
  std::string key;
  std::string release;
  uint32_t revision = 1;
  std::string version = "1.0.0";
  std::string src;
  std::string out;
};

// Identifies one candidate file set for inst_component_name: the legacy home-watch form or not,
// with a logo or not, and its number of files. A zero count describes no files at all.
struct file_set_choice {
  bool legacy = false;
  bool logo = false;
  uint32_t count = 0;
};

// Wraps the text in single quotes without escaping anything, for messages only.
std::string quoted(const std::string& s) {
  return "'" + s + "'";
}

// The leading-digit test rejects empty text and any sign or space before from_chars runs. Parsing
// into 64 bits lets a large value fail the range test instead of wrapping. Trailing characters
// fail the end test, so "2x" is refused while "007" gives 7. "0" fails because the minimum is 1.
int parse_revision(const char* text, uint32_t* out) {
  size_t n = strlen(text);
  if (n == 0 || text[0] < '0' || text[0] > '9') return 0;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text, text + n, value);
  if (ec != std::errc() || end != text + n || value < 1 || value > kRevisionMax) return 0;
  *out = static_cast<uint32_t>(value);
  return 1;
}

// 1 parsed; otherwise the exit status to return (the message is printed).
int parse_options(int argc, char** argv, package_options* o) {
  bool have_release = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A bare "--" ends the options: every later argument is positional, even one beginning with
    // "--".
    if (arg == "--") {
      for (++i; i < argc; ++i) positional.push_back(argv[i]);
      break;
    }
    // Only words starting with "--" are options. "-k" or "-" is therefore taken as a directory
    // name.
    if (arg.rfind("--", 0) != 0) {
      positional.push_back(arg);
      continue;
    }
    if (arg != "--key" && arg != "--release" && arg != "--revision" && arg != "--version") {
      return pack_error(kPackRefused, "unknown option " + quoted(arg) +
                                          ": package takes --key, --release, --revision and "
                                          "--version (see morvia-pack --help)");
    }
    // The value is consumed verbatim, even if it looks like an option. For example, "--key
    // --release" uses "--release" as the key path.
    if (i + 1 >= argc) return pack_error(kPackRefused, arg + " needs a value after it");
    const char* value = argv[++i];
    if (arg == "--key") {
      o->key = value;
    } else if (arg == "--release") {
      if (!inst_release_id(value)) {
        return pack_error(kPackRefused, "bad release identifier " + quoted(value) +
                                            ": 32 lowercase hexadecimal characters expected");
      }
      o->release = value;
      have_release = true;
    } else if (arg == "--revision") {
      if (!parse_revision(value, &o->revision)) {
        return pack_error(kPackRefused, "bad revision " + quoted(value) +
                                            ": a whole number 1..2147483647 expected");
      }
    } else {
      morvia_version parsed{};
      if (!morvia_version_text(value) || !morvia_version_parse(value, &parsed)) {
        return pack_error(kPackRefused, "bad version " + quoted(value) +
                                            ": MAJOR.MINOR.PATCH[-alpha.N|-beta.N|-rc.N] expected, "
                                            "numbers without leading zeros");
      }
      // Each option may repeat, and the last valid occurrence wins. Any invalid value stops
      // parsing at once.
      o->version = value;
    }
  }
  if (!have_release) {
    return pack_error(kPackRefused,
                      "--release ID is required: the release identifier, 32 lowercase "
                      "hexadecimal characters");
  }
  if (positional.size() != 2) {
    return pack_error(kPackRefused, "SRC_DIR and OUT_DIR expected after the options, got " +
                                        std::to_string(positional.size()) +
                                        " (see morvia-pack --help)");
  }
  o->src = positional[0];
  o->out = positional[1];
  if (o->key.empty()) o->key = pack_default_key();
  // This only checks that the file is readable by the real user. Whether it is a usable RSA key
  // shows only when pack_sign runs, and again in the 256-byte signature test.
  if (access(o->key.c_str(), R_OK) != 0) {
    return pack_error(kPackRefused, "cannot read the private key " + o->key + ": " +
                                        strerror(errno) +
                                        "; give a readable PEM private key with --key");
  }
  return 1;
}

// Names come in index order 0..count-1. That order is both the manifest's file order and the copy
// order in pack_package, and kLogoIndex refers to a position in it.
std::vector<std::string> expected_names(const file_set_choice& c) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < c.count; ++i) names.push_back(inst_component_name(i, c.legacy, c.logo));
  return names;
}

// The accepted file set closest to the names present: exact when one matches,
// else the one whose differences are reported.
file_set_choice closest_file_set(const std::set<std::string>& present) {
  // The difference score is missing names plus extra names. The strict comparison keeps the first
  // lowest score in loop order (no logo before logo, non-legacy before legacy, smaller count
  // first). An exact match scores 0, and nothing after it can replace it.
  file_set_choice best;
  size_t best_diff = SIZE_MAX;
  for (int logo = 0; logo <= 1; ++logo) {
    for (int hw = 0; hw <= 1; ++hw) {
      for (uint32_t count = 11; count <= kComponentSlots; ++count) {
        // Candidates are filtered with the rollback rules, so the legacy home-watch forms are
        // matched as well as the ordinary ones.
        if (!inst_file_set_accepted(file_set::rollback, count, hw != 0, logo != 0)) continue;
        file_set_choice c{hw != 0, logo != 0, count};
        std::vector<std::string> want = expected_names(c);
        size_t diff = 0;
        for (const std::string& n : want) diff += present.count(n) ? 0 : 1;
        for (const std::string& n : present) {
          diff += std::find(want.begin(), want.end(), n) == want.end() ? 1 : 0;
        }
        if (diff < best_diff) {
          best = c;
          best_diff = diff;
        }
      }
    }
  }
  return best;
}

struct source_file {
  std::string name;
  uint32_t size = 0;
};

// Lists SRC_DIR and checks names, types and sizes. 1, or the exit status.
int check_sources(int src, const std::string& src_path, file_set_choice* choice,
                  std::vector<source_file>* files) {
  // Reopening "." through src gives the listing a descriptor of its own. fdopendir takes that
  // descriptor over, which is why self releases it once the DIR exists, so that closedir alone
  // closes it.
  unique_fd self(openat(src, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = self.ok() ? fdopendir(self.get()) : nullptr;
  if (listing == nullptr) return pack_error(kPackFailed, "cannot list " + src_path);
  (void)self.release();
  std::set<std::string> present;
  int status = 1;
  for (;;) {
    // Clearing errno first is the only way to tell the end of the listing from a read error, since
    // readdir returns null for both.
    errno = 0;
    struct dirent* e = readdir(listing);
    if (e == nullptr) {
      if (errno != 0) status = pack_error(kPackFailed, "cannot list " + src_path);
      break;
    }
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) present.insert(e->d_name);
  }
  closedir(listing);
  if (status != 1) return status;

  *choice = closest_file_set(present);
  std::vector<std::string> want = expected_names(*choice);
  for (const std::string& n : want) {
    if (!present.count(n)) {
      status =
          pack_error(kPackRefused, "missing component " + quoted(n) + ": put it in " + src_path);
    }
  }
  for (const std::string& n : present) {
    if (std::find(want.begin(), want.end(), n) == want.end()) {
      status = pack_error(kPackRefused, "unexpected file " + quoted(n) + " in " + src_path +
                                            ": not a component of this file set; remove it");
    }
  }
  if (status != 1) return status;

  uint64_t total = 0;
  for (const std::string& n : want) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a symlink in SRC_DIR show up as not a regular file instead of
    // being followed.
    if (fstatat(src, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return pack_error(kPackFailed, "cannot examine " + src_path + "/" + n);
    }
    if (!S_ISREG(st.st_mode)) {
      status =
          pack_error(kPackRefused, quoted(n) + " is not a regular file: put the file itself there");
      continue;
    }
    // A size refusal sets status but keeps looping, so every bad size is reported. The 64 MiB
    // total is judged only when no single file was refused.
    if (st.st_size < 1) {
      status = pack_error(kPackRefused, quoted(n) + " is empty: a component needs content");
    } else if (st.st_size > kComponentSizeLimit) {
      status = pack_error(kPackRefused, quoted(n) + " is larger than 16 MiB (" +
                                            std::to_string(st.st_size) +
                                            " bytes), the most a component may have");
    }
    total += static_cast<uint64_t>(st.st_size);
    // The 32-bit cast is exact for every accepted size, since each is at most 16 MiB. An oversized
    // entry is recorded too, but status is already the refusal then, so the entry is never used.
    files->push_back({n, static_cast<uint32_t>(st.st_size)});
  }
  if (status == 1 && total > kPackageTotalLimit) {
    status = pack_error(kPackRefused, "components total " + std::to_string(total) +
                                          " bytes, more than 64 MiB, the most a package may hold");
  }
  return status;
}

// Retries after EINTR and keeps writing after short writes. A write returning 0 counts as failure,
// so the loop cannot spin forever.
int write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return 1;
}

int write_new(int dir, const char* name, const char* data, size_t n, mode_t mode) {
  // O_EXCL makes an existing name fail. The file is created 0600 and given its final mode only
  // after all bytes are written, and fsync runs before the descriptor closes.
  unique_fd fd(openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  return fd.ok() && write_all(fd.get(), data, n) && fchmod(fd.get(), mode) == 0 &&
                 fsync(fd.get()) == 0
             ? 1
             : 0;
}

// Copies one component, hashing what was copied; the source must still have
// the size it had when it was checked.
int copy_component(int src, int dst, const source_file& f, mode_t mode, char digest[kDigestText]) {
  // O_NOFOLLOW refuses a component that was replaced by a symlink after check_sources examined it.
  unique_fd in(openat(src, f.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  unique_fd out(
      openat(dst, f.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!in.ok() || !out.ok()) return 0;
  sha256_ctx ctx;
  sha256_init(&ctx);
  std::vector<char> buf(1 << 16);
  uint64_t copied = 0;
  for (;;) {
    ssize_t n = read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    // Growth is caught as soon as more than the checked size has been read, and shrinkage by the
    // equality test after the loop. Either way, the hash and the copy cover exactly the size
    // written into the manifest.
    if (copied > f.size) return 0;
    sha256_update(&ctx, buf.data(), static_cast<size_t>(n));
    if (!write_all(out.get(), buf.data(), static_cast<size_t>(n))) return 0;
  }
  if (copied != f.size) return 0;
  uint8_t raw[32];
  sha256_final(&ctx, raw);
  sha256_text(raw, digest);
  return fchmod(out.get(), mode) == 0 && fsync(out.get()) == 0 ? 1 : 0;
}

// Values are inserted without JSON escaping. They come from the checked release and version texts,
// a number, component names from inst_component_name, and digest text. For example:
// {"schema":1,"release":"…","revision":1,"version":"1.0.0",…,"files":[{"name":…,"size":…,"sha256":…}]}.
std::string manifest_text(const package_options& o, const std::vector<source_file>& files,
                          const std::vector<std::string>& digests) {
  std::string m = "{\"schema\":1,\"release\":\"" + o.release +
                  "\",\"revision\":" + std::to_string(o.revision) + ",\"version\":\"" + o.version +
                  "\",\"product\":\"" + kProductName + "\",\"update_format\":1,\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) m += ",";
    m += "{\"name\":\"" + files[i].name + "\",\"size\":" + std::to_string(files[i].size) +
         ",\"sha256\":\"" + digests[i] + "\"}";
  }
  return m + "]}";
}

// Failures are ignored and 0 is always returned, so nftw visits every entry and removes as much as
// it can.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// The temporary directory beside OUT_DIR; removed unless handed over.
struct work_dir {
  std::string path;
  ~work_dir() {
    // FTW_DEPTH visits a directory's contents before the directory itself, so remove meets each
    // directory already empty. FTW_PHYS removes symlinks themselves instead of their targets.
    if (!path.empty()) nftw(path.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
  }
};

// "pkg" gives ".", "/pkg" gives "/", and "a/b/pkg" gives "a/b".
std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// OUT_DIR must be absent or an empty directory.
int check_output(const std::string& out) {
  std::string trimmed = out;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string base = base_of(trimmed);
  if (base.empty() || base == "." || base == "..") {
    return pack_error(kPackRefused,
                      "bad output directory " + quoted(out) + ": name a new directory");
  }
  struct stat st {};
  // lstat makes a symlink named OUT_DIR fail the directory test instead of being followed. Only
  // ENOENT counts as absent; any other error is a failure.
  if (lstat(trimmed.c_str(), &st) != 0) {
    return errno == ENOENT ? 1 : pack_error(kPackFailed, "cannot examine " + out);
  }
  if (!S_ISDIR(st.st_mode)) {
    return pack_error(kPackRefused, out + " exists and is not a directory: choose another OUT_DIR");
  }
  unique_fd dir(open(trimmed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return pack_error(kPackFailed, "cannot list " + out);
  return pack_empty_dir(dir.get(), out);
}

}  // namespace

int pack_empty_dir(int dir, const std::string& shown) {
  // The listing reads through a descriptor of its own, which closedir closes.
  int listing_fd = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
  if (listing == nullptr) {
    if (listing_fd >= 0) close(listing_fd);
    return pack_error(kPackFailed, "cannot list " + shown);
  }
  bool empty = true;
  while (struct dirent* e = readdir(listing)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
  }
  closedir(listing);
  return empty ? 1
               : pack_error(kPackRefused,
                            shown + " exists and is not empty: choose a new directory or empty it");
}

int pack_package(int argc, char** argv) {
  package_options o;
  if (int s = parse_options(argc, argv, &o); s != 1) return s;
  while (o.out.size() > 1 && o.out.back() == '/') o.out.pop_back();
  if (int s = check_output(o.out); s != 1) return s;

  unique_fd src(open(o.src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!src.ok()) {
    return pack_error(kPackRefused,
                      "cannot open the source directory " + o.src + ": " + strerror(errno));
  }
  file_set_choice choice;
  std::vector<source_file> files;
  if (int s = check_sources(src.get(), o.src, &choice, &files); s != 1) return s;

  work_dir work;
  // For OUT_DIR "/tmp/demo-package" the pattern is "/tmp/.demo-package.pack-XXXXXX". Keeping it in
  // the same parent directory lets the final rename stay within one directory.
  std::string pattern = parent_of(o.out) + "/." + base_of(o.out) + ".pack-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    return pack_error(kPackFailed, "cannot create a directory beside " + o.out);
  }
  // path is set only once mkdtemp has succeeded. From here on, every early return lets ~work_dir
  // delete the partial package.
  work.path = pattern;
  unique_fd dst(open(work.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst.ok()) return pack_error(kPackFailed, "cannot open " + work.path);

  std::vector<std::string> digests;
  for (uint32_t i = 0; i < files.size(); ++i) {
    char digest[kDigestText];
    // Only the logo, at kLogoIndex of a logo set, gets 0644. Every other component is made
    // executable with 0755.
    mode_t mode = choice.logo && i == kLogoIndex ? 0644 : 0755;
    if (!copy_component(src.get(), dst.get(), files[i], mode, digest)) {
      return pack_error(kPackFailed, "cannot copy " + files[i].name + " (changed while read?)");
    }
    digests.push_back(digest);
  }
  std::string manifest = manifest_text(o, files, digests);
  // The installer verifies only a manifest and signature that are private
  // files of their owner, so both are written that way.
  if (!write_new(dst.get(), kManifestFile, manifest.data(), manifest.size(), 0600)) {
    return pack_error(kPackFailed, "cannot write manifest.json");
  }
  if (!pack_sign(o.key, work.path + "/" + kManifestFile, work.path + "/" + kSignatureFile)) {
    return kPackFailed;
  }
  struct stat sig {};
  // An RSA 2048-bit signature is 2048 / 8 = 256 bytes, so any other length means the key is not of
  // that size.
  if (fstatat(dst.get(), kSignatureFile, &sig, AT_SYMLINK_NOFOLLOW) != 0 || sig.st_size != 256) {
    return pack_error(kPackFailed, "the signature is not 256 bytes: " + o.key +
                                       " is not an RSA 2048-bit private key");
  }
  if (fchmodat(dst.get(), kSignatureFile, 0600, 0) != 0) {
    return pack_error(kPackFailed, "cannot make manifest.sig private");
  }
  // mkdtemp creates the directory 0700, and it is widened to 0755 before being handed over. fsync
  // on the directory makes its new entries durable.
  if (fchmod(dst.get(), 0755) != 0 || fsync(dst.get()) != 0) {
    return pack_error(kPackFailed, "cannot finish " + work.path);
  }

  // The installer's own reader has the last word on the form.
  package_record record{};
  if (!inst_package_read(dst.get(), &record, true)) {
    return pack_error(kPackFailed,
                      std::string("the written package does not read back: ") + inst_error);
  }
  // rename replaces an absent name or an empty directory. If something filled OUT_DIR after
  // check_output, rename fails with ENOTEMPTY or EEXIST, which is reported as a refusal (2) rather
  // than a failure.
  if (rename(work.path.c_str(), o.out.c_str()) != 0) {
    return pack_error(errno == ENOTEMPTY || errno == EEXIST ? kPackRefused : kPackFailed,
                      "cannot move the package into " + o.out + ": " + strerror(errno));
  }
  // Clearing path hands the directory over, so ~work_dir does not delete the package that now
  // lives at OUT_DIR.
  work.path.clear();
  // The note goes to stderr, and the exit status stays kPackOk.
  if (choice.legacy) {
    fprintf(stderr, "morvia-pack: note: legacy home-watch form, accepted only for a rollback\n");
  }
  return kPackOk;
}
