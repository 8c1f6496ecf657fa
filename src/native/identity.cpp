#include "native/identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/unique_fd.h"
#include "digest/sha256.h"
#include "native/profile_data.h"

const char* const native_paths[3] = {
    "/mnt/ubi_boot/jb_overlay/bdp/bdpprog.1",
    "/usr/local/bin/bdpprog.1",
    "/mnt/ubi_boot/bdpprog",
};

namespace {

constexpr native_layout kLayoutA = {0x13F4718, 0x13F4720, 0x15A3FB4, 0x13F49D6};

}  // namespace

const native_layout native_layouts[kNativeLayouts] = {
    kLayoutA,
    kLayoutA,
    kLayoutA,
    kLayoutA,
    {0x13FD718, 0x13FD720, 0x15ACFB4, 0x13FD9D6},
    kLayoutA,
    {0x13FD720, 0x13FD728, 0x15ACFBC, 0x13FD9DE},
};

const native_identity native_identities[kNativeStockRows] = {
    {1, 1, 19400116, nullptr, nullptr, nullptr}, {1, 1, 19360584, nullptr, nullptr, nullptr},
    {1, 2, 19360584, nullptr, nullptr, nullptr}, {1, 3, 19360584, nullptr, nullptr, nullptr},
    {1, 4, 19364680, nullptr, nullptr, nullptr}, {1, 5, 19360584, nullptr, nullptr, nullptr},
    {1, 6, 19364680, nullptr, nullptr, nullptr},
};

const native_check native_ru_base_checks[] = {
    // ELF header of a 32-bit little-endian ARM executable: type executable,
    // machine ARM, version 1, entry 0xC91B8, program headers at offset 52.
    {0, 32, "7f454c460101010000000000000000000200280001000000b8910c0034000000"},
    // Flags 0x05000002, header size 52, program header size 32, eight headers.
    {36, 10, "02000005340020000800"},
    // "20XRU-65-0131" and its NUL.
    {19054416, 14, "32305852552d36352d3031333100"},
    {0, 0, nullptr},
};

namespace {

// "OPPO UDP-205\0OPPO UDP-203\0"
constexpr const char kOppoNames[] = "4f50504f205544502d323035004f50504f205544502d32303300";
// "IPUK 8592PRO\0IPUK 8592PRO\0"
constexpr const char kIpukNames[] = "4950554b203835393250524f004950554b203835393250524f00";
constexpr const char kTmpImage[] = "746d702f696d616765";  // "tmp/image"
constexpr const char kResImage[] = "7265732f696d616765";  // "res/image"

constexpr uint32_t kNamesOffset = 16602296;
constexpr uint32_t kImageOffset = 16447722;

const native_check kProfile0[] = {
    {kNamesOffset, 26, kOppoNames}, {kImageOffset, 9, kTmpImage}, {0, 0, nullptr}};
const native_check kProfile1[] = {
    {kNamesOffset, 26, kOppoNames}, {kImageOffset, 9, kResImage}, {0, 0, nullptr}};
const native_check kProfile2[] = {
    {kNamesOffset, 26, kIpukNames}, {kImageOffset, 9, kResImage}, {0, 0, nullptr}};
const native_check kProfile3[] = {
    {kNamesOffset, 26, kOppoNames}, {19046894, 8, "7e007e007e007e00"}, {0, 0, nullptr}};

}  // namespace

const native_ru_profile native_ru_profiles[kNativeRuProfiles] = {
    {{0, 0, 0, nullptr, nullptr, nullptr}, 1, kProfile0},
    {{1, 0, 0, nullptr, nullptr, nullptr}, 3, kProfile1},
    {{1, 0, 0, "8592PRO", "20XRU-65-0131", "IPUK 8592PRO"}, 1, kProfile2},
    {{2, 0, 0, "UDP-203", "20XRU-65-0131", "OPPO UDP-203"}, 1, kProfile3},
};

namespace {

constexpr uint32_t kMaxPid = 4194304;
constexpr off_t kMaxExecutable = 20971520;
constexpr off_t kTableASize = 19398656;  // smallest file that may carry table A
constexpr off_t kTableBSize = 19359060;  // smallest file that may carry table B
constexpr off_t kPhdrOffset = 52;
constexpr size_t kPhdrBytes = 256;
constexpr size_t kHashPiece = 32768;
constexpr size_t kLinkMax = 255;
constexpr size_t kStatLine = 1023;
constexpr int kStartField = 22;

// Positioned read of exactly n bytes; a short read counts as a failure.
bool pread_exact(int fd, void* buf, size_t n, off_t offset) {
  for (;;) {
    ssize_t got = pread(fd, buf, n, offset);
    if (got < 0 && errno == EINTR) continue;
    return got >= 0 && static_cast<size_t>(got) == n;
  }
}

int hex_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes exactly n bytes from 2n lowercase hex characters; anything else
// (a placeholder, a wrong length) fails.
bool decode_hex(const char* text, unsigned char* out, size_t n) {
  if (text == nullptr || strnlen(text, 2 * n + 1) != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    int hi = hex_nibble(text[2 * i]);
    int lo = hex_nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

bool check_passes(int fd, const native_check& check) {
  unsigned char want[256];
  unsigned char got[256];
  if (check.length == 0 || check.length > sizeof want) return false;
  if (!decode_hex(check.expected, want, check.length)) return false;
  if (!pread_exact(fd, got, check.length, static_cast<off_t>(check.offset))) return false;
  return memcmp(want, got, check.length) == 0;
}

bool checks_pass(int fd, const native_check* list) {
  for (; list->length != 0; ++list) {
    if (!check_passes(fd, *list)) return false;
  }
  return true;
}

// The common checks: the stated ones (a terminated list), then the build
// data's fixed number of machine-code checks.
bool common_checks_pass(int fd) {
  if (!checks_pass(fd, native_ru_base_checks)) return false;
  for (const native_check& check : native_ru_code_checks) {
    if (!check_passes(fd, check)) return false;
  }
  return true;
}

bool table_equals(const unsigned char* headers, const char* table) {
  unsigned char want[kPhdrBytes];
  return decode_hex(table, want, sizeof want) && memcmp(headers, want, sizeof want) == 0;
}

// Bit 0: the program headers equal table A (large enough files only); bit 1:
// they equal table B.
unsigned phdr_mask(int fd, off_t size) {
  if (size < kTableBSize) return 0;
  unsigned char headers[kPhdrBytes];
  if (!pread_exact(fd, headers, sizeof headers, kPhdrOffset)) return 0;
  unsigned mask = 0;
  if (size >= kTableASize && table_equals(headers, native_phdr_table_a)) mask |= 1;
  if (table_equals(headers, native_phdr_table_b)) mask |= 2;
  return mask;
}

const native_identity* region_identity(int fd, off_t size, int path_index) {
  unsigned mask = phdr_mask(fd, size);
  if (mask == 0) return nullptr;
  if (!common_checks_pass(fd)) return nullptr;
  const native_identity* found = nullptr;
  int passed = 0;
  for (const native_ru_profile& p : native_ru_profiles) {
    if (static_cast<int>(p.identity.path_index) != path_index || (p.mask & mask) == 0) continue;
    if (!checks_pass(fd, p.checks)) continue;
    found = &p.identity;
    ++passed;
  }
  return passed == 1 ? found : nullptr;
}

bool hash_file(int fd, off_t size, char out[kDigestText]) {
  unsigned char piece[kHashPiece];
  sha256_ctx ctx;
  sha256_init(&ctx);
  off_t done = 0;
  while (done < size) {
    size_t want = kHashPiece;
    if (size - done < static_cast<off_t>(want)) want = static_cast<size_t>(size - done);
    ssize_t got = pread(fd, piece, want, done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    sha256_update(&ctx, piece, static_cast<size_t>(got));
    done += got;
  }
  uint8_t digest[32];
  sha256_final(&ctx, digest);
  sha256_text(digest, out);
  return true;
}

const native_identity* stock_identity(int fd, off_t size, int path_index) {
  if (path_index != 1) return nullptr;
  if (size != 19360584 && size != 19364680 && size != 19400116) return nullptr;
  char digest[kDigestText];
  if (!hash_file(fd, size, digest)) return nullptr;
  for (int row = 0; row < kNativeStockRows; ++row) {
    const char* expected = native_identity_digests[row];
    if (expected == nullptr || strcmp(expected, digest) != 0) continue;
    // Only the first row with this digest counts, and its size must agree.
    return native_identities[row].size == size ? &native_identities[row] : nullptr;
  }
  return nullptr;
}

unique_fd open_proc() {
  return unique_fd(open("/proc", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Handle of /proc/<pid>. Held across several reads, it keeps referring to the
// same process: once that process is gone, reads through it fail instead of
// reaching a new process that reused the number.
unique_fd open_pid_dir(int proc, int32_t pid) {
  char name[16];
  snprintf(name, sizeof name, "%d", static_cast<int>(pid));
  return unique_fd(openat(proc, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

unique_fd open_pid_dir(int32_t pid) {
  if (pid <= 0) return unique_fd();
  unique_fd proc = open_proc();
  if (!proc.ok()) return proc;
  return open_pid_dir(proc.get(), pid);
}

// The executable link of the process, at most 255 bytes.
bool exe_link(int pid_dir, char out[kLinkMax + 1]) {
  ssize_t n = readlinkat(pid_dir, "exe", out, kLinkMax + 1);
  if (n < 0 || static_cast<size_t>(n) > kLinkMax) return false;
  out[n] = '\0';
  return true;
}

uint64_t started_at(int pid_dir) {
  unique_fd fd(openat(pid_dir, "stat", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return 0;
  char line[kStatLine + 1];
  size_t len = 0;
  while (len < kStatLine) {
    ssize_t n = read(fd.get(), line + len, kStatLine - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  line[len] = '\0';
  if (char* nl = static_cast<char*>(memchr(line, '\n', len))) {
    *nl = '\0';
    len = static_cast<size_t>(nl - line);
  }
  // The command name may itself hold ")" and spaces; only the last ")" ends it.
  char* close = strrchr(line, ')');
  if (close == nullptr || close[1] != ' ') return 0;
  const char* token = close + 2;  // field 3
  for (int field = 3; field < kStartField; ++field) {
    token = strchr(token, ' ');
    if (token == nullptr) return 0;
    ++token;
  }
  const char* end = strchr(token, ' ');
  if (end == nullptr) end = line + len;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(token, end, value);
  if (ec != std::errc() || ptr != end || ptr == token) return 0;
  return value;
}

// Whole name a decimal process number from 1 to 4194304.
int32_t pid_from_name(const char* name) {
  size_t len = strlen(name);
  uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(name, name + len, value);
  if (ec != std::errc() || ptr != name + len || len == 0) return 0;
  if (value < 1 || value > kMaxPid) return 0;
  return static_cast<int32_t>(value);
}

// The real paths of the first two fixed locations, resolved on first need and
// then kept for one walk: every process's link is compared with the same two
// answers instead of resolving both paths again for each process.
struct fixed_reals {
  bool resolved = false;
  bool ok[2] = {false, false};
  char real[2][PATH_MAX];
};

int classify_link(const char* path, fixed_reals& reals) {
  if (path == nullptr) return -1;
  for (int i = 0; i < 3; ++i) {
    if (strcmp(path, native_paths[i]) == 0) return i;
  }
  if (path[0] != '/' || strstr(path, " (deleted)") != nullptr) return -1;
  // The link shows the real path; the first two locations may be links to
  // where the file really lives. The boot partition copy is only ever taken
  // literally. A real path shared by both names says nothing about which one
  // the process was started from, so it matches neither.
  if (!reals.resolved) {
    for (int i = 0; i < 2; ++i) reals.ok[i] = realpath(native_paths[i], reals.real[i]) != nullptr;
    reals.resolved = true;
  }
  int matches = 0;
  int index = -1;
  for (int i = 0; i < 2; ++i) {
    if (reals.ok[i] && strcmp(reals.real[i], path) == 0) {
      ++matches;
      index = i;
    }
  }
  return matches == 1 ? index : -1;
}

// The identification starts here: exactly one process whose executable
// classifies.
bool find_native_process(int32_t* pid, int* path_index) {
  unique_fd proc = open_proc();
  if (!proc.ok()) return false;
  int listing = fcntl(proc.get(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return false;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    close(listing);
    return false;
  }
  int count = 0;
  fixed_reals reals;
  while (struct dirent* entry = readdir(dir)) {
    int32_t candidate = pid_from_name(entry->d_name);
    if (candidate == 0) continue;
    unique_fd pid_dir = open_pid_dir(proc.get(), candidate);
    char link[kLinkMax + 1];
    if (!pid_dir.ok() || !exe_link(pid_dir.get(), link)) continue;
    int index = classify_link(link, reals);
    if (index < 0) continue;
    ++count;
    *pid = candidate;
    *path_index = index;
  }
  closedir(dir);
  return count == 1;
}

// Same file with the same contents as far as its status tells: any write
// moves the modification and change times, and the change time cannot be set
// back from user space.
bool same_status(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The last executable identified by content in this run. Hashing the stock
// build reads 19 MB, and a run identifies the native program before and
// after several steps; while the opened file still has this status and runs
// from the same location, it is the build already identified.
struct identified_file {
  bool valid = false;
  struct stat st {};
  int path_index = -1;
  int layout = -1;
  const native_identity* identity = nullptr;
};

identified_file last_identified;

// One pass over the four home-screen words.
bool read_home_state(int mem, const native_layout& layout, uint32_t* state) {
  uint32_t guard_word = 0;
  uint32_t value = 0;
  uint32_t copy = 0;
  uint8_t guard_byte = 0;
  if (!pread_exact(mem, &guard_word, sizeof guard_word, layout.guard_word) || guard_word != 0) {
    return false;
  }
  if (!pread_exact(mem, &value, sizeof value, layout.state) || value > 6) return false;
  if (!pread_exact(mem, &copy, sizeof copy, layout.state_copy) || copy != value) return false;
  if (!pread_exact(mem, &guard_byte, sizeof guard_byte, layout.guard_byte) || guard_byte != 0) {
    return false;
  }
  *state = value;
  return true;
}

}  // namespace

int native_profile_process_index(const char* path) {
  fixed_reals reals;
  return classify_link(path, reals);
}

uint64_t osd_started(int32_t pid) {
  unique_fd dir = open_pid_dir(pid);
  if (!dir.ok()) return 0;
  return started_at(dir.get());
}

int native_identify_file(int fd, const struct stat& st, int path_index, int* layout,
                         const native_identity** identity) {
  const native_identity* found = region_identity(fd, st.st_size, path_index);
  if (found == nullptr) found = stock_identity(fd, st.st_size, path_index);
  if (found == nullptr) return 0;
  *layout = static_cast<int>(found->layout_index);
  *identity = found;
  return 1;
}

int np_runtime_open_identity(np_runtime* runtime, int* layout_out,
                             const native_identity** identity_out) {
  if (layout_out != nullptr) *layout_out = -1;
  if (identity_out != nullptr) *identity_out = nullptr;
  if (runtime == nullptr) return 0;
  *runtime = np_runtime{};

  int32_t pid = 0;
  int path_index = -1;
  if (!find_native_process(&pid, &path_index)) return 0;
  unique_fd dir = open_pid_dir(pid);
  if (!dir.ok()) return 0;
  uint64_t started = started_at(dir.get());
  if (started == 0) return 0;

  unique_fd exe(openat(dir.get(), "exe", O_RDONLY | O_CLOEXEC));
  struct stat first {};
  if (!exe.ok() || fstat(exe.get(), &first) != 0) return 0;
  if (!S_ISREG(first.st_mode) || first.st_size < 1 || first.st_size > kMaxExecutable) return 0;

  int layout = -1;
  const native_identity* identity = nullptr;
  const identified_file& known = last_identified;
  if (known.valid && known.path_index == path_index && same_status(known.st, first)) {
    layout = known.layout;
    identity = known.identity;
  } else {
    last_identified = identified_file{};
    if (!native_identify_file(exe.get(), first, path_index, &layout, &identity)) return 0;
    // The file must not have changed while it was read.
    struct stat second {};
    if (fstat(exe.get(), &second) != 0 || !same_status(first, second)) return 0;
    last_identified = identified_file{true, first, path_index, layout, identity};
  }
  exe.reset();

  np_runtime found{};
  found.pid = pid;
  found.path_index = path_index;
  found.started = started;
  found.exe_dev = static_cast<uint64_t>(first.st_dev);
  found.exe_ino = static_cast<uint64_t>(first.st_ino);
  if (!np_runtime_same(&found)) return 0;
  *runtime = found;
  if (layout_out != nullptr) *layout_out = layout;
  if (identity_out != nullptr) *identity_out = identity;
  return 1;
}

int np_runtime_same(const np_runtime* runtime) {
  if (runtime == nullptr || runtime->started == 0) return 0;
  unique_fd dir = open_pid_dir(runtime->pid);
  if (!dir.ok()) return 0;
  char link[kLinkMax + 1];
  if (!exe_link(dir.get(), link)) return 0;
  if (native_profile_process_index(link) != runtime->path_index) return 0;
  struct stat st {};
  if (fstatat(dir.get(), "exe", &st, 0) != 0) return 0;
  if (static_cast<uint64_t>(st.st_dev) != runtime->exe_dev ||
      static_cast<uint64_t>(st.st_ino) != runtime->exe_ino) {
    return 0;
  }
  return started_at(dir.get()) == runtime->started;
}

int np_runtime_home(const np_runtime* runtime, int layout_index) {
  if (layout_index < 0 || layout_index >= kNativeLayouts) return 0;
  if (!np_runtime_same(runtime)) return 0;
  unique_fd dir = open_pid_dir(runtime->pid);
  if (!dir.ok()) return 0;
  unique_fd mem(openat(dir.get(), "mem", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!mem.ok()) return 0;
  const native_layout& layout = native_layouts[layout_index];
  uint32_t first = 0;
  uint32_t second = 0;
  if (!read_home_state(mem.get(), layout, &first)) return 0;
  if (!read_home_state(mem.get(), layout, &second) || second != first) return 0;
  mem.reset();
  return np_runtime_same(runtime);
}
