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
// json_read allocates one buffer, the pool, of 13 * length + 256 bytes; the
// parse allocates nothing else. It holds, in this order:
//   - the front: the allocator, the document object and where the parse
//     left its marks (less than kFrontSize bytes);
//   - the reader's work stack: eight bytes per open container and the token
//     being decoded, sized by a scan of the text before parsing;
//   - the arena, from which the allocator carves the document's element and
//     member blocks and its strings upward, while the values of containers
//     not yet closed are kept on a stack that grows downward from as far up
//     as the two together can reach (stack_ceiling). When a container closes,
//     its values (the top of that stack) move down to the arena's end and
//     become its block: no value is ever held twice, so arena and stack
//     together never need more than the finished document.
//
// Bound on the arena and the value stack together. Every value takes one
// 16-byte slot, on the stack or in its parent's block (keys count as values);
// a string longer than the inline limit also takes its bytes plus a NUL,
// rounded up to 8 (at most length + 8). Give each non-root value the bytes
// that are its own: its first byte (the opening bracket, or all bytes of a
// scalar) and the byte that follows it (the comma, the colon after a key, or
// the parent's closing bracket). No byte is given twice, so over a text of L
// bytes the values' own bytes add up to at most L. A value owns at least 2
// bytes and costs 16; a string of n > 0 bytes owns at least n + 3 and costs
// at most 16 + n + 8; in both cases the cost is at most 8 times the bytes
// owned. With the root (at least one byte of its own, at most 8 more) the two
// never hold more than 8 * L + 16 bytes, also when the parse fails part way.
//
// Bound on the reader's stack. The scan refuses a text whose brackets do not
// balance (no valid document has one), so at most depth <= L / 2 containers
// are open at once, and the longest token t shares the text with their
// brackets: 2 * depth + t <= L, hence 8 * depth + t <= 4 * L.
//
// With the front, the chunk header and the alignments this stays below
// 13 * L + 256 (see kFixedCost): the pool cannot run out for any input we
// accept, and the allocator is given no fallback. The handler still checks
// the room before each allocation, so a mistake here refuses a document
// instead of writing past the pool.
//
// Only what the parse wrote becomes resident: the pool starts zeroed, its
// unused middle is never touched, and releasing wipes the front, the reader's
// stack, the arena as far as it was filled and the value stack as deep as it
// went, the only bytes the parse (or a later edit, which extends the arena)
// writes.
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
  json_pool allocator;
  json_doc doc;
  size_t reader_region = 0;            // bytes of the reader's stack after the front
  unsigned char* stack_low = nullptr;  // lowest byte the value stack used

  pool_front(unsigned char* arena, size_t arena_size)
      : allocator(arena, arena_size, 65536, &g_refuse), doc(&allocator, 0, nullptr) {}
};

constexpr size_t kFrontSize = (sizeof(pool_front) + 15) & ~size_t{15};
static_assert(sizeof(json_val) == 16, "the arena bound assumes 16-byte values");
static_assert(alignof(json_val) <= 16);

// The reader's stack holds the token with its NUL and a little slack besides
// the eight bytes per open container; its region is rounded up to 16.
constexpr size_t kReaderSlack = 16;
// RapidJSON's chunk header, at most three words, rounded up to 8 where the
// allocator starts the data.
constexpr size_t kChunkHeader = (3 * sizeof(void*) + 7) & ~size_t{7};
// Everything beyond 12 * L (8 * L + 16 for arena and values, 4 * L for the
// reader's stack): front, reader slack and alignment, chunk header, the root,
// and the pool's end rounded down to 16 for the value stack.
constexpr size_t kFixedCost = kFrontSize + (kReaderSlack + 15) + kChunkHeader + 16 + 15;
// 13 * L + 256 >= 12 * L + kFixedCost for every L >= 1.
static_assert(kFixedCost <= 257,
              "the front of the pool must fit in the 256 bytes set aside for it");

size_t pool_size_for(size_t length) {
  return 13 * length + 256;
}

// Where the value stack starts (it grows down from here): as far above the
// arena as arena and stack together can reach, not at the pool's end, so the
// two share their pages and the pool's tail stays untouched. reader_region
// has been checked to leave that much room.
unsigned char* stack_ceiling(unsigned char* pool, size_t pool_size, size_t reader_region) {
  const size_t length = (pool_size - 256) / 13;
  const uintptr_t arena = reinterpret_cast<uintptr_t>(pool + kFrontSize + reader_region);
  const uintptr_t end = reinterpret_cast<uintptr_t>(pool + pool_size) & ~uintptr_t{15};
  const uintptr_t reach = (arena + kChunkHeader + 8 * length + 16 + 15) & ~uintptr_t{15};
  return reinterpret_cast<unsigned char*>(reach < end ? reach : end);
}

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
// never longer than its raw bytes. A text the scan finds unbalanced (a string
// left open, a bracket closed that was never opened or opened and never
// closed) is no JSON at all, whatever the bracket kinds: it is refused before
// anything is allocated, and a parsed text nests at most L / 2 deep.
struct scan_bounds {
  bool balanced = false;
  size_t depth = 0;  // deepest nesting
  size_t token = 0;  // longest string body or bare token, raw bytes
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
      b.token = std::max(b.token, ++run);
      continue;
    }
    run = 0;
    if (c == '"') {
      in_string = true;
      body = 0;
    } else if (c == '[' || c == '{') {
      b.depth = std::max(b.depth, ++depth);
    } else if (c == ']' || c == '}') {
      if (depth == 0) return b;
      --depth;
    }
  }
  b.balanced = !in_string && depth == 0;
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

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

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

// Makes a container of the values already in place in the arena (count
// elements, or count members of two values each). Only the document's own
// code may write a value's representation, so the parse gets these from it.
using adopt_fn = void (*)(json_val& container, void* block, SizeType count);

// Builds the document from the reader's events, after the checks the library
// does not make: string encoding and number classes. Values go onto the stack
// that grows down from stack_ceiling; a closing container takes its values
// from there into a block at the arena's end. Room is checked before anything
// is written.
struct forward_handler {
  json_pool& pool;
  unsigned char* arena_data;  // where the arena's first allocation starts
  json_val* floor;            // the value on top of the stack (the lowest one)
  json_val* ceiling;          // one past the stack's bottom
  json_val* low;              // the lowest slot the stack reached
  adopt_fn adopt_array;
  adopt_fn adopt_object;

  unsigned char* arena_end() const { return arena_data + pool.Size(); }
  bool room(size_t bytes) const {
    const unsigned char* top = arena_end();
    const unsigned char* bottom = reinterpret_cast<const unsigned char*>(floor);
    return top <= bottom && static_cast<size_t>(bottom - top) >= bytes;
  }
  json_val* push() {
    if (!room(sizeof(json_val))) return nullptr;
    --floor;
    if (floor < low) low = floor;
    return new (floor) json_val();
  }
  size_t held() const { return static_cast<size_t>(ceiling - floor); }

  // The top count values were pushed in order, so the stack holds them
  // reversed; turned around in place, they are the block, members included
  // (key, value, key, value ...). They move down to the arena's end, which may
  // overlap where they are.
  void* take_block(size_t count) {
    json_val* first = floor;
    json_val* last = floor + count;
    while (first + 1 < last) {
      alignas(json_val) unsigned char swap[sizeof(json_val)];
      --last;
      memcpy(swap, static_cast<void*>(first), sizeof swap);
      memcpy(static_cast<void*>(first), static_cast<void*>(last), sizeof swap);
      memcpy(static_cast<void*>(last), swap, sizeof swap);
      ++first;
    }
    if (count == 0) return nullptr;
    unsigned char* expected = arena_end();
    void* block = pool.Malloc(count * sizeof(json_val));
    if (block != expected) return nullptr;  // the arena arithmetic would be wrong
    memmove(block, static_cast<void*>(floor), count * sizeof(json_val));
    floor += count;
    return block;
  }

  bool Null() { return push() != nullptr; }
  bool Bool(bool b) {
    json_val* v = push();
    if (v == nullptr) return false;
    v->SetBool(b);
    return true;
  }
  // The numeric events are not produced with kParseNumbersAsStringsFlag.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }

  bool RawNumber(const char* s, SizeType n, bool) {
    if (n == 0) return false;
    const char* end = s + n;
    bool negative = s[0] == '-';
    bool integer =
        std::find_if(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end;
    double d = 0;
    if (integer && negative && n == 2 && s[1] == '0') {
      d = std::bit_cast<double>(kNegZeroBits);
    } else if (integer && negative) {
      int64_t v = 0;
      std::from_chars_result r = std::from_chars(s, end, v);
      if (r.ec == std::errc() && r.ptr == end) return set_int(v);
      if (!token_real(s, end, &d)) return false;  // beyond 64 bits: kept as a real
    } else if (integer) {
      uint64_t v = 0;
      std::from_chars_result r = std::from_chars(s, end, v);
      if (r.ec == std::errc() && r.ptr == end) return set_uint(v);
      if (!token_real(s, end, &d)) return false;
    } else if (!token_real(s, end, &d)) {
      return false;
    }
    json_val* v = push();
    if (v == nullptr) return false;
    v->SetDouble(d);
    return true;
  }
  bool set_int(int64_t i) {
    json_val* v = push();
    if (v == nullptr) return false;
    v->SetInt64(i);
    return true;
  }
  bool set_uint(uint64_t u) {
    json_val* v = push();
    if (v == nullptr) return false;
    v->SetUint64(u);
    return true;
  }

  bool String(const char* s, SizeType n, bool copy) {
    if (!copy || !utf8_valid(reinterpret_cast<const unsigned char*>(s), n)) return false;
    // The copy (when longer than the inline limit) and the value's slot.
    const size_t bytes = (size_t{n} + 1 + 7) & ~size_t{7};
    if (bytes < n || !room(bytes + sizeof(json_val))) return false;
    json_val* v = push();
    if (v == nullptr) return false;
    v->SetString(s, n, pool);
    return true;
  }
  bool Key(const char* s, SizeType n, bool copy) { return String(s, n, copy); }

  bool StartObject() { return push() != nullptr; }
  bool StartArray() { return push() != nullptr; }
  bool EndObject(SizeType members) {
    const size_t values = size_t{members} * 2;
    if (values >= held()) return false;
    void* block = take_block(values);
    if (members > 0 && block == nullptr) return false;
    adopt_object(*floor, block, members);
    return true;
  }
  bool EndArray(SizeType elements) {
    if (size_t{elements} >= held()) return false;
    void* block = take_block(elements);
    if (elements > 0 && block == nullptr) return false;
    adopt_array(*floor, block, elements);
    return true;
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

// One parse into a pool laid out by json_read. The document's populate step
// (below) runs it with the functions that make containers.
struct parse_run {
  const char* bytes;
  size_t length;
  json_scratch* reader_scratch;
  size_t reader_capacity;
  pool_front* front;
  unsigned char* arena;    // the allocator's buffer: from here ...
  unsigned char* ceiling;  // ... to here, where the value stack starts
  bool ok = false;

  // The root value, left on the value stack, or null when the text is refused.
  json_val* parse(adopt_fn adopt_array, adopt_fn adopt_object) {
    json_pool& pool = front->allocator;
    const size_t arena_size = static_cast<size_t>(ceiling - arena);
    // The allocator starts its data after its chunk header, rounded up to 8.
    const size_t header = RAPIDJSON_ALIGN(arena_size - pool.Capacity());
    json_val* top = reinterpret_cast<json_val*>(ceiling);
    forward_handler handler{pool, arena + header, top, top, top, adopt_array, adopt_object};
    rapidjson::MemoryStream in(bytes, length);
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, json_scratch> reader(
        reader_scratch, reader_capacity);
    ok = !reader.Parse<kParseFlags>(in, handler).IsError() && handler.held() == 1;
    front->stack_low = reinterpret_cast<unsigned char*>(handler.low);
    return ok ? handler.floor : nullptr;
  }
};

bool add(size_t a, size_t b, size_t* out) {
  return !__builtin_add_overflow(a, b, out);
}
bool mul(size_t a, size_t b, size_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}

// Wipes what the parse and any later edit wrote (the front, the reader's
// stack, the arena as far as it was filled, the value stack as deep as it
// went) and frees the pool.
void discard(unsigned char* pool, size_t size) {
  pool_front* front = reinterpret_cast<pool_front*>(pool);
  unsigned char* arena = pool + kFrontSize + front->reader_region;
  unsigned char* ceiling = stack_ceiling(pool, size, front->reader_region);
  const size_t arena_size = static_cast<size_t>(ceiling - arena);
  const size_t filled =
      RAPIDJSON_ALIGN(arena_size - front->allocator.Capacity()) + front->allocator.Size();
  unsigned char* stack_low = front->stack_low != nullptr ? front->stack_low : ceiling;
  front->~pool_front();
  secure_wipe(pool, static_cast<size_t>(arena - pool) + std::min(filled, arena_size));
  secure_wipe(stack_low, static_cast<size_t>(ceiling - stack_low));
  free(pool);
}

}  // namespace

// The document's populate step for our parse. Being the document's own code,
// it may write a value's representation, which the library otherwise does only
// from a copy (SetArrayRaw, SetObjectRaw: memcpy from a source that must not
// overlap). Here the block is already in place in the arena.
namespace rapidjson {
template <>
template <>
json_doc& json_doc::Populate<parse_run>(parse_run& run) {
  struct adopt {
    static void array(json_val& v, void* block, SizeType count) {
      v.data_.f.flags = json_val::kArrayFlag;
      v.SetElementsPointer(static_cast<json_val*>(block));
      v.data_.a.size = v.data_.a.capacity = count;
    }
    static void object(json_val& v, void* block, SizeType count) {
      v.data_.f.flags = json_val::kObjectFlag;
      v.SetMembersPointer(static_cast<json_val::Member*>(block));
      v.data_.o.size = v.data_.o.capacity = count;
    }
  };
  json_val* root = run.parse(&adopt::array, &adopt::object);
  if (root != nullptr) ValueType::operator=(*root);
  return *this;
}
}  // namespace rapidjson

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

json_handle::~json_handle() {
  json_release(*this);
}

const json_val* json_handle::root() const {
  return doc;
}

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
  if (!b.balanced) return 0;
  // Reader: two SizeType words per open container, the longest token, its NUL.
  size_t levels = 0, reader_capacity = 0;
  if (!mul(b.depth, 2 * sizeof(SizeType), &levels) || !add(levels, b.token, &reader_capacity) ||
      !add(reader_capacity, kReaderSlack, &reader_capacity)) {
    return 0;
  }
  const size_t reader_region = (reader_capacity + 15) & ~size_t{15};
  const size_t pool_size = pool_size_for(length);
  // Never short for a balanced text (see the bound above); checked all the same.
  if (reader_region < reader_capacity ||
      reader_region > pool_size - kFrontSize - kChunkHeader - 2 * sizeof(json_val) - 15) {
    return 0;
  }

  // Zeroed from the start (fresh pages cost nothing until written): whatever
  // the parse leaves untouched then holds nothing, and releasing need only
  // wipe what was written.
  unsigned char* pool = static_cast<unsigned char*>(calloc(pool_size, 1));
  if (pool == nullptr) return 0;
  unsigned char* arena = pool + kFrontSize + reader_region;
  unsigned char* ceiling = stack_ceiling(pool, pool_size, reader_region);
  pool_front* front = new (pool) pool_front(arena, static_cast<size_t>(ceiling - arena));
  front->reader_region = reader_region;
  json_scratch reader_scratch;
  reader_scratch.base = pool + kFrontSize;
  reader_scratch.capacity = reader_capacity;

  parse_run run{bytes, length, &reader_scratch, reader_capacity, front, arena, ceiling};
  front->doc.Populate(run);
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
const char* text(const json_val* value, size_t max) {
  return string_text(value, max);
}
const char* text(const rapidjson::Value* value, size_t max) {
  return string_text(value, max);
}
const json_edit_val* field(const json_edit_val* object, const char* name) {
  return find_member(object, name);
}
const char* text(const json_edit_val* value, size_t max) {
  return string_text(value, max);
}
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

int json_is_int(const json_val* value) {
  return number_is_int(value);
}
int json_int(const json_val* value, int64_t* out) {
  return number_int(value, out);
}
int json_uint(const json_val* value, uint64_t* out) {
  return number_uint(value, out);
}
int json_is_real(const json_val* value) {
  return number_is_real(value);
}
int json_real(const json_val* value, double* out) {
  return number_real(value, out);
}
int json_is_int(const rapidjson::Value* value) {
  return number_is_int(value);
}
int json_int(const rapidjson::Value* value, int64_t* out) {
  return number_int(value, out);
}
int json_uint(const rapidjson::Value* value, uint64_t* out) {
  return number_uint(value, out);
}
int json_is_real(const rapidjson::Value* value) {
  return number_is_real(value);
}
int json_real(const rapidjson::Value* value, double* out) {
  return number_real(value, out);
}
int json_is_int(const json_edit_val* value) {
  return number_is_int(value);
}
int json_int(const json_edit_val* value, int64_t* out) {
  return number_int(value, out);
}
int json_uint(const json_edit_val* value, uint64_t* out) {
  return number_uint(value, out);
}
int json_is_real(const json_edit_val* value) {
  return number_is_real(value);
}
int json_real(const json_edit_val* value, double* out) {
  return number_real(value, out);
}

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
using json_writer =
    rapidjson::Writer<Sink, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                      rapidjson::kWriteValidateEncodingFlag>;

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

int json_write(const json_val& value, wiped_buffer& out) {
  return write_value(value, out);
}
int json_write(const rapidjson::Value& value, wiped_buffer& out) {
  return write_value(value, out);
}
int json_write(const json_edit_val& value, wiped_buffer& out) {
  return write_value(value, out);
}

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
