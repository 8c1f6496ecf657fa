// json_read on arbitrary bytes, under ASan and UBSan. It checks that the
// document is accepted exactly when a plain RapidJSON reader with unbounded
// memory accepts the grammar and the text breaks none of our extra rules (no
// byte-order mark, no NUL byte, strings valid UTF-8 after decoding, numbers
// within a double), so the pool and scratch bounds never refuse a valid
// document. For every accepted document it also checks what the rest of the
// program relies on:
// - every string and key is valid UTF-8 (no encoded surrogates);
// - every number has exactly one class, and only integers read as integers;
// - a member is found exactly when its key occurs once;
// - the compact text reads back, writes again to the same bytes, and a
//   json_copy writes the same bytes too.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "json/json.h"
#include "rapidjson/memorystream.h"
#include "rapidjson/reader.h"

namespace {

// Each broken invariant names itself before the run stops.
#define CHECK(x) FUZZ_CHECK(x)

// An independent decoder: code point by code point.
bool valid_utf8(const unsigned char* s, size_t n) {
  for (size_t i = 0; i < n;) {
    unsigned c = s[i];
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    if (len == 0 || n - i < len) return false;
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (len > 1 && cp < kMin[len]) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

struct reference_handler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, reference_handler> {
  bool strings_ok = true;
  bool numbers_ok = true;
  bool Default() { return true; }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    strings_ok = strings_ok && valid_utf8(reinterpret_cast<const unsigned char*>(s), n);
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return String(s, n, copy); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    // strtod overflows to infinity; underflow stays finite.
    numbers_ok = numbers_ok && std::isfinite(strtod(std::string(s, n).c_str(), nullptr));
    return true;
  }
};

bool digits(const std::string& t, size_t* i) {
  size_t from = *i;
  while (*i < t.size() && t[*i] >= '0' && t[*i] <= '9') ++*i;
  return *i > from;
}

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, the whole token.
bool number_grammar(const std::string& t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (i >= t.size() || t[i] < '1' || t[i] > '9' || !digits(t, &i)) {
    return false;
  }
  if (i < t.size() && t[i] == '.' && !digits(t, &++i)) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits(t, &i)) return false;
  }
  return i == t.size();
}

// Whether the document should be accepted, decided without src/json. The
// plain reader calls some finite numbers too big ("0e400", 400 integer digits
// brought back by the exponent); such a number is judged here with strtod and,
// when finite, replaced by 0 before the text is read again.
bool reference_accepts(const uint8_t* data, size_t size) {
  if (size == 0 || size > kJsonMaxInput) return false;
  if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) return false;
  if (memchr(data, 0, size) != nullptr) return false;
  std::string text(reinterpret_cast<const char*>(data), size);
  for (;;) {
    rapidjson::MemoryStream in(text.data(), text.size());
    rapidjson::Reader reader;
    reference_handler handler;
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag |
                                rapidjson::kParseValidateEncodingFlag |
                                rapidjson::kParseNumbersAsStringsFlag;
    rapidjson::ParseResult r = reader.Parse<kFlags>(in, handler);
    if (!r.IsError()) return handler.strings_ok && handler.numbers_ok;
    if (r.Code() != rapidjson::kParseErrorNumberTooBig) return false;
    size_t end = r.Offset();
    while (end < text.size() && strchr("+-.0123456789eE", text[end]) != nullptr) ++end;
    const std::string token = text.substr(r.Offset(), end - r.Offset());
    if (!number_grammar(token) || !std::isfinite(strtod(token.c_str(), nullptr))) return false;
    text = text.substr(0, r.Offset()) + '0' + text.substr(end);
  }
}

bool same_key(const json_val& a, const json_val& b) {
  return a.GetStringLength() == b.GetStringLength() &&
         memcmp(a.GetString(), b.GetString(), a.GetStringLength()) == 0;
}

void check_object(const json_val& object) {
  for (auto m = object.MemberBegin(); m != object.MemberEnd(); ++m) {
    const json_val& key = m->name;
    CHECK(key.IsString());
    CHECK(
        valid_utf8(reinterpret_cast<const unsigned char*>(key.GetString()), key.GetStringLength()));
    // Keys holding a NUL cannot be named from C.
    if (memchr(key.GetString(), 0, key.GetStringLength()) != nullptr) continue;
    size_t count = 0;
    for (auto other = object.MemberBegin(); other != object.MemberEnd(); ++other) {
      if (same_key(other->name, key)) ++count;
    }
    const json_val* found = field(&object, key.GetString());
    CHECK(count == 1 ? found == &m->value : found == nullptr);
    char copy[64];
    if (cfg_str(&object, key.GetString(), copy, sizeof copy, true) == 1) {
      CHECK(count == 1 && m->value.IsString());
      CHECK(strlen(copy) == m->value.GetStringLength());
    }
  }
}

void check_scalar(const json_val& v) {
  if (v.IsString()) {
    CHECK(valid_utf8(reinterpret_cast<const unsigned char*>(v.GetString()), v.GetStringLength()));
    const char* t = text(&v, v.GetStringLength());
    CHECK(t == nullptr || t == v.GetString());
    return;
  }
  if (!v.IsNumber()) {
    CHECK(!json_is_int(&v) && !json_is_real(&v));
    return;
  }
  CHECK(json_is_int(&v) + json_is_real(&v) == 1);
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  CHECK(json_real(&v, &d) == 1);
  if (json_is_real(&v)) {
    CHECK(json_int(&v, &i) == 0 && json_uint(&v, &u) == 0);
    return;
  }
  CHECK(json_int(&v, &i) == 1 || json_uint(&v, &u) == 1);
}

void check_tree(const json_val& root) {
  std::vector<const json_val*> pending{&root};
  while (!pending.empty()) {
    const json_val* v = pending.back();
    pending.pop_back();
    if (v->IsObject()) {
      check_object(*v);
      for (auto m = v->MemberBegin(); m != v->MemberEnd(); ++m) pending.push_back(&m->value);
    } else if (v->IsArray()) {
      CHECK(field(v, "") == nullptr);
      for (const json_val& e : v->GetArray()) pending.push_back(&e);
    } else {
      check_scalar(*v);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json_handle h;
  int accepted = json_read(reinterpret_cast<const char*>(data), size, h);
  CHECK(accepted == (reference_accepts(data, size) ? 1 : 0));
  if (accepted != 1) {
    CHECK(h.doc == nullptr && h.pool == nullptr && h.pool_size == 0);
    return 0;
  }
  check_tree(*h.root());

  wiped_buffer once;
  // A parsed document holds no NaN or infinity, so it can always be written.
  CHECK(json_write(*h.root(), once) == 1);

  json_edit copy;
  json_copy(*h.root(), copy);
  wiped_buffer copied;
  CHECK(json_write(copy, copied) == 1);
  CHECK(copied.size() == once.size() && memcmp(copied.data(), once.data(), once.size()) == 0);

  // Numbers may come out longer than they went in ("9e20"), so a document near
  // the size limit may not fit again.
  if (once.size() <= kJsonMaxInput) {
    json_handle again;
    CHECK(json_read(once.data(), once.size(), again) == 1);
    wiped_buffer twice;
    CHECK(json_write(*again.root(), twice) == 1);
    CHECK(twice.size() == once.size() && memcmp(twice.data(), once.data(), once.size()) == 0);
  }
  return 0;
}
