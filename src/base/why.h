#pragma once
// Why a run failed, for a publisher who asks: with MORVIA_EXPLAIN=1 in the
// environment a failed run adds "INSTALL_WHY ..." lines after its
// INSTALL_ERROR line (the update forms, which print no error line, write them
// alone), naming the failed call or refused check, the file by its full path
// and the errno text, and the settings reason. Without the variable nothing
// is recorded and nothing is printed.
//
// The file layer records a failure where it happens, as data beside the
// message of the error channel; nothing reads or restores inst_error. The
// first failure recorded wins: what fails after it (an undo, a clean-up, a
// probe of the undo) follows from it. A failure its caller expects and goes
// past (an absent optional file, a lock held while a wait retries) is not
// recorded (why_expect), so it cannot stand in for the real cause. A refusal
// that no call or check of the file layer caused (a native player that is not
// idle, a boot script whose blocks were edited) records nothing: the message
// itself is then the whole reason, and the explanation says "none recorded".
//
// Nothing here may carry a value read from a file: a settings failure is
// explained by its file, the stage that refused it and the fixed reason the
// check chose, never by what the document holds.
#include <sys/stat.h>

// True when the environment asks for explanations (MORVIA_EXPLAIN is exactly
// "1"); read once.
bool why_wanted();

// A failed system call op issued on name relative to the directory handle
// dir (dir < 0: name is absolute; name null: the directory itself). Takes the
// error from errno and leaves errno as it was.
void why_call(const char* op, int dir, const char* name);
// The same with an error number the caller chose (EINVAL for a refused name).
void why_error(const char* op, int dir, const char* name, int error);
// A file refused by a check: check names what was required ("private
// file"), st what the opened file is.
void why_refused(const char* check, int dir, const char* name, const struct stat& st);
// A file refused by a check that is not about its status ("size 12 bytes,
// expected 34").
void why_refused_text(const char* check, int dir, const char* name, const char* found);

// While one lives, a failure with this errno is an answer its caller expects
// (an absent optional file, a lock another party holds), not a failure, and
// is not recorded: otherwise a probe the run went past would explain a later
// refusal that no call caused. 0 tolerates nothing. Nests.
struct why_expect {
  explicit why_expect(int error);
  ~why_expect();
  why_expect(const why_expect&) = delete;
  why_expect& operator=(const why_expect&) = delete;

 private:
  int outer_;
};

// The fixed user-facing reason a settings check recorded (cfg_error's text).
void why_settings_reason(const char* reason);
// The settings document name in dir was refused at stage
// ("unsafe-or-unreadable-file", "not-strict-json", "values") while its
// top-level member (a key, null for the whole document) was checked, with
// the reason recorded since the last call of why_settings_begin, if any.
void why_settings(int dir, const char* name, const char* stage, const char* member);
// Forgets a reason recorded before a new settings read starts.
void why_settings_begin();

// Writes the explanation lines to standard error: the last failure, then the
// settings refusal when there was one; "INSTALL_WHY none recorded" when the
// file layer recorded nothing. Only the command-line layer calls it, and only
// when why_wanted().
void why_print();
