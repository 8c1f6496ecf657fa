// No heap block of an editable copy goes back to the allocator with the
// copied text still in it: the pool's chunks, however many the edits needed,
// and the document's stack.
//
// This program is linked with --wrap=free, so every free() made by the code
// linked into it passes through __wrap_free, which looks for a marker in the
// block before releasing it.
#include <malloc.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "json/json.h"

extern "C" void __real_free(void* p);

namespace {

// Written only as a document's value; nothing else in the process holds it.
constexpr char kMarker[] = "Jx9wipemarkerJx9";

bool g_watching = false;
size_t g_freed = 0;
size_t g_stale = 0;

}  // namespace

extern "C" void __wrap_free(void* p) {
  if (g_watching && p != nullptr) {
    g_freed++;
    if (memmem(p, malloc_usable_size(p), kMarker, sizeof kMarker - 1) != nullptr) g_stale++;
  }
  __real_free(p);
}

namespace {

TEST(JsonWipe, EditableCopyIsWipedWhenFreed) {
  const std::string text = std::string(R"({"token":")") + kMarker + R"(","n":1})";
  {
    json_handle h;
    ASSERT_EQ(json_read(text.data(), text.size(), h), 1);
    g_freed = 0;
    g_stale = 0;
    g_watching = true;
    {
      json_edit copy;
      json_copy(*h.root(), copy);
      // Edits beyond the pool's first chunk, each carrying the marker.
      json_edit::AllocatorType& a = copy.GetAllocator();
      for (int i = 0; i < 4000; ++i) {
        // On the stack: linked statically, the C++ library's own free() calls
        // are wrapped too, and a heap temporary would count as the copy's.
        char value[sizeof kMarker + 12];
        snprintf(value, sizeof value, "%s%d", kMarker, i);
        copy.AddMember(json_edit_val(std::to_string(i).c_str(), a), json_edit_val(value, a), a);
      }
      wiped_buffer out;
      ASSERT_EQ(json_write(copy, out), 1);
      // A second copy into the same document drops the first one's values;
      // they stay in its pool until it goes.
      json_copy(*h.root(), copy);
    }
  }
  g_watching = false;
  // The pool's chunks, the write's buffer and the parsed document's pool.
  EXPECT_GE(g_freed, 3u);
  EXPECT_EQ(g_stale, 0u);
}

}  // namespace
