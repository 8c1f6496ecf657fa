/*
 * Reads, classifies and writes purge.pending. inst_purge_record reads the file under a size limit
 * and passes the bytes to inst_purge_classify. That function accepts either the exact full-purge
 * text or a keep-settings record whose magic, shared byte, six hex digest slots and embedded
 * installation record all check out. inst_record_keep and inst_record_keep_legacy build a
 * zero-filled record in memory. They place the embedded text with place_record_text, fill the
 * other slots with write_keep, replace the file and then wipe the buffer.
 * inst_require_purge_complete gates on the update journal first, then on inst_purge_record.
 */
#include "uninstall/purge_record.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/buffer.h"
#include "base/error.h"
#include "base/wipe.h"
#include "boot/env.h"
#include "fs/atomic.h"
#include "fs/read.h"
#include "json/json.h"
#include "record/metadata.h"

namespace {

// The installation record a keep-settings uninstall will leave behind: a
// valid record whose single "installed" member is false. Anything else would
// have a resumed uninstall write a record that claims a live installation.
bool keep_record_text_valid(const char* slot) {
  // The slot is zero-filled, so the first NUL ends the text; a slot with no NUL in its 1024 bytes
  // is rejected rather than read past.
  const void* end = memchr(slot, '\0', kKeepRecordTextSize);
  if (end == nullptr) return false;
  const size_t length = static_cast<size_t>(static_cast<const char*>(end) - slot);
  json_handle document;
  if (json_read(slot, length, document) != 1) return false;
  const json_val* root = document.root();
  if (inst_metadata_valid(root) != 1) return false;
  const json_val* installed = field(root, "installed");
  // Only a JSON boolean false passes: a missing member, the string "false" or 0 all fail.
  return installed != nullptr && installed->IsBool() && !installed->GetBool();
}

bool keep_record_valid(const char* record) {
  // The comparison covers kKeepMagicSize bytes, so the magic's NUL at offset 28 is checked too.
  if (memcmp(record, kKeepMagic, kKeepMagicSize) != 0) return false;
  const char shared = record[kKeepSharedOffset];
  // Exactly 0 or 1, since resume compares (byte == 1) with whether other registrations exist now.
  if (shared != 0 && shared != 1) return false;
  // Each slot is 64 lowercase hex characters and its NUL; inst_hex stops at
  // the 65th byte, which must be that NUL.
  for (size_t slot : kKeepDigestSlots) {
    if (inst_hex(record + slot, kDigestText - 1) != 1) return false;
  }
  return keep_record_text_valid(record + kKeepRecordText);
}

}  // namespace

purge_kind inst_purge_record(int app_root, char* out) {
  wiped_buffer bytes;
  const private_read read = cfg_read_private_limit(app_root, kPurgeFile, bytes, kPurgeLimit);
  // A missing file is the only outcome meaning no record; any other read failure counts as
  // invalid, so callers refuse instead of going on.
  if (read == private_read::absent) return purge_none;
  if (read != private_read::read) return purge_invalid;
  const purge_kind kind = inst_purge_classify(bytes.data(), bytes.size());
  // Only kKeepSize bytes of a keep record are copied; for any other result out stays untouched.
  if (kind == purge_keep && out != nullptr) memcpy(out, bytes.data(), kKeepSize);
  return kind;
}

purge_kind inst_purge_classify(const char* bytes, size_t size) {
  if (bytes == nullptr) return purge_invalid;
  // The size picks the form: 21 bytes can only be the full text and kKeepSize bytes only a keep
  // record; any other size is invalid.
  if (size == kPurgeFullSize) {
    return memcmp(bytes, kPurgeFullText, kPurgeFullSize) == 0 ? purge_full : purge_invalid;
  }
  if (size != kKeepSize || !keep_record_valid(bytes)) return purge_invalid;
  return purge_keep;
}

bool inst_require_purge_complete(int root) {
  struct stat st {};
  // A stat error other than ENOENT blocks just as an existing journal does.
  if (fstatat(root, kUpdateJournal, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    inst_fail("application update recovery pending");
    return false;
  }
  // purge_invalid blocks here too, not only a readable pending record.
  if (inst_purge_record(root, nullptr) != purge_none) {
    inst_fail("uninstall incomplete; finish uninstall before installing or starting Morvia");
    return false;
  }
  return true;
}

namespace {

// Fills and writes a keep-settings record whose record-before digest and
// new record text were already placed in record.
int write_keep(int app_root, char* record, const boot_files& before, const boot_files& after,
               const char* config_after, const char* saved) {
  memcpy(record + kKeepAutostartBefore, before.autostart_digest, kDigestText);
  memcpy(record + kKeepAutostartAfter, after.autostart_digest, kDigestText);
  memcpy(record + kKeepConfigBefore, before.config_digest, kDigestText);
  memcpy(record + kKeepConfigAfter, config_after, kDigestText);
  memcpy(record + kKeepSavedStartup, saved, kDigestText);
  // Attributes come from the before statuses, the files as they were read.
  inst_file_attr(before.autostart_status, record + kKeepAutostartAttr);
  inst_file_attr(before.config_status, record + kKeepConfigAttr);
  return cfg_atomic(app_root, kPurgeFile, record, kKeepSize);
}

// The installation record a record's new record text holds: built from the
// boot files after the change, "installed" false. 1 placed at its offset.
int place_record_text(char* record, const boot_files& after, const char* managed,
                      const char* starter, const char* release) {
  record_boot values;
  inst_record_boot(after, &values);
  wiped_buffer text;
  // The text must be shorter than the slot so a NUL follows it, as keep_record_text_valid
  // requires: 1023 bytes fit, 1024 do not.
  if (!inst_metadata_bytes(values, managed, starter, release, {.installed = false}, 0, text) ||
      text.size() >= kKeepRecordTextSize) {
    return 0;
  }
  memcpy(record + kKeepRecordText, text.data(), text.size());
  return 1;
}

}  // namespace

int inst_record_keep(int app_root, const boot_files& before, const boot_files& after,
                     const char* config_after, const char* managed, const char* starter,
                     const char* release, const char* saved, bool shared) {
  // Checked first because write_keep copies kDigestText bytes from each, NUL included.
  if (!inst_hex(config_after, kDigestText - 1) || !inst_hex(saved, kDigestText - 1)) return 0;
  // Zero-initialised, so every unused byte of the text and attribute slots is NUL.
  char record[kKeepSize] = {};
  memcpy(record, kKeepMagic, kKeepMagicSize);
  record[kKeepSharedOffset] = shared ? 1 : 0;

  int ok = 0;
  {
    wiped_buffer current;
    if (cfg_read_private_limit(app_root, kRecordFile, current, kRecordLimit) ==
            private_read::read &&
        place_record_text(record, after, managed, starter, release)) {
      // This is reached only when both the read and the placement succeeded; otherwise ok stays 0
      // and nothing is written.
      inst_hash(current.data(), current.size(), record + kKeepRecordBefore);
      ok = 1;
    }
  }
  if (ok) ok = write_keep(app_root, record, before, after, config_after, saved);
  secure_wipe(record, sizeof record);
  return ok;
}

int inst_record_keep_legacy(int app_root, const boot_files& before, const boot_files& after,
                            const char* config_after, const char* entry, const char* saved,
                            bool shared) {
  if (!inst_hex(config_after, kDigestText - 1) || !inst_hex(saved, kDigestText - 1) ||
      !inst_hex(entry, kDigestText - 1)) {
    return 0;
  }
  struct stat st {};
  // The legacy form says there is no install.json, so any existing file, or a stat error other
  // than ENOENT, refuses.
  if (fstatat(app_root, kRecordFile, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return 0;
  char record[kKeepSize] = {};
  memcpy(record, kKeepMagic, kKeepMagicSize);
  record[kKeepSharedOffset] = shared ? 1 : 0;
  memcpy(record + kKeepRecordBefore, kKeepNoRecord, kDigestText);
  // The hook digest from before the change serves as managed_script, and entry serves as
  // starter_hash.
  int ok = place_record_text(record, after, before.autostart_digest, entry, kKeepLegacyRelease);
  if (ok) ok = write_keep(app_root, record, before, after, config_after, saved);
  secure_wipe(record, sizeof record);
  return ok;
}

int inst_keep_is_legacy(const char* record) {
  // The second test tells a legacy record apart from the Extras form, whose slots all hold the
  // empty digest.
  return memcmp(record + kKeepRecordBefore, kKeepNoRecord, kDigestText) == 0 &&
         memcmp(record + kKeepAutostartBefore, kKeepNoRecord, kDigestText) != 0;
}
