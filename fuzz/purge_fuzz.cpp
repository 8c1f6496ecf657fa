// The purge record and the installation record it embeds, from arbitrary
// bytes. Three readings of each input:
// - the bytes as purge.pending: a full-purge record is exactly its text; a
//   keep-settings record has its magic, a shared byte of 0 or 1, six digest
//   slots of 64 lowercase hexadecimal characters and a NUL, and an embedded
//   record that is valid and says "installed": false;
// - the bytes as the embedded record of an otherwise valid keep-settings
//   record (so the fuzzer reaches the JSON rules without finding 1572 bytes);
// - the bytes as install.json.
// Every record accepted is written again, read back and accepted again.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "record/metadata.h"
#include "uninstall/purge_record.h"

namespace {

bool lower_hex(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

// 1 valid and installed false, 0 valid and installed true, -1 invalid.
int record_state(const char* bytes, size_t length) {
  json_handle doc;
  if (!json_read(bytes, length, doc) || inst_metadata_valid(doc.root()) != 1) return -1;
  const json_val* installed = field(doc.root(), "installed");
  FUZZ_CHECK(installed != nullptr && installed->IsBool());
  const int state = installed->GetBool() ? 0 : 1;

  wiped_buffer written;
  json_handle again;
  FUZZ_CHECK(fuzz_json_again(*doc.root(), written, again) == 1);
  FUZZ_CHECK(inst_metadata_valid(again.root()) == 1);
  const json_val* again_installed = field(again.root(), "installed");
  FUZZ_CHECK(again_installed != nullptr && again_installed->IsBool() &&
             again_installed->GetBool() == (state == 0));
  return state;
}

void check_keep(const char* record) {
  FUZZ_CHECK(memcmp(record, kKeepMagic, kKeepMagicSize) == 0);
  FUZZ_CHECK(record[kKeepSharedOffset] == 0 || record[kKeepSharedOffset] == 1);
  for (size_t slot : kKeepDigestSlots) {
    FUZZ_CHECK(lower_hex(record + slot, kDigestText - 1) && record[slot + kDigestText - 1] == '\0');
  }
  const char* text = record + kKeepRecordText;
  const void* nul = memchr(text, '\0', kKeepRecordTextSize);
  FUZZ_CHECK(nul != nullptr);
  const size_t length = static_cast<size_t>(static_cast<const char*>(nul) - text);
  FUZZ_CHECK(record_state(text, length) == 1);
}

void build_keep(const uint8_t* text, size_t length, std::string& out) {
  out.assign(kKeepSize, '\0');
  memcpy(out.data(), kKeepMagic, kKeepMagicSize);
  for (size_t slot : kKeepDigestSlots) memset(out.data() + slot, 'a', kDigestText - 1);
  memcpy(out.data() + kKeepAutostartAttr, "0/0/700", 7);
  memcpy(out.data() + kKeepConfigAttr, "0/0/644", 7);
  memcpy(out.data() + kKeepRecordText, text, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const int kind = inst_purge_classify(bytes, size);
  FUZZ_CHECK(kind == 1 || kind == 2 || kind == -1);
  FUZZ_CHECK((kind == 1) == (size == kPurgeFullSize && memcmp(bytes, kPurgeFullText, size) == 0));
  if (kind == 2) {
    FUZZ_CHECK(size == kKeepSize);
    check_keep(bytes);
  }

  if (size < kKeepRecordTextSize) {
    std::string keep;
    build_keep(data, size, keep);
    const int embedded = inst_purge_classify(keep.data(), keep.size());
    const size_t text_length = strnlen(bytes, size);
    const int state = record_state(bytes, text_length);
    FUZZ_CHECK((embedded == 2) == (state == 1));
    if (embedded == 2) check_keep(keep.data());
  }

  record_state(bytes, size);
  return 0;
}
