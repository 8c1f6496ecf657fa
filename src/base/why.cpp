/*
 * Keeps the first explanation of a failed run in file-scoped globals and prints it when asked.
 * Each public recorder (why_call, why_error, why_refused, why_refused_text) saves errno, records
 * only when why_wanted() is true, and then restores errno. record() keeps only the first failure,
 * and it drops a call failure whose errno is the one the innermost why_expect set. Settings
 * refusals go to a separate record: why_settings_reason stages a reason, why_settings latches it,
 * and why_settings_begin clears it. why_print writes the call or check line first and the settings
 * line after it.
 */
#include "base/why.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/paths.h"

namespace {

// A full path, and room for a name of a directory handle's path besides.
constexpr size_t kWhyPath = kPathMax + 256 + 2;

// Only none lets record() fill g_first; once either other kind is set, later failures are ignored.
enum class why_kind {
  none,
  call,     // a system call failed: op, file, error
  refused,  // a check refused a file: op names the check, found what was there
};

// op is stored as a pointer, not copied, so the caller's text has to stay valid until why_print;
// file and found are copied into fixed arrays and truncated to fit.
struct why_record {
  why_kind kind = why_kind::none;
  const char* op = nullptr;
  int error = 0;
  char file[kWhyPath] = {};
  char found[160] = {};
};

// pending holds the reason staged since the last why_settings_begin; reason is the value pending
// had when why_settings ran.
struct why_settings_record {
  bool refused = false;
  const char* stage = nullptr;
  const char* member = nullptr;  // a key, never a value
  const char* reason = nullptr;  // a fixed text, or null when no check chose one
  const char* pending = nullptr;
  char file[kWhyPath] = {};
};

// The first failure of the run; see record().
why_record g_first;
int g_expected = 0;  // the errno the innermost why_expect tolerates
why_settings_record g_settings;

// The directory's path as the kernel names it now ("/mnt/ubi_boot/oppo-morvia"),
// joined with name. Only ever printed: no file is reached through it.
void full_name(int dir, const char* name, char out[kWhyPath]) {
  const char* entry = name != nullptr ? name : "";
  if (dir < 0) {
    snprintf(out, kWhyPath, "%s", entry);
    return;
  }
  // Large enough for "/proc/self/fd/" followed by any int.
  char link[32];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  char path[kPathMax + 1];
  // readlink does not add a terminator, so one byte is left free for the one written below.
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) {
    // If the descriptor's path cannot be read, the number is printed instead, e.g. "(directory
    // descriptor 7)/config.ini".
    snprintf(out, kWhyPath, "(directory descriptor %d)/%s", dir, entry);
    return;
  }
  path[n] = '\0';
  if (entry[0] == '\0') {
    snprintf(out, kWhyPath, "%s", path);
  } else {
    // A root directory gets no second slash: dir "/" with name "x" gives "/x", not "//x".
    snprintf(out, kWhyPath, "%s%s%s", path, strcmp(path, "/") == 0 ? "" : "/", entry);
  }
}

const char* file_type(mode_t mode) {
  if (S_ISREG(mode)) return "regular file";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "unknown type";
}

// The first failure wins: what fails after it (an undo, a clean-up) follows
// from it.
void record(why_kind kind, const char* op, int dir, const char* name, int error) {
  // Only call failures are filtered, and error 0 never matches. Under why_expect(ENOENT), a failed
  // open with ENOENT is dropped, but one with EACCES is recorded.
  if (kind == why_kind::call && error != 0 && error == g_expected) return;
  if (g_first.kind != why_kind::none) return;
  g_first.kind = kind;
  g_first.op = op;
  g_first.error = error;
  // Cleared so that a call record prints no leftover text; the refusal recorders fill it
  // afterwards.
  g_first.found[0] = '\0';
  full_name(dir, name, g_first.file);
}

}  // namespace

bool why_wanted() {
  // Evaluated once, on first use. Only the exact value "1" counts, so "true" or "01" leave
  // explanations off.
  static const bool wanted = [] {
    const char* v = getenv("MORVIA_EXPLAIN");
    return v != nullptr && strcmp(v, "1") == 0;
  }();
  return wanted;
}

void why_call(const char* op, int dir, const char* name) {
  // errno is taken before why_wanted() or record() run, because getenv and readlink may change it.
  const int saved = errno;
  if (why_wanted()) record(why_kind::call, op, dir, name, saved);
  errno = saved;
}

void why_error(const char* op, int dir, const char* name, int error) {
  const int saved = errno;
  if (why_wanted()) record(why_kind::call, op, dir, name, error);
  errno = saved;
}

void why_refused(const char* check, int dir, const char* name, const struct stat& st) {
  const int saved = errno;
  if (why_wanted()) {
    record(why_kind::refused, check, dir, name, 0);
    // found holds 160 bytes and longer text is truncated. Example: "regular file, owner 0, mode
    // 0644, 1 link, 12 bytes".
    snprintf(g_first.found, sizeof g_first.found,
             "%s, owner %lu, mode %04o, %lu link%s, %lld bytes", file_type(st.st_mode),
             static_cast<unsigned long>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
             static_cast<unsigned long>(st.st_nlink), st.st_nlink == 1 ? "" : "s",
             static_cast<long long>(st.st_size));
  }
  errno = saved;
}

void why_refused_text(const char* check, int dir, const char* name, const char* found) {
  const int saved = errno;
  if (why_wanted()) {
    record(why_kind::refused, check, dir, name, 0);
    snprintf(g_first.found, sizeof g_first.found, "%s", found);
  }
  errno = saved;
}

// The previous tolerated errno is saved here and restored by the destructor, so an inner scope for
// EAGAIN hands ENOENT back to the outer scope when it ends.
why_expect::why_expect(int error) : outer_(g_expected) {
  g_expected = error;
}

why_expect::~why_expect() {
  g_expected = outer_;
}

void why_settings_begin() {
  g_settings.pending = nullptr;
}

void why_settings_reason(const char* reason) {
  g_settings.pending = reason;
}

void why_settings(int dir, const char* name, const char* stage, const char* member) {
  const int saved = errno;
  if (why_wanted()) {
    // Unlike g_first, a later settings refusal replaces an earlier one.
    g_settings.refused = true;
    g_settings.stage = stage;
    g_settings.member = member;
    g_settings.reason = g_settings.pending;
    full_name(dir, name, g_settings.file);
  }
  // Cleared even when explanations are off, so a staged reason cannot attach to the next document
  // read.
  g_settings.pending = nullptr;
  errno = saved;
}

void why_print() {
  switch (g_first.kind) {
    case why_kind::none:
      // With a settings refusal and no file-layer record, only the settings line is printed.
      if (!g_settings.refused) fputs("INSTALL_WHY none recorded\n", stderr);
      break;
    case why_kind::call: {
      // A GNU extension that returns null for an unknown number, which is printed as "?".
      const char* symbol = strerrorname_np(g_first.error);
      fprintf(stderr, "INSTALL_WHY call=%s file=%s error=%s %s\n", g_first.op, g_first.file,
              symbol != nullptr ? symbol : "?", strerror(g_first.error));
      break;
    }
    case why_kind::refused:
      fprintf(stderr, "INSTALL_WHY check=%s file=%s found=%s\n", g_first.op, g_first.file,
              g_first.found);
      break;
  }
  if (g_settings.refused) {
    fprintf(stderr, "INSTALL_WHY settings=%s refused=%s member=%s reason=%s\n", g_settings.file,
            g_settings.stage, g_settings.member != nullptr ? g_settings.member : "-",
            g_settings.reason != nullptr ? g_settings.reason : "none recorded");
  }
}
