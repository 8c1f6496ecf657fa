// Release versions from arbitrary text: up to three candidates, one per line.
// A text that parses is the one canonical spelling of its numbers (no leading
// zero, no sign, nothing after the pre-release number), passes the manifest's
// version alphabet, and compares equal to itself; any parsed versions order
// as releases do, read back from their text: by the three numbers, then a
// pre-release before the release of the same numbers, alpha before beta
// before rc, then by the pre-release number; and consistently: antisymmetric
// and transitive on every triple.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "package/version.h"

namespace {

std::string spelled(const morvia_version& v) {
  static const char* const kNames[] = {"alpha", "beta", "rc"};
  char out[96];
  if (v.channel == kChannelRelease) {
    snprintf(out, sizeof out, "%u.%u.%u", v.major, v.minor, v.patch);
  } else {
    FUZZ_CHECK(v.channel < 3);
    snprintf(out, sizeof out, "%u.%u.%u-%s.%u", v.major, v.minor, v.patch, kNames[v.channel],
             v.pre);
  }
  return out;
}

int sign(int c) {
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The order read from a canonical text alone: the numbers as numbers, the
// channel by its word, no word (a release) after every word.
struct order_key {
  unsigned long n[4] = {};
  int channel = 3;
};

order_key key_of(const std::string& text) {
  order_key k;
  const char* p = text.c_str();
  char* end = nullptr;
  for (int i = 0; i < 3; ++i) {
    k.n[i] = strtoul(p, &end, 10);
    p = end + 1;  // past "." (or "-", or the final NUL for the third)
  }
  if (*end == '-') {
    const std::string word(p, strchr(p, '.') - p);
    k.channel = word == "alpha" ? 0 : word == "beta" ? 1 : word == "rc" ? 2 : -1;
    FUZZ_CHECK(k.channel >= 0);
    k.n[3] = strtoul(strchr(p, '.') + 1, nullptr, 10);
  }
  return k;
}

int key_compare(const order_key& a, const order_key& b) {
  for (int i = 0; i < 3; ++i) {
    if (a.n[i] != b.n[i]) return a.n[i] < b.n[i] ? -1 : 1;
  }
  if (a.channel != b.channel) return a.channel < b.channel ? -1 : 1;
  if (a.n[3] != b.n[3]) return a.n[3] < b.n[3] ? -1 : 1;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<morvia_version> parsed;
  std::vector<order_key> keys;
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  for (int line = 0; line < 3 && p <= end; ++line) {
    const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = nl == nullptr ? end : nl;
    // The text as a C string: an embedded NUL ends it, as it would in a record.
    std::string text(p, static_cast<size_t>(stop - p));
    text.resize(strlen(text.c_str()));
    morvia_version v{};
    if (morvia_version_parse(text.c_str(), &v)) {
      FUZZ_CHECK(v.major <= 0x7fffffffu && v.minor <= 0x7fffffffu && v.patch <= 0x7fffffffu &&
                 v.pre <= 0x7fffffffu && v.channel <= kChannelRelease);
      FUZZ_CHECK(v.channel != kChannelRelease || v.pre == 0);
      FUZZ_CHECK(spelled(v) == text);
      FUZZ_CHECK(morvia_version_text(text.c_str()) == 1);
      FUZZ_CHECK(morvia_version_compare(v, v) == 0);
      parsed.push_back(v);
      keys.push_back(key_of(text));
    }
    if (nl == nullptr) break;
    p = nl + 1;
  }

  const size_t n = parsed.size();
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      const int ij = morvia_version_compare(parsed[i], parsed[j]);
      FUZZ_CHECK(ij >= -1 && ij <= 1);
      FUZZ_CHECK(sign(ij) == key_compare(keys[i], keys[j]));
      FUZZ_CHECK(sign(ij) == -sign(morvia_version_compare(parsed[j], parsed[i])));
      // Equal exactly when all five numbers are.
      FUZZ_CHECK((ij == 0) == (memcmp(&parsed[i], &parsed[j], sizeof parsed[i]) == 0));
      for (size_t k = 0; k < n; ++k) {
        const int jk = morvia_version_compare(parsed[j], parsed[k]);
        const int ik = morvia_version_compare(parsed[i], parsed[k]);
        if (ij <= 0 && jk <= 0) FUZZ_CHECK(ik <= 0);
        if (ij >= 0 && jk >= 0) FUZZ_CHECK(ik >= 0);
      }
    }
  }
  return 0;
}
