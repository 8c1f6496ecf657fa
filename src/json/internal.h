#pragma once
// What the reader, the document and the writer of the JSON layer share; not
// for use outside src/json.
#include <bit>
#include <cstddef>
#include <cstdint>

// Negative zero written as an integer ("-0"). RapidJSON gives 0 and -0 the same
// flags, so it is stored as a double whose bits are a quiet NaN no parse can
// produce (NaN literals are refused, decimal text never converts to NaN).
inline constexpr uint64_t kJsonNegZeroBits = 0x7ff8000000002d30ull;

template <class V>
bool json_is_neg_zero(const V& v) {
  return v.IsDouble() && std::bit_cast<uint64_t>(v.GetDouble()) == kJsonNegZeroBits;
}

// RFC 3629 UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool json_utf8_valid(const unsigned char* s, size_t n);

inline bool json_add(size_t a, size_t b, size_t* out) {
  return !__builtin_add_overflow(a, b, out);
}
inline bool json_mul(size_t a, size_t b, size_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}
