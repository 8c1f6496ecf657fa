#pragma once
// Release versions: MAJOR.MINOR.PATCH with an optional -alpha.N, -beta.N or
// -rc.N. Numbers are decimal without leading zeros and below 2^31.
#include <cstdint>

enum : uint32_t {
  kChannelAlpha = 0,
  kChannelBeta = 1,
  kChannelRc = 2,
  kChannelRelease = 3,  // no pre-release suffix
};

struct morvia_version {
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
  uint32_t channel;
  uint32_t pre;  // pre-release number, 0 for a plain release
};

// 1 with the five numbers when text follows the grammar; 0 otherwise (result
// may be partly written).
int morvia_version_parse(const char* text, morvia_version* result);
// Orders by major, minor, patch, channel, pre-release number: -1, 0 or 1. A
// plain release sorts after every pre-release of the same three numbers.
int morvia_version_compare(const morvia_version& a, const morvia_version& b);
// 1 when text is 1..63 characters from the manifest's version alphabet
// (letters, digits, "." and "-").
int morvia_version_text(const char* text);
