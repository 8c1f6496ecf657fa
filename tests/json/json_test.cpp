/*
 * Checks the JSON layer from reading through lookup to writing, one behaviour per test. json_read
 * fills a json_handle whose root() yields a json_val tree. The number getters, field, text and
 * cfg_str take value pointers and answer 0 or null for a wrong type or a null pointer. json_write
 * serializes any value into a wiped_buffer. json_copy turns a parsed tree into a json_edit that
 * can be changed and written without touching the original. The JsonPool tests drive documents of
 * exactly kJsonMaxInput bytes to pin down the fixed arena that backs each parse.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Passes the length explicitly, so embedded NUL bytes in the std::string reach the reader instead
// of ending the input early.
int read(const std::string& s, json_handle& h) {
  return json_read(s.data(), s.size(), h);
}

// Gives only the verdict; the handle and any document it holds are dropped on return.
int accepts(const std::string& s) {
  json_handle h;
  return read(s, h);
}

// Returns a marker on a failed write, so an EXPECT_EQ against expected text fails and shows the
// marker rather than passing on an empty string.
std::string written(const json_val& v) {
  wiped_buffer out;
  if (json_write(v, out) != 1) return "<write failed>";
  return std::string(out.data(), out.size());
}

// Round trip of read then compact write; "<read failed>" differs from "<write failed>", so a
// failing row shows which half refused.
std::string rewrite(const std::string& s) {
  json_handle h;
  if (read(s, h) != 1) return "<read failed>";
  return written(*h.root());
}

// Reserving the final size up front keeps building inputs of kJsonMaxInput bytes to a single
// allocation; times of zero yields an empty string.
std::string repeat(const std::string& piece, size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// "0.000...0001e-2147483639": RapidJSON's own number conversion adds the
// exponent and the fraction length in an int (CVE-2024-38517).
std::string cve_number(size_t zeros, const char* exponent) {
  // With 5000 zeros and exponent -2147483639, the value is 10^(-5001-2147483639), far below the
  // smallest subnormal, so a correct reader yields zero. The combined power -2147488640 does not
  // fit in an int.
  return "0." + std::string(zeros, '0') + "1e" + exponent;
}

// want is the exact return expected from json_read: 1 for accepted, 0 for refused.
struct syntax_case {
  const char* what;
  std::string text;
  int want;
};

TEST(JsonRead, StrictSyntax) {
  // Only bytes below 0x20 are refused raw inside a string, which is why the DEL row is accepted
  // while the tab, newline and 0x1f rows are not.
  const syntax_case cases[] = {
      {"object", "{}", 1},
      {"trailing whitespace", "{} \t\r\n", 1},
      {"leading whitespace", " \n{}", 1},
      {"trailing text", "{}x", 0},
      {"second value", "{}{}", 0},
      {"second scalar", "{} 1", 0},
      {"byte-order mark", "\xEF\xBB\xBF{}", 0},
      {"trailing comma in object", R"({"a":1,})", 0},
      {"trailing comma in array", "[1,]", 0},
      {"block comment", R"({"a":1/*c*/})", 0},
      {"line comment", "// c\n{}", 0},
      {"comment after value", "{}//", 0},
      {"NaN", "[NaN]", 0},
      {"Infinity", "[Infinity]", 0},
      {"negative Infinity", "[-Infinity]", 0},
      {"single quotes", "{'a':1}", 0},
      {"bare key", "{a:1}", 0},
      {"empty input", "", 0},
      {"only whitespace", "  ", 0},
      {"NUL after value", "{}\0"s, 0},
      {"NUL after value then text", "{}\0x"s, 0},
      {"NUL inside string", "[\"a\0b\"]"s, 0},
      {"bare array", "[1,2]", 1},
      {"bare string", R"("x")", 1},
      {"bare number", "1", 1},
      {"bare literal", "null", 1},
      {"leading zero", "[01]", 0},
      {"lone minus", "[-]", 0},
      {"dot without digits", "[1.]", 0},
      {"leading dot", "[.5]", 0},
      {"leading plus", "[+1]", 0},
      {"exponent without digits", "[1e]", 0},
      {"hex number", "[0x10]", 0},
      {"raw tab in string", "[\"a\tb\"]", 0},
      {"raw newline in string", "[\"a\nb\"]", 0},
      {"raw 0x1f in string", "[\"a\x1f\"]", 0},
      {"raw DEL in string", "[\"a\x7f\"]", 1},
      {"escaped tab", R"(["a\tb"])", 1},
      {"invalid escape", R"(["\x41"])", 0},
      {"unterminated string", R"(["abc)", 0},
      {"unclosed array", "[1,2", 0},
      {"mismatched bracket", "[1}", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(accepts(c.text), c.want);
  }
}

TEST(JsonRead, Utf8AndSurrogates) {
  const syntax_case cases[] = {
      {"two-byte", "[\"\xC3\xA9\"]", 1},
      {"three-byte", "[\"\xE2\x82\xAC\"]", 1},
      {"four-byte", "[\"\xF0\x9F\x98\x80\"]", 1},
      {"stray continuation byte", "[\"\x80\"]", 0},
      {"0xFF", "[\"\xFF\"]", 0},
      {"overlong NUL", "[\"\xC0\x80\"]", 0},
      {"overlong slash", "[\"\xE0\x80\xAF\"]", 0},
      {"encoded surrogate", "[\"\xED\xA0\x80\"]", 0},
      {"above U+10FFFF", "[\"\xF4\x90\x80\x80\"]", 0},
      {"truncated sequence", "[\"\xE2\x82\"]", 0},
      {"invalid UTF-8 in a key", "{\"\xFF\":1}", 0},
      {"surrogate pair escape", R"(["\ud83d\ude00"])", 1},
      {"lone low surrogate", R"(["\udc00"])", 0},
      {"lone low surrogate in a key", R"({"\udfff":1})", 0},
      {"lone high surrogate", R"(["\ud800"])", 0},
      {"high surrogate then text", R"(["\ud800x"])", 0},
      {"high surrogate then non-surrogate", R"(["\ud800\u0041"])", 0},
      {"reversed pair", R"(["\udc00\ud800"])", 0},
      {"escaped BMP character", R"(["\u20ac"])", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(accepts(c.text), c.want);
  }
  // After decoding, the surrogate pair becomes one four-byte UTF-8 sequence followed by the two
  // bytes of the escaped e-acute. That is 6 bytes, within the bound of 16 that text is given.
  json_handle h;
  ASSERT_EQ(read(R"(["\ud83d\ude00\u00e9"])", h), 1);
  EXPECT_STREQ(text(&(*h.root())[0], 16), "\xF0\x9F\x98\x80\xC3\xA9");
}

// int_value and uint_value are read only when has_int or has_uint is set. real_value is always
// checked, because json_real succeeds for every number class.
struct number_case {
  const char* text;
  bool is_int;
  bool has_int;  // fits int64
  int64_t int_value;
  bool has_uint;
  uint64_t uint_value;
  double real_value;
};

TEST(JsonNumbers, IntegerAndRealClasses) {
  const number_case cases[] = {
      {"1", true, true, 1, true, 1, 1.0},
      {"0", true, true, 0, true, 0, 0.0},
      {"-0", true, true, 0, false, 0, -0.0},
      {"-1", true, true, -1, false, 0, -1.0},
      {"1.0", false, false, 0, false, 0, 1.0},
      {"1e0", false, false, 0, false, 0, 1.0},
      {"1E2", false, false, 0, false, 0, 100.0},
      {"-0.0", false, false, 0, false, 0, -0.0},
      {"9223372036854775807", true, true, INT64_MAX, true, 9223372036854775807ull,
       9223372036854775807.0},
      {"18446744073709551615", true, false, 0, true, UINT64_MAX, 18446744073709551615.0},
      {"18446744073709551616", false, false, 0, false, 0, 18446744073709551616.0},
      {"-9223372036854775808", true, true, INT64_MIN, false, 0, -9223372036854775808.0},
      {"-9223372036854775809", false, false, 0, false, 0, -9223372036854775809.0},
      {"1e308", false, false, 0, false, 0, 1e308},
      {"1e-400", false, false, 0, false, 0, 0.0},
      {"-1e-400", false, false, 0, false, 0, -0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json_handle h;
    // Each number is wrapped in an array and read back as element 0, so the bare-number root case
    // does not change how it is parsed.
    ASSERT_EQ(read("["s + c.text + "]", h), 1);
    const json_val* v = &(*h.root())[0];
    EXPECT_EQ(json_is_int(v), c.is_int ? 1 : 0);
    EXPECT_EQ(json_is_real(v), c.is_int ? 0 : 1);
    // Sentinel 77 shows that a refusing getter leaves its output untouched rather than writing
    // zero.
    int64_t i = 77;
    EXPECT_EQ(json_int(v, &i), c.has_int ? 1 : 0);
    EXPECT_EQ(i, c.has_int ? c.int_value : 77);
    uint64_t u = 77;
    EXPECT_EQ(json_uint(v, &u), c.has_uint ? 1 : 0);
    EXPECT_EQ(u, c.has_uint ? c.uint_value : 77u);
    double d = 77;
    EXPECT_EQ(json_real(v, &d), 1);
    // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign is compared separately; for example,
    // "-0" must yield a negative zero double.
    EXPECT_EQ(d, c.real_value);
    EXPECT_EQ(std::signbit(d), std::signbit(c.real_value));
  }
}

// Strings, literals, containers and a null pointer all answer 0 from every number getter, and the
// integer outputs keep their sentinel 5.
TEST(JsonNumbers, NonNumbersAreNoClass) {
  json_handle h;
  ASSERT_EQ(read(R"(["1",true,null,[1],{"a":1}])", h), 1);
  for (const json_val& v : h.root()->GetArray()) {
    int64_t i = 5;
    uint64_t u = 5;
    double d = 5;
    EXPECT_EQ(json_is_int(&v), 0);
    EXPECT_EQ(json_is_real(&v), 0);
    EXPECT_EQ(json_int(&v, &i), 0);
    EXPECT_EQ(json_uint(&v, &u), 0);
    EXPECT_EQ(json_real(&v, &d), 0);
    EXPECT_EQ(i, 5);
    EXPECT_EQ(u, 5u);
  }
  const json_val* none = nullptr;
  int64_t i = 0;
  EXPECT_EQ(json_is_int(none), 0);
  EXPECT_EQ(json_int(none, &i), 0);
}

// Refusal depends on the final magnitude, not on exponent or digit count. "0.001e310" lands back
// in range and "1e-2147483648" underflows to zero, so both are accepted, while the same zeros with
// a positive exponent are refused.
TEST(JsonNumbers, TooLargeForADoubleIsRefused) {
  const syntax_case cases[] = {
      {"1e400", "[1e400]", 0},
      {"-1e400", "[-1e400]", 0},
      {"1.8e308", "[1.8e308]", 0},
      {"10e308", "[10e308]", 0},
      {"400 digits", "[" + std::string(400, '9') + "]", 0},
      {"exponent beyond int", "[1e2147483648]", 0},
      {"fraction pulls a large exponent back", "[0.001e310]", 1},
      {"small exponent beyond int", "[1e-2147483648]", 1},
      {"CVE-2024-38517 input", "[" + cve_number(5000, "-2147483639") + "]", 1},
      {"CVE input, negative", "[-" + cve_number(5000, "-2147483639") + "]", 1},
      {"CVE input, positive exponent", "[" + cve_number(5000, "2147483639") + "]", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(accepts(c.text), c.want);
  }
  // A bare root number with 100000 fraction zeros still reads as the real zero, not as an integer
  // or an error.
  json_handle h;
  ASSERT_EQ(read(cve_number(100000, "-2147483639"), h), 1);
  double d = 1;
  EXPECT_EQ(json_real(h.root(), &d), 1);
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(json_is_real(h.root()), 1);
}

// Only a number too large for a double is an error: a zero mantissa with any
// exponent, or hundreds of integer digits brought back by the exponent, is a
// finite real like any other.
TEST(JsonNumbers, FiniteWhateverTheDigitsOrExponent) {
  // Holds the largest finite double written out as integer digits; the row using it expects
  // exactly 1.7976931348623157e308.
  const std::string kDblMax =
      "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955"
      "86327668781715404589535143824642343213268894641827684675467035375169860499105765512820762"
      "45490090389328944075868508455133942304583236903222948165808559332123348274797826204144723"
      "168738177180919299881250404026184124858368";
  // Guards the length: 309 digits means that appending one "0" below makes the value ten times the
  // maximum, which must be refused.
  ASSERT_EQ(kDblMax.size(), 309u);
  struct finite_case {
    const char* what;
    std::string text;
    double value;
  };
  // "0.1e309" has an exponent past the double range but the value 1e308, so it is accepted. Only
  // the resulting magnitude decides.
  const finite_case cases[] = {
      {"zero with a large exponent", "0e400", 0.0},
      {"negative zero with a large exponent", "-0e400", -0.0},
      {"zero fraction with a huge exponent", "0.000e99999999999999999999", 0.0},
      {"400 integer digits brought back", "1" + std::string(400, '0') + "e-400", 1.0},
      {"400 integer digits and a fraction brought back", "1" + std::string(400, '0') + ".5e-400",
       1.0},
      {"the largest double written out", kDblMax, 1.7976931348623157e308},
      {"a fraction under a large exponent", "0.1e309", 1e308},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json_handle h;
    // Read inside an array so json_is_real and json_is_int are asked of element 0, the same shape
    // as the class checks elsewhere.
    ASSERT_EQ(read("[" + c.text + "]", h), 1);
    const json_val* v = &(*h.root())[0];
    EXPECT_EQ(json_is_real(v), 1);
    EXPECT_EQ(json_is_int(v), 0);
    double d = 77;
    EXPECT_EQ(json_real(v, &d), 1);
    EXPECT_EQ(d, c.value);
    EXPECT_EQ(std::signbit(d), std::signbit(c.value));
  }
  // One more digit and it is too large.
  EXPECT_EQ(accepts("[" + kDblMax + "0]"), 0);
  // The grammar is still the grammar.
  for (const char* bad : {"[01]", "[1.]", "[.5]", "[1e]", "[1e+]", "[-]", "[+1]", "[0e400e1]",
                          "[1.5.2]", "[--1]", "[0x10]"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(accepts(bad), 0);
  }
}

// The reader is shown every number as "0" while the real token is checked and
// converted on the side: what looks like a number inside a string or a key is
// text, and a string's last escape does not hide the number that follows it.
TEST(JsonNumbers, OnlyTokensOutsideStringsAreNumbers) {
  // Each row compares rewrite output, so number-looking text inside a string or key would show as
  // a changed written form. Reals such as 0e400 come out as "0.0", and an integer -0 stays "-0".
  const struct {
    const char* what;
    std::string text;
    std::string written;
  } cases[] = {
      {"number text in a string", R"(["1e400","-","0x10",".5"])", R"(["1e400","-","0x10",".5"])"},
      {"number text in a key", R"({"1e400":0e400})", R"({"1e400":0.0})"},
      {"an escaped quote, then number text", R"(["\"1e400"])", R"(["\"1e400"])"},
      {"an escaped backslash ends the string", R"(["\\",0e400,-0])", R"(["\\",0.0,-0])"},
      {"escaped backslash and quote", R"(["\\\"1e400\\"])", R"(["\\\"1e400\\"])"},
      {"a quote written as an escape", R"(["\u00221e400"])", R"(["\"1e400"])"},
      {"numbers against every neighbour", "[0e400,{\"a\":-1.5e-3},[2E+0]]\n",
       R"([0.0,{"a":-0.0015},[2.0]])"},
      {"too large after a string", R"(["a",1e400])", "<read failed>"},
      {"too large after an escaped backslash", R"(["\\",1e400])", "<read failed>"},
      {"too large in the object after a key like it", R"({"0":1e400})", "<read failed>"},
      {"one run of number bytes, two numbers", "[1-2]", "<read failed>"},
      {"a number run into a literal", "[0true]", "<read failed>"},
      {"a literal run into a number", "[true0]", "<read failed>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rewrite(c.text), c.written);
  }
}

// A key that appears more than once makes field answer null even when the copies hold equal
// values, as "schema" does with 1 and 1. A third copy changes nothing. A key that appears once is
// still found.
TEST(JsonLookup, DuplicatedKeyCountsAsAbsent) {
  json_handle h;
  ASSERT_EQ(read(R"({"schema":1,"schema":1,"name":"x","a":1,"b":2,"a":3,"a":4})", h), 1);
  const json_val* root = h.root();
  EXPECT_EQ(field(root, "schema"), nullptr);
  EXPECT_EQ(field(root, "a"), nullptr);
  ASSERT_NE(field(root, "b"), nullptr);
  uint64_t b = 0;
  EXPECT_EQ(json_uint(field(root, "b"), &b), 1);
  EXPECT_EQ(b, 2u);
  char name[8];
  // name holds 8 bytes, enough for "x" and its terminator, so this accepted call confirms that the
  // later refusal comes from the duplicate.
  EXPECT_EQ(cfg_str(root, "name", name, sizeof name, false), 1);
  // The duplicate also makes cfg_str refuse.
  ASSERT_EQ(read(R"({"name":"x","name":"x"})", h), 1);
  EXPECT_EQ(cfg_str(h.root(), "name", name, sizeof name, false), 0);
}

// Keys compare byte for byte and case-sensitively. A key containing an escaped NUL cannot equal
// any C string, and a null name or a null value gives null.
TEST(JsonLookup, ExactKeyBytesOnObjectsOnly) {
  json_handle h;
  ASSERT_EQ(read(R"({"Schema":1,"a\u0000b":2,"":3,"é":4})", h), 1);
  const json_val* root = h.root();
  EXPECT_EQ(field(root, "schema"), nullptr);
  EXPECT_NE(field(root, "Schema"), nullptr);
  EXPECT_EQ(field(root, "a"), nullptr);  // the key holds a NUL, so no C name matches
  EXPECT_EQ(field(root, "ab"), nullptr);
  EXPECT_NE(field(root, ""), nullptr);
  EXPECT_NE(field(root, "\xC3\xA9"), nullptr);
  EXPECT_EQ(field(root, nullptr), nullptr);
  EXPECT_EQ(field(static_cast<const json_val*>(nullptr), "a"), nullptr);

  // For arrays, strings, numbers and null roots, field finds nothing and cfg_str refuses even with
  // allow_empty set.
  for (const char* doc : {R"([{"a":1}])", R"("a")", "1", "null"}) {
    SCOPED_TRACE(doc);
    ASSERT_EQ(read(doc, h), 1);
    EXPECT_EQ(field(h.root(), "a"), nullptr);
    char out[4];
    EXPECT_EQ(cfg_str(h.root(), "a", out, sizeof out, true), 0);
  }
}

// text(v, max) returns the string only if it is 1 to max bytes long and holds no NUL. The 33-byte
// value therefore fails at 32 and passes at 33, while the empty, NUL-holding and non-string
// members all give null.
TEST(JsonLookup, TextBounds) {
  json_handle h;
  const std::string s32(32, 'x');
  ASSERT_EQ(read(R"({"s32":")" + s32 + R"(","s33":")" + s32 +
                     R"(y","empty":"","nul":"a\u0000",)"
                     R"("num":1,"arr":["x"]})",
                 h),
            1);
  const json_val* root = h.root();
  const char* t = text(field(root, "s32"), 32);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t), s32);
  EXPECT_EQ(text(field(root, "s33"), 32), nullptr);
  EXPECT_NE(text(field(root, "s33"), 33), nullptr);
  EXPECT_EQ(text(field(root, "empty"), 32), nullptr);
  EXPECT_EQ(text(field(root, "nul"), 32), nullptr);
  EXPECT_EQ(text(field(root, "num"), 32), nullptr);
  EXPECT_EQ(text(field(root, "arr"), 32), nullptr);
  EXPECT_EQ(text(static_cast<const json_val*>(nullptr), 32), nullptr);
}

// size is the whole output buffer, terminator included; it is passed to cfg_str as given and may
// be 0.
struct cfg_case {
  const char* what;
  const char* json_value;  // the member's value as written in the document
  size_t size;
  bool allow_empty;
  const char* want;  // copied text, or null when refused
};

TEST(JsonLookup, CfgStrCopiesOnlyCleanStringsThatFit) {
  // The first two rows put the bound at size - 1 characters: 7 bytes plus NUL fit in 8, 8 bytes do
  // not. Escaped control characters and DEL are refused, while multi-byte UTF-8 and plain spaces
  // or slashes pass.
  const cfg_case cases[] = {
      {"size - 1 bytes", R"("abcdefg")", 8, false, "abcdefg"},
      {"size bytes", R"("abcdefgh")", 8, false, nullptr},
      {"empty allowed", R"("")", 8, true, ""},
      {"empty refused", R"("")", 8, false, nullptr},
      {"escaped tab", R"("a\tb")", 8, false, nullptr},
      {"escaped newline", R"("a\nb")", 8, false, nullptr},
      {"escaped NUL", R"("a\u0000b")", 8, false, nullptr},
      {"escaped 0x1f", R"("a\u001fb")", 8, false, nullptr},
      {"DEL", R"("a\u007fb")", 8, false, nullptr},
      {"UTF-8", R"("\u00e9\u20ac")", 8, false, "\xC3\xA9\xE2\x82\xAC"},
      {"space and slash", R"("a b/c")", 8, false, "a b/c"},
      {"number", "1", 8, false, nullptr},
      {"null", "null", 8, true, nullptr},
      {"size zero", R"("")", 0, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json_handle h;
    ASSERT_EQ(read(R"({"v":)"s + c.json_value + "}", h), 1);
    char out[16];
    // Filling with 'Z' shows that a refusal writes nothing, not even a terminator or a partial
    // copy.
    memset(out, 'Z', sizeof out);
    // c.size never exceeds the 16 bytes of out, so any copy stays inside the buffer.
    int got = cfg_str(h.root(), "v", out, c.size, c.allow_empty);
    if (c.want != nullptr) {
      EXPECT_EQ(got, 1);
      EXPECT_STREQ(out, c.want);
    } else {
      EXPECT_EQ(got, 0);
      EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, 'Z'));
    }
  }
}

TEST(JsonRead, FailureClearsTheHandleAndSuccessReplacesIt) {
  json_handle h;
  ASSERT_EQ(read(R"({"a":1})", h), 1);
  EXPECT_NE(h.doc, nullptr);
  // For this 7-byte input the pool holds 13 * 7 + 256 = 347 bytes.
  EXPECT_EQ(h.pool_size, 13 * 7 + 256u);
  ASSERT_EQ(read(R"({"b":2})", h), 1);
  EXPECT_EQ(field(h.root(), "a"), nullptr);
  EXPECT_NE(field(h.root(), "b"), nullptr);
  // A failed read does not keep the previous document: doc, pool, pool_size and root() are all
  // cleared.
  EXPECT_EQ(read("{", h), 0);
  EXPECT_EQ(h.doc, nullptr);
  EXPECT_EQ(h.pool, nullptr);
  EXPECT_EQ(h.pool_size, 0u);
  EXPECT_EQ(h.root(), nullptr);
  // A null data pointer with a nonzero length is refused rather than read.
  EXPECT_EQ(json_read(nullptr, 3, h), 0);

  ASSERT_EQ(read(R"({"c":3})", h), 1);
  // Moving transfers the document and leaves the source empty, so only one handle ever owns it.
  json_handle moved(std::move(h));
  EXPECT_EQ(h.doc, nullptr);
  EXPECT_NE(field(moved.root(), "c"), nullptr);
  json_release(moved);
  EXPECT_EQ(moved.pool, nullptr);
  // Releasing an already released handle is exercised to show that a second release is harmless.
  json_release(moved);
}

TEST(JsonRead, InputIsNotModifiedAndMayBeFreedAfterwards) {
  json_handle h;
  {
    std::string input = R"({"key":"a long string value that is stored in the pool","n":[1,2]})";
    const std::string copy = input;
    ASSERT_EQ(read(input, h), 1);
    EXPECT_EQ(input, copy);
    // Overwriting the input after the read shows that the document holds its own copies of the
    // strings, not pointers into the caller's buffer.
    memset(input.data(), 'x', input.size());
  }
  EXPECT_STREQ(text(field(h.root(), "key"), 64), "a long string value that is stored in the pool");
}

TEST(JsonRead, SizeLimit) {
  // "{}" plus kJsonMaxInput - 2 spaces is exactly at the limit, since trailing whitespace is
  // allowed.
  std::string doc = "{}" + std::string(kJsonMaxInput - 2, ' ');
  json_handle h;
  ASSERT_EQ(read(doc, h), 1);
  EXPECT_EQ(h.pool_size, kJsonPoolLimit);
  // One byte more is refused, and no pool is left behind.
  doc.push_back(' ');
  EXPECT_EQ(read(doc, h), 0);
  EXPECT_EQ(h.pool, nullptr);
}

// Documents of the largest accepted length built to use as much memory per
// byte as the format allows. Each must parse within its pool (no fallback),
// and the pool's arena must stay within the stated 8 bytes per input byte.
std::string padded(std::string s) {
  // Pads with trailing spaces, which the reader accepts, so every worst case reaches exactly
  // kJsonMaxInput bytes without changing its value.
  if (s.size() < kJsonMaxInput) s.append(kJsonMaxInput - s.size(), ' ');
  return s;
}

std::string nested(const std::string& open, const std::string& inner, const std::string& close) {
  // Each level costs open plus close bytes; for "[" and "]" with no inner text this gives
  // kJsonMaxInput / 2 levels.
  size_t levels = (kJsonMaxInput - inner.size()) / (open.size() + close.size());
  return padded(repeat(open, levels) + inner + repeat(close, levels));
}

std::string flat(const char* open, const std::string& item, const char* close) {
  // Each item after the first costs its size plus a comma, and the brackets take 2 bytes. The
  // result is 2 + n * (item + 1) - 1 bytes, which never exceeds the limit.
  size_t n = (kJsonMaxInput - 2) / (item.size() + 1);
  std::string s = open + item;
  s.reserve(kJsonMaxInput);
  for (size_t i = 1; i < n; ++i) s += "," + item;
  return padded(s + close);
}

TEST(JsonPool, WorstCaseDocumentsAtTheLimitFit) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"nested arrays", nested("[", "", "]")},
      {"nested objects", nested(R"({"":)", "{}", "}")},
      {"nested arrays in objects", nested(R"({"":[)", "", "]}")},
      {"many zeros", flat("[", "0", "]")},
      {"many tiny members", flat("{", R"("":0)", "}")},
      {"many empty strings", flat("[", R"("")", "]")},
      {"many empty arrays", flat("[", "[]", "]")},
      {"many 13-byte strings", flat("[", R"(")" + std::string(13, 'a') + R"(")", "]")},
      {"many 14-byte strings", flat("[", R"(")" + std::string(14, 'a') + R"(")", "]")},
      {"many 14-byte keys", flat("{", R"(")" + std::string(14, 'a') + R"(":0)", "}")},
      {"one long string", R"([")" + std::string(kJsonMaxInput - 4, 'a') + R"("])"},
      {"one long escaped string", R"([")" + repeat(R"(\u00e9)", (kJsonMaxInput - 4) / 6) + R"("])"},
      {"one long number", padded("[0." + std::string(kJsonMaxInput - 10, '1') + "]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case must sit exactly at the limit, otherwise it would not be a worst case for its
    // shape.
    ASSERT_EQ(c.text.size(), kJsonMaxInput);
    json_handle h;
    ASSERT_EQ(read(c.text, h), 1);
    EXPECT_EQ(h.pool_size, kJsonPoolLimit);
    // The arena's used size is held to 8 bytes per input byte even for the densest shapes.
    EXPECT_LE(h.doc->GetAllocator().Size(), 8 * kJsonMaxInput);
  }
}

TEST(JsonPool, DeepDocumentsAreWalkedWithoutRecursion) {
  const std::string doc = nested(R"({"k":[)", "-0", "]}");
  json_handle h;
  ASSERT_EQ(read(doc, h), 1);
  size_t depth = 0;
  const json_val* v = h.root();
  // The walk is a loop rather than recursion, so the test itself survives the depth it checks.
  while (v->IsObject()) {
    v = &(*field(v, "k"))[0];
    ++depth;
  }
  EXPECT_EQ(depth, (kJsonMaxInput - 2) / 8);
  // The innermost -0 keeps its integer class through the deep parse.
  EXPECT_EQ(json_is_int(v), 1);

  // The padding spaces are dropped, because compact writing emits no whitespace.
  std::string compact = doc.substr(0, doc.find_last_not_of(' ') + 1);
  EXPECT_EQ(written(*h.root()), compact);
  json_edit copy;
  // The editable copy of the deepest document must also write back to the same bytes.
  json_copy(*h.root(), copy);
  wiped_buffer out;
  ASSERT_EQ(json_write(copy, out), 1);
  EXPECT_EQ(std::string(out.data(), out.size()), compact);
}

// Compact documents filled up to the limit, whose containers close with more
// values than fit between the values' place in the parse and the end of what
// is built so far: every value must come out where and as it went in.
std::string filled(const std::string& open, void (*item)(std::string&, size_t),
                   const std::string& close) {
  // Items are appended while the text, a comma and the closer still fit; the first item that would
  // overflow stops the loop, so the result never exceeds kJsonMaxInput.
  std::string s = open;
  std::string next;
  for (size_t i = 0;; ++i) {
    next.clear();
    item(next, i);
    if (s.size() + (i > 0 ? 1 : 0) + next.size() + close.size() > kJsonMaxInput) break;
    if (i > 0) s += ',';
    s += next;
  }
  return s + close;
}

void numbered_member(std::string& out, size_t i) {
  // Gives each member a distinct key equal to its value, so a lookup can check that it found that
  // member's own value.
  out += '"' + std::to_string(i) + "\":" + std::to_string(i);
}

// As many values per byte as the format allows, each different from its
// neighbours, so that a value out of place shows.
void digit(std::string& out, size_t i) {
  out += static_cast<char>('0' + i % 10);
}

void letter_member(std::string& out, size_t i) {
  // Keys repeat every 26 members. Lookups would see duplicates, but the write-back comparison
  // still holds because duplicates are kept in order.
  out +=
      std::string("\"") + static_cast<char>('a' + i % 26) + "\":" + static_cast<char>('0' + i % 10);
}

void mixed_element(std::string& out, size_t i) {
  // Rotates a number, a string, a small object with an array, and nested empty containers, so
  // neighbouring elements always differ in kind.
  switch (i % 4) {
    case 0:
      out += std::to_string(i);
      break;
    case 1:
      out += "\"string number " + std::to_string(i) + '"';
      break;
    case 2:
      out += "{\"i\":" + std::to_string(i) + ",\"list\":[true,null,-" + std::to_string(i) + "]}";
      break;
    default:
      out += "[[],{},[\"" + std::to_string(i) + "\"]]";
      break;
  }
}

TEST(JsonPool, DocumentsAtTheLimitKeepEveryValueInPlace) {
  // Levels of two members each, the first an array of three values.
  const std::string level = R"({"v":[0,"s",true],"n":)";
  // The level is 22 bytes and its closing brace 1 more, so each level costs 23 and the central "1"
  // takes 1 byte; this count is the number of levels that fit.
  const size_t levels = (kJsonMaxInput - 1) / (level.size() + 1);
  const std::string deep = repeat(level, levels) + "1" + repeat("}", levels);

  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"an array of digits", filled("[", digit, "]")},
      {"an object of one-letter members", filled("{", letter_member, "}")},
      {"an object of numbered members", filled("{", numbered_member, "}")},
      {"an array of mixed elements", filled("[", mixed_element, "]")},
      {"the same array inside three levels of objects",
       filled(R"({"a":{"b":{"c":[)", mixed_element, "]}}}")},
      {"objects of two members nested to the limit", deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.text.size(), kJsonMaxInput);
    json_handle h;
    ASSERT_EQ(read(c.text, h), 1);
    // The compact writing of a compact text is the text itself: every value,
    // key and member in its place.
    EXPECT_TRUE(written(*h.root()) == c.text);
  }

  // Lookups in the widest object find each member's own value.
  const std::string members = filled("{", numbered_member, "}");
  json_handle h;
  ASSERT_EQ(read(members, h), 1);
  // More than 80000 members makes the object wide enough to test lookups far from its start.
  const size_t count = h.root()->MemberCount();
  ASSERT_GT(count, 80000u);
  // Probes both ends and the middle, where a member shifted out of place would show first.
  for (size_t i : {size_t{0}, size_t{1}, count / 2, count - 2, count - 1}) {
    uint64_t got = 0;
    EXPECT_EQ(json_uint(field(h.root(), std::to_string(i).c_str()), &got), 1) << i;
    EXPECT_EQ(got, i);
  }
  // The last member's key made that of the first: both become ambiguous.
  const std::string doubled = members.substr(0, members.rfind(',')) + R"(,"0":7})";
  ASSERT_EQ(read(doubled, h), 1);
  EXPECT_EQ(field(h.root(), "0"), nullptr);
  EXPECT_NE(field(h.root(), "1"), nullptr);
}

// The library gives a new object room for 16 members and grows it by half;
// a parsed object takes exactly its members' room all the same, at every size
// around those steps, with the next block right after it.
TEST(JsonPool, ObjectsTakeExactlyTheirMembersRoom) {
  // The counts straddle each growth step of 16, 24, 36 and 54 by one, plus a large size.
  for (size_t members : {1, 2, 15, 16, 17, 24, 25, 36, 37, 54, 55, 200}) {
    SCOPED_TRACE(members);
    std::string object = "{";
    for (size_t i = 0; i < members; ++i) {
      object += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    }
    object += "}";
    const std::string text = "[" + object + ",{\"z\":[true]}]";
    json_handle h;
    ASSERT_EQ(read(text, h), 1);
    // The root's two elements, the members, the last object's member and its
    // array's element; the keys are short enough to be held inline.
    const size_t values = 2 + 2 * members + 2 + 1;
    // For 17 members this is 2 + 34 + 2 + 1 = 39 values. Any spare capacity left in the object
    // would make the arena larger than that.
    EXPECT_EQ(h.doc->GetAllocator().Size(), values * sizeof(json_val));
    EXPECT_EQ(written(*h.root()), text);
    uint64_t last = 0;
    // Looks up the last member of the first object, which sits right before the next block, to
    // show that its value was not overwritten.
    EXPECT_EQ(json_uint(field(&(*h.root())[0], ("k" + std::to_string(members - 1)).c_str()), &last),
              1);
    EXPECT_EQ(last, members - 1);
  }
}

// The pool hands out its buffer and nothing else: 8-byte steps, the last block
// grown in place, an earlier one moved with its bytes, null when full.
TEST(JsonPool, HandsOutItsBufferOnly) {
  alignas(16) unsigned char buffer[64];
  // Steps through the 64-byte buffer. Malloc(5) rounds up to 8. The last block grows in place to
  // 16. b takes 16..24. Growing a, no longer last, copies it to 24..48, so Size is 48 and 16 bytes
  // remain.
  json_pool pool(buffer, sizeof buffer);
  unsigned char* a = static_cast<unsigned char*>(pool.Malloc(5));
  EXPECT_EQ(a, buffer);
  EXPECT_EQ(pool.Size(), 8u);
  memcpy(a, "abcde", 5);
  EXPECT_EQ(pool.Realloc(a, 5, 16), a);  // the last block grows where it is
  EXPECT_EQ(pool.Size(), 16u);
  unsigned char* b = static_cast<unsigned char*>(pool.Malloc(8));
  EXPECT_EQ(b, buffer + 16);
  unsigned char* moved = static_cast<unsigned char*>(pool.Realloc(a, 16, 24));
  EXPECT_EQ(moved, buffer + 24);
  EXPECT_EQ(memcmp(moved, "abcde", 5), 0);
  EXPECT_EQ(pool.Size(), 48u);
  // 24 bytes do not fit in the remaining 16, and growing moved to 48 would need 24 more, so both
  // fail and leave the pool as it was.
  EXPECT_EQ(pool.Malloc(24), nullptr);  // 16 bytes left
  EXPECT_EQ(pool.Realloc(moved, 24, 48), nullptr);
  // Exactly the remaining 16 bytes can still be taken, after which even one byte fails.
  EXPECT_EQ(pool.Malloc(16), buffer + 48);
  EXPECT_EQ(pool.Malloc(1), nullptr);
  EXPECT_EQ(pool.Size(), pool.Capacity());

  // A default-constructed pool has no buffer, so every request gets null.
  json_pool none;
  EXPECT_EQ(none.Malloc(1), nullptr);
  EXPECT_EQ(none.Realloc(nullptr, 0, 8), nullptr);
}

TEST(JsonPool, BrokenWorstCasesAreRefused) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"unclosed arrays", std::string(kJsonMaxInput, '[')},
      {"unclosed objects", repeat(R"({"":)", kJsonMaxInput / 4)},
      {"unclosed arrays of zeros", repeat("[0,", kJsonMaxInput / 3)},
      {"unterminated string",
       std::string(kJsonMaxInput / 2, '[') + '"' + std::string(kJsonMaxInput / 2 - 1, 'a')},
      {"closers only", std::string(kJsonMaxInput, ']')},
      {"bad byte at the end", flat("[", "0", "]").substr(0, kJsonMaxInput - 1) + "\xFF"},
      // Balanced, so only the parser can tell, at the deepest point or after
      // the whole document was built.
      {"bad token at the deepest point",
       repeat("[", kJsonMaxInput / 2 - 1) + "x" + repeat("]", kJsonMaxInput / 2 - 1)},
      {"nested arrays and a second value",
       repeat("[", kJsonMaxInput / 2 - 1) + repeat("]", kJsonMaxInput / 2 - 1) + " 0"},
      {"many members and a second value",
       [] {
         // Cuts the last member and closer off the widest object, then closes it early and adds a
         // second value.
         const std::string members = flat("{", R"("":0)", "}");
         return members.substr(0, members.rfind(',')) + "} {}";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.text.size(), kJsonMaxInput);
    json_handle h;
    EXPECT_EQ(read(c.text, h), 0);
  }
}

TEST(JsonWrite, CompactExactBytes) {
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"already compact",
       R"({"a":1,"b":[true,false,null],"c":"x/y","d":"é€😀","e":-5,"f":1.5,"g":{},"h":[]})",
       R"({"a":1,"b":[true,false,null],"c":"x/y","d":"é€😀","e":-5,"f":1.5,"g":{},"h":[]})"},
      {"whitespace removed", " { \"a\" : [ 1 , 2 ] ,\n\"b\":\t{ } } ", R"({"a":[1,2],"b":{}})"},
      {"member order and duplicates kept", R"({"z":1,"a":2,"z":3,"m":4})",
       R"({"z":1,"a":2,"z":3,"m":4})"},
      {"escaped solidus written plain", R"(["a\/b"])", R"(["a/b"])"},
      {"non-ASCII escapes written raw", R"(["\u00e9\u20ac\ud83d\ude00"])",
       "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]"},
      {"required escapes", R"(["\"\\\b\f\n\r\t"])", R"(["\"\\\b\f\n\r\t"])"},
      {"other control characters", R"(["\u0000\u0001\u001f"])", R"(["\u0000\u0001\u001F"])"},
      {"DEL unescaped", R"(["\u007f"])", "[\"\x7f\"]"},
      {"keys escaped alike", R"({"a\"b\n":1})", R"({"a\"b\n":1})"},
      {"integers", R"([0,-0,1,-1,18446744073709551615,-9223372036854775808])",
       R"([0,-0,1,-1,18446744073709551615,-9223372036854775808])"},
      {"reals stay reals", R"([1.0,1e0,-0.0,0.5,1E2,123.456,1e-7,18446744073709551616])",
       R"([1.0,1.0,-0.0,0.5,100.0,123.456,1e-7,18446744073709553000.0])"},
      {"bare string", R"("x")", R"("x")"},
      {"bare number", " 7 ", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string once = rewrite(c.in);
    EXPECT_EQ(once, c.out);
    // Writing the written form again must give the same bytes, so compact output is a fixed point.
    EXPECT_EQ(rewrite(once), once);
  }
}

TEST(JsonWrite, LengthExcludesTheNulAndNoNewline) {
  json_handle h;
  ASSERT_EQ(read("{\"a\":\"b\"}\n", h), 1);
  wiped_buffer out;
  ASSERT_EQ(json_write(*h.root(), out), 1);
  // size() counts the 9 bytes of the object without the terminator, and the input's trailing
  // newline is not written.
  EXPECT_EQ(out.size(), 9u);
  EXPECT_EQ(out.data()[out.size()], '\0');
  EXPECT_EQ(out.data()[out.size() - 1], '}');
}

TEST(JsonWrite, BuiltDocumentsKeepOrderWhenMembersAreErased) {
  // Builds a document directly with rapidjson to show that the writer accepts values that were
  // never parsed.
  rapidjson::Document d;
  d.SetObject();
  auto& a = d.GetAllocator();
  d.AddMember("z", 1, a);
  d.AddMember("release", "old", a);
  d.AddMember("m", rapidjson::Value().SetUint64(3), a);
  d.AddMember("path", rapidjson::Value("a/b\x01", 4, a), a);
  d.AddMember("r", -2.5, a);
  // EraseMember moves the later members up; RemoveMember would move the last
  // one into the hole.
  d.EraseMember("release");
  d.AddMember("release", "new", a);
  wiped_buffer out;
  ASSERT_EQ(json_write(d, out), 1);
  EXPECT_EQ(std::string(out.data(), out.size()),
            R"({"z":1,"m":3,"path":"a/b\u0001","r":-2.5,"release":"new"})");

  // A NaN cannot be written, and the failed write leaves the buffer empty.
  d.AddMember("bad", std::nan(""), a);
  EXPECT_EQ(json_write(d, out), 0);
  EXPECT_TRUE(out.empty());
  // Infinity is refused the same way.
  d["bad"].SetDouble(HUGE_VAL);
  EXPECT_EQ(json_write(d, out), 0);
  // Bytes that are not UTF-8 would make a record we cannot read back.
  d["bad"].SetString("name\xFF", a);
  EXPECT_EQ(json_write(d, out), 0);
  d["bad"].SetString("\xED\xA0\x80", a);  // an encoded surrogate
  EXPECT_EQ(json_write(d, out), 0);
  d.RemoveAllMembers();
  // Invalid UTF-8 in a key is refused just as in a value.
  rapidjson::Value key("k\xC0\x80", a), one(1);
  d.AddMember(key, one, a);
  EXPECT_EQ(json_write(d, out), 0);
}

// A string that ends inside a character is refused without reading past its
// end: the bytes sit at the very end of a heap block with no NUL after them,
// where the sanitizer build sees any read beyond.
TEST(JsonWrite, StringEndingInsideACharacterIsRefused) {
  for (const std::string& bytes :
       {std::string("ab\xC3"), std::string("ab\xE2\x82"), std::string("\xF0\x9F\x98"),
        std::string("\xE1"), std::string("\xF4")}) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    // Copies into a heap block of exactly the string's size, with no terminator, so any read past
    // the end is outside the allocation.
    std::unique_ptr<char[]> exact(new char[bytes.size()]);
    memcpy(exact.get(), bytes.data(), bytes.size());
    const auto ref =
        rapidjson::StringRef(exact.get(), static_cast<rapidjson::SizeType>(bytes.size()));
    wiped_buffer out;
    // Refused both as a bare string value and, below, as an object key.
    EXPECT_EQ(json_write(rapidjson::Value(ref), out), 0);
    EXPECT_TRUE(out.empty());
    rapidjson::Document d;
    d.SetObject();
    rapidjson::Value key(ref), one(1);
    d.AddMember(key, one, d.GetAllocator());
    EXPECT_EQ(json_write(d, out), 0);
  }
}

TEST(JsonCopy, EditableCopyKeepsOrderAndNumberClasses) {
  json_handle h;
  // The two "revision" members and the "release" member set up the erase loop below.
  ASSERT_EQ(
      read(R"({"revision":1,"a":[-0,2,1.0,{"s":"é"}],"release":"x","installed":true,"revision":5})",
           h),
      1);
  json_edit d;
  json_copy(*h.root(), d);
  ASSERT_TRUE(d.IsObject());
  const json_edit_val* list = field(static_cast<const json_edit_val*>(&d), "a");
  ASSERT_NE(list, nullptr);
  uint64_t u = 9;
  EXPECT_EQ(json_is_int(&(*list)[0]), 1);
  // The copy keeps -0 as an integer that json_uint refuses, and 1.0 as a real.
  EXPECT_EQ(json_uint(&(*list)[0], &u), 0);
  EXPECT_EQ(json_is_real(&(*list)[2]), 1);

  // Drop every "revision" and "release", then append the new ones.
  for (const char* name : {"revision", "release"}) {
    // EraseMember returns true while a member of that name remains, so the empty loop removes
    // every duplicate.
    while (d.EraseMember(name)) {
    }
  }
  auto& a = d.GetAllocator();
  // The new members are appended at the end, after the surviving members in their original order.
  d.AddMember("revision", json_edit_val().SetUint64(6), a);
  d.AddMember("release", "y", a);
  wiped_buffer out;
  ASSERT_EQ(json_write(d, out), 1);
  EXPECT_EQ(std::string(out.data(), out.size()),
            R"({"a":[-0,2,1.0,{"s":"é"}],"installed":true,"revision":6,"release":"y"})");
  // The parsed document is untouched.
  EXPECT_EQ(
      written(*h.root()),
      R"({"revision":1,"a":[-0,2,1.0,{"s":"é"}],"release":"x","installed":true,"revision":5})");
}

}  // namespace
