// Settings documents and source paths from arbitrary bytes. Besides memory
// safety it checks what callers rely on: an accepted source path is absolute
// and in its normal form, the record never claims more shares than it has
// room for, and an accepted document, written compactly and read back, is
// accepted again with the same values (the application rewrites it in its own
// spelling, and the next install must take it over just the same).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/error.h"
#include "fuzz_check.h"
#include "json/json.h"
#include "settings/settings.h"
#include "settings/source.h"

namespace {

void check_normal(const char* path) {
  size_t n = strlen(path);
  FUZZ_CHECK(n != 0 && path[0] == '/');
  FUZZ_CHECK(n <= 1 || path[n - 1] != '/');
  FUZZ_CHECK(strstr(path, "//") == nullptr && strchr(path, '\\') == nullptr);
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  }
  // No "." or ".." segment: a source never climbs out of its folder.
  std::string padded = std::string(path) + "/";
  FUZZ_CHECK(padded.find("/./") == std::string::npos && padded.find("/../") == std::string::npos);
}

// "" (Linux), "windows:<lowercase letter>", or a lowercase smb:// or nfs://
// origin that fits its buffer.
void check_origin(const char* origin) {
  size_t n = strnlen(origin, kCfgOriginSize);
  FUZZ_CHECK(n < kCfgOriginSize);
  if (n == 0) return;
  if (n == 9 && memcmp(origin, "windows:", 8) == 0 && origin[8] >= 'a' && origin[8] <= 'z') return;
  FUZZ_CHECK(n > 6 && (memcmp(origin, "smb://", 6) == 0 || memcmp(origin, "nfs://", 6) == 0));
  for (size_t i = 0; i < n; i++) FUZZ_CHECK(origin[i] < 'A' || origin[i] > 'Z');
}

// Cleaned text: no "//", no trailing "/" unless it is "/" alone, and cleaning
// again changes nothing.
void check_clean(std::string& text) {
  size_t n = strlen(text.c_str());
  FUZZ_CHECK(strstr(text.c_str(), "//") == nullptr);
  FUZZ_CHECK(n <= 1 || text[n - 1] != '/');
  std::string again(text.c_str());
  cfg_clean_path(again.data());
  FUZZ_CHECK(strcmp(again.c_str(), text.c_str()) == 0);
}

bool same_share(const cfg_share& a, const cfg_share& b) {
  return a.id == b.id && strcmp(a.name, b.name) == 0 && strcmp(a.protocol, b.protocol) == 0 &&
         strcmp(a.server, b.server) == 0 && a.address.s_addr == b.address.s_addr &&
         strcmp(a.smb_host, b.smb_host) == 0 && strcmp(a.root, b.root) == 0 &&
         strcmp(a.directory, b.directory) == 0 && strcmp(a.prefix, b.prefix) == 0 &&
         strcmp(a.library_id, b.library_id) == 0 && a.guest == b.guest &&
         a.native_login == b.native_login && strcmp(a.username, b.username) == 0 &&
         strcmp(a.password, b.password) == 0 && strcmp(a.domain, b.domain) == 0 &&
         strcmp(a.version, b.version) == 0;
}

bool same_settings(const cfg_settings& a, const cfg_settings& b) {
  if (strcmp(a.server, b.server) != 0 || strcmp(a.server_id, b.server_id) != 0 ||
      strcmp(a.user_id, b.user_id) != 0 || strcmp(a.token, b.token) != 0 ||
      strcmp(a.server_name, b.server_name) != 0 || strcmp(a.username, b.username) != 0 ||
      strcmp(a.generation, b.generation) != 0 || strcmp(a.language, b.language) != 0 ||
      strcmp(a.motion, b.motion) != 0 ||
      strcmp(a.detail_logo_position, b.detail_logo_position) != 0 ||
      strcmp(a.background_style, b.background_style) != 0 ||
      strcmp(a.storage_model, b.storage_model) != 0 || a.share_count != b.share_count ||
      a.cleared != b.cleared || a.rounded_corners != b.rounded_corners ||
      a.small_button_corners != b.small_button_corners ||
      a.white_button_highlight != b.white_button_highlight ||
      a.library_columns != b.library_columns || a.pin_count != b.pin_count) {
    return false;
  }
  for (size_t i = 0; i < a.share_count; ++i) {
    if (!same_share(a.shares[i], b.shares[i])) return false;
  }
  for (size_t i = 0; i < a.pin_count; ++i) {
    const cfg_pin& p = a.pins[i];
    const cfg_pin& q = b.pins[i];
    if (strcmp(p.library_id, q.library_id) != 0 || strcmp(p.salt, q.salt) != 0 ||
        strcmp(p.verifier, q.verifier) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const char* message = cfg_error;
  cfg_settings settings;
  if (cfg_settings_check(bytes, size, settings)) {
    FUZZ_CHECK(settings.share_count <= settings.share_capacity);
    FUZZ_CHECK(settings.pin_count <= kCfgPinMax);
    for (size_t i = 0; i < settings.share_count; i++) {
      const cfg_share& share = settings.shares[i];
      FUZZ_CHECK(!share.guest || (!share.username[0] && !share.password[0] && !share.domain[0]));
    }
    json_handle doc;
    FUZZ_CHECK(json_read(bytes, size, doc) == 1);
    wiped_buffer written;
    json_handle again;
    FUZZ_CHECK(fuzz_json_again(*doc.root(), written, again) == 1);
    cfg_settings reread;
    FUZZ_CHECK(cfg_settings_check(written.data(), written.size(), reread) == 1);
    FUZZ_CHECK(same_settings(settings, reread));
  }
  cfg_error = message;

  std::string text(bytes, strnlen(bytes, size));
  char origin[kCfgOriginSize];
  char path[kCfgSourceSize];
  if (cfg_source(text.c_str(), origin, path)) {
    check_origin(origin);
    check_normal(path);
  }
  cfg_path(text.c_str());
  cfg_clean_path(text.data());
  check_clean(text);
  return 0;
}
