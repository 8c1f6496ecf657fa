/*
 * Parses and orders release versions of the form MAJOR.MINOR.PATCH with an optional channel
 * suffix, and checks the looser alphabet a manifest's version text may use. Parsing walks one
 * pointer through the text, reading each number with version_number and matching any suffix
 * against kChannels; comparison flattens both versions into five numbers and compares them in
 * order.
 */
#include "package/version.h"

#include <charconv>
#include <cstring>

namespace {

// One number of the grammar: starts with a digit, no leading zero, below 2^31.
// Advances p past the digits.
int version_number(const char*& p, uint32_t* out) {
  if (*p < '0' || *p > '9') return 0;
  // A zero followed by another digit is a leading zero: "0" alone passes, "01" is refused.
  if (p[0] == '0' && p[1] >= '0' && p[1] <= '9') return 0;
  const char* end = p;
  while (*end >= '0' && *end <= '9') ++end;
  uint64_t value = 0;
  auto [stop, ec] = std::from_chars(p, end, value);
  // A very long digit run fails from_chars as out of range; 2147483648 parses but exceeds the
  // limit and is refused.
  if (ec != std::errc() || stop != end || value > 0x7fffffffu) return 0;
  *out = static_cast<uint32_t>(value);
  p = end;
  return 1;
}

struct channel_prefix {
  const char* text;
  uint32_t channel;
};

constexpr channel_prefix kChannels[] = {
    {"-alpha.", kChannelAlpha},
    {"-beta.", kChannelBeta},
    {"-rc.", kChannelRc},
};

int compare_u32(uint32_t a, uint32_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

int morvia_version_parse(const char* text, morvia_version* result) {
  if (text == nullptr || result == nullptr) return 0;
  const char* p = text;
  if (!version_number(p, &result->major) || *p++ != '.') return 0;
  if (!version_number(p, &result->minor) || *p++ != '.') return 0;
  if (!version_number(p, &result->patch)) return 0;
  if (*p == '\0') {
    result->channel = kChannelRelease;
    result->pre = 0;
    return 1;
  }
  for (const channel_prefix& c : kChannels) {
    size_t n = strlen(c.text);
    if (strncmp(p, c.text, n) != 0) continue;
    p += n;
    result->channel = c.channel;
    // The number must end the text: "1.2.3-rc.4" gives channel 2 and pre 4, while "1.2.3-rc.4x"
    // fails.
    return version_number(p, &result->pre) && *p == '\0' ? 1 : 0;
  }
  return 0;
}

int morvia_version_compare(const morvia_version& a, const morvia_version& b) {
  const uint32_t left[] = {a.major, a.minor, a.patch, a.channel, a.pre};
  const uint32_t right[] = {b.major, b.minor, b.patch, b.channel, b.pre};
  for (size_t i = 0; i < 5; ++i) {
    int c = compare_u32(left[i], right[i]);
    if (c != 0) return c;
  }
  return 0;
}

int morvia_version_text(const char* text) {
  if (text == nullptr) return 0;
  size_t n = 0;
  for (; text[n] != '\0'; ++n) {
    char c = text[n];
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-';
    // The length check runs inside the loop, so a 64th character returns 0 at once; an empty
    // string skips the loop and fails the final check.
    if (!ok || n >= 63) return 0;
  }
  return n >= 1 ? 1 : 0;
}
