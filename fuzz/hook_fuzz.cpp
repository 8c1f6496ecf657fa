// The managed autostart.sh from hostile texts: the recogniser, the migration
// to the loader form and the restore of the user's script.
//
// Input: a first byte of choices (see the enumeration), then either the whole
// autostart.sh (raw) or pieces separated by NUL bytes that are assembled
// around a rendered hook: text before the marker, after the marker, before the
// body, after the body, and the saved user startup.
//
// Invariants:
// - a recognised layout is ordered and inside the text: the marker at a line
//   start, the direct start block right where it says (or empty in the loader
//   form), the body exactly the rendered one, "exact" exactly when the whole
//   text is the rendered hook;
// - inst_recover_waits names a pair whose rendering is what the text holds;
// - the shared prefix after the first line is the loader and a Fenra piece;
// - a migrated text is the text without the direct start block and with the
//   loader marker in place of the direct one (the user's lines in order), and,
//   with the loader added as the install adds it, is recognised again in the
//   loader form with the same body; it is refused exactly when the lines
//   meeting where the block was would read as ours again or the user's lines
//   would not keep their meaning without it (inst_hook_detachable);
// - a restored text reads as detached (no marker with its newline, no
//   runtime entry) and stays within the read limit; it is refused only as
//   unsound (the user's lines, or traces the saved text or the user's lines
//   carry) or past the read limit;
// - an exact hook gives back the saved text, an untouched one the saved text
//   with the shared prefix after its first line, byte for byte; otherwise the
//   user's text before, between and after the owned blocks stays in order
//   around "(", the kept waits, and the saved text (or its quoted form)
//   inside the wrapper;
// - whatever is migrated or restored from texts that parse, parses; every
//   text is judged by /bin/sh, the shell the player runs autostart.sh with
//   (sh -n, only for some inputs: the shell is slow).
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "boot/env.h"
#include "boot/hook.h"
#include "boot/saved.h"
#include "boot/text.h"
#include "digest/sha256.h"
#include "fuzz_check.h"

namespace {

constexpr char kStockSaved[] = "#!/bin/sh\necho user start\n";

enum : uint8_t {
  kRaw = 1,
  kLoaderForm = 2,
  kNetwork = 4,
  kUsb = 8,
  kKeepWaits = 16,
  kWithLoader = 32,
  kShShebang = 64,
  kExitTail = 128,
};

void make_env(const std::string& text, boot_files* env) {
  inst_boot_clear(env);
  FUZZ_CHECK(env->autostart.allocate(text.size()));
  if (!text.empty()) memcpy(env->autostart.data(), text.data(), text.size());
  env->autostart_status.st_uid = geteuid();
  env->autostart_status.st_gid = getegid();
  env->autostart_status.st_mode = S_IFREG | 0700;
  inst_hash(text.data(), text.size(), env->autostart_digest);
}

bool at_line_start(const std::string& text, size_t at) {
  return at > 0 && at <= text.size() && text[at - 1] == '\n';
}

std::string rendered(int network, int usb, bool loader_form) {
  wiped_buffer hook;
  FUZZ_CHECK(inst_hook(network, usb, loader_form, hook) == 1);
  return std::string(hook.data(), hook.size());
}

// The body of a rendered hook: from "(" through ") &\n".
std::string rendered_body(int network, int usb, bool loader_form) {
  std::string hook = rendered(network, usb, loader_form);
  const size_t from = hook.find("\n(\n") + 1;
  return hook.substr(from, hook.size() - from - strlen("exit 0\n"));
}

void check_layout(const std::string& text, int network, int usb, const hook_layout& l) {
  const size_t marker_end = l.marker_offset + kMarkerLength;
  FUZZ_CHECK(at_line_start(text, l.marker_offset));
  FUZZ_CHECK(marker_end <= l.direct_start && l.direct_start <= l.direct_end &&
             l.direct_end <= l.body_start && l.body_start < l.body_end &&
             l.body_end <= text.size());
  FUZZ_CHECK(text.compare(l.marker_offset, kMarkerLength,
                          l.loader_form ? kMarkerLoader : kMarkerDirect) == 0);
  if (l.loader_form) {
    FUZZ_CHECK(l.direct_start == marker_end && l.direct_end == marker_end);
  } else {
    FUZZ_CHECK(l.direct_end - l.direct_start == kDirectStartLength);
    FUZZ_CHECK(at_line_start(text, l.direct_start));
    FUZZ_CHECK(text.compare(l.direct_start, kDirectStartLength, inst_direct_start) == 0);
  }
  FUZZ_CHECK(at_line_start(text, l.body_start));
  FUZZ_CHECK(text.substr(l.body_start, l.body_end - l.body_start) ==
             rendered_body(network, usb, l.loader_form));
  FUZZ_CHECK(l.exact == (text == rendered(network, usb, l.loader_form)));
  FUZZ_CHECK(text.compare(0, 10, "#!/bin/sh\n") == 0 || text.compare(0, 12, "#!/bin/bash\n") == 0);
}

void check_prefix(const std::string& text) {
  size_t second = 0;
  const size_t prefix = inst_apps_prefix(text.data(), text.size(), &second);
  if (prefix == 0) return;
  FUZZ_CHECK(second == 10 || second == 12);
  FUZZ_CHECK(second + prefix <= text.size() && text[second + prefix - 1] == '\n');
  const std::string shared = text.substr(second, prefix);
  const bool loader = shared.compare(0, kLoaderLength, shared_apps_loader) == 0;
  const std::string rest = shared.substr(loader ? kLoaderLength : 0);
  FUZZ_CHECK(rest.empty() || rest == "# OPPO_FENRA_APPS_V1\n" ||
             (rest.compare(0, 22, "# OPPO_FENRA_BEGIN_V1\n") == 0 && rest.size() >= 22 + 20 &&
              rest.compare(rest.size() - 20, 20, "# OPPO_FENRA_END_V1\n") == 0));
}

void check_recover(const std::string& text, boot_files* env) {
  uint32_t waits[2] = {9, 9};
  if (!inst_recover_waits(*env, waits)) return;
  FUZZ_CHECK(waits[0] <= 1 && waits[1] <= 1);
  const bool loader = text.compare(12, kLoaderLength, shared_apps_loader) == 0;
  std::string expected = rendered(static_cast<int>(waits[0]), static_cast<int>(waits[1]), loader);
  if (loader) expected.insert(12, shared_apps_loader);
  FUZZ_CHECK(text == expected);
  hook_layout layout;
  FUZZ_CHECK(
      inst_hook_layout(*env, static_cast<int>(waits[0]), static_cast<int>(waits[1]), &layout) == 1);
  FUZZ_CHECK(layout.loader_form == loader && layout.exact == !loader);
}

// The install's rendering of a migrated hook: the loader is added after the
// first line when the text has none.
void check_migrate(const std::string& text, int network, int usb, const hook_layout& layout,
                   bool& text_parses, bool& text_parse_known) {
  wiped_buffer migrated;
  bool unsound = false;
  const int done = inst_migrate_hook(text.data(), text.size(), layout, migrated, &unsound);
  if (layout.loader_form) {
    FUZZ_CHECK(done == 1 && std::string(migrated.data(), migrated.size()) == text);
    return;
  }
  // Refused exactly when the lines meeting where the block was form another
  // direct start block or body.
  std::string naive = text.substr(0, layout.direct_start) + text.substr(layout.direct_end);
  naive.replace(layout.marker_offset, kMarkerLength, kMarkerLoader);
  const std::string body = text.substr(layout.body_start, layout.body_end - layout.body_start);
  const bool ambiguous =
      naive.find(inst_direct_start) != std::string::npos ||
      naive.find(body) != layout.body_start - kDirectStartLength ||
      naive.find(body, layout.body_start - kDirectStartLength + 1) != std::string::npos;
  const bool detachable = inst_hook_detachable(text.data(), text.size(), layout, false) == 1;
  FUZZ_CHECK(done == (ambiguous || !detachable ? 0 : 1));
  FUZZ_CHECK(unsound == !detachable);
  if (!done) return;
  std::string out(migrated.data(), migrated.size());
  FUZZ_CHECK(out == naive);
  size_t loader = 0;
  const char* message = inst_error;
  const int loader_ok = inst_loader_prefix(out.data(), out.size(), &loader);
  inst_error = message;
  FUZZ_CHECK(loader_ok == 1);
  if (loader == 0) {
    wiped_buffer with_loader;
    if (!inst_add_prologue(out.data(), out.size(), shared_apps_loader, kLoaderLength,
                           with_loader)) {
      FUZZ_CHECK(out.size() + kLoaderLength > kBootTextLimit);
      return;
    }
    out.assign(with_loader.data(), with_loader.size());
  }
  boot_files env;
  make_env(out, &env);
  hook_layout again;
  FUZZ_CHECK(inst_hook_layout(env, network, usb, &again) == 1);
  FUZZ_CHECK(again.loader_form);
  check_layout(out, network, usb, again);

  if (!text_parse_known) {
    text_parses = fuzz_shell_parses(text.data(), text.size());
    text_parse_known = true;
  }
  if (text_parses) FUZZ_CHECK(fuzz_shell_parses(out.data(), out.size()));
}

bool has_trace(const std::string& t) {
  return t.find(kMarkerDirect) != std::string::npos || t.find(kMarkerLoader) != std::string::npos ||
         t.find(kRuntimeEntry) != std::string::npos;
}

// The saved text as the quoted argument of eval, each ' written '\''.
std::string eval_quoted(const std::string& saved) {
  std::string out = " eval '";
  for (char c : saved) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool ends_with(const std::string& t, const std::string& end) {
  return t.size() >= end.size() && t.compare(t.size() - end.size(), end.size(), end) == 0;
}

void check_restore(const std::string& text, boot_files* env, int network, int usb,
                   const hook_layout& layout, const std::string& saved, bool keep_waits,
                   bool& text_parses, bool& text_parse_known) {
  const size_t marker_end = layout.marker_offset + kMarkerLength;
  // The user's text in order, without the marker line, the direct start block
  // and the body.
  const std::string before = text.substr(0, layout.marker_offset) +
                             text.substr(marker_end, layout.direct_start - marker_end) +
                             text.substr(layout.direct_end, layout.body_start - layout.direct_end);
  const std::string after = text.substr(layout.body_end);
  const std::string hook = rendered(network, usb, layout.loader_form);
  size_t first = 0;
  const bool shebang = boot_shebang(text.data(), text.size(), &first) == 1;
  FUZZ_CHECK(shebang);
  const char* message = inst_error;
  size_t second = 0;
  const size_t prefix = inst_apps_prefix(text.data(), text.size(), &second);
  inst_error = message;
  const bool untouched =
      !keep_waits && !layout.exact && prefix != 0 &&
      text.compare(second + prefix, std::string::npos, hook, 12, std::string::npos) == 0 &&
      text.size() - second - prefix == hook.size() - 12;
  const bool plain_saved =
      !saved.empty() && saved.find('\0') == std::string::npos &&
      saved.find("OPPO_FENRA_") == std::string::npos &&
      saved.find("# OPPO_APPS_") == std::string::npos &&
      (saved.compare(0, 10, "#!/bin/sh\n") == 0 || saved.compare(0, 12, "#!/bin/bash\n") == 0);
  const bool verbatim = !keep_waits && (layout.exact || (untouched && plain_saved));
  const bool traces = has_trace(saved) || (!verbatim && has_trace(before + after));
  const bool detachable = inst_hook_detachable(text.data(), text.size(), layout, true) == 1;

  wiped_buffer restored;
  bool unsound = false;
  if (!inst_restore_hook(*env, layout, saved.data(), saved.size(), keep_waits, restored,
                         &unsound)) {
    if (unsound) {
      FUZZ_CHECK(traces || (!verbatim && !detachable));
    } else {
      // Only a result past the read limit (no randomness shortage here).
      FUZZ_CHECK(text.size() + saved.size() * 4 + 256 > kBootTextLimit);
    }
    return;
  }
  FUZZ_CHECK(!unsound && !traces && (verbatim || detachable));
  const std::string out(restored.data(), restored.size());
  FUZZ_CHECK(out.size() <= kBootTextLimit);
  // What the uninstall's own check reads as an overlay without the application.
  FUZZ_CHECK(!inst_has_morvia_hook(out.data(), out.size()) && !has_trace(out));
  if (!keep_waits && layout.exact) {
    FUZZ_CHECK(out == saved);
  } else if (untouched && plain_saved) {
    const size_t nl = saved.find('\n') + 1;
    FUZZ_CHECK(out == saved.substr(0, nl) + text.substr(second, prefix) + saved.substr(nl));
  } else {
    std::string waits;
    if (keep_waits) {
      const std::string body = rendered_body(network, usb, layout.loader_form);
      waits = body.substr(2, body.find("\n if [ -r '") + 1 - 2);
    }
    const std::string lead = before + "(\n" + waits + " oppo_morvia_user_";
    FUZZ_CHECK(out.compare(0, lead.size(), lead) == 0);
    FUZZ_CHECK(out.size() >= lead.size() + 16);
    const std::string name = out.substr(lead.size(), 16);
    const std::string head = lead + name + "() {\n :\n";
    const std::string tail = "\n }\n oppo_morvia_user_" + name + "\n) &\n" + after;
    FUZZ_CHECK(out.size() >= head.size() + tail.size());
    FUZZ_CHECK(out.compare(0, head.size(), head) == 0 && ends_with(out, tail));
    const std::string inner = out.substr(head.size(), out.size() - head.size() - tail.size());
    const bool must_quote = saved.find("<<") != std::string::npos || ends_with(saved, "\\") ||
                            ends_with(saved, "# OPPO_MORVIA_MANAGED_V1") ||
                            ends_with(saved, "# OPPO_MORVIA_MANAGED_V2");
    FUZZ_CHECK(inner == (must_quote ? eval_quoted(saved) : saved));
  }
  if (text_parse_known && !text_parses) return;
  if (!fuzz_shell_parses(saved.data(), saved.size())) return;
  if (!text_parse_known) {
    text_parses = fuzz_shell_parses(text.data(), text.size());
    text_parse_known = true;
  }
  if (text_parses) FUZZ_CHECK(fuzz_shell_parses(out.data(), out.size()));
}

void assemble(uint8_t choice, const std::vector<std::string>& pieces, std::string& text,
              std::string& saved) {
  const bool loader_form = (choice & kLoaderForm) != 0;
  const std::string hook =
      rendered((choice & kNetwork) ? 1 : 0, (choice & kUsb) ? 1 : 0, loader_form);
  auto piece = [&](size_t i) { return i < pieces.size() ? pieces[i] : std::string(); };
  const size_t marker_at = 12;
  const size_t direct_at = marker_at + kMarkerLength;
  const size_t body_at = hook.find("\n(\n") + 1;
  const size_t exit_at = hook.size() - strlen("exit 0\n");
  text = (choice & kShShebang) ? "#!/bin/sh\n" : "#!/bin/bash\n";
  if (choice & kWithLoader) text += shared_apps_loader;
  text += piece(0);
  text += hook.substr(marker_at, kMarkerLength);
  text += piece(1);
  text += hook.substr(direct_at, body_at - direct_at);
  text += piece(2);
  text += hook.substr(body_at, exit_at - body_at);
  text += piece(3);
  if (choice & kExitTail) text += "exit 0\n";
  saved = piece(4).empty() ? std::string(kStockSaved) : piece(4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  const char* rest = reinterpret_cast<const char*>(data + 1);
  const size_t rest_size = size - 1;
  std::string text;
  std::string saved;
  if (choice & kRaw) {
    text.assign(rest, rest_size);
    saved = kStockSaved;
  } else {
    std::vector<std::string> pieces;
    size_t from = 0;
    while (pieces.size() < 5 && from <= rest_size) {
      const void* nul = memchr(rest + from, '\0', rest_size - from);
      const size_t to = nul ? static_cast<size_t>(static_cast<const char*>(nul) - rest) : rest_size;
      pieces.emplace_back(rest + from, to - from);
      from = to + 1;
    }
    assemble(choice, pieces, text, saved);
  }
  if (text.size() > kBootTextLimit || saved.size() > kBootTextLimit) return 0;

  const char* message = inst_error;
  boot_files env;
  make_env(text, &env);
  check_prefix(text);
  check_recover(text, &env);
  // Without the slow checks the shell is never asked: the text counts as one
  // that does not parse, which asks nothing of the outputs.
  bool text_parses = false;
  bool text_parse_known = !fuzz_slow_checks(data, size);
  for (int network = 0; network < 2; ++network) {
    for (int usb = 0; usb < 2; ++usb) {
      hook_layout layout;
      if (!inst_hook_layout(env, network, usb, &layout)) continue;
      check_layout(text, network, usb, layout);
      check_migrate(text, network, usb, layout, text_parses, text_parse_known);
      check_restore(text, &env, network, usb, layout, saved, (choice & kKeepWaits) != 0,
                    text_parses, text_parse_known);
    }
  }
  inst_boot_clear(&env);
  inst_error = message;
  return 0;
}
