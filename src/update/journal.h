#pragma once
// The update journal in the application root, and putting the state before an
// update back from it.
//
//   .update-prepare       a journal being built, or one being discarded:
//                         never trusted, removed wherever it is found
//   .update-transaction   committed: the live state may be half switched;
//                         always resolved backwards (restore, then discard)
//   .update-complete      the new release was confirmed; only the cleanup
//                         remains; always resolved forwards
//
// A journal holds install.json (the record before the update), previous (the
// previous release identifier and a newline, 33 bytes), target (the new
// release identifier, 32 bytes) and, once the settings were switched,
// original-config (the configuration directory as it was) and transiently
// trial-config / trial-config.failed. Nothing here sets the error message.
#include "base/paths.h"
#include "uninstall/purge_record.h"

inline constexpr char kJournalPrepare[] = ".update-prepare";
inline constexpr const char* kJournalCommitted = kUpdateJournal;  // ".update-transaction"
inline constexpr char kJournalComplete[] = ".update-complete";
inline constexpr char kJournalPrevious[] = "previous";
inline constexpr char kJournalTarget[] = "target";
inline constexpr char kOriginalConfig[] = "original-config";
inline constexpr char kTrialConfig[] = "trial-config";
inline constexpr char kTrialConfigFailed[] = "trial-config.failed";

// Brings back the configuration directory, `current` and install.json exactly
// as they were before the update, in this order, so an interrupted restore
// can simply run again: the configuration step is skipped once
// original-config is gone, and the two files are rewritten. The previous
// release must be intact in the store, and a service.stop left in the
// restored configuration must be the installer's own request (it is removed);
// any other one fails the restore, since it belongs to someone else. Only
// private directories are moved in and out of place: a link or anything else
// under either name fails the restore before it moves a thing.
// 1 when the state before the update is back; 0 otherwise (as far as it got).
int ota_restore(int app_root, int journal);

// Renames .update-transaction to .update-prepare and syncs the application
// root; 1 when both succeeded. Only the committed journal itself is renamed:
// anything else under its name (a link) fails the discard and stays.
int ota_discard_journal(int app_root);

// Renames from (in from_dir) to to (in to_dir) and confirms that what arrived
// is the directory open as expected (same device and inode). A name swapped
// for something else just before the rename moves that something instead;
// when it is a symbolic link, the link itself is taken out of to again (never
// what it points at), anything else stays for the caller's refusal. 1 when
// the expected directory arrived; 0 otherwise.
int ota_move_dir(int from_dir, const char* from, int to_dir, const char* to, int expected);

// Writes status.json (status, no phase, version and release when not empty)
// in /tmp/oppo-morvia-runtime/app-update, creating the directories and
// update.lock as needed, but only while nobody holds the update lease: a
// recovery never overwrites the status of an update in progress. Silent.
void ota_recovered(const char* status, const char* version, const char* release);
