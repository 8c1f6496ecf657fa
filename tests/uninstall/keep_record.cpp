/*
 * Builds keep-settings purge records for the tests from the layout constants alone. It starts from
 * a zeroed buffer of kKeepSize bytes and writes each field at its offset: the magic, the
 * shared-registrations byte, one digest text per slot, two owner/group/mode attribute strings and
 * the record text.
 */
#include "uninstall/keep_record.h"

#include <cstring>
#include <iterator>

#include "digest/sha256.h"
#include "uninstall/purge_record.h"

const std::string kRetainedRecord =
    "{\"schema\":1,\"installed\":false,\"release\":\"5eed0000000000000000000000000001\","
    "\"previous\":\"\",\"starter_hash\":"
    "\"fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210\","
    "\"original_script\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\","
    "\"managed_script\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\","
    "\"script_mode\":493,\"script_uid\":0,\"script_gid\":0,\"network\":1,\"usb\":0}";

std::string keep_record(const std::string& text, char shared) {
  std::string r(kKeepSize, '\0');
  memcpy(r.data(), kKeepMagic, kKeepMagicSize);
  r[kKeepSharedOffset] = shared;
  for (size_t i = 0; i < std::size(kKeepDigestSlots); ++i) {
    // Hashing a seed that holds the slot index gives every slot a digest text that differs from
    // the others.
    const std::string seed = "slot " + std::to_string(i);
    char digest[kDigestText];
    inst_hash(seed.data(), seed.size(), digest);
    memcpy(r.data() + kKeepDigestSlots[i], digest, kDigestText);
  }
  memcpy(r.data() + kKeepAutostartAttr, "0/0/755", 7);
  memcpy(r.data() + kKeepConfigAttr, "0/0/644", 7);
  // A text as long as its slot or longer is left out, so the slot stays all NUL.
  if (text.size() < kKeepRecordTextSize) {
    memcpy(r.data() + kKeepRecordText, text.data(), text.size());
  }
  return r;
}
