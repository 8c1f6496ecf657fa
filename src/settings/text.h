#pragma once
// Byte classes of the settings checks. Everything is ASCII by intent: the
// checks must not depend on the process locale.
#include <cstddef>

inline bool cfg_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
inline bool cfg_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
inline bool cfg_lower_hex(char c) {
  return cfg_ascii_digit(c) || (c >= 'a' && c <= 'f');
}
inline char cfg_ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
// Below 0x20 or DEL; bytes of 0x80 and above are UTF-8 text and pass.
inline bool cfg_control(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}
// Letters, digits, '_' and '-': identifiers and library scopes.
inline bool cfg_ident_char(char c) {
  return cfg_ascii_letter(c) || cfg_ascii_digit(c) || c == '_' || c == '-';
}

// Exactly want lowercase hexadecimal characters: digests, generations, salts.
bool cfg_lower_hex_text(const char* s, size_t want);
// One or more of letters, digits, '_' and '-': server and user identifiers,
// library scopes.
bool cfg_identifier(const char* s);
// n bytes compared ignoring ASCII case.
bool cfg_ascii_iequal(const char* a, const char* b, size_t n);
// Every segment between '/' characters is neither "." nor ".." and holds no
// control byte. Empty segments pass.
bool cfg_segments_sound(const char* s, size_t n);
