#pragma once
// Byte searches over the boot texts. The texts are handled with explicit
// lengths throughout: a NUL byte inside a file must not hide what follows it
// from a check.
#include <cstddef>

inline constexpr size_t kNotFound = static_cast<size_t>(-1);

// Offset of the first occurrence of needle (n bytes) in text[from, length), or
// kNotFound.
size_t boot_find(const char* text, size_t length, const char* needle, size_t n, size_t from = 0);
// 1 when text[at, at + n) equals needle (and lies inside the text).
int boot_at(const char* text, size_t length, size_t at, const char* needle, size_t n);
// 1 when the text begins with "#!/bin/sh\n" or "#!/bin/bash\n"; *first_line_end
// receives the offset after that newline.
int boot_shebang(const char* text, size_t length, size_t* first_line_end);
// 1 when the text holds a NUL byte.
int boot_has_nul(const char* text, size_t length);

// The same for a string literal (its NUL not searched). Named apart from
// boot_find so that a call can never mistake `from` for a needle length.
template <size_t N>
size_t boot_search(const char* text, size_t length, const char (&needle)[N], size_t from = 0) {
  return boot_find(text, length, needle, N - 1, from);
}
template <size_t N>
int boot_contains(const char* text, size_t length, const char (&needle)[N]) {
  return boot_find(text, length, needle, N - 1) != kNotFound;
}
