/*
 * Bounded byte searches over texts with explicit lengths, using memmem and memchr so that an
 * embedded NUL never ends a search early.
 */
#include "boot/text.h"

#include <cstring>

size_t boot_find(const char* text, size_t length, const char* needle, size_t n, size_t from) {
  // The check is written as n > length - from so that it cannot overflow, and from <= length is
  // tested first so that the subtraction cannot wrap; for example, length 10, from 8 and n 3 give
  // 3 > 2, so the result is not found.
  if (text == nullptr || from > length || n > length - from) return kNotFound;
  const void* hit = memmem(text + from, length - from, needle, n);
  if (hit == nullptr) return kNotFound;
  return static_cast<size_t>(static_cast<const char*>(hit) - text);
}

int boot_at(const char* text, size_t length, size_t at, const char* needle, size_t n) {
  if (text == nullptr || at > length || n > length - at) return 0;
  return memcmp(text + at, needle, n) == 0;
}

int boot_shebang(const char* text, size_t length, size_t* first_line_end) {
  static constexpr char kSh[] = "#!/bin/sh\n";
  static constexpr char kBash[] = "#!/bin/bash\n";
  if (boot_at(text, length, 0, kSh, sizeof kSh - 1)) {
    *first_line_end = sizeof kSh - 1;
    return 1;
  }
  if (boot_at(text, length, 0, kBash, sizeof kBash - 1)) {
    *first_line_end = sizeof kBash - 1;
    return 1;
  }
  return 0;
}

int boot_has_nul(const char* text, size_t length) {
  return text != nullptr && memchr(text, '\0', length) != nullptr;
}
