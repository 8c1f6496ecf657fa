/*
 * Predicates over a status already taken, each built on fs_ours; cfg_private applies
 * fs_private_file to an entry looked up without following a link.
 */
#include "fs/private.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool fs_ours(const struct stat& st) {
  return st.st_uid == geteuid();
}

bool fs_private(const struct stat& st) {
  return fs_ours(st) && (st.st_mode & 077) == 0;
}

bool fs_private_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && fs_private(st);
}

bool fs_private_dir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && fs_private(st);
}

bool fs_guarded(const struct stat& st) {
  return fs_ours(st) && (st.st_mode & 022) == 0;
}

bool fs_owned_exactly(const struct stat& st, mode_t mode) {
  return fs_ours(st) && st.st_gid == getegid() && (st.st_mode & 07777) == mode;
}

int cfg_private(int dir, const char* name) {
  struct stat st {};
  // Absence counts as acceptable; any other lookup failure gives 0.
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 1 : 0;
  return fs_private_file(st) ? 1 : 0;
}
