/*
 * Builds and inspects release directories for the collection tests. make_release writes eleven
 * components and a manifest naming each one's size and digest. snapshot records every entry below
 * a root, sorted, so equal snapshots mean nothing changed. collect_isolated runs inst_collect
 * through run_isolated, optionally after a forked holder reports over a pipe that it holds
 * something, and returns the counters passed back as raw bytes.
 */
#include "collect/store_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include "digest/sha256.h"
#include "package/manifest.h"
#include "support/tmpdir.h"
#include "tree/private_ns.h"

namespace {

std::string random_hex(size_t n) {
  static std::random_device rd;
  static const char digits[] = "0123456789abcdef";
  std::string s;
  // Each character is drawn by rd() % 16 from a device shared by all calls.
  for (size_t i = 0; i < n; ++i) s += digits[rd() % 16];
  return s;
}

// Names are gathered and the directory closed before recursing, so at most one DIR is open per
// level.
void walk(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  DIR* d = ::opendir((root + rel).c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    std::string path = rel + "/" + n;
    struct stat st {};
    // lstat records links rather than following them; an entry that vanished since the listing is
    // skipped.
    if (::lstat((root + path).c_str(), &st) != 0) continue;
    // Line format "path mode size inode sec.nsec": the size is the third field, the one bytes_in
    // in the tests parses.
    out.push_back(path + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                  std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                  std::to_string(st.st_mtim.tv_nsec));
    if (S_ISDIR(st.st_mode)) walk(root, path, out);
  }
}

}  // namespace

std::string random_release_id() {
  return random_hex(32);
}
std::string random_nonce() {
  return random_hex(16);
}

std::string component(uint32_t i) {
  return inst_component_name(i, false, false);
}

int64_t size_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

uint64_t make_release(const std::string& store, const std::string& dir, const std::string& id,
                      const std::vector<uint32_t>& sizes) {
  const std::string path = store + "/" + dir;
  if (::mkdir(path.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + path);
  uint64_t total = 0;
  std::string files;
  for (uint32_t i = 0; i < 11; ++i) {
    // Default sizes are 100 + 7 * i, so 100, 107, ... 170, all distinct; sizes.at throws when
    // fewer than 11 are given.
    uint32_t size = sizes.empty() ? 100 + 7 * i : sizes.at(i);
    std::string data(size, static_cast<char>('a' + i));
    char digest[kDigestText];
    inst_hash(data.data(), data.size(), digest);
    write_file(path + "/" + component(i), data, 0700);
    if (i != 0) files += ",";
    files += "{\"name\":\"" + component(i) + "\",\"size\":" + std::to_string(size) +
             ",\"sha256\":\"" + digest + "\"}";
    total += size;
  }
  const std::string manifest = "{\"schema\":1,\"release\":\"" + id +
                               "\",\"revision\":3,\"version\":\"1.2.3\",\"files\":[" + files + "]}";
  write_file(path + "/manifest.json", manifest, 0600);
  // The total counts the manifest's bytes as well as the components'.
  return total + manifest.size();
}

std::vector<std::string> snapshot(const std::string& root) {
  std::vector<std::string> out;
  walk(root, "", out);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<collect_counters> collect_isolated(const std::string& app_root, const char* keep,
                                                 const char* keep2, bool apply,
                                                 const std::function<bool()>& hold) {
  auto out = run_isolated(app_root, [&]() -> std::string {
    if (hold) {
      int ready[2];
      if (::pipe2(ready, O_CLOEXEC) != 0) return "";
      pid_t holder = ::fork();
      // The holder reports 'y' or 'n' once, then pauses forever so that what it holds stays held
      // through the walk.
      if (holder == 0) {
        char ok = hold() ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        for (;;) ::pause();
      }
      char ok = 0;
      // A failed fork, a short read or 'n' returns "", which fails the size check below and
      // becomes nullopt.
      if (holder < 0 || ::read(ready[0], &ok, 1) != 1 || ok != 'y') return "";
      // The holder dies with this process, the first of its PID namespace.
    }
    unique_fd dir(::open(kIsolatedStore, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    collect_counters c;
    inst_collect(dir.get(), keep, keep2, apply, &c);
    return std::string(reinterpret_cast<const char*>(&c), sizeof c);
  });
  if (!out || out->size() != sizeof(collect_counters)) return std::nullopt;
  collect_counters c;
  memcpy(&c, out->data(), sizeof c);
  return c;
}
