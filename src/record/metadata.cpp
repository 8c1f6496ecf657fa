/*
 * Builds, reads, checks and rewrites the installation record. inst_metadata_bytes assembles the
 * record in a stack-backed JSON pool in the header's fixed member order and serialises it into a
 * wiped buffer; the save, receipt and clear-previous paths each end in write_record, which
 * replaces the file atomically. inst_metadata reads the private file back into a document, and
 * inst_metadata_valid checks it member by member, as inst_clear_previous requires beforehand.
 */
#include "record/metadata.h"

#include <cstring>

#include "base/paths.h"
#include "fs/atomic.h"
#include "fs/read.h"

namespace {

// The record has at most 14 members, so its member array never outgrows the
// first allocation (room for 16); the pool below holds that with margin and
// never falls back to the heap. Names and strings are referenced, not copied.
constexpr size_t kPoolBytes = 2048;
// Fails the build when sixteen name and value pairs plus 256 bytes no longer fit the pool, so a
// larger json_val cannot silently push the record onto the heap.
static_assert(kPoolBytes >= 16 * 2 * sizeof(json_val) + 256, "record pool too small");

// Wraps a NUL-terminated string with its length as a constant reference, so AddMember stores the
// pointer without copying; the string must outlive doc and its serialisation.
rapidjson::GenericStringRef<char> ref(const char* s) {
  return rapidjson::GenericStringRef<char>(s, static_cast<rapidjson::SizeType>(strlen(s)));
}

// A string of exactly n characters from "0123456789abcdef" (read with text(),
// so at most n bytes and no NUL).
bool hex_member(const json_val* doc, const char* name, size_t n) {
  return inst_hex(text(field(doc, name), n), n) == 1;
}

// Passes only when json_uint reports 1 and the value is at most max, so a script_mode of 511
// passes and 512 fails.
bool uint_member(const json_val* doc, const char* name, uint64_t max) {
  uint64_t v = 0;
  return json_uint(field(doc, name), &v) == 1 && v <= max;
}

int write_record(int root, const wiped_buffer& bytes) {
  return cfg_atomic(root, kRecordFile, bytes.data(), bytes.size()) == 1 ? 1 : 0;
}

}  // namespace

int inst_metadata_bytes(const record_boot& boot, const char* managed, const char* starter,
                        const char* release, record_flags flags, uint64_t revision,
                        wiped_buffer& out) {
  out.reset();
  // The digest is a fixed array; refuse one that is not terminated in it.
  if (memchr(boot.original_script, '\0', sizeof boot.original_script) == nullptr) return 0;
  alignas(16) unsigned char space[kPoolBytes];
  json_pool pool(space, sizeof space);
  json_val doc(rapidjson::kObjectType);
  doc.AddMember("schema", 1, pool);
  doc.AddMember("installed", flags.installed, pool);
  if (release != nullptr) doc.AddMember("release", ref(release), pool);
  // A freshly built record always starts with previous empty.
  doc.AddMember("previous", "", pool);
  if (flags.start_deferred) doc.AddMember("start_deferred", true, pool);
  if (revision != 0) doc.AddMember("revision", revision, pool);
  if (starter != nullptr) doc.AddMember("starter_hash", ref(starter), pool);
  doc.AddMember("original_script", ref(boot.original_script), pool);
  if (managed != nullptr) doc.AddMember("managed_script", ref(managed), pool);
  // Only the permission bits are stored: a mode of 0100755 is written as 0755, that is 493.
  doc.AddMember("script_mode", boot.script_mode & 0777u, pool);
  doc.AddMember("script_uid", boot.script_uid, pool);
  doc.AddMember("script_gid", boot.script_gid, pool);
  doc.AddMember("network", boot.network, pool);
  doc.AddMember("usb", boot.usb, pool);
  // The buffer is reset again after a failed serialisation so no partial record reaches the
  // caller.
  if (json_write(doc, out) != 1) {
    out.reset();
    return 0;
  }
  return 1;
}

int inst_save_metadata(int root, const record_boot& boot, const char* managed, const char* starter,
                       const char* release, bool installed, uint64_t revision) {
  wiped_buffer bytes;
  // start_deferred stays false here, so a record saved this way never carries that member.
  if (!inst_metadata_bytes(boot, managed, starter, release, {.installed = installed}, revision,
                           bytes)) {
    return 0;
  }
  return write_record(root, bytes);
}

int inst_metadata(int root, json_handle& out) {
  json_release(out);
  wiped_buffer bytes;
  // Every result other than a complete read, absence included, ends here with out already released
  // above.
  if (cfg_read_private_limit(root, kRecordFile, bytes, kRecordLimit) != private_read::read) {
    return 0;
  }
  return json_read(bytes.data(), bytes.size(), out) == 1 ? 1 : 0;
}

int inst_metadata_valid(const json_val* doc) {
  if (doc == nullptr || !doc->IsObject() || doc->MemberCount() == 0) return 0;
  // release must be exactly 32 hex characters; previous may be empty or of that same form.
  if (!hex_member(doc, "release", 32)) return 0;
  const json_val* previous = field(doc, "previous");
  if (previous == nullptr || !previous->IsString()) return 0;
  if (previous->GetStringLength() != 0 && !hex_member(doc, "previous", 32)) return 0;
  int64_t schema = 0;
  if (json_int(field(doc, "schema"), &schema) != 1 || schema != 1) return 0;
  const json_val* installed = field(doc, "installed");
  if (installed == nullptr || !installed->IsBool()) return 0;
  // A duplicated start_deferred or revision is not looked at (field() treats
  // it as absent); only a single one must be well formed.
  const json_val* deferred = field(doc, "start_deferred");
  if (deferred != nullptr && !deferred->IsBool()) return 0;
  const json_val* revision = field(doc, "revision");
  if (revision != nullptr) {
    uint64_t r = 0;
    // Zero is refused along with anything above 2147483647, consistent with inst_metadata_bytes
    // leaving a zero revision out.
    if (json_uint(revision, &r) != 1 || r < 1 || r > 2147483647u) return 0;
  }
  if (!hex_member(doc, "original_script", 64)) return 0;
  if (!hex_member(doc, "managed_script", 64)) return 0;
  if (!hex_member(doc, "starter_hash", 64)) return 0;
  if (!uint_member(doc, "script_mode", 511)) return 0;
  if (!uint_member(doc, "script_uid", 0xFFFFFFFFu)) return 0;
  if (!uint_member(doc, "script_gid", 0xFFFFFFFFu)) return 0;
  // The two wait values must each be 0 or 1.
  if (!uint_member(doc, "network", 1)) return 0;
  if (!uint_member(doc, "usb", 1)) return 0;
  return 1;
}

int inst_write_receipt(int root, const json_val& document) {
  wiped_buffer bytes;
  if (json_write(document, bytes) != 1) return 0;
  return write_record(root, bytes);
}

int inst_clear_previous(int root, json_val& document) {
  if (!document.IsObject()) return 0;
  json_val* previous = nullptr;
  // The scan does not stop at a match, so with duplicates the last member named previous is the
  // one emptied.
  for (auto m = document.MemberBegin(); m != document.MemberEnd(); ++m) {
    if (m->name.IsString() && m->name.GetStringLength() == 8 &&
        memcmp(m->name.GetString(), "previous", 8) == 0) {
      previous = &m->value;
    }
  }
  if (previous == nullptr || !previous->IsString()) return 0;
  // An already empty previous returns 1 without writing, so repeating the call writes nothing.
  if (previous->GetStringLength() == 0) return 1;
  previous->SetString("", 0);
  return inst_write_receipt(root, document);
}
