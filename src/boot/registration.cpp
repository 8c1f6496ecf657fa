/*
 * Manages the two morvia/start.sh registrations: apps_dir opens each level (creating it only for
 * create), fstatat decides whether the file exists, registration_ours checks it, and only then is
 * it written or removed. The overlay side reports failures through inst_fail; the Extras side sets
 * inst_error itself, and only for the file. inst_extras_mode combines both checks into one hook
 * mode. inst_extras_boot turns an Extras-only install.json into the boot values a run would
 * otherwise read from the overlay. inst_extras_detached_overlay keeps the caller's error message.
 */
#include "boot/registration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/error.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "base/why.h"
#include "boot/env.h"
#include "boot/hook.h"
#include "boot/saved.h"
#include "boot/text.h"
#include "fs/atomic.h"
#include "fs/dir.h"
#include "fs/private.h"
#include "fs/read.h"
#include "record/metadata.h"

namespace {

constexpr char kRegistryUnsafe[] = "application registry unavailable or unsafe";
constexpr char kDirUnsafe[] = "Morvia registration directory unavailable or unsafe";
constexpr char kRegistrationChanged[] =
    "Morvia startup registration changed or could not be saved; other registrations preserved";
constexpr char kExtraUnsafe[] = "Morvia Extras registration is unsafe; boot files preserved";

// Offsets in the keep-settings purge record.
constexpr size_t kKeepSharedByte = 29;
// Each slot holds a 65-byte digest text, NUL included, and the memcmp below compares all
// kDigestText bytes. The first four slots are 65 apart; 290 is skipped, so the fifth is at 355.
constexpr size_t kKeepExtrasSlots[] = {30, 95, 160, 225, 355};

// 1 when start.sh in dir is ours: regular, one link, owned by us, mode exactly
// 0700, content exactly the text. Checked on the status of the file read.
int registration_ours(int dir, const char* expected, size_t length) {
  wiped_buffer content;
  struct stat st {};
  if (!inst_read(dir, kRegistrationFile, kRecordLimit, content, &st)) return 0;
  // The permission bits are masked with 07777, so setuid, setgid and sticky bits also make the
  // file not ours.
  if (!fs_ours(st) || (st.st_mode & 07777) != 0700) return 0;
  char have[kDigestText];
  char want[kDigestText];
  // Comparing digests also settles a length mismatch: a file one byte longer than the text gets a
  // different digest.
  inst_hash(content.data(), content.size(), have);
  inst_hash(expected, length, want);
  return strcmp(have, want) == 0;
}

int write_registration(int dir, const char* text, size_t length) {
  return inst_atomic(dir, kRegistrationFile, text, length, 0700, geteuid(), getegid(), nullptr);
}

int remove_registration(int dir) {
  // The directory fsync makes the unlink durable; the result is 1 only when both calls succeed.
  return unlinkat(dir, kRegistrationFile, 0) == 0 && fsync(dir) == 0;
}

enum class presence { present, absent, unknown };

presence absent_or_unknown() {
  // Reads errno left by the failed call just before it, so nothing may run in between.
  return errno == ENOENT ? presence::absent : presence::unknown;
}

// oppo-apps.d/morvia/start.sh in the overlay, each step without following a
// link; unknown when an error other than ENOENT hides it.
presence overlay_registration(int overlay) {
  unique_fd apps(openat(overlay, kAppsDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!apps.ok()) return absent_or_unknown();
  unique_fd morvia(openat(apps.get(), kMorviaDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!morvia.ok()) return absent_or_unknown();
  struct stat st {};
  // Any entry counts as present, a symlink or a directory included, because the loader script's
  // own tests would then skip it.
  if (fstatat(morvia.get(), kRegistrationFile, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return presence::present;
  }
  return absent_or_unknown();
}

// A digest member, or extras_only_hash when it is absent, duplicated or not a
// digest text.
void record_digest(const json_val* record, const char* name, char out[kDigestText]) {
  const char* value = text(field(record, name), 64);
  // Example: a value of "abc" fails inst_hex, so extras_only_hash is copied; 64 characters are
  // copied and the NUL is written separately.
  memcpy(out, value != nullptr && inst_hex(value, 64) ? value : extras_only_hash, kDigestText - 1);
  out[kDigestText - 1] = '\0';
}

uint32_t record_u32(const json_val* record, const char* name) {
  uint64_t v = 0;
  // Unlike record_kept, a negative value or one above 2^32 - 1 silently reads as 0 here.
  if (!json_uint(field(record, name), &v) || v > UINT32_MAX) return 0;
  return static_cast<uint32_t>(v);
}

// An integer member the record holds is kept as it is, or the record is
// refused (false): an owner of 2^32 or -1 must not turn into user 0, root.
// Absent, duplicated or not an integer reads as 0.
bool record_kept(const json_val* record, const char* name, uint64_t max, uint32_t* out) {
  const json_val* value = field(record, name);
  if (!json_is_int(value)) {
    *out = 0;
    return true;
  }
  uint64_t v = 0;
  // Example: "script_mode" 512 (octal 01000) is an integer above 0777, so the record is refused,
  // not read as 0.
  if (!json_uint(value, &v) || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// A registration directory; without create its absence is an answer (no
// registration), not a failure to explain.
unique_fd apps_dir(int parent, const char* name, bool create) {
  // The guard lives until the return and so covers the whole inst_apps_dir call; ENOENT is named
  // only when a missing directory is an answer.
  const why_expect absent(create ? 0 : ENOENT);
  return inst_apps_dir(parent, name, create);
}

}  // namespace

int inst_morvia_registration(int overlay, registration_op op, int* created_out) {
  const bool create = op == registration_op::create;
  const bool remove = op == registration_op::remove;
  if (created_out != nullptr) *created_out = 0;
  unique_fd apps = apps_dir(overlay, kAppsDir, create);
  // Without create, a missing oppo-apps.d means there is no registration, so check and remove both
  // succeed.
  if (!apps.ok()) return !create && errno == ENOENT ? 1 : inst_fail(kRegistryUnsafe);
  unique_fd morvia = apps_dir(apps.get(), kMorviaDir, create);
  if (!morvia.ok()) return !create && errno == ENOENT ? 1 : inst_fail(kDirUnsafe);

  struct stat st {};
  // An existing file must be ours for every operation, check included; a foreign one is never
  // overwritten or deleted.
  if (fstatat(morvia.get(), kRegistrationFile, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!registration_ours(morvia.get(), morvia_registration, sizeof morvia_registration - 1)) {
      return inst_fail(kRegistrationChanged);
    }
    if (remove && !remove_registration(morvia.get())) return inst_fail(kRegistrationChanged);
  } else if (errno != ENOENT) {
    return inst_fail(kRegistrationChanged);
  } else if (create) {
    if (!write_registration(morvia.get(), morvia_registration, sizeof morvia_registration - 1)) {
      return inst_fail(kRegistrationChanged);
    }
    // Set only when this call wrote the file, so the caller knows whether it has a registration of
    // its own to undo.
    if (created_out != nullptr) *created_out = 1;
  }

  if (remove) {
    // The directory goes only when nothing else (a `disable` file, another
    // party's file) is left in it.
    morvia.reset();
    if (unlinkat(apps.get(), kMorviaDir, AT_REMOVEDIR) != 0) {
      // Both errno values report a directory that is not empty; it is left in place and the
      // removal still counts as done.
      if (errno == ENOTEMPTY || errno == EEXIST) return 1;
      return inst_fail(kRegistrationChanged);
    }
    if (fsync(apps.get()) != 0) return inst_fail(kRegistrationChanged);
  }
  return 1;
}

extra_state inst_extra(int boot, registration_op op) {
  const bool create = op == registration_op::create;
  const bool remove = op == registration_op::remove;
  unique_fd extras = apps_dir(boot, kExtrasDir, create);
  if (!extras.ok()) return !create && errno == ENOENT ? extra_absent : extra_unsafe;
  unique_fd morvia = apps_dir(extras.get(), kMorviaDir, create);
  if (!morvia.ok()) return !create && errno == ENOENT ? extra_absent : extra_unsafe;

  struct stat st {};
  if (fstatat(morvia.get(), kRegistrationFile, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A foreign file, or a failed removal of ours, falls through to extra_unsafe with the message
    // set.
    if (registration_ours(morvia.get(), morvia_extra, sizeof morvia_extra - 1) &&
        (!remove || remove_registration(morvia.get()))) {
      return extra_ours;
    }
  } else if (errno == ENOENT) {
    if (!create) return extra_absent;
    if (write_registration(morvia.get(), morvia_extra, sizeof morvia_extra - 1)) return extra_ours;
  }
  inst_error = kExtraUnsafe;
  return extra_unsafe;
}

int inst_extras_only(const json_val* record) {
  // An empty object is refused even though it has no other member.
  if (record == nullptr || !record->IsObject() || record->MemberCount() == 0) return 0;
  const char* original = text(field(record, "original_script"), 64);
  return original != nullptr && strcmp(original, extras_only_hash) == 0;
}

int inst_keep_uses_extras(const char* keep_record, size_t length) {
  if (keep_record == nullptr || length != kPurgeLimit) return 0;
  // A purge record that involved shared registrations is not Extras-only, whatever its digests
  // say.
  if (keep_record[kKeepSharedByte] != 0) return 0;
  for (size_t slot : kKeepExtrasSlots) {
    if (memcmp(keep_record + slot, extras_only_hash, kDigestText) != 0) return 0;
  }
  return 1;
}

int inst_extras_boot(boot_files* env, const json_val* record, char managed_out[kDigestText]) {
  if (record == nullptr) {
    memcpy(env->autostart_digest, extras_only_hash, kDigestText);
    memcpy(managed_out, extras_only_hash, kDigestText);
    env->autostart_status.st_mode = S_IFREG | 0700;
    env->autostart_status.st_uid = geteuid();
    env->autostart_status.st_gid = getegid();
    env->network = 0;
    env->usb = 0;
    return 1;
  }
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  // All three members are checked before any field of env is written, so a refusal leaves env as
  // it was.
  if (!record_kept(record, "script_mode", 0777, &mode) ||
      !record_kept(record, "script_uid", UINT32_MAX, &uid) ||
      !record_kept(record, "script_gid", UINT32_MAX, &gid)) {
    return 0;
  }
  record_digest(record, "original_script", env->autostart_digest);
  record_digest(record, "managed_script", managed_out);
  env->autostart_status.st_mode = S_IFREG | mode;
  env->autostart_status.st_uid = uid;
  env->autostart_status.st_gid = gid;
  env->network = record_u32(record, "network");
  env->usb = record_u32(record, "usb");
  return 1;
}

int inst_extras_detached_overlay() {
  // A question asked on the way to another decision: whatever the reads and
  // checks below would say about a failure is not this caller's message.
  const char* message = inst_error;
  int detached = 0;
  {
    unique_fd overlay = inst_directory(kOverlayPath);
    boot_files env;
    // A registration that is present passes the check only when it is ours; the final test then
    // requires it to be absent, so even ours means not detached.
    detached = overlay.ok() && inst_boot_read(overlay.get(), &env) &&
               inst_overlay_detached(overlay.get(), env.autostart.data(), env.autostart.size()) &&
               inst_morvia_registration(overlay.get(), registration_op::check, nullptr) &&
               overlay_registration(overlay.get()) == presence::absent;
    // env is cleared and the overlay handle closed inside the block, before the caller's message
    // is put back.
    inst_boot_clear(&env);
  }
  inst_error = message;
  return detached;
}

extras_mode inst_extras_mode(int boot, int overlay) {
  switch (inst_extra(boot, registration_op::check)) {
    case extra_unsafe:
      return extras_unsafe;
    case extra_absent:
      return extras_off;
    case extra_ours:
      break;
  }
  // Without an overlay handle, an Extras registration of ours alone decides.
  if (overlay < 0) return extras_on;
  if (!inst_morvia_registration(overlay, registration_op::check, nullptr)) return extras_unsafe;
  switch (overlay_registration(overlay)) {
    case presence::present:
      // The overlay registration takes precedence; morvia_extra itself exits when that file
      // exists, so the application is started once.
      return extras_off;
    case presence::absent:
      return extras_on;
    case presence::unknown:
      break;
  }
  // An overlay entry whose lookup failed for a reason other than ENOENT yields unsafe, without
  // setting a message.
  return extras_unsafe;
}

int inst_record_extras_only(int root) {
  json_handle record;
  // A missing or unreadable install.json and a record that is not Extras-only all give 0.
  return inst_metadata(root, record) && inst_extras_only(record.root());
}
