#include "support/tree.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/tmpdir.h"

namespace {

// nftw passes no context to its callback.
tree_state* g_walk = nullptr;
size_t g_root_len = 0;

int record_entry(const char* path, const struct stat* st, int, struct FTW*) {
  // Appended piece by piece: a chain of operator+ on temporaries trips a false
  // -Wrestrict of GCC 12 at -O3.
  std::string v = std::to_string(st->st_mode);
  v += ' ';
  v += std::to_string(st->st_uid);
  v += ' ';
  v += std::to_string(st->st_size);
  v += ' ';
  v += std::to_string(st->st_mtim.tv_sec);
  v += '.';
  v += std::to_string(st->st_mtim.tv_nsec);
  if (S_ISREG(st->st_mode)) {
    v += ' ';
    v += read_file(path);
  }
  if (S_ISLNK(st->st_mode)) {
    char target[4096];
    const ssize_t n = readlink(path, target, sizeof target);
    if (n > 0) v += " -> " + std::string(target, static_cast<size_t>(n));
  }
  (*g_walk)[std::string(path).substr(g_root_len)] = v;
  return 0;
}

}  // namespace

tree_state tree_snapshot(const std::string& root) {
  tree_state s;
  g_walk = &s;
  g_root_len = root.size();
  nftw(root.c_str(), record_entry, 16, FTW_PHYS);
  g_walk = nullptr;
  return s;
}
