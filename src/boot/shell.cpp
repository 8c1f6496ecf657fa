#include "boot/shell.h"

#include <cstring>
#include <initializer_list>

namespace {

// Substitutions inside substitutions.
constexpr int kMaxNesting = 8;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Ends a word: blanks, the newline and the shell's operator characters.
bool ends_word(char c) {
  return is_blank(c) || c == '\n' || strchr(";&|()<>", c) != nullptr;
}

// Words and what they hold, and the commands of a "$(...)", over one text.
class words {
 public:
  words(const char* text, size_t length, size_t& at) : s_(text), n_(length), i_(at) {}

  bool at(size_t k, char c) const { return k < n_ && s_[k] == c; }

  // One word; *plain stays true only for a word of ordinary characters, the
  // only kind that can be a reserved word.
  bool word(int nesting, bool* plain) {
    while (i_ < n_ && !ends_word(s_[i_])) {
      const char c = s_[i_];
      if (c == '\\') {
        if (i_ + 1 == n_) return false;
        i_ += 2;
        *plain = false;
      } else if (c == '\'') {
        const void* end = memchr(s_ + i_ + 1, '\'', n_ - i_ - 1);
        if (end == nullptr) return false;
        i_ = static_cast<size_t>(static_cast<const char*>(end) - s_) + 1;
        *plain = false;
      } else if (c == '"') {
        if (!double_quoted(nesting)) return false;
        *plain = false;
      } else if (c == '`') {
        if (!backquoted()) return false;
        *plain = false;
      } else if (c == '$') {
        if (!dollar(nesting)) return false;
        *plain = false;
      } else {
        ++i_;
      }
    }
    return true;
  }

 private:
  const char* s_;
  size_t n_;
  size_t& i_;

  bool double_quoted(int nesting) {
    ++i_;
    while (i_ < n_) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (i_ + 1 == n_) return false;
        i_ += 2;
      } else if (c == '`') {
        if (!backquoted()) return false;
      } else if (c == '$') {
        if (!dollar(nesting)) return false;
      } else {
        ++i_;
      }
    }
    return false;
  }

  // Up to the next backquote that no backslash escapes; quotes do not hide
  // it inside backquotes.
  bool backquoted() {
    ++i_;
    while (i_ < n_) {
      if (s_[i_] == '\\') {
        if (i_ + 1 == n_) return false;
        i_ += 2;
      } else if (s_[i_] == '`') {
        ++i_;
        return true;
      } else {
        ++i_;
      }
    }
    return false;
  }

  // "$(" commands ")", "$((" arithmetic "))", "${" name and operator "}", or
  // a plain "$".
  bool dollar(int nesting) {
    ++i_;
    if (at(i_, '(') && at(i_ + 1, '(')) {
      int open = 0;
      for (; i_ < n_; ++i_) {
        const char c = s_[i_];
        if (c == '\'' || c == '"' || c == '`' || c == '\\') return false;
        if (c == '(') ++open;
        if (c == ')' && --open == 0) {
          ++i_;
          return true;
        }
      }
      return false;
    }
    if (at(i_, '(')) {
      if (nesting + 1 >= kMaxNesting) return false;
      ++i_;
      return substitution(nesting + 1);
    }
    if (at(i_, '{')) {
      for (++i_; i_ < n_; ++i_) {
        const char c = s_[i_];
        if (c == '}') {
          ++i_;
          return true;
        }
        if (strchr("'\"`\\${\n", c) != nullptr) return false;
      }
      return false;
    }
    return true;
  }

  bool substitution(int nesting);
};

}  // namespace

// The commands of the text, token by token. The state between tokens: the
// open compound commands, whether the next word may be a reserved word,
// whether the last operator still needs a command, whether the current
// command has begun, and whether the last token was an unjoined newline.
// One step of the loop reads one token; a substitution reads its commands
// with a scan of its own that stops at its ")".
namespace {

enum class step { token, end, closed, fail };

struct token_state {
  char* frames;
  int max_frames;
  int* depth;
  bool* line_start;
  bool* command_position;
  bool* pending;
  bool* have_command;
};

bool reserved(const char* s, size_t from, size_t to, const char* w) {
  const size_t len = strlen(w);
  return to - from == len && memcmp(s + from, w, len) == 0;
}

// A redirection operator and its target word; no here-document, no process
// substitution.
bool redirection(const char* s, size_t n, size_t& i, int nesting) {
  words w(s, n, i);
  const char c = s[i++];
  if (c == '<' && w.at(i, '<')) return false;
  if (w.at(i, '(')) return false;
  if (w.at(i, '>') || w.at(i, '&') || (c == '>' && w.at(i, '|')) || (c == '<' && w.at(i, '>'))) {
    ++i;
  }
  while (i < n && is_blank(s[i])) ++i;
  if (i == n || ends_word(s[i])) return false;
  bool plain = true;
  return w.word(nesting, &plain);
}

step next_token(const char* s, size_t n, size_t& i, const token_state& st, bool substitution,
                int nesting) {
  int& depth = *st.depth;
  bool& line_start = *st.line_start;
  bool& command_position = *st.command_position;
  bool& pending = *st.pending;
  bool& have_command = *st.have_command;
  while (i < n && is_blank(s[i])) ++i;
  if (i == n) return step::end;
  words w(s, n, i);
  const char c = s[i];
  if (c == '\\' && w.at(i + 1, '\n')) {
    // A continued line: whatever follows belongs to this command.
    i += 2;
    line_start = false;
    return step::token;
  }
  if (c == '\n') {
    ++i;
    line_start = true;
    if (pending) return step::token;
    command_position = true;
    have_command = false;
    return step::token;
  }
  line_start = false;
  if (c == '#') {
    while (i < n && s[i] != '\n') ++i;
    return step::token;
  }
  if (c == ';' || c == '&' || c == '|') {
    const bool doubled = w.at(i + 1, c);
    if (c == ';' && doubled) return step::fail;           // case
    if (c == '&' && w.at(i + 1, '>')) return step::fail;  // &>
    if (c == '|' && w.at(i + 1, '&')) return step::fail;  // |&
    if (pending || !have_command) return step::fail;
    i += doubled ? 2 : 1;
    pending = c == '|' || doubled;
    command_position = true;
    have_command = false;
    return step::token;
  }
  if (c == '(') {
    if (!command_position || depth == st.max_frames) return step::fail;
    st.frames[depth++] = '(';
    ++i;
    pending = false;
    have_command = false;
    return step::token;
  }
  if (c == ')') {
    if (pending) return step::fail;
    if (depth > 0 && st.frames[depth - 1] == '(') {
      --depth;
      ++i;
      command_position = false;
      have_command = true;
      return step::token;
    }
    if (substitution && depth == 0) {
      ++i;
      return step::closed;
    }
    return step::fail;
  }
  if (c == '<' || c == '>') {
    if (!redirection(s, n, i, nesting)) return step::fail;
    pending = false;
    have_command = true;
    command_position = false;
    return step::token;
  }
  const size_t from = i;
  bool plain = true;
  if (!w.word(nesting, &plain)) return step::fail;
  const size_t to = i;
  pending = false;
  if (w.at(i, '(')) {
    // "name()" defines a function; its body is the next command.
    size_t k = i + 1;
    while (k < n && is_blank(s[k])) ++k;
    if (!command_position || !plain || !w.at(k, ')')) return step::fail;
    i = k + 1;
    command_position = true;
    pending = true;
    have_command = false;
    return step::token;
  }
  if (!command_position || !plain) {
    command_position = false;
    have_command = true;
    return step::token;
  }
  for (const char* unfollowed :
       {"case", "esac", "select", "function", "[[", "]]", "in", "coproc"}) {
    if (reserved(s, from, to, unfollowed)) return step::fail;
  }
  const char top = depth > 0 ? st.frames[depth - 1] : '\0';
  if (reserved(s, from, to, "if") || reserved(s, from, to, "while") ||
      reserved(s, from, to, "until") || reserved(s, from, to, "for") ||
      reserved(s, from, to, "{")) {
    if (depth == st.max_frames) return step::fail;
    st.frames[depth++] = reserved(s, from, to, "if") ? 'i' : reserved(s, from, to, "{") ? '{' : 'l';
    // After "for" come the name and its list, not a command.
    command_position = !reserved(s, from, to, "for");
    have_command = false;
  } else if (reserved(s, from, to, "then") || reserved(s, from, to, "elif") ||
             reserved(s, from, to, "else")) {
    if (top != 'i') return step::fail;
    command_position = true;
    have_command = false;
  } else if (reserved(s, from, to, "do")) {
    if (top != 'l') return step::fail;
    command_position = true;
    have_command = false;
  } else if (reserved(s, from, to, "fi") || reserved(s, from, to, "done") ||
             reserved(s, from, to, "}")) {
    const char want = reserved(s, from, to, "fi") ? 'i' : reserved(s, from, to, "}") ? '{' : 'l';
    if (top != want) return step::fail;
    --depth;
    command_position = false;
    have_command = true;
  } else if (reserved(s, from, to, "!")) {
    command_position = true;
    have_command = false;
  } else {
    command_position = false;
    have_command = true;
  }
  return step::token;
}

bool words::substitution(int nesting) {
  char frames[16];
  int depth = 0;
  bool line_start = true;
  bool command_position = true;
  bool pending = false;
  bool have_command = false;
  const token_state st{frames, 16, &depth, &line_start, &command_position, &pending, &have_command};
  while (true) {
    const step r = next_token(s_, n_, i_, st, true, nesting);
    if (r == step::closed) return true;
    if (r != step::token) return false;
  }
}

}  // namespace

shell_scan::shell_scan(const char* text, size_t length, size_t from)
    : s_(text), n_(length), i_(from) {
  ok_ = text != nullptr && from <= length && memchr(text, '\0', length) == nullptr;
}

bool shell_scan::read_to(size_t to) {
  if (!ok_ || to > n_ || to < i_) return ok_ = false;
  const token_state st{frames_,   kMaxFrames,    &depth_, &line_start_, &command_position_,
                       &pending_, &have_command_};
  while (i_ < to) {
    const step r = next_token(s_, to, i_, st, false, 0);
    if (r == step::end) break;
    if (r != step::token) return ok_ = false;
  }
  // A token cut off at the stop (a word, a quote, a comment running on)
  // fails: the reading above saw only the text before it.
  if (i_ != to || (to < n_ && to > 0 && s_[to - 1] != '\n')) return ok_ = false;
  return true;
}

void shell_scan::skip_comment(size_t to) {
  if (ok_ && to >= i_ && to <= n_) {
    i_ = to;
  } else {
    ok_ = false;
  }
}

void shell_scan::skip_command(size_t to) {
  skip_comment(to);
  line_start_ = true;
  command_position_ = true;
  pending_ = false;
  have_command_ = false;
}
