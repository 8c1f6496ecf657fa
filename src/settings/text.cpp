/*
 * Fixed-length hex, identifier, case-insensitive and path-segment checks over plain byte strings,
 * built on the inline ASCII byte classes.
 */
#include "settings/text.h"

#include <cstring>

bool cfg_lower_hex_text(const char* s, size_t want) {
  if (strlen(s) != want) return false;
  for (size_t i = 0; i < want; i++)
    if (!cfg_lower_hex(s[i])) return false;
  return true;
}

bool cfg_identifier(const char* s) {
  if (s[0] == '\0') return false;
  for (const char* p = s; *p != '\0'; p++)
    if (!cfg_ident_char(*p)) return false;
  return true;
}

bool cfg_ascii_iequal(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (cfg_ascii_lower(a[i]) != cfg_ascii_lower(b[i])) return false;
  return true;
}

bool cfg_segments_sound(const char* s, size_t n) {
  size_t begin = 0;
  // Running i up to n closes the last segment, which has no trailing '/': "a/.." with n 4 ends at
  // i 4, len 2, and fails.
  for (size_t i = 0; i <= n; i++) {
    if (i < n && s[i] != '/') {
      if (cfg_control(s[i])) return false;
      continue;
    }
    // Empty segments from "//" give len 0 and pass.
    size_t len = i - begin;
    if (len == 1 && s[begin] == '.') return false;
    if (len == 2 && s[begin] == '.' && s[begin + 1] == '.') return false;
    begin = i + 1;
  }
  return true;
}
