// The README's table of error messages, checked against the sources: every
// text that src/ can put into inst_error (inst_fail("..."), inst_error = ...,
// directly or through a named constant) must have its row, and every row
// must name such a text. The sources are read as C++ tokens, so comments,
// line breaks and literals split over several lines do not matter; an
// argument whose text cannot be told (a variable, a table) fails the test
// rather than slipping past it.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct token {
  enum kind_t { ident, text, punct } kind;
  std::string value;
  int line;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// C++ tokens enough to find calls and constants: identifiers (and numbers),
// string literals with their escapes resolved and adjacent ones joined, and
// single punctuation characters. Comments and character literals vanish.
std::vector<token> tokenize(const std::string& src, std::string* error) {
  std::vector<token> out;
  int line = 1;
  size_t i = 0;
  const size_t n = src.size();
  auto add_text = [&](std::string value, int at) {
    if (!out.empty() && out.back().kind == token::text) {
      out.back().value += value;
    } else {
      out.push_back({token::text, std::move(value), at});
    }
  };
  while (i < n) {
    const char c = src[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (src.compare(i, 2, "//") == 0) {
      while (i < n && src[i] != '\n') ++i;
    } else if (src.compare(i, 2, "/*") == 0) {
      const size_t end = src.find("*/", i + 2);
      if (end == std::string::npos) {
        *error = "unterminated comment at line " + std::to_string(line);
        return out;
      }
      for (size_t k = i; k < end; ++k) line += src[k] == '\n';
      i = end + 2;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      while (j < n &&
             (std::isalnum(static_cast<unsigned char>(src[j])) || src[j] == '_' ||
              (src[j] == '\'' && j > i && std::isdigit(static_cast<unsigned char>(src[i]))))) {
        ++j;
      }
      std::string word = src.substr(i, j - i);
      i = j;
      if (i < n && src[i] == '"' && (word == "R" || word == "u8R" || word == "LR")) {
        const size_t open = src.find('(', i);
        const std::string close = ")" + src.substr(i + 1, open - i - 1) + "\"";
        const size_t end = src.find(close, open);
        if (open == std::string::npos || end == std::string::npos) {
          *error = "unterminated raw string at line " + std::to_string(line);
          return out;
        }
        const int at = line;
        for (size_t k = i; k < end; ++k) line += src[k] == '\n';
        add_text(src.substr(open + 1, end - open - 1), at);
        i = end + close.size();
      } else if (i < n && src[i] == '"' &&
                 (word == "u8" || word == "L" || word == "u" || word == "U")) {
        continue;  // the prefix of the literal that follows
      } else {
        out.push_back({token::ident, std::move(word), line});
      }
    } else if (c == '"' || c == '\'') {
      std::string value;
      size_t j = i + 1;
      for (; j < n && src[j] != c; ++j) {
        if (src[j] == '\n') break;
        if (src[j] != '\\') {
          value += src[j];
          continue;
        }
        ++j;
        if (j >= n) break;
        switch (src[j]) {
          case 'n':
            value += '\n';
            break;
          case 't':
            value += '\t';
            break;
          case 'r':
            value += '\r';
            break;
          case '0':
            value += '\0';
            break;
          default:
            value += src[j];
            break;
        }
      }
      if (j >= n || src[j] != c) {
        *error = "unterminated literal at line " + std::to_string(line);
        return out;
      }
      if (c == '"') add_text(value, line);
      i = j + 1;
    } else {
      out.push_back({token::punct, std::string(1, c), line});
      ++i;
    }
  }
  return out;
}

bool is(const token& t, token::kind_t kind, const char* value) {
  return t.kind == kind && t.value == value;
}

// A message constant's name: kSomething.
bool constant_name(const std::string& name) {
  return name.size() > 1 && name[0] == 'k' && std::isupper(static_cast<unsigned char>(name[1]));
}

struct source {
  std::string path;
  std::vector<token> tokens;
};

// Texts bound to names by `NAME = "..."` or `NAME[] = "..."`.
void collect_constants(const source& s, std::map<std::string, std::string>* into) {
  const std::vector<token>& t = s.tokens;
  for (size_t i = 0; i + 2 < t.size(); ++i) {
    if (t[i].kind != token::ident) continue;
    size_t j = i + 1;
    if (j + 1 < t.size() && is(t[j], token::punct, "[") && is(t[j + 1], token::punct, "]")) j += 2;
    if (j + 1 < t.size() && is(t[j], token::punct, "=") && t[j + 1].kind == token::text &&
        !(j + 2 < t.size() && is(t[j + 2], token::punct, "="))) {
      (*into)[t[i].value] = t[j + 1].value;
    }
  }
}

// Every message of the sources: file:line of each use by text. Uses whose
// text cannot be told go to *unknown.
std::map<std::string, std::vector<std::string>> program_messages(
    std::vector<std::string>* unknown) {
  std::vector<source> sources;
  const fs::path src = fs::path(MORVIA_SOURCE_DIR) / "src";
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(src)) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    std::string error;
    source s{fs::relative(e.path(), MORVIA_SOURCE_DIR).string(), tokenize(slurp(e.path()), &error)};
    if (!error.empty()) unknown->push_back(s.path + ": " + error);
    sources.push_back(std::move(s));
  }

  std::map<std::string, std::string> everywhere;
  for (const source& s : sources) collect_constants(s, &everywhere);

  std::map<std::string, std::vector<std::string>> found;
  for (const source& s : sources) {
    std::map<std::string, std::string> own;
    collect_constants(s, &own);
    const std::vector<token>& t = s.tokens;
    // Names that carry a text set elsewhere: one that saves and restores the
    // channel (`message = inst_error`), and the parameter of inst_fail's own
    // definition, whose texts are found at its calls.
    std::set<std::string> passed;
    for (size_t i = 0; i + 4 < t.size(); ++i) {
      if (t[i].kind == token::ident && is(t[i + 1], token::punct, "=") &&
          is(t[i + 2], token::ident, "inst_error")) {
        passed.insert(t[i].value);
      }
      if (is(t[i], token::ident, "inst_fail") && is(t[i + 1], token::punct, "(") &&
          is(t[i + 2], token::ident, "const")) {
        for (size_t j = i + 3; j < t.size() && !is(t[j], token::punct, ")"); ++j) {
          if (t[j].kind == token::ident) passed.insert(t[j].value);
        }
      }
    }
    for (size_t i = 0; i + 1 < t.size(); ++i) {
      std::vector<token> expr;
      if (is(t[i], token::ident, "inst_fail") && is(t[i + 1], token::punct, "(")) {
        int depth = 0;
        size_t j = i + 1;
        for (; j < t.size(); ++j) {
          if (is(t[j], token::punct, "(")) ++depth;
          if (is(t[j], token::punct, ")") && --depth == 0) break;
          if (j > i + 1) expr.push_back(t[j]);
        }
        // The declaration and the definition of inst_fail itself.
        if (!expr.empty() && is(expr.front(), token::ident, "const")) continue;
      } else if (is(t[i], token::ident, "inst_error") && is(t[i + 1], token::punct, "=") &&
                 !(i + 2 < t.size() && is(t[i + 2], token::punct, "="))) {
        for (size_t j = i + 2; j < t.size() && !is(t[j], token::punct, ";"); ++j) {
          expr.push_back(t[j]);
        }
      } else {
        continue;
      }
      const std::string where = s.path + ":" + std::to_string(t[i].line);
      if (expr.size() == 1 && expr[0].kind == token::ident && passed.count(expr[0].value) != 0) {
        continue;
      }
      size_t texts = 0;
      for (const token& e : expr) {
        if (e.kind == token::text) {
          found[e.value].push_back(where);
          ++texts;
        } else if (e.kind == token::ident && constant_name(e.value)) {
          auto c = own.find(e.value);
          if (c == own.end()) c = everywhere.find(e.value);
          if (c == everywhere.end()) {
            unknown->push_back(where + ": no text for " + e.value);
            continue;
          }
          found[c->second].push_back(where);
          ++texts;
        }
      }
      if (texts == 0) unknown->push_back(where + ": cannot tell which message is set");
    }
  }
  return found;
}

// The quoted first cells of the table rows in the README's section on error
// messages, with the line of each.
std::map<std::string, std::vector<int>> readme_messages(std::string* problem) {
  std::istringstream in(slurp(fs::path(MORVIA_SOURCE_DIR) / "README.md"));
  std::map<std::string, std::vector<int>> rows;
  std::string line;
  bool inside = false;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.rfind("## ", 0) == 0) inside = line == "## Error messages";
    if (!inside || line.rfind("| \"", 0) != 0) continue;
    const size_t end = line.find("\" |", 3);
    if (end == std::string::npos) {
      *problem += "README.md:" + std::to_string(number) + ": a row without a closed message\n";
      continue;
    }
    rows[line.substr(3, end - 3)].push_back(number);
  }
  return rows;
}

TEST(Readme, ErrorMessageTableListsExactlyTheProgramsMessages) {
  std::vector<std::string> unknown;
  const auto program = program_messages(&unknown);
  for (const std::string& u : unknown) ADD_FAILURE() << u;
  // The channel's initial text and a message set deep in the layers: a
  // reader that found neither would be finding nothing.
  ASSERT_EQ(program.count("installation rejected"), 1u);
  ASSERT_EQ(program.count("target changed before atomic replacement"), 1u);

  std::string problem;
  const auto readme = readme_messages(&problem);
  EXPECT_EQ(problem, "");
  ASSERT_FALSE(readme.empty()) << "no \"## Error messages\" table in README.md";

  for (const auto& [message, uses] : program) {
    EXPECT_EQ(readme.count(message), 1u)
        << "README.md has no row for \"" << message << "\" (set at " << uses.front() << ")";
  }
  for (const auto& [message, lines] : readme) {
    EXPECT_EQ(program.count(message), 1u) << "README.md:" << lines.front() << ": \"" << message
                                          << "\" is not a message of the program";
    EXPECT_EQ(lines.size(), 1u) << "README.md lists \"" << message << "\" " << lines.size()
                                << " times";
  }
}

}  // namespace
