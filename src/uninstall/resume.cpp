#include "uninstall/resume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/buffer.h"
#include "base/error.h"
#include "base/paths.h"
#include "base/report.h"
#include "boot/env.h"
#include "boot/registration.h"
#include "boot/saved.h"
#include "digest/sha256.h"
#include "fs/atomic.h"
#include "fs/dir.h"
#include "fs/private.h"
#include "fs/read.h"
#include "json/json.h"
#include "native/status.h"
#include "record/metadata.h"
#include "record/pointer.h"
#include "service/control.h"
#include "uninstall/extras.h"
#include "uninstall/purge.h"
#include "uninstall/purge_record.h"
#include "uninstall/uninstall.h"

namespace {

constexpr char kAttributesChanged[] = "shared registrations or configuration attributes changed";
constexpr char kTargetsChanged[] = "unfinished uninstall targets changed; user files preserved";
constexpr char kRecoveryChanged[] =
    "unfinished uninstall targets changed; recovery preserved user files";

bool slot_is(const char* record, size_t slot, const char* digest) {
  return memcmp(record + slot, digest, kDigestText) == 0;
}

bool attributes_are(const char* record, size_t slot, const struct stat& st) {
  char attributes[kKeepAttrSize] = {};
  inst_file_attr(st, attributes);
  return memcmp(record + slot, attributes, kKeepAttrSize) == 0;
}

// A member of the record's installation record as an unsigned number; 0 when
// absent, duplicated or not an unsigned integer.
uint64_t record_number(const json_val* record, const char* name) {
  uint64_t value = 0;
  return json_uint(field(record, name), &value) == 1 ? value : 0;
}

// The digest of a file of dir (16 MiB at most); false when it cannot be read.
bool file_digest(int dir, const char* name, char digest[kDigestText], struct stat* st) {
  wiped_buffer bytes;
  if (!inst_read(dir, name, kComponentLimit, bytes, st)) return false;
  inst_hash(bytes.data(), bytes.size(), digest);
  return true;
}

// inst_resume_detach, before it repairs anything: the saved user startup is
// still the one the record names, and still ours alone.
bool saved_as_recorded(int overlay, const char* record) {
  char digest[kDigestText];
  struct stat st {};
  return file_digest(overlay, kSavedStartup, digest, &st) && fs_guarded(st) &&
         slot_is(record, kKeepSavedStartup, digest);
}

// The middle one of the detach's three changes: install.json rewritten (a
// managed installation) or the earlier installer's start.sh removed (a legacy
// one). done: already made; consistent: made, or still as before.
struct middle_change {
  bool done = false;
  bool consistent = false;
};

// A managed installation: install.json holds the record's new text, or still
// has the record-before digest.
middle_change record_change(int app_root, const char* record, const char* new_digest) {
  middle_change m;
  char current[kDigestText];
  m.done = file_digest(app_root, kRecordFile, current, nullptr) && strcmp(current, new_digest) == 0;
  m.consistent = m.done || inst_matches(app_root, kRecordFile, record + kKeepRecordBefore);
  return m;
}

// A legacy installation: never an install.json or current (the record's text
// is not one to write), and start.sh gone or still a known earlier starter.
middle_change entry_change(int app_root) {
  middle_change m;
  struct stat st {};
  if (fstatat(app_root, kRecordFile, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT ||
      fstatat(app_root, kPointerFile, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    return m;
  }
  wiped_buffer entry;
  char digest[kDigestText];
  const legacy_entry found = inst_legacy_entry(app_root, entry, digest);
  m.done = found == legacy_entry::absent;
  m.consistent = found != legacy_entry::refused;
  return m;
}

// The detach, repaired in the order it makes its changes. 1 when all three
// targets reached their recorded state.
int repair(int app_root, int overlay, boot_files* env, const char* record,
           const json_val* new_record, const char* new_text, size_t new_length, bool legacy,
           bool middle_done, bool config_pending, bool detached) {
  if (config_pending) {
    env->config.data()[env->wait_offsets[0]] =
        static_cast<char>('0' + record_number(new_record, "network"));
    env->config.data()[env->wait_offsets[1]] =
        static_cast<char>('0' + record_number(new_record, "usb"));
    char digest[kDigestText];
    inst_hash(env->config.data(), env->config.size(), digest);
    if (!slot_is(record, kKeepConfigAfter, digest) ||
        !inst_atomic(overlay, kConfigFile, env->config.data(), env->config.size(),
                     env->config_status.st_mode & 0777, env->config_status.st_uid,
                     env->config_status.st_gid, record + kKeepConfigBefore)) {
      return 0;
    }
  }
  if (!middle_done) {
    if (legacy) {
      // Proven again right before it goes, as the uninterrupted run does.
      wiped_buffer entry;
      char digest[kDigestText];
      if (inst_legacy_entry(app_root, entry, digest) != legacy_entry::known ||
          !inst_matches(app_root, kEntryFile, digest) || unlinkat(app_root, kEntryFile, 0) != 0 ||
          fsync(app_root) != 0) {
        return 0;
      }
    } else if (!inst_atomic(app_root, kRecordFile, new_text, new_length, 0600, geteuid(), getegid(),
                            record + kKeepRecordBefore)) {
      return 0;
    }
  }
  if (detached) return 1;
  char digest[kDigestText];
  return file_digest(overlay, kSavedStartup, digest, nullptr) &&
                 slot_is(record, kKeepSavedStartup, digest) &&
                 unlinkat(overlay, kSavedStartup, 0) == 0 && fsync(overlay) == 0
             ? 1
             : 0;
}

// Where a detach interrupted once autostart.sh held the restored user script
// stands, after the repairs it allows.
enum class detach_state {
  finished,    // every target in its recorded state
  off_path,    // a target is not on the recorded path
  unreadable,  // the record's new text does not parse
};

detach_state resume_detach(int app_root, int overlay, boot_files* env, const char* record,
                           bool detached) {
  const char* new_text = record + kKeepRecordText;
  const size_t new_length = strnlen(new_text, kKeepRecordTextSize);
  json_handle parsed;
  if (new_length == kKeepRecordTextSize || !json_read(new_text, new_length, parsed)) {
    return detach_state::unreadable;
  }
  const json_val* new_record = parsed.root();
  char new_digest[kDigestText];
  inst_hash(new_text, new_length, new_digest);

  const bool legacy = inst_keep_is_legacy(record) == 1;
  const middle_change middle =
      legacy ? entry_change(app_root) : record_change(app_root, record, new_digest);
  const bool config_pending = !slot_is(record, kKeepConfigAfter, env->config_digest);

  const struct stat& script = env->autostart_status;
  if ((script.st_mode & 07777) != record_number(new_record, "script_mode") ||
      script.st_uid != record_number(new_record, "script_uid") ||
      script.st_gid != record_number(new_record, "script_gid")) {
    return detach_state::off_path;
  }
  if (config_pending && !slot_is(record, kKeepConfigBefore, env->config_digest))
    return detach_state::off_path;

  if (detached) {
    return !config_pending && middle.consistent && middle.done ? detach_state::finished
                                                               : detach_state::off_path;
  }
  if ((middle.done && config_pending) || !middle.consistent ||
      !saved_as_recorded(overlay, record)) {
    return detach_state::off_path;
  }
  return repair(app_root, overlay, env, record, new_record, new_text, new_length, legacy,
                middle.done, config_pending, detached)
             ? detach_state::finished
             : detach_state::off_path;
}

// Not replaced yet: install.json is still as the record found it (for a
// legacy installation: still absent).
bool record_as_before(int app_root, const char* record) {
  if (inst_keep_is_legacy(record) != 1) {
    return inst_matches(app_root, kRecordFile, record + kKeepRecordBefore) == 1;
  }
  struct stat st {};
  return fstatat(app_root, kRecordFile, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

}  // namespace

legacy_entry inst_legacy_entry(int app_root, wiped_buffer& bytes, char digest[kDigestText]) {
  bytes.reset();
  struct stat st {};
  if (fstatat(app_root, kEntryFile, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? legacy_entry::absent : legacy_entry::refused;
  }
  if (!inst_read(app_root, kEntryFile, kRecordLimit, bytes, &st) || !fs_owned_exactly(st, 0700)) {
    bytes.reset();
    return legacy_entry::refused;
  }
  inst_hash(bytes.data(), bytes.size(), digest);
  if (!inst_known_starter(digest, nullptr)) {
    bytes.reset();
    return legacy_entry::refused;
  }
  return legacy_entry::known;
}

resume_next inst_resume_pending(int app_root, int overlay, boot_files* env, const char* keep_record,
                                bool shared, bool have_record, bool detached, unique_fd* config) {
  const char* r = keep_record;
  if ((r[kKeepSharedOffset] == 1) != shared ||
      !attributes_are(r, kKeepConfigAttr, env->config_status)) {
    inst_fail(kAttributesChanged);
    return resume_next::failed;
  }
  if (!slot_is(r, kKeepAutostartAfter, env->autostart_digest)) {
    // Not replaced yet: everything must still be exactly as before.
    if (!slot_is(r, kKeepAutostartBefore, env->autostart_digest) ||
        !slot_is(r, kKeepConfigBefore, env->config_digest) ||
        !attributes_are(r, kKeepAutostartAttr, env->autostart_status) ||
        !record_as_before(app_root, r) ||
        !inst_matches(overlay, kSavedStartup, r + kKeepSavedStartup)) {
      inst_fail(kTargetsChanged);
      return resume_next::failed;
    }
    return detached ? resume_next::purge : resume_next::detach;
  }
  // A legacy installation's record never comes with an install.json; a
  // managed one always does.
  if (have_record == (inst_keep_is_legacy(r) == 1)) return resume_next::failed;
  *config = inst_child_dir(app_root, kConfigDir);
  if (!config->ok() || !inst_stop(config->get()) ||
      !inst_resume_detach(app_root, overlay, env, keep_record, detached)) {
    return resume_next::failed;
  }
  return resume_next::purge;
}

int inst_resume_detach(int app_root, int overlay, boot_files* env, const char* keep_record,
                       bool detached) {
  switch (resume_detach(app_root, overlay, env, keep_record, detached)) {
    case detach_state::finished:
      return 1;
    case detach_state::off_path:
      return inst_fail(kRecoveryChanged);
    case detach_state::unreadable:
      break;
  }
  return 0;
}

bool inst_resume_keep_for_install(int boot, int overlay, bool extras) {
  if (!inst_entry_supported()) return false;
  if (!inst_native_closed(false)) return false;
  bool ok = false;
  if (extras) {
    ok = inst_uninstall_extras(boot, true) == 1;
  } else {
    boot_files env;
    ok = inst_boot_read(overlay, &env) && inst_uninstall(boot, overlay, &env, true) &&
         inst_extra(boot, registration_op::remove) != extra_unsafe;
    inst_boot_clear(&env);
  }
  if (ok) inst_report("UNINSTALL_RECOVERED settings_preserved=1\n");
  return ok;
}
