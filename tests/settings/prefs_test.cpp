// Preferences and PINs as the record receives them.
#include <string>

#include "base/error.h"
#include "gtest/gtest.h"
#include "json/json.h"
#include "reasons_expected.h"
#include "settings/settings.h"

namespace {

// Every preference gets a value other than its default, so each field that changes shows that this
// member was read rather than left at its default.
TEST(SettingsPrefs, EveryPreferenceIsStored) {
  const std::string text =
      R"({"language":"ja","motion":"reduced","rounded_corners":true,)"
      R"("small_button_corners":true,"white_button_highlight":true,)"
      R"("detail_logo_position":"right","background_style":"black","library_columns":6})";
  json_handle doc;
  ASSERT_EQ(json_read(text.data(), text.size(), doc), 1);
  cfg_settings s;
  ASSERT_EQ(cfg_prefs(doc.root(), s), 1);
  EXPECT_STREQ(s.language, "ja");
  EXPECT_STREQ(s.motion, "reduced");
  EXPECT_TRUE(s.rounded_corners);
  EXPECT_TRUE(s.small_button_corners);
  EXPECT_TRUE(s.white_button_highlight);
  EXPECT_STREQ(s.detail_logo_position, "right");
  EXPECT_STREQ(s.background_style, "black");
  EXPECT_EQ(s.library_columns, 6u);
}

TEST(SettingsPrefs, LeftOutPreferencesTakeTheirDefaults) {
  // The record held other choices before; what the member leaves out must not
  // keep them.
  const std::string full =
      R"({"language":"ja","motion":"reduced","rounded_corners":true,)"
      R"("small_button_corners":true,"white_button_highlight":true,)"
      R"("detail_logo_position":"right","background_style":"black","library_columns":6})";
  const std::string minimal = R"({"language":"en","motion":"standard"})";
  json_handle a, b;
  ASSERT_EQ(json_read(full.data(), full.size(), a), 1);
  ASSERT_EQ(json_read(minimal.data(), minimal.size(), b), 1);
  cfg_settings s;
  ASSERT_EQ(cfg_prefs(a.root(), s), 1);
  // The second call uses the same record, which still holds every choice from the full document.
  // Fields that minimal leaves out must go back to their defaults: the three flags go to false,
  // the logo to "left", the background to "oppo" and the columns to 7.
  ASSERT_EQ(cfg_prefs(b.root(), s), 1);
  EXPECT_STREQ(s.language, "en");
  EXPECT_STREQ(s.motion, "standard");
  EXPECT_FALSE(s.rounded_corners);
  EXPECT_FALSE(s.small_button_corners);
  EXPECT_FALSE(s.white_button_highlight);
  EXPECT_STREQ(s.detail_logo_position, "left");
  EXPECT_STREQ(s.background_style, "oppo");
  EXPECT_EQ(s.library_columns, 7u);
}

// Each of the thirteen codes, "auto" included, must be accepted. SCOPED_TRACE names the code that
// failed.
TEST(SettingsPrefs, EveryLanguageCodeIsKnown) {
  for (const char* code :
       {"auto", "zh-CN", "zh-TW", "en", "de", "fr", "es", "it", "sv", "nl", "pl", "ja", "ru"}) {
    SCOPED_TRACE(code);
    std::string text = std::string(R"({"language":")") + code + R"(","motion":"standard"})";
    json_handle doc;
    ASSERT_EQ(json_read(text.data(), text.size(), doc), 1);
    cfg_settings s;
    EXPECT_EQ(cfg_prefs(doc.root(), s), 1);
  }
  cfg_settings s;
  // cfg_error is set beforehand, so the check shows that a refusal replaces the old reason with
  // its own instead of keeping it.
  cfg_error = "previous reason";
  // A null root counts as missing language and motion. It is refused with 0.
  EXPECT_EQ(cfg_prefs(nullptr, s), 0);
  EXPECT_EQ(std::string(cfg_error), want::PrefsMissing);
}

TEST(SettingsPins, CountStartsOverAndEntriesAreKept) {
  const std::string text =
      R"({"library_pins":[)"
      R"({"library_id":"kids","salt":"000102030405060708090a0b0c0d0e0f","verifier":")" +
      std::string(64, 'e') +
      R"("},)"
      R"({"library_id":"Kids_2","salt":"ffffffffffffffffffffffffffffffff","verifier":")" +
      std::string(64, '0') + R"("}]})";
  json_handle doc;
  ASSERT_EQ(json_read(text.data(), text.size(), doc), 1);
  cfg_settings s;
  // The count starts at 5. Expecting 2 afterwards shows that cfg_pins_read sets the count from
  // this document instead of adding to what the record held.
  s.pin_count = 5;
  ASSERT_EQ(cfg_pins_read(doc.root(), s), 1);
  ASSERT_EQ(s.pin_count, 2u);
  // The entries are kept in document order, and each ID is kept exactly as written, case and
  // underscore included.
  EXPECT_STREQ(s.pins[0].library_id, "kids");
  EXPECT_STREQ(s.pins[0].salt, "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(std::string(s.pins[0].verifier), std::string(64, 'e'));
  EXPECT_STREQ(s.pins[1].library_id, "Kids_2");

  // No member at all: accepted with nothing stored.
  const std::string none = R"({"x":1})";
  json_handle empty;
  ASSERT_EQ(json_read(none.data(), none.size(), empty), 1);
  // The same record still holds two pins. A document with no library_pins member is accepted and
  // leaves the count at 0.
  ASSERT_EQ(cfg_pins_read(empty.root(), s), 1);
  EXPECT_EQ(s.pin_count, 0u);
}

}  // namespace
