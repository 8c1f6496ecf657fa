#include "boot/saved.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/error.h"
#include "base/paths.h"
#include "base/report.h"
#include "base/wipe.h"
#include "boot/env.h"
#include "boot/hook.h"
#include "boot/profile_data.h"
#include "boot/text.h"
#include "fs/private.h"
#include "fs/read.h"
#include "package/manifest.h"

namespace {

constexpr char kUnavailable[] = "saved user startup unavailable; boot files preserved";
constexpr char kUnsafe[] = "saved user startup is unsafe; changes preserved";
constexpr char kChanged[] =
    "saved user startup changed during an incomplete installation; preserved";
constexpr char kExit[] = "exit 0\n";
constexpr char kWaitsEnd[] = "\n if [ -r '";

bool same_text(const char* a, const char* b) {
  return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

// 1 when the record vouches for the saved text with this digest; prints the
// notice when it does so only as the user's edit after a completed install.
int record_vouches(const json_val* record, const char* release, const char* digest) {
  if (same_text(text(field(record, "original_script"), 64), digest)) return 1;
  const json_val* installed = field(record, "installed");
  if (same_text(text(field(record, "release"), 32), release) && installed != nullptr &&
      installed->IsBool() && installed->GetBool()) {
    inst_report("INSTALL_USER_AUTOSTART preserved=1\n");
    return 1;
  }
  return 0;
}

// The pieces of the restored text, appended in order into one buffer.
struct builder {
  wiped_buffer buf;
  size_t used = 0;
  bool ok = true;

  explicit builder(size_t capacity) { ok = buf.allocate(capacity); }
  void add(const char* p, size_t n) {
    if (!ok || n > buf.size() - used) {
      ok = false;
      return;
    }
    if (n != 0) memcpy(buf.data() + used, p, n);
    used += n;
  }
};

// A text that ends in a marker's words without its newline: the wrapper's
// tail begins with a newline, which would complete the marker line, and the
// restored file would read as still carrying the hook.
bool ends_in_marker(const char* saved, size_t saved_length) {
  constexpr size_t n = kMarkerLength - 1;
  return saved_length >= n && (memcmp(saved + saved_length - n, kMarkerDirect, n) == 0 ||
                               memcmp(saved + saved_length - n, kMarkerLoader, n) == 0);
}

// A saved text that a function body cannot hold verbatim: a here-document
// (one the file's end closed would swallow the wrapper's tail), a final
// backslash without a newline (it would join the tail's first line) or a
// final marker without its newline (above); quoted, the closing quote comes
// between the text and the tail. Any "<<" counts, in a string or a comment
// too: a needless quoting costs nothing, a missed one makes the whole
// autostart.sh unparseable.
bool needs_quoting(const char* saved, size_t saved_length) {
  return boot_contains(saved, saved_length, "<<") ||
         (saved_length != 0 && saved[saved_length - 1] == '\\') ||
         ends_in_marker(saved, saved_length);
}

// The saved text as one single-quoted word for eval: every quote becomes
// '\'' and nothing else is special inside the quotes, so the word parses
// whatever the text holds; the text itself is parsed only when it runs, as it
// was when it was the whole file.
void add_quoted(builder& b, const char* saved, size_t saved_length) {
  b.add(" eval '", 7);
  size_t from = 0;
  for (size_t i = 0; i < saved_length; ++i) {
    if (saved[i] != '\'') continue;
    b.add(saved + from, i - from);
    b.add("'\\''", 4);
    from = i + 1;
  }
  b.add(saved + from, saved_length - from);
  b.add("'", 1);
}

int restore_wrapped(const char* cur, size_t length, const hook_layout& layout, const char* saved,
                    size_t saved_length, bool keep_waits, wiped_buffer& out) {
  char name[17];
  if (!cfg_nonce(name)) return 0;
  char head[64];
  char tail[64];
  const int head_n = snprintf(head, sizeof head, " oppo_morvia_user_%s() {\n :\n", name);
  const int tail_n = snprintf(tail, sizeof tail, "\n }\n oppo_morvia_user_%s\n) &\n", name);
  if (head_n <= 0 || tail_n <= 0 || static_cast<size_t>(head_n) >= sizeof head ||
      static_cast<size_t>(tail_n) >= sizeof tail) {
    return 0;
  }

  // The wait tests: the body's lines after "(" up to the saved startup's test.
  size_t waits_from = 0;
  size_t waits_to = 0;
  if (keep_waits) {
    const char* body = cur + layout.body_start;
    const size_t body_length = layout.body_end - layout.body_start;
    if (!boot_at(body, body_length, 0, "(\n", 2)) return 0;
    const size_t hit = boot_search(body, body_length, kWaitsEnd, 1);
    if (hit == kNotFound) return 0;
    waits_from = layout.body_start + 2;
    waits_to = layout.body_start + hit + 1;
  }

  builder b(kBootTextLimit);
  b.add(cur, layout.marker_offset);
  b.add(cur + layout.marker_offset + kMarkerLength,
        layout.direct_start - (layout.marker_offset + kMarkerLength));
  b.add(cur + layout.direct_end, layout.body_start - layout.direct_end);
  b.add("(\n", 2);
  b.add(cur + waits_from, waits_to - waits_from);
  b.add(head, static_cast<size_t>(head_n));
  if (needs_quoting(saved, saved_length)) {
    add_quoted(b, saved, saved_length);
  } else {
    b.add(saved, saved_length);
  }
  b.add(tail, static_cast<size_t>(tail_n));
  b.add(cur + layout.body_end, length - layout.body_end);
  secure_wipe(name, sizeof name);
  if (!b.ok) return 0;
  b.buf.truncate(b.used);
  out = std::move(b.buf);
  return 1;
}

}  // namespace

int inst_saved_read(int overlay, const json_val* record, const char* release,
                    wiped_buffer& text_out, char digest_out[kDigestText]) {
  text_out.reset();
  wiped_buffer saved;
  struct stat st {};
  if (!inst_read(overlay, kSavedStartup, kRecordLimit, saved, &st)) return inst_fail(kUnavailable);
  if (!fs_guarded(st) || saved.size() == 0 || boot_has_nul(saved.data(), saved.size())) {
    return inst_fail(kUnsafe);
  }
  char digest[kDigestText];
  inst_hash(saved.data(), saved.size(), digest);
  if (record != nullptr) {
    if (!record_vouches(record, release, digest)) return inst_fail(kChanged);
  } else {
    if (!fs_owned_exactly(st, 0600)) return inst_fail(kUnsafe);
    if (!same_text(digest, boot_stock_startup_digest)) return inst_fail(kChanged);
  }
  memcpy(digest_out, digest, kDigestText);
  text_out = std::move(saved);
  return 1;
}

int inst_known_starter(const char* digest, const package_record* package) {
  if (digest == nullptr) return 0;
  if (package != nullptr && same_text(digest, package_starter(package))) return 1;
  for (const char* known : boot_starter_digests) {
    if (same_text(digest, known)) return 1;
  }
  return 0;
}

int inst_overlay_detached(int overlay, const char* autostart, size_t length) {
  if (inst_has_morvia_hook(autostart, length) || boot_contains(autostart, length, kRuntimeEntry)) {
    return 0;
  }
  struct stat st {};
  return fstatat(overlay, kSavedStartup, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

namespace {

// The cases in order; the wrapped one only when the user's lines keep their
// meaning without the owned blocks around them.
int build_restore(const boot_files& env, const hook_layout& layout, const char* saved,
                  size_t saved_length, bool keep_waits, wiped_buffer& out, bool* unsound) {
  const char* cur = env.autostart.data();
  const size_t length = env.autostart.size();
  const size_t marker_end = layout.marker_offset + kMarkerLength;
  // The layout must describe this text: blocks in order and inside it.
  if (cur == nullptr || saved == nullptr || layout.marker_offset > length ||
      marker_end > layout.direct_start || layout.direct_start > layout.direct_end ||
      layout.direct_end > layout.body_start || layout.body_start > layout.body_end ||
      layout.body_end > length) {
    return 0;
  }

  if (!keep_waits && layout.exact) {
    if (!out.allocate(saved_length)) return 0;
    if (saved_length != 0) memcpy(out.data(), saved, saved_length);
    return 1;
  }

  if (!keep_waits) {
    // Reading the prefix is a question, not a failure of the restore: keep
    // the message the caller had.
    const char* message = inst_error;
    size_t second = 0;
    const size_t prefix = inst_apps_prefix(cur, length, &second);
    inst_error = message;
    size_t saved_first = 0;
    const bool untouched = prefix != 0 && second + prefix == layout.marker_offset &&
                           layout.direct_start == marker_end &&
                           layout.body_start == layout.direct_end &&
                           length - layout.body_end == sizeof kExit - 1 &&
                           boot_at(cur, length, layout.body_end, kExit, sizeof kExit - 1);
    const bool plain_saved = saved_length != 0 && !boot_has_nul(saved, saved_length) &&
                             !boot_contains(saved, saved_length, "OPPO_FENRA_") &&
                             !boot_contains(saved, saved_length, "# OPPO_APPS_") &&
                             boot_shebang(saved, saved_length, &saved_first);
    if (untouched && plain_saved) {
      return inst_add_prologue(saved, saved_length, cur + second, prefix, out);
    }
  }
  if (!inst_hook_detachable(cur, length, layout, true)) {
    *unsound = true;
    return 0;
  }
  return restore_wrapped(cur, length, layout, saved, saved_length, keep_waits, out);
}

}  // namespace

int inst_restore_hook(const boot_files& env, const hook_layout& layout, const char* saved,
                      size_t saved_length, bool keep_waits, wiped_buffer& out, bool* unsound) {
  bool refused = false;
  wiped_buffer text;
  const int built = build_restore(env, layout, saved, saved_length, keep_waits, text, &refused);
  // The uninstall gives back a file that reads as detached, or nothing: a
  // marker or the runtime entry left in it (the user's own, in the saved text
  // or a line around the hook) would make every later run take the overlay
  // for one still carrying the application.
  if (built && (inst_has_morvia_hook(text.data(), text.size()) ||
                boot_contains(text.data(), text.size(), kRuntimeEntry))) {
    refused = true;
  }
  if (refused && unsound != nullptr) *unsound = true;
  if (!built || refused) return 0;
  out = std::move(text);
  return 1;
}
