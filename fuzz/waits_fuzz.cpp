// The wait switches of config.ini from arbitrary text. An accepted text names
// two different offsets inside it, each the digit of its value at the end of a
// line that begins with the switch's name; and writing the other value into
// those bytes, as install and uninstall do, gives a text that is accepted
// again with the same offsets and the new values.
#include <cstdint>
#include <cstring>
#include <string>

#include "boot/env.h"
#include "fuzz_check.h"

namespace {

void check_switch_line(const std::string& text, uint32_t offset, const char* name) {
  const size_t digit = offset;
  FUZZ_CHECK(digit < text.size());
  const size_t nl = text.rfind('\n', digit);
  const size_t line = nl == std::string::npos ? 0 : nl + 1;
  FUZZ_CHECK(text.compare(line, strlen(name), name) == 0);
  // Between the name and the digit: blanks, one "=" and at most an opening quote.
  size_t equals = 0;
  for (size_t i = line + strlen(name); i < digit; ++i) {
    const char c = text[i];
    if (c == '=') {
      ++equals;
      continue;
    }
    FUZZ_CHECK(c == ' ' || c == '\t' || ((c == '"' || c == '\'') && i + 1 == digit));
  }
  FUZZ_CHECK(equals == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint32_t offsets[2] = {7, 7};
  uint32_t values[2] = {7, 7};
  if (!inst_waits(text.data(), text.size(), offsets, values)) {
    FUZZ_CHECK(offsets[0] == 7 && offsets[1] == 7 && values[0] == 7 && values[1] == 7);
    return 0;
  }
  FUZZ_CHECK(memchr(text.data(), '\0', text.size()) == nullptr);
  FUZZ_CHECK(offsets[0] != offsets[1]);
  for (int i = 0; i < 2; ++i) {
    FUZZ_CHECK(values[i] <= 1);
    FUZZ_CHECK(offsets[i] < text.size() && text[offsets[i]] == static_cast<char>('0' + values[i]));
  }
  check_switch_line(text, offsets[0], "AUTOSTART_WAIT_NETWORK");
  check_switch_line(text, offsets[1], "AUTOSTART_WAIT_USB");

  for (int flip = 1; flip < 4; ++flip) {
    std::string changed = text;
    uint32_t want[2] = {values[0], values[1]};
    for (int i = 0; i < 2; ++i) {
      if ((flip >> i) & 1) want[i] = 1 - want[i];
      changed[offsets[i]] = static_cast<char>('0' + want[i]);
    }
    uint32_t again_offsets[2] = {};
    uint32_t again_values[2] = {};
    FUZZ_CHECK(inst_waits(changed.data(), changed.size(), again_offsets, again_values) == 1);
    FUZZ_CHECK(again_offsets[0] == offsets[0] && again_offsets[1] == offsets[1]);
    FUZZ_CHECK(again_values[0] == want[0] && again_values[1] == want[1]);
  }
  return 0;
}
