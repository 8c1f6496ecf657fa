#pragma once
// The purge record purge.pending in the application root, written before an
// uninstall deletes its first file and removed after its last, so that an
// interrupted uninstall is recognised by every later run; and the check that
// keeps install, start, stop and restart off an unfinished uninstall or
// update recovery.
//
// The record has one of two forms:
//   full purge     exactly kPurgeFullText (21 bytes): the whole application
//                  root is being deleted.
//   keep settings  exactly kPurgeLimit (1572) bytes, fixed slots below; text
//                  slots are NUL-terminated and zero-filled. The uninstall
//                  keeps config, install.json and current.
#include <cstddef>

#include "base/paths.h"
#include "digest/sha256.h"

struct boot_files;

inline constexpr char kPurgeFile[] = "purge.pending";
// An update transaction's journal; while it exists only recovery may run.
inline constexpr char kUpdateJournal[] = ".update-transaction";

inline constexpr char kPurgeFullText[] = "OPPO_MORVIA_PURGE_V1\n";
inline constexpr size_t kPurgeFullSize = sizeof kPurgeFullText - 1;  // 21

// Keep-settings record layout (offsets and sizes in bytes).
inline constexpr char kKeepMagic[] = "OPPO_MORVIA_KEEP_SETTINGS_V1";
inline constexpr size_t kKeepMagicSize = sizeof kKeepMagic;  // 29, with its NUL
inline constexpr size_t kKeepSize = kPurgeLimit;
inline constexpr size_t kKeepSharedOffset = 29;  // 1 when other registrations existed, else 0
inline constexpr size_t kKeepAutostartBefore = 30;
inline constexpr size_t kKeepAutostartAfter = 95;
inline constexpr size_t kKeepConfigBefore = 160;
inline constexpr size_t kKeepConfigAfter = 225;
inline constexpr size_t kKeepRecordBefore = 290;
inline constexpr size_t kKeepSavedStartup = 355;
inline constexpr size_t kKeepDigestSlots[] = {kKeepAutostartBefore, kKeepAutostartAfter,
                                              kKeepConfigBefore,    kKeepConfigAfter,
                                              kKeepRecordBefore,    kKeepSavedStartup};
inline constexpr size_t kKeepAutostartAttr = 420;  // "%llu/%llu/%o": uid, gid, mode & 07777
inline constexpr size_t kKeepConfigAttr = 484;
inline constexpr size_t kKeepAttrSize = 64;
inline constexpr size_t kKeepRecordText = 548;  // install.json the uninstall writes
inline constexpr size_t kKeepRecordTextSize = 1024;

// The digest of empty input: in the record-before slot it says there was no
// install.json (a legacy installation, or the Extras form, whose slots all
// hold it).
inline constexpr char kKeepNoRecord[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
static_assert(sizeof kKeepNoRecord == kDigestText);

static_assert(kKeepMagicSize == kKeepSharedOffset);
static_assert(kKeepSavedStartup + kDigestText == kKeepAutostartAttr);
static_assert(kKeepConfigAttr + kKeepAttrSize == kKeepRecordText);
static_assert(kKeepRecordText + kKeepRecordTextSize == kKeepSize);

// What purge.pending in an application root holds. A plain enumeration with
// fixed numbers: the results were numbers before they had names, and callers
// and tools outside this layer still compare them as such.
enum purge_kind : int {
  purge_invalid = -1,  // not a private file, unreadable, a wrong size or content
  purge_none = 0,      // no record (the file does not exist)
  purge_full = 1,      // a full-purge record
  purge_keep = 2,      // a valid keep-settings record: magic, shared byte 0 or
                       // 1, six digest texts, and an embedded installation
                       // record that is valid and says "installed": false
};

// Classifies purge.pending in app_root. For purge_keep with out given, the
// record's kKeepSize bytes are copied there (out is written only for that
// result). Sets no error message.
purge_kind inst_purge_record(int app_root, char* out);
// The content rules of inst_purge_record on the bytes of a record that was
// read: purge_full, purge_keep or purge_invalid.
purge_kind inst_purge_classify(const char* bytes, size_t size);

// True when neither an update recovery nor an uninstall is unfinished in the
// application root. Otherwise false with the message "application update
// recovery pending" (the journal exists or cannot be looked up) or "uninstall
// incomplete; finish uninstall before installing or starting Morvia" (a purge
// record exists or cannot be read).
bool inst_require_purge_complete(int root);

// Writes the keep-settings record of an uninstall that is about to give the
// boot files back: before and after are the boot files as read and as they
// will be once the restored user script and the recorded waits are in place
// (their digests, statuses and wait values are used, not their texts);
// config_after is the digest of the new config.ini, saved the digest of the
// saved user startup, shared whether another application is registered in
// oppo-apps.d. The embedded installation record is the one the uninstall will
// write: built from after, managed, starter and release with "installed"
// false. The record-before slot takes the digest of install.json as it is now.
// 1 when purge.pending was replaced; 0 otherwise (install.json unreadable, the
// new record too long, the write failed). Sets no message.
int inst_record_keep(int app_root, const boot_files& before, const boot_files& after,
                     const char* config_after, const char* managed, const char* starter,
                     const char* release, const char* saved, bool shared);

// The keep-settings record of a plain uninstall of a legacy installation (no
// install.json, no current, the earlier installer's hook and start.sh), which
// the same resumption finishes. The record-before slot holds kKeepNoRecord.
// The new record text, which is never written as install.json, carries the
// waits and the attributes of the restored script for the resumption; its
// other members only make it a valid record: "managed_script" the digest of
// the earlier hook, "starter_hash" entry (the digest of start.sh, or
// kKeepNoRecord without one) and "release" kKeepLegacyRelease, since a legacy
// installation has none. The other slots as inst_record_keep fills them. 1
// when purge.pending was replaced; 0 when install.json exists (or cannot be
// looked up) or the write failed. Sets no message.
inline constexpr char kKeepLegacyRelease[] = "00000000000000000000000000000000";
int inst_record_keep_legacy(int app_root, const boot_files& before, const boot_files& after,
                            const char* config_after, const char* entry, const char* saved,
                            bool shared);

// 1 when a keep-settings record (kKeepSize bytes) was written by
// inst_record_keep_legacy: no install.json before, and not the Extras form
// (a legacy hook is never the empty script).
int inst_keep_is_legacy(const char* record);
