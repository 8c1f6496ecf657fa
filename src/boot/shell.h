#pragma once
// A conservative reading of shell text, for the rewrites of autostart.sh that
// drop or replace the owned blocks between the user's lines: such a rewrite
// keeps the user's commands only where the shell stands between two commands
// at each block, so that nothing of the user's is joined to, cut from or
// moved into what comes to stand there.
//
// The reading follows words, quotes, backslashes, comments, "$(...)",
// "$((...))", "${...}", backquotes, redirections, the operators, subshells,
// braces, if/while/until/for and function definitions. What it does not
// follow (case, here-documents, [[ ]], arrays, process substitution, nesting
// deeper than a few levels) fails the reading: a text it cannot vouch for is
// refused by the caller, never guessed at.
#include <cstddef>

class shell_scan {
 public:
  // Reads text[from, length).
  shell_scan(const char* text, size_t length, size_t from);

  // Reads the tokens up to the offset to (at most the length). false when a
  // token would run past it, the text breaks the grammar the reading follows,
  // or holds what it does not follow; the scan is then spent.
  bool read_to(size_t to);
  // Passes over text up to the offset to as a comment line: the state stays.
  void skip_comment(size_t to);
  // Passes over text up to the offset to as one complete command ended by a
  // newline.
  void skip_command(size_t to);

  // The last token was a newline that no backslash joined to the next line
  // (or nothing was read yet).
  bool at_line_start() const { return ok_ && line_start_; }
  // A command may begin here (inside a compound command or after "&&" too).
  bool command_position() const { return ok_ && line_start_ && command_position_; }
  // Outside every compound command, nothing pending, the last command ended
  // by a newline.
  bool top_level() const { return ok_ && line_start_ && depth_ == 0 && !pending_; }

 private:
  static constexpr int kMaxFrames = 64;
  const char* s_;
  size_t n_;
  size_t i_;
  char frames_[kMaxFrames];
  int depth_ = 0;
  bool ok_ = true;
  bool line_start_ = true;
  bool command_position_ = true;
  bool pending_ = false;
  bool have_command_ = false;
};
