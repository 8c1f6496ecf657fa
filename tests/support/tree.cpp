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
  std::string v = std::to_string(st->st_mode) + " " + std::to_string(st->st_uid) + " " +
                  std::to_string(st->st_size) + " " + std::to_string(st->st_mtim.tv_sec) + "." +
                  std::to_string(st->st_mtim.tv_nsec);
  if (S_ISREG(st->st_mode)) v += " " + read_file(path);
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
