// Reading: json_read, the memory of one parse, and the handle that owns it.
#include "rapidjson/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "base/wipe.h"
#include "json/internal.h"
#include "json/json.h"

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
//   - the arena, from which the allocator hands out the document's element
//     and member blocks and its strings upward, while the values of
//     containers not yet closed are kept on a stack that grows downward from
//     as far up as the two together can reach (stack_ceiling). When a
//     container closes, its values (the top of that stack) move down one by
//     one to the arena's end and become its block: no value is ever held
//     twice, so arena and stack together never need more than the finished
//     document.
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
// With the front and the alignments this stays below 13 * L + 256 (see
// kFixedCost): the pool cannot run out for any input we accept, and the
// allocator is given no fallback. The handler still checks the room before
// each allocation, so a mistake here refuses a document instead of writing
// past the pool.
//
// Only what the parse wrote becomes resident: the pool starts zeroed, its
// unused middle is never touched, and releasing wipes the front, the reader's
// stack, the arena as far as it was filled and the value stack as deep as it
// went, the only bytes the parse (or a later change in place) writes.
//
// Everything goes through the library's public interface: the reader is fed
// through a stream of ours and reports to a handler of ours, containers are
// filled with Reserve/PushBack and AddMember, and the allocator is ours.
// ---------------------------------------------------------------------------

namespace {

// Reader flags: no relaxing option. Iterative so that nesting depth costs
// scratch memory, not native stack. Numbers are handed over as their raw
// token rather than converted by the library (see masked_text).
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag |
                                 rapidjson::kParseValidateEncodingFlag |
                                 rapidjson::kParseNumbersAsStringsFlag;

struct pool_front {
  json_pool allocator;
  json_doc doc;
  size_t reader_region = 0;            // bytes of the reader's stack after the front
  unsigned char* stack_low = nullptr;  // lowest byte the value stack used

  pool_front(unsigned char* arena, size_t arena_size)
      : allocator(arena, arena_size), doc(&allocator, 0, nullptr) {}
};

constexpr size_t kFrontSize = (sizeof(pool_front) + 15) & ~size_t{15};
static_assert(sizeof(json_val) == 16, "the arena bound assumes 16-byte values");
static_assert(alignof(json_val) <= 16);

// The reader's stack holds the token with its NUL and a little slack besides
// the eight bytes per open container; its region is rounded up to 16.
constexpr size_t kReaderSlack = 16;
// Everything beyond 12 * L (8 * L + 16 for arena and values, 4 * L for the
// reader's stack): front, reader slack and alignment, the root, and the
// pool's end rounded down to 16 for the value stack.
constexpr size_t kFixedCost = kFrontSize + (kReaderSlack + 15) + 16 + 15;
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
  const uintptr_t reach = (arena + 8 * length + 16 + 15) & ~uintptr_t{15};
  return reinterpret_cast<unsigned char*>(reach < end ? reach : end);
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

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, the whole of [p, end).
bool number_grammar(const char* p, const char* end) {
  auto digits = [&p, end] {
    const char* from = p;
    while (p < end && is_digit(*p)) ++p;
    return p > from;
  };
  if (p < end && *p == '-') ++p;
  if (p < end && *p == '0') {
    ++p;
  } else if (p == end || *p < '1' || *p > '9' || !digits()) {
    return false;
  }
  if (p < end && *p == '.') {
    ++p;
    if (!digits()) return false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (!digits()) return false;
  }
  return p == end;
}

bool number_byte(char c) {
  return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The number token the reader is on, and whether any token broke the grammar.
struct number_tokens {
  const char* current = nullptr;
  size_t length = 0;
  bool malformed = false;
};

// The text as the reader is shown it: RapidJSON's stream interface over the
// input, with every number token shown as "0" and spaces to its end. The
// library converts every number while scanning it, even when it hands over
// only the raw token, and refuses as "too big" numbers that are finite (a
// zero or small mantissa with a large exponent, "0e400"; an integer part of
// 308 digits or more whatever follows, "1" and 400 zeros "e-400"), and its
// exponent arithmetic overflows on "0.<long fraction>e-2147483639"
// (CVE-2024-38517); what it is shown here it always reads, and a number followed by spaces stands
// wherever the number alone does. The real token is checked against the
// grammar here and left in tokens for the handler, where only a number too
// large for a double is an error.
//
// A token starts, outside a string, at a minus sign or a digit and runs over
// the bytes a number can hold. Strings are followed the way the reader
// follows them, so on every prefix the reader accepts, this stream and the
// reader agree on what is inside a string. No valid document has a run of
// number bytes that is not exactly one number (what follows a number is
// whitespace, a comma, a closing bracket or the end), so a run that breaks
// the grammar is shown as it is and the document refused whatever the reader
// makes of it.
class masked_text {
 public:
  typedef char Ch;

  masked_text(const char* text, size_t length, number_tokens* tokens)
      : begin_(text), at_(text), end_(text + length), tokens_(tokens) {
    show();
  }

  Ch Peek() const { return shown_; }
  Ch Take() {
    const Ch c = shown_;
    if (at_ != end_) {
      follow(*at_);
      ++at_;
      show();
    }
    return c;
  }
  size_t Tell() const { return static_cast<size_t>(at_ - begin_); }

  // Only parsing in place writes to the stream, and we never do.
  Ch* PutBegin() { abort(); }
  void Put(Ch) { abort(); }
  void Flush() {}
  size_t PutEnd(Ch*) { abort(); }

 private:
  void follow(char c) {
    if (!in_string_) {
      in_string_ = c == '"';
    } else if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
    }
  }

  void show() {
    if (at_ == end_) {
      shown_ = '\0';
      return;
    }
    const char c = *at_;
    if (in_string_ || (c != '-' && !is_digit(c) && at_ >= run_end_)) {
      shown_ = c;
    } else if (at_ < run_end_) {
      shown_ = masked_ ? ' ' : c;
    } else {
      start_run();
    }
  }

  [[gnu::noinline]] void start_run() {
    run_end_ = at_;
    while (run_end_ < end_ && number_byte(*run_end_)) ++run_end_;
    masked_ = number_grammar(at_, run_end_);
    if (!masked_) {
      tokens_->malformed = true;
      tokens_->current = nullptr;  // the handler stops at the next number
      shown_ = *at_;
      return;
    }
    tokens_->current = at_;
    tokens_->length = static_cast<size_t>(run_end_ - at_);
    shown_ = '0';
  }

  const char* begin_;
  const char* at_;
  const char* end_;
  number_tokens* tokens_;
  const char* run_end_ = nullptr;
  bool masked_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  char shown_ = '\0';
};

// Builds the document from the reader's events, after the checks the library
// does not make: string encoding and number classes. Values go onto the stack
// that grows down from stack_ceiling; a closing container takes its values
// from there into a block at the arena's end. Room is checked before anything
// is written.
struct forward_handler {
  json_pool& pool;
  const number_tokens& tokens;
  unsigned char* arena;  // where the pool's first block starts
  json_val* floor;       // the value on top of the stack (the lowest one)
  json_val* ceiling;     // one past the stack's bottom
  json_val* low;         // the lowest slot the stack reached

  unsigned char* arena_end() const { return arena + pool.Size(); }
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
  // reversed; turned around in place, they are in the order of the block,
  // members included (key, value, key, value ...).
  void turn(size_t count) {
    for (json_val *first = floor, *last = floor + count; first + 1 < last;) {
      (first++)->Swap(*--last);
    }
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

  // The reader was shown "0"; the token is the one masked_text hid.
  bool RawNumber(const char*, SizeType, bool) {
    const char* s = tokens.current;
    const size_t n = tokens.length;
    if (s == nullptr || n == 0) return false;
    const char* end = s + n;
    bool negative = s[0] == '-';
    bool integer =
        std::find_if(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end;
    double d = 0;
    if (integer && negative && n == 2 && s[1] == '0') {
      d = std::bit_cast<double>(kJsonNegZeroBits);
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
    if (!copy || !json_utf8_valid(reinterpret_cast<const unsigned char*>(s), n)) return false;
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

  // The block starts at the arena's end, at or below the first value (the
  // stack never reaches into the arena), so each value moves down or stays,
  // and only onto a slot whose value has already moved: each is first taken
  // out into a temporary, which leaves its slot empty.
  bool EndArray(SizeType elements) {
    const size_t count = elements;
    if (count >= held() || !room(0)) return false;
    json_val& array = floor[count];
    turn(count);
    array.SetArray();
    if (count > 0) {
      unsigned char* expected = arena_end();
      array.Reserve(elements, pool);
      // Anywhere else, the arena arithmetic would be wrong.
      if (reinterpret_cast<unsigned char*>(array.Begin()) != expected) return false;
      for (size_t i = 0; i < count; ++i) {
        json_val taken;
        taken.Swap(floor[i]);
        array.PushBack(taken, pool);
      }
    }
    floor += count;
    return true;
  }

  // As EndArray. The library has no way to give an object an exact capacity
  // (its first block is for 16 members, then it grows by half), so the pool
  // hands out exactly the members' room, at the arena's end, for every
  // request of this object. The library writes nothing but the members it is
  // given; what it believes is room beyond them belongs to the values that
  // follow, which is why a parsed document never takes new members.
  bool EndObject(SizeType members) {
    const size_t values = size_t{members} * 2;
    if (values >= held() || !room(0)) return false;
    json_val& object = floor[values];
    turn(values);
    object.SetObject();
    if (members > 0) {
      unsigned char* expected = arena_end();
      pool.fix_next(values * sizeof(json_val));
      for (size_t i = 0; i < values; i += 2) {
        json_val key, value;
        key.Swap(floor[i]);
        value.Swap(floor[i + 1]);
        object.AddMember(key, value, pool);
        // The first member decided where the block went: it must be here.
        if (i == 0 && reinterpret_cast<unsigned char*>(&*object.MemberBegin()) != expected) abort();
      }
      pool.unfix();
    }
    floor += values;
    return true;
  }
};

// One parse into a pool laid out by json_read. The root is left in the
// document; ok says whether the text was accepted.
struct parse_run {
  const char* bytes;
  size_t length;
  json_scratch* reader_scratch;
  size_t reader_capacity;
  pool_front* front;
  unsigned char* arena;    // the allocator's buffer: from here ...
  unsigned char* ceiling;  // ... to here, where the value stack starts
  bool ok = false;

  void parse() {
    json_val* top = reinterpret_cast<json_val*>(ceiling);
    number_tokens tokens;
    forward_handler handler{front->allocator, tokens, arena, top, top, top};
    masked_text in(bytes, length, &tokens);
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, json_scratch> reader(
        reader_scratch, reader_capacity);
    ok = !reader.Parse<kParseFlags>(in, handler).IsError() && !tokens.malformed &&
         handler.held() == 1;
    front->stack_low = reinterpret_cast<unsigned char*>(handler.low);
    if (ok) static_cast<json_val&>(front->doc).Swap(*handler.floor);
  }
};

// Wipes what the parse and any later change in place wrote (the front, the
// reader's stack, the arena as far as it was filled, the value stack as deep
// as it went) and frees the pool.
void discard(unsigned char* pool, size_t size) {
  pool_front* front = reinterpret_cast<pool_front*>(pool);
  unsigned char* arena = pool + kFrontSize + front->reader_region;
  unsigned char* ceiling = stack_ceiling(pool, size, front->reader_region);
  const size_t arena_size = static_cast<size_t>(ceiling - arena);
  const size_t filled = front->allocator.Size();
  unsigned char* stack_low = front->stack_low != nullptr ? front->stack_low : ceiling;
  front->~pool_front();
  secure_wipe(pool, static_cast<size_t>(arena - pool) + std::min(filled, arena_size));
  secure_wipe(stack_low, static_cast<size_t>(ceiling - stack_low));
  free(pool);
}

}  // namespace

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
  if (!json_mul(b.depth, 2 * sizeof(SizeType), &levels) ||
      !json_add(levels, b.token, &reader_capacity) ||
      !json_add(reader_capacity, kReaderSlack, &reader_capacity)) {
    return 0;
  }
  const size_t reader_region = (reader_capacity + 15) & ~size_t{15};
  const size_t pool_size = pool_size_for(length);
  // Never short for a balanced text (see the bound above); checked all the same.
  if (reader_region < reader_capacity ||
      reader_region > pool_size - kFrontSize - 2 * sizeof(json_val) - 15) {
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
  run.parse();
  if (!run.ok) {
    discard(pool, pool_size);
    return 0;
  }
  h.doc = &front->doc;
  h.pool = pool;
  h.pool_size = pool_size;
  return 1;
}
