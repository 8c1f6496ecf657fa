/*
 * Tests morvia_version_parse, morvia_version_compare and morvia_version_text against tables. The
 * parse table shows the accepted grammar: three dot-separated numbers with no leading zeros,
 * optionally followed by -alpha, -beta or -rc and a dot and a number. Every number ranges from 0
 * to 2147483647. The order table compares every pair both ways. The text check accepts only
 * letters, digits, '-' and '.' up to 63 characters.
 */
#include "package/version.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// expected is compared only when ok is true.
struct parse_case {
  const char* text;
  bool ok;
  morvia_version expected;
};

TEST(VersionParse, GrammarTable) {
  // Bounds: 2147483647 passes and 2147483648 fails in both the version and prerelease numbers;
  // case, a leading v or sign, spaces and a second suffix all fail.
  const parse_case cases[] = {
      {"1.2.3", true, {1, 2, 3, kChannelRelease, 0}},
      {"0.10.0", true, {0, 10, 0, kChannelRelease, 0}},
      {"0.0.0", true, {0, 0, 0, kChannelRelease, 0}},
      {"1.0.0-rc.2", true, {1, 0, 0, kChannelRc, 2}},
      {"1.0.0-alpha.0", true, {1, 0, 0, kChannelAlpha, 0}},
      {"3.4.5-beta.17", true, {3, 4, 5, kChannelBeta, 17}},
      {"2147483647.0.1", true, {2147483647, 0, 1, kChannelRelease, 0}},
      {"1.2.3-rc.2147483647", true, {1, 2, 3, kChannelRc, 2147483647}},
      {"01.2.3", false, {}},
      {"1.02.3", false, {}},
      {"1.2.00", false, {}},
      {"1.2", false, {}},
      {"1.2.", false, {}},
      {"1..3", false, {}},
      {"1.2.3.4", false, {}},
      {"1.2.3-rc", false, {}},
      {"1.2.3-rc.", false, {}},
      {"1.2.3-rc.01", false, {}},
      {"1.2.3-beta.1x", false, {}},
      {"1.2.3-gamma.1", false, {}},
      {"1.2.3-RC.1", false, {}},
      {"1.2.3-rc.1-rc.2", false, {}},
      {"v1.2.3", false, {}},
      {"+1.2.3", false, {}},
      {"-1.2.3", false, {}},
      {" 1.2.3", false, {}},
      {"1.2.3 ", false, {}},
      {"2147483648.0.0", false, {}},
      {"1.2.3-alpha.2147483648", false, {}},
      {"99999999999999999999.0.0", false, {}},
      {"", false, {}},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.text);
    morvia_version v{};
    // Failing cases check only the return, not what v holds.
    ASSERT_EQ(morvia_version_parse(c.text, &v), c.ok ? 1 : 0);
    if (!c.ok) continue;
    EXPECT_EQ(v.major, c.expected.major);
    EXPECT_EQ(v.minor, c.expected.minor);
    EXPECT_EQ(v.patch, c.expected.patch);
    EXPECT_EQ(v.channel, c.expected.channel);
    EXPECT_EQ(v.pre, c.expected.pre);
  }
  morvia_version v{};
  // A null text returns 0.
  EXPECT_EQ(morvia_version_parse(nullptr, &v), 0);
}

TEST(VersionParse, OrderTable) {
  // Each version sorts strictly before the next.
  const char* const ascending[] = {
      "0.9.9",         "0.10.0",     "1.2.3-alpha.1",  "1.2.3-alpha.9", "1.2.3-beta.1",
      "1.2.3-beta.10", "1.2.3-rc.1", "1.2.3-rc.2",     "1.2.3",         "1.2.4-alpha.0",
      "1.10.0",        "2.0.0",      "2147483647.0.0",
  };
  const size_t n = sizeof ascending / sizeof ascending[0];
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      morvia_version a{}, b{};
      ASSERT_EQ(morvia_version_parse(ascending[i], &a), 1) << ascending[i];
      ASSERT_EQ(morvia_version_parse(ascending[j], &b), 1) << ascending[j];
      // Checking every pair, each item against itself included, requires compare to return exactly
      // -1, 0 or 1, not just the right sign.
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(morvia_version_compare(a, b), expected) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(VersionText, Alphabet) {
  EXPECT_EQ(morvia_version_text("1.2.3-rc.1"), 1);
  // Only the characters are checked: this passes though it is not a version.
  EXPECT_EQ(morvia_version_text("ABCxyz-09."), 1);
  EXPECT_EQ(morvia_version_text(std::string(63, '1').c_str()), 1);
  // 63 characters is the most accepted; 64 fails, as do empty text and null.
  EXPECT_EQ(morvia_version_text(std::string(64, '1').c_str()), 0);
  EXPECT_EQ(morvia_version_text(""), 0);
  // '+', '_' and space are outside the allowed characters.
  EXPECT_EQ(morvia_version_text("1.2.3+build"), 0);
  EXPECT_EQ(morvia_version_text("1.2.3_x"), 0);
  EXPECT_EQ(morvia_version_text("1 2"), 0);
  EXPECT_EQ(morvia_version_text(nullptr), 0);
}

}  // namespace
