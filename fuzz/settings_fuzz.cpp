// Settings documents and source paths from arbitrary bytes. Besides memory
// safety it checks what callers rely on: an accepted source path is absolute
// and in its normal form, and the record never claims more shares than it has room for.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/error.h"
#include "settings/settings.h"
#include "settings/source.h"

namespace {

void check_normal(const char* path) {
  size_t n = strlen(path);
  if (n == 0 || path[0] != '/') __builtin_trap();
  if (n > 1 && path[n - 1] == '/') __builtin_trap();
  if (strstr(path, "//") != nullptr || strchr(path, '\\') != nullptr) __builtin_trap();
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f) __builtin_trap();
  }
  // No "." or ".." segment: a source never climbs out of its folder.
  std::string padded = std::string(path) + "/";
  if (padded.find("/./") != std::string::npos || padded.find("/../") != std::string::npos)
    __builtin_trap();
}

// "" (Linux), "windows:<lowercase letter>", or a lowercase smb:// or nfs://
// origin that fits its buffer.
void check_origin(const char* origin) {
  size_t n = strnlen(origin, kCfgOriginSize);
  if (n == kCfgOriginSize) __builtin_trap();
  if (n == 0) return;
  if (n == 9 && memcmp(origin, "windows:", 8) == 0 && origin[8] >= 'a' && origin[8] <= 'z') return;
  if (n <= 6 || (memcmp(origin, "smb://", 6) != 0 && memcmp(origin, "nfs://", 6) != 0))
    __builtin_trap();
  for (size_t i = 0; i < n; i++)
    if (origin[i] >= 'A' && origin[i] <= 'Z') __builtin_trap();
}

// Cleaned text: no "//", no trailing "/" unless it is "/" alone, and cleaning
// again changes nothing.
void check_clean(std::string& text) {
  size_t n = strlen(text.c_str());
  if (strstr(text.c_str(), "//") != nullptr) __builtin_trap();
  if (n > 1 && text[n - 1] == '/') __builtin_trap();
  std::string again(text.c_str());
  cfg_clean_path(again.data());
  if (strcmp(again.c_str(), text.c_str()) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  cfg_settings settings;
  if (cfg_settings_check(bytes, size, settings)) {
    if (settings.share_count > settings.share_capacity) __builtin_trap();
    if (settings.pin_count > kCfgPinMax) __builtin_trap();
    for (size_t i = 0; i < settings.share_count; i++) {
      const cfg_share& share = settings.shares[i];
      if (share.guest && (share.username[0] || share.password[0] || share.domain[0]))
        __builtin_trap();
    }
  }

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
