#pragma once
// The installation record install.json in the application root: what was
// installed and how the boot files looked, so a later run can prove nothing
// changed behind its back before it touches anything.
//
// Byte form: compact JSON, no newline at the end, members in this order (the
// ones marked "when given" are left out without a value):
//   schema (1), installed, release (when given), previous (""),
//   start_deferred (true, only when set), revision (when non-zero),
//   starter_hash (when given), original_script, managed_script (when given),
//   script_mode, script_uid, script_gid, network, usb.
// Nothing here sets the error message.
#include <cstddef>
#include <cstdint>

#include "base/buffer.h"
#include "digest/sha256.h"
#include "json/json.h"

inline constexpr char kRecordFile[] = "install.json";

// What the record keeps of the boot overlay as read (the boot layer's
// boot_files): the digest of autostart.sh as found, its permission bits
// (mode & 0777), owner and group, and the two wait values (0 or 1).
struct record_boot {
  char original_script[kDigestText] = {};
  uint32_t script_mode = 0;
  uint32_t script_uid = 0;
  uint32_t script_gid = 0;
  uint32_t network = 0;
  uint32_t usb = 0;
};

// The record's two state members.
struct record_flags {
  bool installed = false;
  bool start_deferred = false;  // left out unless set
};

// Serialises a record into out. managed, starter and release may be null
// (member left out); revision 0 is left out. 1 built; 0 failed (out empty).
int inst_metadata_bytes(const record_boot& boot, const char* managed, const char* starter,
                        const char* release, record_flags flags, uint64_t revision,
                        wiped_buffer& out);
// Builds a record without start_deferred and replaces install.json with it
// (cfg_atomic). 1 replaced; 0 otherwise (the previous file stays).
int inst_save_metadata(int root, const record_boot& boot, const char* managed, const char* starter,
                       const char* release, bool installed, uint64_t revision);

// Parses install.json. 1 with the document in out; 0 when the file is absent,
// not a private file, outside 2..65536 bytes, unreadable or not valid JSON
// (absent and refused are not told apart). The raw bytes are wiped.
int inst_metadata(int root, json_handle& out);

// 1 when the record obeys every rule of the format; 0 otherwise. Members not
// in the format are allowed; a duplicated start_deferred or revision is
// ignored, any other duplicated member counts as missing.
int inst_metadata_valid(const json_val* document);

// Serialises the document unchanged and replaces install.json with it. Used
// after a deferred application was started and start_deferred set to false.
int inst_write_receipt(int root, const json_val& document);

// Empties `previous` (the last such member) and rewrites install.json; 1 also
// when it was already empty, in which case nothing is written. 0 when the
// member is missing or not a string, or serialising or writing failed. The
// document must have passed inst_metadata_valid.
int inst_clear_previous(int root, json_val& document);
