// No heap block that held settings goes back to the allocator with the
// settings still in it: the file bytes, the parsed document's pool (which
// holds the parser's work space too), the share array each time it grows and
// when the record is cleared.
//
// This program is linked with --wrap=free, so every free() made by the code
// linked into it passes through __wrap_free, which looks for a marker in the
// block before releasing it.
#include <malloc.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "settings/settings.h"
#include "support/tmpdir.h"

extern "C" void __real_free(void* p);

namespace {

// Written only as a settings value; nothing else in the process holds it.
constexpr char kMarker[] = "Qz7wipemarkerQz7";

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

// Enough shares for the array to grow twice (4, 8, 16); every one carries the
// marker in its password.
std::string document(const std::string& pins) {
  std::string shares;
  for (int i = 1; i <= 9; i++) {
    if (i > 1) shares += ",";
    shares += R"({"id":)" + std::to_string(i) +
              R"(,"name":"","protocol":"smb","server":"10.0.0.1","root":"share","directory":"",)"
              R"("prefix":"/m/)" +
              std::to_string(i) + R"(","guest":false,"username":"u","password":")" + kMarker +
              "\"}";
  }
  return R"({"schema_version":1,"generation":"0123456789abcdef0123456789abcdef",)"
         R"("server":"http://media.local","server_id":"s","user_id":"u",)"
         R"("token":")" +
         std::string(kMarker) + R"(","username":"alice","shares":[)" + shares +
         R"(],"interface":{"language":"en","motion":"standard"},"library_pins":)" + pins + "}";
}

struct watch {
  watch() {
    g_freed = 0;
    g_stale = 0;
    g_watching = true;
  }
  ~watch() { g_watching = false; }
};

TEST(SettingsWipe, AcceptedDocument) {
  std::string text = document("[]");
  cfg_settings s;
  {
    watch w;
    ASSERT_EQ(cfg_settings_check(text.data(), text.size(), s), 1);
    ASSERT_EQ(s.share_capacity, 16u);
    cfg_settings_clear(s);
  }
  // Pool, two outgrown share arrays and the last one at least.
  EXPECT_GE(g_freed, 4u);
  EXPECT_EQ(g_stale, 0u);
}

TEST(SettingsWipe, RefusedAfterTheShares) {
  std::string text = document("{}");
  cfg_settings s;
  {
    watch w;
    ASSERT_EQ(cfg_settings_check(text.data(), text.size(), s), 0);
  }
  EXPECT_GE(g_freed, 4u);
  EXPECT_EQ(g_stale, 0u);
}

// Refused in the middle of a share, after its password was copied into the
// record: the share slot that never counted as filled, beyond the array's
// count of shares, is wiped as well. Only that share carries the marker.
TEST(SettingsWipe, RefusedPartWayThroughAShare) {
  std::string shares;
  for (int i = 1; i <= 5; i++) {
    if (i > 1) shares += ",";
    const bool last = i == 5;
    shares += R"({"id":)" + std::to_string(i) +
              R"(,"name":"","protocol":"smb","server":"10.0.0.1","root":"share","directory":"",)"
              R"("prefix":"/m/)" +
              std::to_string(i) + R"(","guest":false,"username":")" + (last ? "" : "u") +
              R"(","password":")" + (last ? kMarker : "pw") + "\"}";
  }
  const std::string text = R"({"schema_version":1,"generation":"0123456789abcdef0123456789abcdef",)"
                           R"("server":"http://media.local","server_id":"s","user_id":"u",)"
                           R"("token":"abcdefghijklmnop0123","username":"alice","shares":[)" +
                           shares + R"(],"interface":{"language":"en","motion":"standard"}})";
  cfg_settings s;
  {
    watch w;
    // The fifth share has no account name: refused after its password.
    ASSERT_EQ(cfg_settings_check(text.data(), text.size(), s), 0);
  }
  // Pool, the outgrown array of 4 and the array of 8.
  EXPECT_GE(g_freed, 3u);
  EXPECT_EQ(g_stale, 0u);
}

TEST(SettingsWipe, ReadFromFile) {
  temp_dir dir;
  unique_fd fd = dir.open();
  ASSERT_TRUE(fd.ok());
  write_file(dir / "active.json", document("[]"), 0600);
  cfg_settings s;
  {
    watch w;
    ASSERT_EQ(cfg_settings_read(fd.get(), s), 1);
    cfg_settings_clear(s);
  }
  // The file bytes as well.
  EXPECT_GE(g_freed, 5u);
  EXPECT_EQ(g_stale, 0u);
}

}  // namespace
