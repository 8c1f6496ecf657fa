// The JSON layer over a conformance set: documents it must accept and
// documents it must refuse under its rules (strict RFC 8259 in UTF-8, no
// byte-order mark, no NUL byte, no lone surrogate, one value, a number too
// large for a double refused, nothing else about a number's size refused), by
// area. Every accepted document must also write and read back to the same
// bytes, and a number's class (integer or real) is checked where the row says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"

namespace {

using namespace std::string_literals;

// Selects the class check run after the round trip. any skips it. integer needs json_is_int and
// either integer getter to succeed. uinteger needs json_uint to succeed. real needs json_is_real
// with both integer getters refusing.
enum class number { any, integer, uinteger, real };

// One row: what labels failures through SCOPED_TRACE, text is a std::string so embedded NULs
// survive, and accept is the expected verdict.
struct conformance_case {
  const char* what;
  std::string text;
  bool accept;
  // Rows that leave kind at any get only the accept and round-trip checks.
  number kind = number::any;  // checked on the first element of a root array
};

// Reserving the final size keeps building limit-sized inputs to a single allocation; times of zero
// yields an empty string.
std::string repeat(const std::string& piece, size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// A refused row must also leave h.doc null, so no partial document survives. An accepted row is
// written, read back and written again, and the two writings must match. The class check runs
// last.
void check(const conformance_case& c) {
  SCOPED_TRACE(c.what);
  json_handle h;
  // The explicit length lets embedded NUL bytes reach the reader instead of ending the input
  // early.
  const int got = json_read(c.text.data(), c.text.size(), h);
  ASSERT_EQ(got, c.accept ? 1 : 0);
  if (!c.accept) {
    EXPECT_EQ(h.doc, nullptr);
    return;
  }
  // The first writing is compared with the second rather than with c.text, because writing drops
  // whitespace and may change escapes or number text.
  wiped_buffer once;
  ASSERT_EQ(json_write(*h.root(), once), 1);
  json_handle again;
  ASSERT_EQ(json_read(once.data(), once.size(), again), 1);
  wiped_buffer twice;
  ASSERT_EQ(json_write(*again.root(), twice), 1);
  EXPECT_EQ(std::string(once.data(), once.size()), std::string(twice.data(), twice.size()));

  if (c.kind == number::any) return;
  // Rows with a kind must wrap the number in an array, and this assertion keeps [0] valid.
  ASSERT_TRUE(h.root()->IsArray() && h.root()->Size() >= 1);
  const json_val* v = &(*h.root())[0];
  int64_t i = 0;
  uint64_t u = 0;
  switch (c.kind) {
    case number::any:
      break;
    case number::integer:
      EXPECT_EQ(json_is_int(v), 1);
      // The sum passes when either getter succeeds. "-0" fits int64 but is not unsigned, so
      // requiring both getters would wrongly fail it.
      EXPECT_EQ(json_int(v, &i) + json_uint(v, &u) >= 1, true);
      break;
    case number::uinteger:
      EXPECT_EQ(json_is_int(v), 1);
      EXPECT_EQ(json_uint(v, &u), 1);
      break;
    case number::real:
      EXPECT_EQ(json_is_real(v), 1);
      // A whole-valued real such as 1e0 must still refuse both integer getters.
      EXPECT_EQ(json_int(v, &i), 0);
      EXPECT_EQ(json_uint(v, &u), 0);
      break;
  }
}

TEST(JsonConformance, Structure) {
  // Duplicate keys are accepted here; json_test shows field treating such a key as absent, which
  // is a lookup rule rather than a read rule.
  const conformance_case cases[] = {
      {"empty object", "{}", true},
      {"empty array", "[]", true},
      {"bare string", R"("s")", true},
      {"bare number", "0", true},
      {"bare literals", "true", true},
      {"null", "null", true},
      {"nested", R"({"a":{"b":[{},[],"",0,null,true,false]}})", true},
      {"duplicate members kept", R"({"a":1,"a":2})", true},
      {"empty key", R"({"":1})", true},
      {"empty input", "", false},
      {"only whitespace", " \n", false},
      {"unclosed object", "{", false},
      {"unclosed array", "[1", false},
      {"stray close", "}", false},
      {"mismatched close", "[}", false},
      {"trailing comma in array", "[1,]", false},
      {"trailing comma in object", R"({"a":1,})", false},
      {"leading comma", "[,1]", false},
      {"lone comma", "{,}", false},
      {"member without value", R"({"a"})", false},
      {"member without value after colon", R"({"a":})", false},
      {"unquoted key", "{a:1}", false},
      {"number key", "{1:1}", false},
      {"single-quoted key", "{'a':1}", false},
      {"missing comma", "[1 2]", false},
      {"two values", "{} {}", false},
      {"text after the value", "{}x", false},
      {"block comment", "/*c*/{}", false},
      {"line comment", "{}//c", false},
      {"hash comment", "# c\n{}", false},
      {"NaN", "[NaN]", false},
      {"Infinity", "[Infinity]", false},
      {"negative Infinity", "[-Infinity]", false},
      {"capitalised literal", "True", false},
      {"truncated literal", "nul", false},
      {"undefined", "[undefined]", false},
  };
  for (const auto& c : cases) check(c);
}

TEST(JsonConformance, Numbers) {
  // Range limits turn an integer past uint64 or below int64 into a real rather than an error. Only
  // a magnitude past the largest double is refused, while underflow reads as zero.
  const conformance_case cases[] = {
      {"zero", "[0]", true, number::uinteger},
      {"minus zero is an integer, not unsigned", "[-0]", true, number::integer},
      {"fraction", "[0.0]", true, number::real},
      {"exponent", "[1e0]", true, number::real},
      {"signed exponent", "[1E+2]", true, number::real},
      {"negative exponent", "[-1.5e-3]", true, number::real},
      {"largest double", "[1.7976931348623157e308]", true, number::real},
      {"largest negative double", "[-1.7976931348623157e308]", true, number::real},
      {"smallest subnormal", "[4.9e-324]", true, number::real},
      {"below the smallest subnormal", "[2e-324]", true, number::real},
      {"zero with a huge exponent", "[0e400]", true, number::real},
      {"underflow to zero", "[1e-400]", true, number::real},
      {"negative underflow", "[-1e-400]", true, number::real},
      {"1 then 400 fraction zeros", "[1." + std::string(400, '0') + "]", true, number::real},
      {"400 zeros then 1 after the point", "[0." + std::string(400, '0') + "1]", true,
       number::real},
      {"uint64 maximum", "[18446744073709551615]", true, number::uinteger},
      {"beyond uint64 is a real", "[18446744073709551616]", true, number::real},
      {"int64 minimum", "[-9223372036854775808]", true, number::integer},
      {"below int64 is a real", "[-9223372036854775809]", true, number::real},
      {"310 digits, below the maximum", "[1" + std::string(307, '0') + "]", true, number::real},
      {"too large: 1e400", "[1e400]", false},
      {"too large: 1 then 400 zeros", "[1" + std::string(400, '0') + "]", false},
      {"too large: just past the maximum", "[1.7976931348623159e308]", false},
      {"too large: 2e308", "[2e308]", false},
      {"too large, negative", "[-1e309]", false},
      {"leading zero", "[01]", false},
      {"negative leading zero", "[-01]", false},
      {"double zero", "[00]", false},
      {"minus alone", "[-]", false},
      {"plus sign", "[+1]", false},
      {"no integer part", "[.5]", false},
      {"no fraction digits", "[5.]", false},
      {"point before exponent", "[1.e3]", false},
      {"exponent without digits", "[1e]", false},
      {"signed exponent without digits", "[1e+]", false},
      {"hexadecimal", "[0x10]", false},
      {"space after minus", "[- 1]", false},
      {"two points", "[1.5.2]", false},
  };
  for (const auto& c : cases) check(c);
}

TEST(JsonConformance, StringsAndEscapes) {
  const conformance_case cases[] = {
      {"quote", R"(["\""])", true},
      {"backslash", R"(["\\"])", true},
      {"solidus", R"(["\/"])", true},
      {"control escapes", R"(["\b\f\n\r\t"])", true},
      {"unicode escape", R"(["\u0041"])", true},
      {"upper-case hex", R"(["\u20AC"])", true},
      {"escaped NUL", R"(["\u0000"])", true},
      {"surrogate pair", R"(["\ud83d\ude00"])", true},
      {"surrogate pair, upper case", R"(["\uD83D\uDE00"])", true},
      {"escaped key", R"({"\u0061":1})", true},
      {"unknown escape", R"(["\x41"])", false},
      {"bell escape", R"(["\a"])", false},
      {"short unicode escape", R"(["\u12"])", false},
      {"bad hex", R"(["\uGGGG"])", false},
      {"unterminated", R"(["abc)", false},
      {"single quotes", "['a']", false},
      {"raw tab", "[\"a\tb\"]", false},
      {"raw newline", "[\"a\nb\"]", false},
      {"raw control byte 0x1f",
       "[\"a\x1f"
       "b\"]",
       false},
      {"lone high surrogate", R"(["\ud800"])", false},
      {"lone low surrogate", R"(["\udc00"])", false},
      {"high surrogate then a letter", R"(["\ud800\u0041"])", false},
      {"high surrogate then text", R"(["\ud800x"])", false},
      {"two high surrogates", R"(["\ud800\ud800"])", false},
      {"lone low surrogate in a key", R"({"\udfff":1})", false},
  };
  for (const auto& c : cases) check(c);
}

TEST(JsonConformance, Utf8) {
  // Raw bytes are validated inside strings and keys, and a byte-order mark is accepted as string
  // content but refused before the value. Invalid bytes after the value are refused as well.
  const conformance_case cases[] = {
      {"U+007F", "[\"\x7f\"]", true},
      {"U+0080", "[\"\xc2\x80\"]", true},
      {"U+07FF", "[\"\xdf\xbf\"]", true},
      {"U+0800", "[\"\xe0\xa0\x80\"]", true},
      {"U+FFFF", "[\"\xef\xbf\xbf\"]", true},
      {"U+FFFE", "[\"\xef\xbf\xbe\"]", true},
      {"U+10000", "[\"\xf0\x90\x80\x80\"]", true},
      {"U+10FFFF", "[\"\xf4\x8f\xbf\xbf\"]", true},
      {"byte-order mark inside a string", "[\"\xef\xbb\xbf\"]", true},
      {"text in a key", "{\"\xc3\xa9\":1}", true},
      {"byte-order mark before the value", "\xef\xbb\xbf{}", false},
      {"overlong slash, 2 bytes", "[\"\xc0\xaf\"]", false},
      {"overlong, C1", "[\"\xc1\xbf\"]", false},
      {"overlong, 3 bytes", "[\"\xe0\x80\xaf\"]", false},
      {"overlong, 4 bytes", "[\"\xf0\x80\x80\xaf\"]", false},
      {"encoded surrogate", "[\"\xed\xa0\x80\"]", false},
      {"beyond U+10FFFF", "[\"\xf4\x90\x80\x80\"]", false},
      {"F5 lead byte", "[\"\xf5\x80\x80\x80\"]", false},
      {"FF byte", "[\"\xff\"]", false},
      {"lone continuation byte", "[\"\x80\"]", false},
      {"truncated 2-byte sequence", "[\"\xc3\"]", false},
      {"truncated 3-byte sequence", "[\"\xe2\x82\"]", false},
      {"invalid byte in a key", "{\"\xc3\x28\":1}", false},
      {"invalid byte outside a string", "[1]\xc3\xa9", false},
  };
  for (const auto& c : cases) check(c);
}

TEST(JsonConformance, Whitespace) {
  // Only space, tab, CR and LF count as whitespace. The s suffix keeps NUL bytes in the literal,
  // where the const char* constructor would stop at the first NUL.
  const conformance_case cases[] = {
      {"the four whitespace bytes around the value", " \t\r\n{}\n\r\t ", true},
      {"around every token", "[ 1 , { \"a\" : 2 } ]", true},
      {"form feed", "\f{}", false},
      {"vertical tab", "\v{}", false},
      {"no-break space", "\xc2\xa0{}", false},
      {"NUL after the value", "{}\0"s, false},
      {"NUL before the value", "\0{}"s, false},
      {"NUL inside a string", "[\"a\0b\"]"s, false},
  };
  for (const auto& c : cases) check(c);
}

TEST(JsonConformance, NestingAtTheInputLimit) {
  // half opening and half closing brackets total kJsonMaxInput bytes when the limit is even, which
  // the assertion at 391 checks.
  const size_t half = kJsonMaxInput / 2;
  // Each level costs 5 bytes for {"a": and 1 for its }, and the central "1" takes 1 byte. With a
  // limit of 61, for example, 10 levels use 60 bytes plus 1.
  const size_t object_levels = (kJsonMaxInput - 1) / 6;  // {"a": ... }
  const std::string deep_objects =
      repeat(R"({"a":)", object_levels) + "1" + repeat("}", object_levels);
  const conformance_case cases[] = {
      {"arrays nested to the input limit", repeat("[", half) + repeat("]", half), true},
      {"objects nested as deep as the limit allows", deep_objects, true},
      {"one byte past the limit", repeat("[", half) + repeat("]", half) + " ", false},
      {"arrays left open to the limit", repeat("[", kJsonMaxInput), false},
      {"one close too many", repeat("[", half - 1) + repeat("]", half), false},
  };
  // If the limit were odd, the first row would fall one byte short and no longer test the exact
  // limit.
  ASSERT_EQ(cases[0].text.size(), kJsonMaxInput);
  ASSERT_LE(deep_objects.size(), kJsonMaxInput);
  for (const auto& c : cases) check(c);
}

}  // namespace
