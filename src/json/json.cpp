#include "json/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

#include "base/wipe.h"
#include "rapidjson/memorystream.h"
#include "rapidjson/reader.h"
#include "rapidjson/writer.h"

using rapidjson::SizeType;

// ---------------------------------------------------------------------------
// Memory of one parse
//
// The pool (one buffer of 13 * length + 256 bytes) holds, in this order: the
// allocator, the two scratch descriptors and the document object (together
// less than kFrontSize bytes), then the arena the allocator carves the
// document's values and strings from.
//
// Bound on the arena. Every value except the root takes one 16-byte slot in
// its parent's element or member block (keys count as values); a string longer
// than the inline limit also takes its bytes plus a NUL, rounded up to 8
// (at most length + 8). Give each non-root value the bytes that are its own:
// its first byte (the opening bracket, or all bytes of a scalar) and the byte
// that follows it (the comma, the colon after a key, or the parent's closing
// bracket). No byte is given twice, so over a text of L bytes the values' own
// bytes add up to at most L. A value owns at least 2 bytes and costs 16; a
// string of n > 0 bytes owns at least n + 3 and costs at most 16 + n + 8; in
// both cases the cost is at most 8 times the bytes owned. Hence the arena
// never holds more than 8 * L bytes, also when the parse fails part way (only
// closed containers and finished strings have been placed by then). With the
// chunk header and the front, the whole never exceeds 13 * L + 256: the pool
// cannot run out for any input we accept, and the allocator is given no
// fallback. The handler still checks the room before each allocation, so a
// mistake here refuses a document instead of writing past the pool.
//
// The parser's own work stacks (the decoded token, eight bytes per open
// container, the values of containers not yet closed) are not the document's
// memory: they live in a scratch buffer sized by a scan of the input before
// parsing, wiped and freed before json_read returns.
// ---------------------------------------------------------------------------

namespace {

json_no_allocator g_refuse;

// Reader flags: no relaxing option. Iterative so that nesting depth costs
// scratch memory, not native stack. Numbers arrive as their raw token, which
// bypasses RapidJSON's own conversion (its exponent arithmetic overflows on
// "0.<long fraction>e-2147483639").
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag |
                                 rapidjson::kParseValidateEncodingFlag |
                                 rapidjson::kParseNumbersAsStringsFlag;

struct pool_front {
  json_scratch reader_scratch;
  json_scratch stack_scratch;
  json_pool allocator;
  json_doc doc;

  pool_front(unsigned char* arena, size_t arena_size, size_t stack_capacity)
      : allocator(arena, arena_size, 65536, &g_refuse),
        doc(&allocator, stack_capacity, &stack_scratch) {}
};

constexpr size_t kFrontSize = (sizeof(pool_front) + 15) & ~size_t{15};
// RapidJSON sets the chunk's capacity to size - sizeof(header) but starts the
// data after the header rounded up to 8; keep those bytes back so the last
// allocation stays inside the buffer on 32-bit targets.
constexpr size_t kHeaderSlack = 8;
constexpr size_t kChunkHeader = 3 * sizeof(void*);
static_assert(kFrontSize + kHeaderSlack + kChunkHeader + 8 <= 256,
              "the front of the pool must fit in the 256 bytes set aside for it");
static_assert(sizeof(json_val) == 16, "the arena bound assumes 16-byte values");

size_t pool_size_for(size_t length) { return 13 * length + 256; }

// Negative zero written as an integer ("-0"). RapidJSON gives 0 and -0 the same
// flags, so it is stored as a double whose bits are a quiet NaN no parse can
// produce (NaN literals are refused, decimal text never converts to NaN).
constexpr uint64_t kNegZeroBits = 0x7ff8000000002d30ull;

template <class V>
bool is_neg_zero(const V& v) {
  return v.IsDouble() && std::bit_cast<uint64_t>(v.GetDouble()) == kNegZeroBits;
}

// Upper bounds of what the parser will need, from one pass over the text that
// follows strings and brackets the way the parser does. On a valid prefix the
// parser's depth is the scan's depth at the same byte, and a decoded string is
// never longer than its raw bytes.
struct scan_bounds {
  size_t depth = 0;   // deepest nesting
  size_t token = 0;   // longest string body or bare token, raw bytes
  size_t values = 0;  // values started, keys included
};

bool is_separator(unsigned char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '[':
    case ']':
    case '{':
    case '}':
    case ',':
    case ':':
    case '"':
      return true;
    default:
      return false;
  }
}

scan_bounds scan(const unsigned char* p, size_t n) {
  scan_bounds b;
  size_t depth = 0, run = 0, body = 0;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = p[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        b.token = std::max(b.token, body);
        continue;
      }
      ++body;
      continue;
    }
    if (!is_separator(c)) {
      if (run++ == 0) ++b.values;
      b.token = std::max(b.token, run);
      continue;
    }
    run = 0;
    if (c == '"') {
      in_string = true;
      body = 0;
      ++b.values;
    } else if (c == '[' || c == '{') {
      ++b.values;
      b.depth = std::max(b.depth, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  if (in_string) b.token = std::max(b.token, body);
  return b;
}

// RFC 3629 UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// The reader validates the raw text but decodes "\udc00" (a lone low
// surrogate) into an encoded surrogate; this catches it in the decoded bytes.
bool utf8_valid(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3;
      lo = 0xA0;
    } else if (c == 0xED) {
      len = 3;
      hi = 0x9F;
    } else if (c >= 0xE1 && c <= 0xEF) {
      len = 3;
    } else if (c == 0xF0) {
      len = 4;
      lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4;
      hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len || s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number token that does not fit a double is at least 1 in
// magnitude (overflow) rather than tiny (underflow). The token has already
// passed the reader's grammar check.
bool at_least_one(const char* p, const char* end) {
  if (*p == '-') ++p;
  const char* int_end = p;
  while (int_end < end && is_digit(*int_end)) ++int_end;
  int64_t magnitude = 0;
  bool found = false;
  for (const char* k = p; k < int_end; ++k) {
    if (*k != '0') {
      magnitude = (int_end - k) - 1;
      found = true;
      break;
    }
  }
  const char* q = int_end;
  if (q < end && *q == '.') {
    const char* frac = ++q;
    while (q < end && is_digit(*q)) ++q;
    for (const char* k = frac; !found && k < q; ++k) {
      if (*k != '0') {
        magnitude = -((k - frac) + 1);
        found = true;
      }
    }
  }
  if (!found) return false;
  int64_t exponent = 0;
  if (q < end && (*q == 'e' || *q == 'E')) {
    ++q;
    bool negative = false;
    if (q < end && (*q == '+' || *q == '-')) negative = *q++ == '-';
    for (; q < end; ++q) {
      if (exponent < 1000000000) exponent = exponent * 10 + (*q - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent >= 0;
}

// A real from its token. Too large for a double is an error; too small becomes
// a signed zero.
bool token_real(const char* p, const char* end, double* out) {
  double d = 0;
  std::from_chars_result r = std::from_chars(p, end, d);
  if (r.ptr != end) return false;
  if (r.ec == std::errc::result_out_of_range) {
    if (at_least_one(p, end)) return false;
    d = *p == '-' ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return false;
  }
  if (!std::isfinite(d)) return false;
  *out = d;
  return true;
}

// Forwards the reader's events to the document, after the checks the library
// does not make: string encoding, number classes, and room on the value stack
// and in the pool before anything is written there.
struct forward_handler {
  json_doc& doc;
  json_pool& pool;
  size_t stack_capacity;
  size_t stack_used = 0;

  bool push() {
    if (stack_capacity - stack_used < sizeof(json_val)) return false;
    stack_used += sizeof(json_val);
    return true;
  }
  bool pool_room(size_t bytes) const {
    size_t need = RAPIDJSON_ALIGN(bytes);
    return need >= bytes && pool.Capacity() - pool.Size() >= need;
  }

  bool Null() { return push() && doc.Null(); }
  bool Bool(bool b) { return push() && doc.Bool(b); }
  // The numeric events are not produced with kParseNumbersAsStringsFlag.
  bool Int(int i) { return push() && doc.Int(i); }
  bool Uint(unsigned u) { return push() && doc.Uint(u); }
  bool Int64(int64_t i) { return push() && doc.Int64(i); }
  bool Uint64(uint64_t u) { return push() && doc.Uint64(u); }
  bool Double(double d) { return std::isfinite(d) && push() && doc.Double(d); }

  bool RawNumber(const char* s, SizeType n, bool) {
    if (n == 0 || !push()) return false;
    const char* end = s + n;
    bool negative = s[0] == '-';
    bool integer = std::find_if(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) ==
                   end;
    if (integer) {
      if (negative && n == 2 && s[1] == '0') return doc.Double(std::bit_cast<double>(kNegZeroBits));
      if (negative) {
        int64_t v = 0;
        std::from_chars_result r = std::from_chars(s, end, v);
        if (r.ec == std::errc() && r.ptr == end) return doc.Int64(v);
      } else {
        uint64_t v = 0;
        std::from_chars_result r = std::from_chars(s, end, v);
        if (r.ec == std::errc() && r.ptr == end) return doc.Uint64(v);
      }
      // Integer text beyond 64 bits is kept as a real.
    }
    double d = 0;
    if (!token_real(s, end, &d)) return false;
    return doc.Double(d);
  }

  bool String(const char* s, SizeType n, bool copy) {
    if (!copy || !utf8_valid(reinterpret_cast<const unsigned char*>(s), n)) return false;
    if (!pool_room(size_t{n} + 1) || !push()) return false;
    return doc.String(s, n, true);
  }
  bool Key(const char* s, SizeType n, bool copy) { return String(s, n, copy); }

  bool StartObject() { return push() && doc.StartObject(); }
  bool StartArray() { return push() && doc.StartArray(); }
  bool EndObject(SizeType members) {
    size_t bytes = size_t{members} * 2 * sizeof(json_val);
    if (bytes > stack_used || !pool_room(bytes)) return false;
    stack_used -= bytes;
    return doc.EndObject(members);
  }
  bool EndArray(SizeType elements) {
    size_t bytes = size_t{elements} * sizeof(json_val);
    if (bytes > stack_used || !pool_room(bytes)) return false;
    stack_used -= bytes;
    return doc.EndArray(elements);
  }
};

}  // namespace

// The reader's own number parsing, replaced for our reader, stream and handler.
// RapidJSON converts every number while scanning it, even when it hands over
// only the raw token, and refuses as "too big" numbers that are finite: a zero
// or small mantissa with a large exponent ("0e400", "0.1e309" on some paths),
// and an integer part of 308 digits or more whatever follows ("1" and 400
// zeros "e-400", the digits of the largest double). This one checks the
// grammar only (-? int frac? exp?), with the reader's error codes, and leaves
// the value to forward_handler::RawNumber, where only a number too large for a
// double is an error.
namespace rapidjson {
template <>
template <>
void GenericReader<UTF8<>, UTF8<>, json_scratch>::ParseNumber<
    kParseFlags, MemoryStream, forward_handler>(MemoryStream& is, forward_handler& handler) {
  internal::StreamLocalCopy<MemoryStream> copy(is);
  NumberStream<MemoryStream, true, true> s(*this, copy.s);
  const size_t start = s.Tell();
  auto digit = [&s] { return s.Peek() >= '0' && s.Peek() <= '9'; };
  Consume(s, '-');
  if (s.Peek() == '0') {
    s.TakePush();
  } else if (s.Peek() >= '1' && s.Peek() <= '9') {
    while (digit()) s.TakePush();
  } else {
    RAPIDJSON_PARSE_ERROR(kParseErrorValueInvalid, s.Tell());
  }
  if (Consume(s, '.')) {
    if (!digit()) RAPIDJSON_PARSE_ERROR(kParseErrorNumberMissFraction, s.Tell());
    while (digit()) s.TakePush();
  }
  if (Consume(s, 'e') || Consume(s, 'E')) {
    if (!Consume(s, '+')) Consume(s, '-');
    if (!digit()) RAPIDJSON_PARSE_ERROR(kParseErrorNumberMissExponent, s.Tell());
    while (digit()) s.TakePush();
  }
  // The token as the library's raw-number path delivers it: copied onto the
  // reader's stack with a NUL.
  SizeType count = static_cast<SizeType>(s.Length());
  StringStream source(s.Pop());
  StackStream<char> target(stack_);
  while (count--) Transcoder<UTF8<>, UTF8<>>::Transcode(source, target);
  target.Put('\0');
  const char* token = target.Pop();
  const SizeType length = static_cast<SizeType>(target.Length()) - 1;
  if (!handler.RawNumber(token, length, true)) {
    RAPIDJSON_PARSE_ERROR(kParseErrorTermination, start);
  }
}
}  // namespace rapidjson

namespace {

struct parse_run {
  const char* bytes;
  size_t length;
  json_scratch* reader_scratch;
  size_t reader_capacity;
  size_t stack_capacity;
  bool ok = false;

  bool operator()(json_doc& doc) {
    rapidjson::MemoryStream in(bytes, length);
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, json_scratch> reader(
        reader_scratch, reader_capacity);
    forward_handler handler{doc, doc.GetAllocator(), stack_capacity};
    ok = !reader.Parse<kParseFlags>(in, handler).IsError();
    return ok;
  }
};

bool add(size_t a, size_t b, size_t* out) { return !__builtin_add_overflow(a, b, out); }
bool mul(size_t a, size_t b, size_t* out) { return !__builtin_mul_overflow(a, b, out); }

void discard(unsigned char* pool, size_t size) {
  reinterpret_cast<pool_front*>(pool)->~pool_front();
  secure_wipe(pool, size);
  free(pool);
}

}  // namespace

// The scratch never grows: its capacity is an upper bound of what the parser
// asks for (see scan). A larger request means that bound is wrong; RapidJSON
// does not check for a failed allocation, so stop here rather than let it
// write through a null pointer.
void* json_scratch::Malloc(size_t size) {
  if (base == nullptr || size > capacity) abort();
  return base;
}

void* json_scratch::Realloc(void* original, size_t, size_t new_size) {
  if (base == nullptr || new_size > capacity || (original != nullptr && original != base)) abort();
  return base;
}

// Each block carries its size in front, so Free, which RapidJSON calls
// without one, can wipe it all. The header keeps the block 16-byte aligned.
namespace {
constexpr size_t kWipeHeader = 16;
static_assert(sizeof(size_t) <= kWipeHeader);
}  // namespace

void* json_wipe_allocator::Malloc(size_t size) {
  size_t total = 0;
  if (size == 0 || !add(size, kWipeHeader, &total)) return nullptr;
  unsigned char* block = static_cast<unsigned char*>(malloc(total));
  if (block == nullptr) return nullptr;
  memcpy(block, &size, sizeof size);
  return block + kWipeHeader;
}

void* json_wipe_allocator::Realloc(void* original, size_t, size_t new_size) {
  if (original == nullptr) return Malloc(new_size);
  if (new_size == 0) {
    Free(original);
    return nullptr;
  }
  size_t old_size = 0;
  memcpy(&old_size, static_cast<unsigned char*>(original) - kWipeHeader, sizeof old_size);
  // Never realloc(): it may move the bytes and free the old block unwiped.
  void* moved = Malloc(new_size);
  if (moved == nullptr) return nullptr;
  memcpy(moved, original, std::min(old_size, new_size));
  Free(original);
  return moved;
}

void json_wipe_allocator::Free(void* block) {
  if (block == nullptr) return;
  unsigned char* start = static_cast<unsigned char*>(block) - kWipeHeader;
  size_t size = 0;
  memcpy(&size, start, sizeof size);
  secure_wipe(start, size + kWipeHeader);
  free(start);
}

json_handle::json_handle(json_handle&& other) noexcept
    : doc(other.doc), pool(other.pool), pool_size(other.pool_size) {
  other.doc = nullptr;
  other.pool = nullptr;
  other.pool_size = 0;
}

json_handle& json_handle::operator=(json_handle&& other) noexcept {
  if (this != &other) {
    json_release(*this);
    doc = other.doc;
    pool = other.pool;
    pool_size = other.pool_size;
    other.doc = nullptr;
    other.pool = nullptr;
    other.pool_size = 0;
  }
  return *this;
}

json_handle::~json_handle() { json_release(*this); }

const json_val* json_handle::root() const { return doc; }

void json_release(json_handle& h) {
  if (h.pool != nullptr) discard(h.pool, h.pool_size);
  h.doc = nullptr;
  h.pool = nullptr;
  h.pool_size = 0;
}

int json_read(const char* bytes, size_t length, json_handle& h) {
  json_release(h);
  if (bytes == nullptr || length == 0 || length > kJsonMaxInput) return 0;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes);
  // RapidJSON skips a byte-order mark; we refuse it.
  if (length >= 3 && in[0] == 0xEF && in[1] == 0xBB && in[2] == 0xBF) return 0;
  // The reader takes a NUL byte for the end of the input, so "{}\0x" would
  // pass; no valid document holds a raw NUL.
  if (memchr(bytes, 0, length) != nullptr) return 0;

  scan_bounds b = scan(in, length);
  // Reader: two SizeType words per open container, the longest token and its
  // NUL. Value stack: one value per value started.
  size_t reader_capacity = 0, stack_capacity = 0, levels = 0, values = 0;
  if (!mul(b.depth, 2 * sizeof(SizeType), &levels) || !add(levels, b.token, &reader_capacity) ||
      !add(reader_capacity, 16, &reader_capacity) || !add(b.values, 1, &values) ||
      !mul(values, sizeof(json_val), &stack_capacity))
    return 0;
  size_t reader_region = (reader_capacity + 15) & ~size_t{15};
  size_t scratch_size = 0;
  if (reader_region < reader_capacity || !add(reader_region, stack_capacity, &scratch_size))
    return 0;

  size_t pool_size = pool_size_for(length);
  unsigned char* pool = static_cast<unsigned char*>(malloc(pool_size));
  if (pool == nullptr) return 0;
  unsigned char* scratch = static_cast<unsigned char*>(malloc(scratch_size));
  if (scratch == nullptr) {
    free(pool);
    return 0;
  }

  pool_front* front = new (pool) pool_front(pool + kFrontSize,
                                            pool_size - kFrontSize - kHeaderSlack, stack_capacity);
  front->reader_scratch.base = scratch;
  front->reader_scratch.capacity = reader_capacity;
  front->stack_scratch.base = scratch + reader_region;
  front->stack_scratch.capacity = stack_capacity;

  parse_run run{bytes, length, &front->reader_scratch, reader_capacity, stack_capacity};
  front->doc.Populate(run);

  // The document's stack is empty again; nothing points into the scratch.
  front->reader_scratch = json_scratch{};
  front->stack_scratch = json_scratch{};
  secure_wipe(scratch, scratch_size);
  free(scratch);

  if (!run.ok) {
    discard(pool, pool_size);
    return 0;
  }
  h.doc = &front->doc;
  h.pool = pool;
  h.pool_size = pool_size;
  return 1;
}

// ---------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------

namespace {

template <class V>
const V* find_member(const V* object, const char* name) {
  if (object == nullptr || name == nullptr || !object->IsObject()) return nullptr;
  size_t length = strlen(name);
  const V* found = nullptr;
  for (auto m = object->MemberBegin(); m != object->MemberEnd(); ++m) {
    const V& key = m->name;
    if (!key.IsString() || key.GetStringLength() != length ||
        memcmp(key.GetString(), name, length) != 0)
      continue;
    if (found != nullptr) return nullptr;
    found = &m->value;
  }
  return found;
}

template <class V>
const char* string_text(const V* value, size_t max) {
  if (value == nullptr || !value->IsString()) return nullptr;
  size_t n = value->GetStringLength();
  if (n == 0 || n > max) return nullptr;
  const char* s = value->GetString();
  if (memchr(s, 0, n) != nullptr) return nullptr;
  return s;
}

template <class V>
int copy_string(const V* object, const char* name, char* destination, size_t size,
                bool allow_empty) {
  if (destination == nullptr || size == 0) return 0;
  const V* value = find_member(object, name);
  if (value == nullptr || !value->IsString()) return 0;
  size_t n = value->GetStringLength();
  if (n >= size || (n == 0 && !allow_empty)) return 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(value->GetString());
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < 0x20 || s[i] == 0x7F) return 0;
  }
  memcpy(destination, s, n);
  destination[n] = '\0';
  return 1;
}

template <class V>
int number_is_int(const V* v) {
  return v != nullptr && (v->IsInt64() || v->IsUint64() || is_neg_zero(*v));
}

template <class V>
int number_int(const V* v, int64_t* out) {
  if (v == nullptr || out == nullptr) return 0;
  if (is_neg_zero(*v)) {
    *out = 0;
    return 1;
  }
  if (!v->IsInt64()) return 0;
  *out = v->GetInt64();
  return 1;
}

template <class V>
int number_uint(const V* v, uint64_t* out) {
  // A marked "-0" is a double to the library, so it never passes here.
  if (v == nullptr || out == nullptr || !v->IsUint64()) return 0;
  *out = v->GetUint64();
  return 1;
}

template <class V>
int number_is_real(const V* v) {
  return v != nullptr && v->IsDouble() && !is_neg_zero(*v);
}

template <class V>
int number_real(const V* v, double* out) {
  if (v == nullptr || out == nullptr || !v->IsNumber()) return 0;
  if (is_neg_zero(*v)) {
    *out = -0.0;
  } else if (v->IsDouble()) {
    *out = v->GetDouble();
  } else if (v->IsInt64()) {
    *out = static_cast<double>(v->GetInt64());
  } else {
    *out = static_cast<double>(v->GetUint64());
  }
  return 1;
}

}  // namespace

const json_val* field(const json_val* object, const char* name) {
  return find_member(object, name);
}
const rapidjson::Value* field(const rapidjson::Value* object, const char* name) {
  return find_member(object, name);
}
const char* text(const json_val* value, size_t max) { return string_text(value, max); }
const char* text(const rapidjson::Value* value, size_t max) { return string_text(value, max); }
const json_edit_val* field(const json_edit_val* object, const char* name) {
  return find_member(object, name);
}
const char* text(const json_edit_val* value, size_t max) { return string_text(value, max); }
int cfg_str(const json_val* object, const char* name, char* destination, size_t size,
            bool allow_empty) {
  return copy_string(object, name, destination, size, allow_empty);
}
int cfg_str(const rapidjson::Value* object, const char* name, char* destination, size_t size,
            bool allow_empty) {
  return copy_string(object, name, destination, size, allow_empty);
}
int cfg_str(const json_edit_val* object, const char* name, char* destination, size_t size,
            bool allow_empty) {
  return copy_string(object, name, destination, size, allow_empty);
}

int json_is_int(const json_val* value) { return number_is_int(value); }
int json_int(const json_val* value, int64_t* out) { return number_int(value, out); }
int json_uint(const json_val* value, uint64_t* out) { return number_uint(value, out); }
int json_is_real(const json_val* value) { return number_is_real(value); }
int json_real(const json_val* value, double* out) { return number_real(value, out); }
int json_is_int(const rapidjson::Value* value) { return number_is_int(value); }
int json_int(const rapidjson::Value* value, int64_t* out) { return number_int(value, out); }
int json_uint(const rapidjson::Value* value, uint64_t* out) { return number_uint(value, out); }
int json_is_real(const rapidjson::Value* value) { return number_is_real(value); }
int json_real(const rapidjson::Value* value, double* out) { return number_real(value, out); }
int json_is_int(const json_edit_val* value) { return number_is_int(value); }
int json_int(const json_edit_val* value, int64_t* out) { return number_int(value, out); }
int json_uint(const json_edit_val* value, uint64_t* out) { return number_uint(value, out); }
int json_is_real(const json_edit_val* value) { return number_is_real(value); }
int json_real(const json_edit_val* value, double* out) { return number_real(value, out); }

// ---------------------------------------------------------------------------
// Writing and copying. Both walk the tree with an explicit stack: a parsed
// document may nest hundreds of thousands of levels deep, and RapidJSON's own
// Accept and CopyFrom recurse once per level.
// ---------------------------------------------------------------------------

namespace {

struct count_sink {
  typedef char Ch;
  size_t n = 0;
  void Put(char) { ++n; }
  void Flush() {}
};

struct fill_sink {
  typedef char Ch;
  char* p;
  char* end;
  bool overflow = false;
  void Put(char c) {
    if (p == end) {
      overflow = true;
      return;
    }
    *p++ = c;
  }
  void Flush() {}
};

// Checked here, within the string's length, before the writer sees it: the
// writer's own validation decodes a whole sequence from its lead byte, so a
// string ending in an incomplete one would be read past its end.
template <class V>
bool utf8_bytes(const V& v) {
  return utf8_valid(reinterpret_cast<const unsigned char*>(v.GetString()), v.GetStringLength());
}

template <class V, class W>
bool emit_scalar(const V& v, W& w) {
  switch (v.GetType()) {
    case rapidjson::kNullType:
      return w.Null();
    case rapidjson::kFalseType:
      return w.Bool(false);
    case rapidjson::kTrueType:
      return w.Bool(true);
    case rapidjson::kStringType:
      return utf8_bytes(v) && w.String(v.GetString(), v.GetStringLength());
    case rapidjson::kNumberType:
      if (is_neg_zero(v)) return w.RawValue("-0", 2, rapidjson::kNumberType);
      if (v.IsDouble()) return w.Double(v.GetDouble());  // refuses NaN and infinities
      if (v.IsInt64()) return w.Int64(v.GetInt64());
      return w.Uint64(v.GetUint64());
    case rapidjson::kObjectType:
    case rapidjson::kArrayType:
      break;
  }
  return false;
}

template <class V, class W>
bool emit(const V& root, W& w) {
  struct frame {
    const V* container;
    SizeType next;
  };
  std::vector<frame> open;
  const V* v = &root;
  for (;;) {
    if (v != nullptr) {
      if (v->IsObject()) {
        if (!w.StartObject()) return false;
        open.push_back({v, 0});
      } else if (v->IsArray()) {
        if (!w.StartArray()) return false;
        open.push_back({v, 0});
      } else if (!emit_scalar(*v, w)) {
        return false;
      }
    }
    if (open.empty()) return true;
    frame& f = open.back();
    if (f.container->IsObject()) {
      if (f.next == f.container->MemberCount()) {
        if (!w.EndObject()) return false;
        open.pop_back();
        v = nullptr;
        continue;
      }
      const auto& m = f.container->MemberBegin()[f.next++];
      if (!m.name.IsString() || !utf8_bytes(m.name) ||
          !w.Key(m.name.GetString(), m.name.GetStringLength())) {
        return false;
      }
      v = &m.value;
    } else {
      if (f.next == f.container->Size()) {
        if (!w.EndArray()) return false;
        open.pop_back();
        v = nullptr;
        continue;
      }
      v = &f.container->Begin()[f.next++];
    }
  }
}

// Strings are checked for valid UTF-8 on the way out: text we could not read
// back (a record naming a file with stray bytes) is never written.
template <class Sink>
using json_writer = rapidjson::Writer<Sink, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                      rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>;

// Two passes, the first only counting, so the text is written once straight
// into its wiped buffer and never copied or grown.
template <class V>
int write_value(const V& value, wiped_buffer& out) {
  out.reset();
  count_sink counter;
  {
    json_writer<count_sink> w(counter);
    if (!emit(value, w)) return 0;
  }
  if (!out.allocate(counter.n)) return 0;
  fill_sink sink{out.data(), out.data() + counter.n};
  json_writer<fill_sink> w(sink);
  if (!emit(value, w) || sink.overflow || sink.p != sink.end) {
    out.reset();
    return 0;
  }
  return 1;
}

// Makes d an empty container or a copy of the scalar s; true for containers.
bool copy_shell(const json_val& s, json_edit_val& d, json_edit::AllocatorType& a) {
  switch (s.GetType()) {
    case rapidjson::kObjectType:
      d.SetObject();
      return true;
    case rapidjson::kArrayType:
      d.SetArray();
      d.Reserve(s.Size(), a);
      return true;
    case rapidjson::kStringType:
      d.SetString(s.GetString(), s.GetStringLength(), a);
      return false;
    case rapidjson::kNullType:
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
    case rapidjson::kNumberType:
      // Scalars are copied bit for bit, so the "-0" mark survives.
      d.CopyFrom(s, a);
      return false;
  }
  return false;
}

}  // namespace

int json_write(const json_val& value, wiped_buffer& out) { return write_value(value, out); }
int json_write(const rapidjson::Value& value, wiped_buffer& out) { return write_value(value, out); }
int json_write(const json_edit_val& value, wiped_buffer& out) { return write_value(value, out); }

void json_copy(const json_val& from, json_edit& to) {
  json_edit::AllocatorType& a = to.GetAllocator();
  json_edit_val& root = to;
  root.SetNull();
  struct frame {
    const json_val* src;
    json_edit_val* dst;
    SizeType next;
  };
  std::vector<frame> open;
  if (copy_shell(from, root, a)) open.push_back({&from, &root, 0});
  // A container's slot never moves while its frame is open: arrays are
  // reserved to their final size, and an object only grows (and may move its
  // members) after the child added last has been finished.
  while (!open.empty()) {
    frame& f = open.back();
    const json_val* child;
    json_edit_val* slot;
    if (f.src->IsObject()) {
      if (f.next == f.src->MemberCount()) {
        open.pop_back();
        continue;
      }
      const auto& m = f.src->MemberBegin()[f.next++];
      json_edit_val key(m.name.GetString(), m.name.GetStringLength(), a);
      json_edit_val placeholder;
      f.dst->AddMember(key, placeholder, a);
      child = &m.value;
      slot = &(f.dst->MemberEnd() - 1)->value;
    } else {
      if (f.next == f.src->Size()) {
        open.pop_back();
        continue;
      }
      child = &f.src->Begin()[f.next++];
      json_edit_val placeholder;
      f.dst->PushBack(placeholder, a);
      slot = &f.dst->Begin()[f.dst->Size() - 1];
    }
    if (copy_shell(*child, *slot, a)) open.push_back({child, slot, 0});
  }
}
