// Interface preferences and library PINs of the settings document.
#include <cstring>

#include "settings/reasons.h"
#include "settings/settings.h"
#include "settings/text.h"

namespace {

// Expected hex lengths of a PIN's salt and verifier, passed to cfg_lower_hex_text; with the
// terminator, 32 characters fill cfg_pin::salt[33] and 64 fill verifier[65].
constexpr size_t kSaltHex = 32;
constexpr size_t kVerifierHex = 64;

// The compare in cfg_prefs is an exact strcmp, so case counts: "EN" or "zh-cn" is refused; "auto"
// is also the default from cfg_prefs_defaults.
constexpr const char* kLanguages[] = {"auto", "zh-CN", "zh-TW", "en", "de", "fr", "es",
                                      "it",   "sv",    "nl",    "pl", "ja", "ru"};

// How many members carry exactly this key. field() cannot tell an absent key
// from a repeated one, and some members must be refused when repeated.
size_t member_count(const json_val* object, const char* name) {
  // A null or non-object counts zero, so a caller treats it like an absent key.
  if (object == nullptr || !object->IsObject()) return 0;
  size_t want = strlen(name);
  size_t count = 0;
  for (const auto& member : object->GetObject()) {
    // Comparing lengths first makes the match exact, not a prefix match: with name "motion", a key
    // "motion_x" (8 bytes against 6) is skipped before memcmp runs.
    if (!member.name.IsString() || member.name.GetStringLength() != want) continue;
    if (memcmp(member.name.GetString(), name, want) == 0) count++;
  }
  return count;
}

// An optional boolean preference: absent keeps the default (false).
int optional_flag(const json_val* interface, const char* name, bool& out, const char* reason) {
  // When the key is absent, out is left untouched, so it keeps the false that cfg_prefs_defaults
  // stored; a string "true" or the number 1 is refused with the caller's reason.
  const json_val* v = field(interface, name);
  if (v == nullptr) return 1;
  if (!v->IsBool()) return cfg_refuse(reason);
  out = v->GetBool();
  return 1;
}

bool one_of(const char* value, const char* const* choices, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (strcmp(value, choices[i]) == 0) return true;
  return false;
}

}  // namespace

// Each memcpy length counts the terminator: 5 bytes for "auto" (4 characters plus NUL), 9 for
// "standard".
void cfg_prefs_defaults(cfg_settings& settings) {
  memcpy(settings.language, "auto", 5);
  memcpy(settings.motion, "standard", 9);
  memcpy(settings.detail_logo_position, "left", 5);
  memcpy(settings.background_style, "oppo", 5);
  settings.rounded_corners = false;
  settings.small_button_corners = false;
  settings.white_button_highlight = false;
  settings.library_columns = 7;
}

int cfg_prefs(const json_val* interface, cfg_settings& settings) {
  // What the document leaves out takes its default, whatever the record held.
  cfg_prefs_defaults(settings);
  // Only language and motion are required; an empty object or either key absent gets one shared
  // reason, and every other member may be left out.
  if (interface == nullptr || !interface->IsObject() || interface->MemberCount() == 0 ||
      field(interface, "language") == nullptr || field(interface, "motion") == nullptr)
    return cfg_refuse(kReasonPrefsMissing);

  // Any value other than 6 or 7, such as 5 or 8, is refused; when the key is absent, the default 7
  // stays.
  if (const json_val* columns = field(interface, "library_columns"); columns != nullptr) {
    uint64_t n = 0;
    if (!json_uint(columns, &n) || (n != 6 && n != 7)) return cfg_refuse(kReasonColumns);
    settings.library_columns = static_cast<unsigned>(n);
  }

  // This returns a plain 0 without calling cfg_refuse, so cfg_error keeps whatever reason cfg_str
  // itself recorded, if any.
  if (!cfg_str(interface, "language", settings.language, sizeof settings.language, false) ||
      !cfg_str(interface, "motion", settings.motion, sizeof settings.motion, false))
    return 0;

  // field() returns only one member, so a repeated "rounded_corners" has to be counted here to
  // refuse it rather than take one copy; the other flags get no such count.
  size_t rounded = member_count(interface, "rounded_corners");
  if (rounded > 1) return cfg_refuse(kReasonRounded);
  if (!optional_flag(interface, "rounded_corners", settings.rounded_corners, kReasonRounded) ||
      !optional_flag(interface, "small_button_corners", settings.small_button_corners,
                     kReasonSmallCorners) ||
      !optional_flag(interface, "white_button_highlight", settings.white_button_highlight,
                     kReasonHighlight))
    return 0;

  if (field(interface, "detail_logo_position") != nullptr) {
    char* position = settings.detail_logo_position;
    // cfg_str writes straight into the record, so the value is checked after it is copied in; a
    // read failure here returns a plain 0, while for background_style below it gets
    // kReasonBackground.
    if (!cfg_str(interface, "detail_logo_position", position, sizeof settings.detail_logo_position,
                 true))
      return 0;
    if (strcmp(position, "left") != 0 && strcmp(position, "right") != 0)
      return cfg_refuse(kReasonLogoPosition);
  }
  if (field(interface, "background_style") != nullptr) {
    char* style = settings.background_style;
    if (!cfg_str(interface, "background_style", style, sizeof settings.background_style, true) ||
        (strcmp(style, "oppo") != 0 && strcmp(style, "black") != 0))
      return cfg_refuse(kReasonBackground);
  }

  // Language and motion are validated only after every other member is read, so a bad value still
  // leaves the earlier fields written; check_document clears the whole record on any 0.
  if (!one_of(settings.language, kLanguages, sizeof kLanguages / sizeof kLanguages[0]))
    return cfg_refuse(kReasonLanguage);
  if (strcmp(settings.motion, "standard") != 0 && strcmp(settings.motion, "reduced") != 0)
    return cfg_refuse(kReasonMotion);
  return 1;
}

int cfg_pins_read(const json_val* root, cfg_settings& settings) {
  // The count is reset before anything else, so a refused or absent member never leaves PINs from
  // an earlier read counted.
  settings.pin_count = 0;
  size_t present = member_count(root, "library_pins");
  if (present > 1) return cfg_refuse(kReasonPinsTwice);
  if (present == 0) return 1;
  const json_val* pins = field(root, "library_pins");
  // More than kCfgPinMax (64) entries are refused before any copying, so the index
  // settings.pin_count never goes past 63 in the loop below.
  if (pins == nullptr || !pins->IsArray() || pins->Size() > kCfgPinMax)
    return cfg_refuse(kReasonPinsTooMany);

  for (const json_val& entry : pins->GetArray()) {
    // Each entry is written into the next free slot before it is checked, and pin_count advances
    // only once every check passes, so a refused entry's bytes lie just beyond the count.
    cfg_pin& pin = settings.pins[settings.pin_count];
    if (!cfg_str(&entry, "library_id", pin.library_id, sizeof pin.library_id, false) ||
        !cfg_identifier(pin.library_id) ||
        !cfg_str(&entry, "salt", pin.salt, sizeof pin.salt, false) ||
        !cfg_lower_hex_text(pin.salt, kSaltHex) ||
        !cfg_str(&entry, "verifier", pin.verifier, sizeof pin.verifier, false) ||
        !cfg_lower_hex_text(pin.verifier, kVerifierHex))
      return cfg_refuse(kReasonPinEntry);
    // Each new library_id is compared with every one accepted before it; at the cap of 64 that is
    // at most 2016 strcmp calls.
    for (size_t i = 0; i < settings.pin_count; i++)
      if (strcmp(settings.pins[i].library_id, pin.library_id) == 0)
        return cfg_refuse(kReasonPinDuplicate);
    settings.pin_count++;
  }
  return 1;
}
