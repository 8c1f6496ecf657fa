// The document side of the JSON layer: its memory (the pool, the reader's
// scratch, the wiped heap of editable copies), lookups, number classes and
// the deep copy into an editable document.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/wipe.h"
#include "json/internal.h"
#include "json/json.h"

using rapidjson::SizeType;

// ---------------------------------------------------------------------------
// The pool
// ---------------------------------------------------------------------------

namespace {

// The library's own block alignment.
size_t pool_round(size_t size) {
  return RAPIDJSON_ALIGN(size);
}

}  // namespace

json_pool::json_pool(void* buffer, size_t size)
    : base_(static_cast<unsigned char*>(buffer)), capacity_(buffer == nullptr ? 0 : size) {}

void* json_pool::Malloc(size_t size) {
  if (fixed_size_ != 0) {
    // The library asks for room for more members than the block will hold;
    // what it writes stays within the members it is given (reader.cpp).
    size = fixed_size_;
    fixed_size_ = 0;
    if (size > capacity_ - used_) return nullptr;
    fixed_block_ = base_ + used_;
    used_ += size;
    return fixed_block_;
  }
  if (size == 0 || size > capacity_) return nullptr;
  size = pool_round(size);
  if (size > capacity_ - used_) return nullptr;
  void* block = base_ + used_;
  used_ += size;
  return block;
}

void* json_pool::Realloc(void* original, size_t original_size, size_t new_size) {
  if (original == nullptr) return Malloc(new_size);
  if (original == fixed_block_) return original;
  if (new_size == 0 || new_size > capacity_) return nullptr;
  original_size = pool_round(original_size);
  new_size = pool_round(new_size);
  if (original_size >= new_size) return original;
  unsigned char* start = static_cast<unsigned char*>(original);
  // The last block grows where it is.
  if (start + original_size == base_ + used_) {
    if (new_size - original_size > capacity_ - used_) return nullptr;
    used_ += new_size - original_size;
    return original;
  }
  void* moved = Malloc(new_size);
  if (moved != nullptr) memcpy(moved, original, original_size);
  return moved;
}

void json_pool::fix_next(size_t size) {
  fixed_size_ = pool_round(size);
  fixed_block_ = nullptr;
}

void json_pool::unfix() {
  fixed_size_ = 0;
  fixed_block_ = nullptr;
}

// The scratch never grows: its capacity is an upper bound of what the parser
// asks for (see reader.cpp). A larger request means that bound is wrong;
// RapidJSON does not check for a failed allocation, so stop here rather than
// let it write through a null pointer.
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
  if (size == 0 || !json_add(size, kWipeHeader, &total)) return nullptr;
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

// The reader validates the raw text but decodes "\udc00" (a lone low
// surrogate) into an encoded surrogate; this catches it in the decoded bytes.
bool json_utf8_valid(const unsigned char* s, size_t n) {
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
  return v != nullptr && (v->IsInt64() || v->IsUint64() || json_is_neg_zero(*v));
}

template <class V>
int number_int(const V* v, int64_t* out) {
  if (v == nullptr || out == nullptr) return 0;
  if (json_is_neg_zero(*v)) {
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
  return v != nullptr && v->IsDouble() && !json_is_neg_zero(*v);
}

template <class V>
int number_real(const V* v, double* out) {
  if (v == nullptr || out == nullptr || !v->IsNumber()) return 0;
  if (json_is_neg_zero(*v)) {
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
// Copying. The tree is walked with an explicit stack: a parsed document may
// nest hundreds of thousands of levels deep, and RapidJSON's own CopyFrom
// recurses once per level.
// ---------------------------------------------------------------------------

namespace {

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
