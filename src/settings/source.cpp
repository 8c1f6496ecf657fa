#include "settings/source.h"

#include <cstring>

#include "base/paths.h"
#include "base/wipe.h"
#include "settings/reasons.h"
#include "settings/text.h"

namespace {

constexpr size_t kUncServerMax = 255;
constexpr size_t kUrlOriginMax = 318;  // scheme and server

enum class source_form { linux_path, drive, unc, url };

bool drive_path(const char* t, size_t n) {
  return n >= 3 && cfg_ascii_letter(t[0]) && t[1] == ':' && (t[2] == '/' || t[2] == '\\');
}

bool unc_path(const char* t, size_t n) {
  return n >= 2 && t[0] == '\\' && t[1] == '\\';
}

bool url_scheme(const char* t, size_t n) {
  if (n < 6) return false;
  return (cfg_ascii_iequal(t, "smb://", 6) || cfg_ascii_iequal(t, "nfs://", 6));
}

bool unc_server_char(char c) {
  return cfg_ascii_letter(c) || cfg_ascii_digit(c) || c == '-' || c == '.' || c == '_';
}

bool url_server_char(char c) {
  return cfg_ascii_letter(c) || cfg_ascii_digit(c) || c == '-' || c == '.' || c == ':' ||
         c == '[' || c == ']' || c == '_';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The normalised path is settings data too; it is wiped whatever the outcome.
struct scratch {
  char origin[kCfgOriginSize];
  char path[kCfgSourceSize];
  scratch() {
    origin[0] = '\0';
    path[0] = '\0';
  }
  ~scratch() {
    secure_wipe(origin, sizeof origin);
    secure_wipe(path, sizeof path);
  }
};

}  // namespace

int cfg_source(const char* text, char* origin, char* path) {
  // strnlen reads at most kPathMax + 1 bytes, just enough to tell that a text is too long.
  size_t n = strnlen(text, kPathMax + 1);
  if (n == 0 || n > kPathMax) return cfg_refuse(kReasonSourceInvalid);

  scratch s;
  source_form form = source_form::linux_path;
  size_t start = 0;
  if (drive_path(text, n)) {
    form = source_form::drive;
    // "D:\Films" gives origin "windows:d"; start is 2, so scanning begins at the separator and the
    // path becomes "/Films".
    memcpy(s.origin, "windows:", 8);
    s.origin[8] = cfg_ascii_lower(text[0]);
    s.origin[9] = '\0';
    start = 2;
  } else if (unc_path(text, n)) {
    form = source_form::unc;
    size_t end = 2;
    while (end < n && text[end] != '/' && text[end] != '\\') end++;
    size_t server = end - 2;
    // The separator must exist and name something after it: a server alone is
    // not a share.
    if (end == n || server == 0 || server > kUncServerMax || end + 1 >= n)
      return cfg_refuse(kReasonUncParts);
    for (size_t i = 2; i < end; i++)
      if (!unc_server_char(text[i])) return cfg_refuse(kReasonSourceServer);
    memcpy(s.origin, "smb://", 6);
    for (size_t i = 0; i < server; i++) s.origin[6 + i] = cfg_ascii_lower(text[2 + i]);
    s.origin[6 + server] = '\0';
    start = end;
  } else if (text[0] == '/') {
    form = source_form::linux_path;
    start = 0;
  } else if (url_scheme(text, n)) {
    form = source_form::url;
    const char* slash = static_cast<const char*>(memchr(text + 6, '/', n - 6));
    if (slash == nullptr) return cfg_refuse(kReasonUrlParts);
    size_t end = static_cast<size_t>(slash - text);
    if (end == 6 || end > kUrlOriginMax) return cfg_refuse(kReasonUrlParts);
    for (size_t i = 6; i < end; i++)
      if (!url_server_char(text[i])) return cfg_refuse(kReasonSourceServer);
    for (size_t i = 0; i < end; i++) s.origin[i] = cfg_ascii_lower(text[i]);
    s.origin[end] = '\0';
    // A '?' or '#' anywhere after the origin is refused.
    if (memchr(text + end, '?', n - end) != nullptr || memchr(text + end, '#', n - end) != nullptr)
      return cfg_refuse(kReasonUrlQuery);
    start = end;
  } else {
    return cfg_refuse(kReasonSourceForm);
  }

  // A backslash is a separator only in drive and UNC forms; elsewhere it returns 0 with no reason
  // recorded.
  bool windows = form == source_form::drive || form == source_form::unc;
  size_t len = 0;
  for (size_t i = start; i < n; i++) {
    char c = text[i];
    if (form == source_form::url && c == '%') {
      // Both hex digits must lie within the text: "%41" decodes to 'A', while a trailing "%4" is
      // refused; i += 2 then skips them.
      int hi = i + 1 < n ? hex_digit(text[i + 1]) : -1;
      int lo = i + 2 < n ? hex_digit(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return cfg_refuse(kReasonPercent);
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
      // An encoded separator would let one folder name pass for two.
      if (c == '/' || c == '\\') return 0;
    } else if (c == '\\') {
      if (!windows) return 0;
      c = '/';
    }
    // The control test applies after decoding too, so "%0A" is refused.
    if (cfg_control(c)) return cfg_refuse(kReasonSourceInvalid);
    if (c == '/' && len > 0 && s.path[len - 1] == '/') continue;
    if (len >= kPathMax) return cfg_refuse(kReasonSourceInvalid);
    s.path[len++] = c;
  }
  s.path[len] = '\0';
  while (len > 1 && s.path[len - 1] == '/') s.path[--len] = '\0';

  if (len == 0 || s.path[0] != '/' || memchr(s.path, '\\', len) != nullptr ||
      !cfg_segments_sound(s.path, len))
    return cfg_refuse(kReasonSourcePath);
  // "\\nas\\" passes the earlier parts check but collapses to "/" here, which names only the
  // server.
  if (form == source_form::unc && len == 1) return cfg_refuse(kReasonSourcePath);

  size_t origin_len = strlen(s.origin);
  memcpy(origin, s.origin, origin_len + 1);
  memcpy(path, s.path, len + 1);
  return 1;
}

int cfg_path(const char* text) {
  // An empty directory or "/" alone means the share itself; any other absolute path, or one
  // holding a backslash, is refused.
  if (text[0] == '\0' || (text[0] == '/' && text[1] == '\0')) return 1;
  if (text[0] == '/') return 0;
  size_t n = strlen(text);
  if (memchr(text, '\\', n) != nullptr) return 0;
  return cfg_segments_sound(text, n) ? 1 : 0;
}

// "a//b/" compacts to "a/b/" with r = 5 and w = 4; the wipe zeroes the stale byte at 4, which also
// terminates, and the trailing '/' is then dropped, leaving "a/b".
void cfg_clean_path(char* text) {
  size_t w = 0;
  size_t r = 0;
  for (; text[r] != '\0'; r++) {
    if (text[r] == '/' && w > 0 && text[w - 1] == '/') continue;
    text[w++] = text[r];
  }
  // The tail left behind by the compaction keeps no stale copy of the path.
  if (r > w) secure_wipe(text + w, r - w);
  while (w > 1 && text[w - 1] == '/') text[--w] = '\0';
}
