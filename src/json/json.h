#pragma once
// Strict JSON access over RapidJSON.
//
// Accepted: RFC 8259 JSON in UTF-8 and nothing else (no byte-order mark, no
// comments, no trailing commas, no NaN/Infinity, no invalid UTF-8 or lone
// surrogate escapes, no NUL byte, exactly one value). A number too large for a
// double is an error. Integers are the numbers written without fraction or
// exponent. Nesting depth is not limited: parsing, copying and writing never
// recurse.
//
// Lookup rule: a member is found by exact key bytes; a key that occurs twice
// counts as absent everywhere.
//
// Read numbers only through json_is_int/json_int/json_uint/json_is_real/
// json_real: a parsed "-0" is an integer but not an unsigned one, which the
// library's own flags cannot say, so it is kept as a marked value that only
// these functions (and json_write, json_copy) understand.
//
// Editing: erase members with EraseMember, never RemoveMember (which moves the
// last member into the hole and so changes the written order). A parsed
// document is read-only apart from changing a value in place (SetString to a
// constant, SetBool, ...): never add members or elements to it. Its objects
// hold exactly their members while the library believes they have room for
// more (see reader.cpp), and its pool never falls back to the heap. To edit a
// parsed document, json_copy it into a json_edit and edit that: its memory,
// like the parsed document's, is wiped before it goes back to the heap.
#include <cstddef>
#include <cstdint>

#include "base/buffer.h"
#include "rapidjson/document.h"

// The pool of a parsed document, and of a small document built in a buffer of
// the caller's: one buffer handed out upward in 8-byte steps, never freed
// piece by piece and never falling back to the heap (a request that does not
// fit gets null). A block grows in place while it is the last one.
class json_pool {
 public:
  static const bool kNeedFree = false;
  json_pool() = default;
  json_pool(void* buffer, size_t size);
  void* Malloc(size_t size);
  void* Realloc(void* original, size_t original_size, size_t new_size);
  static void Free(void*) {}
  // Bytes handed out so far, and all there are.
  size_t Size() const { return used_; }
  size_t Capacity() const { return capacity_; }

  // For the parse only (see reader.cpp): the next block is exactly size bytes
  // at the end of what is handed out, whatever the library asks for, and it
  // never grows or moves, until unfix().
  void fix_next(size_t size);
  void unfix();

 private:
  unsigned char* base_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;
  size_t fixed_size_ = 0;
  void* fixed_block_ = nullptr;
};

// The reader's work stack (the open containers and the decoded token): one
// region inside the pool, of a size computed before parsing; it is never
// grown (see reader.cpp).
struct json_scratch {
  static const bool kNeedFree = false;
  unsigned char* base = nullptr;
  size_t capacity = 0;
  void* Malloc(size_t size);
  void* Realloc(void* original, size_t original_size, size_t new_size);
  static void Free(void*) {}
};

// Heap blocks that are overwritten with zeros before they are freed: the base
// allocator of json_edit, whose copies hold what a parsed document held.
struct json_wipe_allocator {
  static const bool kNeedFree = true;
  void* Malloc(size_t size);
  void* Realloc(void* original, size_t original_size, size_t new_size);
  static void Free(void* block);
};

using json_doc = rapidjson::GenericDocument<rapidjson::UTF8<>, json_pool, json_scratch>;
using json_val = rapidjson::GenericValue<rapidjson::UTF8<>, json_pool>;
// An editable document on the heap (json_copy's target), wiped as it is freed.
using json_edit_pool = rapidjson::MemoryPoolAllocator<json_wipe_allocator>;
using json_edit =
    rapidjson::GenericDocument<rapidjson::UTF8<>, json_edit_pool, json_wipe_allocator>;
using json_edit_val = rapidjson::GenericValue<rapidjson::UTF8<>, json_edit_pool>;

// Inputs longer than this are refused before any allocation: their pool
// (13 * length + 256) would exceed 14 MiB.
inline constexpr size_t kJsonMaxInput = 1129216;
inline constexpr size_t kJsonPoolLimit = 14680064;  // 0xE00000
static_assert(13 * kJsonMaxInput + 256 == kJsonPoolLimit);

// A parsed document and the one pool buffer all its memory is carved from
// (the document object itself included). Releasing wipes every part of the
// pool that was written (a parse writes only what it needs of it) before
// freeing it.
struct json_handle {
  json_doc* doc = nullptr;
  unsigned char* pool = nullptr;
  size_t pool_size = 0;

  json_handle() = default;
  json_handle(const json_handle&) = delete;
  json_handle& operator=(const json_handle&) = delete;
  json_handle(json_handle&& other) noexcept;
  json_handle& operator=(json_handle&& other) noexcept;
  ~json_handle();
  // The root value, or null when the handle holds no document.
  const json_val* root() const;
};

// 1 with a parsed document in h; 0 with h cleared (size refused, allocation
// failure, invalid JSON). Whatever h held before is released first. The input
// is not modified and may be freed right after the call. Sets no error message.
int json_read(const char* bytes, size_t length, json_handle& h);
// Wipes and frees; h is cleared. Safe on a cleared handle.
void json_release(json_handle& h);

// The member value, or null (not an object, null name, absent, duplicated).
const json_val* field(const json_val* object, const char* name);
const rapidjson::Value* field(const rapidjson::Value* object, const char* name);
const json_edit_val* field(const json_edit_val* object, const char* name);
// String bytes of 1..max bytes without NUL, else null. Valid while the document is.
const char* text(const json_val* value, size_t max);
const char* text(const rapidjson::Value* value, size_t max);
const char* text(const json_edit_val* value, size_t max);
// Copies a string member (shorter than size, no NUL, no control byte < 0x20 or
// 0x7F; empty only with allow_empty) into destination. 1 copied; 0 untouched.
int cfg_str(const json_val* object, const char* name, char* destination, size_t size,
            bool allow_empty);
int cfg_str(const rapidjson::Value* object, const char* name, char* destination, size_t size,
            bool allow_empty);
int cfg_str(const json_edit_val* object, const char* name, char* destination, size_t size,
            bool allow_empty);

// Value classes. An integer is a number written without fraction or exponent
// that fits in 64 bits; an unsigned integer in addition has no minus sign
// (so "-0" is an integer 0 but not an unsigned one). Integer text beyond 64
// bits is kept as a real. Outputs are written only on 1; null values give 0.
int json_is_int(const json_val* value);
int json_int(const json_val* value, int64_t* out);
int json_uint(const json_val* value, uint64_t* out);
int json_is_real(const json_val* value);            // any number that is not an integer
int json_real(const json_val* value, double* out);  // any number, as a double
int json_is_int(const rapidjson::Value* value);
int json_int(const rapidjson::Value* value, int64_t* out);
int json_uint(const rapidjson::Value* value, uint64_t* out);
int json_is_real(const rapidjson::Value* value);
int json_real(const rapidjson::Value* value, double* out);
int json_is_int(const json_edit_val* value);
int json_int(const json_edit_val* value, int64_t* out);
int json_uint(const json_edit_val* value, uint64_t* out);
int json_is_real(const json_edit_val* value);
int json_real(const json_edit_val* value, double* out);

// Compact writing: no whitespace, members in document order, only the escapes
// JSON requires (quote, backslash, control characters), non-ASCII UTF-8
// unescaped, "/" not escaped, no newline. out holds the text (NUL-terminated,
// size() excludes the NUL); 1 written, 0 failed (NaN or infinity, a string or
// key that is not valid UTF-8, a key that is not a string), out then empty.
// What it writes, json_read reads back.
int json_write(const json_val& value, wiped_buffer& out);
int json_write(const rapidjson::Value& value, wiped_buffer& out);
int json_write(const json_edit_val& value, wiped_buffer& out);

// Deep copy of a parsed value into a document built on the heap (to edit it),
// members in the same order, numbers with their class. to's root becomes the
// copy; its previous contents are dropped (their memory stays in to's pool
// until to is destroyed, and is wiped then).
void json_copy(const json_val& from, json_edit& to);
