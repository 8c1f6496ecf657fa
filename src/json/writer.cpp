// Compact writing of a value, checked on the way out.
#include "rapidjson/writer.h"

#include <cstring>
#include <vector>

#include "json/internal.h"
#include "json/json.h"

using rapidjson::SizeType;

// ---------------------------------------------------------------------------
// Writing. The tree is walked with an explicit stack: a parsed document may
// nest hundreds of thousands of levels deep, and RapidJSON's own Accept
// recurses once per level.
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
  return json_utf8_valid(reinterpret_cast<const unsigned char*>(v.GetString()),
                         v.GetStringLength());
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
      if (json_is_neg_zero(v)) return w.RawValue("-0", 2, rapidjson::kNumberType);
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
