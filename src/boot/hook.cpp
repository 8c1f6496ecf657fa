/*
 * Renders the shell hook placed in autostart.sh and locates an existing one in a text that was
 * read. inst_hook fills MORVIA_HOOK_TEMPLATE with a marker, the direct start block in the direct
 * form, the two waits and kOverlayPath. inst_hook_layout renders the same hook and finds its
 * marker, start block and body, each as a single occurrence at a line start; inst_hook_owned adds
 * the record's checks. inst_hook_detachable uses shell_scan to confirm those pieces stand as whole
 * commands. inst_migrate_hook turns a direct hook into the loader form, and inst_recover_waits
 * matches exact renderings. The prefix helpers accept only the shared loader and a known block
 * before the hook.
 */
#include "boot/hook.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/error.h"
#include "boot/env.h"
#include "boot/profile_data.h"
#include "boot/shell.h"
#include "boot/text.h"
#include "digest/sha256.h"
#include "fs/private.h"

// A literal, so that the compiler checks the arguments against it.
#define MORVIA_HOOK_TEMPLATE                                                                 \
  "#!/bin/bash\n"                                                                            \
  "%s%s(\n"                                                                                  \
  " if [ '%d' = 1 ]; then\n"                                                                 \
  "  morvia_count=0\n"                                                                       \
  "  while ! ip route | grep -q -F eth0; do\n"                                               \
  "   sleep 1; morvia_count=$((morvia_count + 1)); [ \"$morvia_count\" -ge 30 ] && exit 0\n" \
  "  done\n"                                                                                 \
  " fi\n"                                                                                    \
  " if [ '%d' = 1 ]; then\n"                                                                 \
  "  morvia_count=0\n"                                                                       \
  "  while ! '%s/bin/df' | grep -q -F /dev/sda1; do\n"                                       \
  "   sleep 1; morvia_count=$((morvia_count + 1)); [ \"$morvia_count\" -ge 30 ] && exit 0\n" \
  "  done\n"                                                                                 \
  " fi\n"                                                                                    \
  " if [ -r '%s/.oppo-morvia-autostart.saved' ]; then\n"                                     \
  "  . '%s/.oppo-morvia-autostart.saved'\n"                                                  \
  " fi\n"                                                                                    \
  ") &\n"                                                                                    \
  "exit 0\n"

// The same literal that inst_hook passes to snprintf, exported for comparison elsewhere.
const char inst_hook_template[] = MORVIA_HOOK_TEMPLATE;

namespace {

constexpr char kLoaderTag[] = "# OPPO_APPS_";
constexpr char kFenraTag[] = "OPPO_FENRA_";
constexpr char kFenraLine[] = "# OPPO_FENRA_APPS_V1\n";
constexpr char kFenraBegin[] = "# OPPO_FENRA_BEGIN_V1\n";
constexpr char kFenraEndLine[] = "\n# OPPO_FENRA_END_V1\n";
constexpr char kBash[] = "#!/bin/bash\n";
constexpr size_t kBashLength = sizeof kBash - 1;
constexpr char kExit[] = "exit 0\n";
constexpr size_t kExitLength = sizeof kExit - 1;

// The body of a rendered hook: from its line "(" through ") &". The rendering
// is "#!/bin/bash\n", the marker, the direct start block in the direct form,
// the body and "exit 0\n".
void rendered_body(const wiped_buffer& hook, bool loader_form, size_t* from, size_t* to) {
  *from = kBashLength + kMarkerLength + (loader_form ? 0 : kDirectStartLength);
  *to = hook.size() - kExitLength;
}

// A zero length still allocates an empty buffer, and memcpy is skipped.
int copy_text(const char* text, size_t length, wiped_buffer& out) {
  if (!out.allocate(length)) return 0;
  if (length != 0) memcpy(out.data(), text, length);
  return 1;
}

// The one occurrence of needle in the text, at the start of a line and at or
// after from; kNotFound when it is missing, elsewhere or repeated.
size_t single_line_start(const char* text, size_t length, const char* needle, size_t n,
                         size_t from) {
  // boot_find gives the first occurrence, so if needle appears at 10 and 50 and from is 40, the
  // result is kNotFound. Offset 0 is refused too, which also keeps text[at - 1] in range.
  const size_t at = boot_find(text, length, needle, n);
  if (at == kNotFound || at == 0 || at < from || text[at - 1] != '\n') return kNotFound;
  // The search restarts at at + 1, so an overlapping second occurrence also counts as a repeat.
  if (boot_find(text, length, needle, n, at + 1) != kNotFound) return kNotFound;
  return at;
}

bool fenra_digest_known(const char* block, size_t length) {
  char digest[kDigestText];
  inst_hash(block, length, digest);
  // Null entries in boot_fenra_digests are skipped and never match.
  for (const char* known : boot_fenra_digests) {
    if (known != nullptr && strcmp(digest, known) == 0) return true;
  }
  return false;
}

// A record's wait value: 0 when the member is absent, duplicated or not an
// integer; -1 for an integer other than 0 or 1, which no hook of ours carries.
int record_wait(const json_val* record, const char* name) {
  int64_t v = 0;
  if (!json_int(field(record, name), &v)) return 0;
  // Example: 2 gives -1, which makes inst_hook_owned refuse the record.
  return v == 0 || v == 1 ? static_cast<int>(v) : -1;
}

}  // namespace

int inst_hook(int network, int usb, bool loader_form, wiped_buffer& out) {
  char text[kHookLimit];
  const int n = snprintf(
      text, sizeof text, MORVIA_HOOK_TEMPLATE, loader_form ? kMarkerLoader : kMarkerDirect,
      loader_form ? "" : inst_direct_start, network, usb, kOverlayPath, kOverlayPath, kOverlayPath);
  // A negative result is an encoding error and n >= sizeof text means truncation; both yield 0
  // with out untouched.
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) return 0;
  return copy_text(text, static_cast<size_t>(n), out);
}

int inst_loader_prefix(const char* text, size_t length, size_t* loader_length) {
  // With no kLoaderTag anywhere there is no loader, which is a success with length 0.
  if (!boot_contains(text, length, kLoaderTag)) {
    *loader_length = 0;
    return 1;
  }
  const char* nl = static_cast<const char*>(memchr(text, '\n', length));
  if (nl != nullptr) {
    const size_t start = static_cast<size_t>(nl - text) + 1;
    // The loader must begin right after the first line and be followed by no further kLoaderTag;
    // any other position sets the error and returns 0.
    if (boot_at(text, length, start, shared_apps_loader, kLoaderLength) &&
        boot_search(text, length, kLoaderTag, start + kLoaderLength) == kNotFound) {
      *loader_length = kLoaderLength;
      return 1;
    }
  }
  return inst_fail("shared application loader changed; boot files preserved");
}

size_t inst_apps_prefix(const char* text, size_t length, size_t* second_line) {
  size_t first = 0;
  // 0 is returned both for a failure and for a text with no shared prefix.
  if (!boot_shebang(text, length, &first)) return 0;
  size_t prefix = 0;
  if (!inst_loader_prefix(text, length, &prefix)) return 0;
  if (second_line != nullptr) *second_line = first;

  const size_t at = first + prefix;
  if (boot_at(text, length, at, kFenraLine, sizeof kFenraLine - 1)) {
    // The single line counts only if no further kFenraTag follows it; otherwise the prefix stops
    // before it.
    if (boot_search(text, length, kFenraTag, at + sizeof kFenraLine - 1) == kNotFound) {
      prefix += sizeof kFenraLine - 1;
    }
    return prefix;
  }
  if (!boot_at(text, length, at, kFenraBegin, sizeof kFenraBegin - 1)) return prefix;
  // The end line is searched from the begin line's own newline, so that an
  // end line right after it is found.
  const size_t end_nl = boot_search(text, length, kFenraEndLine, at + sizeof kFenraBegin - 2);
  if (end_nl == kNotFound) return prefix;
  // Just past the newline that ends the end line.
  const size_t block_end = end_nl + sizeof kFenraEndLine - 1;
  if (boot_search(text, length, kFenraTag, block_end) != kNotFound) return prefix;
  // A block with an unknown digest is left out of the prefix; this does not fail.
  if (!fenra_digest_known(text + at, block_end - at)) return prefix;
  return prefix + (block_end - at);
}

int inst_add_prologue(const char* text, size_t length, const char* inserted, size_t inserted_length,
                      wiped_buffer& out) {
  const char* nl = text == nullptr ? nullptr : static_cast<const char*>(memchr(text, '\n', length));
  if (nl == nullptr) return 0;
  size_t total = 0;
  // Refuses a sum that overflows or passes kBootTextLimit before anything is allocated.
  if (__builtin_add_overflow(length, inserted_length, &total) || total > kBootTextLimit) return 0;
  if (!out.allocate(total)) return 0;
  // inserted goes right after the first line: "#!/bin/bash\nX" with "Y\n" gives head 12 and the
  // result "#!/bin/bash\nY\nX".
  const size_t head = static_cast<size_t>(nl - text) + 1;
  memcpy(out.data(), text, head);
  if (inserted_length != 0) memcpy(out.data() + head, inserted, inserted_length);
  memcpy(out.data() + head + inserted_length, text + head, length - head);
  return 1;
}

int inst_has_morvia_hook(const char* text, size_t length) {
  return boot_contains(text, length, kMarkerDirect) || boot_contains(text, length, kMarkerLoader);
}

int inst_hook_layout(const boot_files& env, int network, int usb, hook_layout* out) {
  const char* text = env.autostart.data();
  const size_t length = env.autostart.size();
  if (text == nullptr || length == 0 || boot_has_nul(text, length)) return 0;
  // The file status must pass fs_guarded before the text is examined.
  if (!fs_guarded(env.autostart_status)) return 0;
  size_t first = 0;
  if (!boot_shebang(text, length, &first)) return 0;

  hook_layout layout;
  // The form is chosen by whether kMarkerLoader appears anywhere; that marker must then occur
  // once, at a line start.
  layout.loader_form = boot_contains(text, length, kMarkerLoader);
  const char* marker = layout.loader_form ? kMarkerLoader : kMarkerDirect;
  layout.marker_offset = single_line_start(text, length, marker, kMarkerLength, 0);
  if (layout.marker_offset == kNotFound) return 0;

  size_t loader = 0;
  if (!inst_loader_prefix(text, length, &loader)) return 0;
  // The loader form needs the shared loader and no trace of the direct marker or the direct start
  // block.
  if (layout.loader_form && (loader == 0 || boot_contains(text, length, kMarkerDirect) ||
                             boot_contains(text, length, inst_direct_start))) {
    return 0;
  }

  wiped_buffer hook;
  // The hook is rendered with the given waits, so a text that was written with other waits has no
  // matching body and yields 0.
  if (!inst_hook(network, usb, layout.loader_form, hook)) return 0;
  size_t body_from = 0;
  size_t body_to = 0;
  rendered_body(hook, layout.loader_form, &body_from, &body_to);

  const size_t marker_end = layout.marker_offset + kMarkerLength;
  layout.direct_start = marker_end;
  layout.direct_end = marker_end;
  if (!layout.loader_form) {
    // The direct start block is searched for only after the marker's end.
    layout.direct_start =
        single_line_start(text, length, inst_direct_start, kDirectStartLength, marker_end);
    if (layout.direct_start == kNotFound) return 0;
    layout.direct_end = layout.direct_start + kDirectStartLength;
  }
  // The rendered body must occur once, at a line start, after the direct start block, or after the
  // marker in the loader form.
  layout.body_start = single_line_start(text, length, hook.data() + body_from, body_to - body_from,
                                        layout.direct_end);
  if (layout.body_start == kNotFound) return 0;
  layout.body_end = layout.body_start + (body_to - body_from);
  // exact holds only when the whole file is byte for byte the rendering, with no loader or other
  // lines.
  layout.exact = length == hook.size() && memcmp(text, hook.data(), length) == 0;
  *out = layout;
  return 1;
}

int inst_hook_owned(const boot_files& env, const json_val* record, const char* release,
                    hook_layout* out) {
  // An empty object counts as no record.
  if (record == nullptr || !record->IsObject() || record->MemberCount() == 0) return 0;
  const char* managed = text(field(record, "managed_script"), 64);
  // The managed digest must be exactly 64 hexadecimal characters.
  if (managed == nullptr || !inst_hex(managed, 64)) return 0;
  const int network = record_wait(record, "network");
  const int usb = record_wait(record, "usb");
  if (network < 0 || usb < 0) return 0;

  hook_layout layout;
  if (!inst_hook_layout(env, network, usb, &layout)) return 0;
  // Owned when the file's current digest equals the one the record holds.
  bool owned = strcmp(managed, env.autostart_digest) == 0;
  if (!owned) {
    // Edited outside the owned blocks: acceptable only once the installation
    // of the expected release completed.
    const json_val* installed = field(record, "installed");
    const char* recorded = text(field(record, "release"), 32);
    owned = installed != nullptr && installed->IsBool() && installed->GetBool() &&
            recorded != nullptr && release != nullptr && strcmp(recorded, release) == 0;
  }
  if (!owned) return 0;
  *out = layout;
  return 1;
}

int inst_hook_detachable(const char* text, size_t length, const hook_layout& layout, bool restore) {
  const size_t marker_end = layout.marker_offset + kMarkerLength;
  // The layout must be ordered marker, direct start, body and lie within the text; any other
  // layout gives 0.
  if (text == nullptr || layout.marker_offset >= length || marker_end > layout.direct_start ||
      layout.direct_start > layout.direct_end || layout.direct_end > layout.body_start ||
      layout.body_start > layout.body_end || layout.body_end > length) {
    return 0;
  }
  // The shared prefix is the loader's and a known Fenra block's, whole and
  // complete; the first line is a comment. Asking for the prefix is a
  // question, not a failure: the message stays.
  const char* message = inst_error;
  // inst_apps_prefix may set the error text through inst_loader_prefix; it is put back right
  // after.
  size_t second = 0;
  const size_t prefix = inst_apps_prefix(text, length, &second);
  inst_error = message;
  size_t from = prefix != 0 ? second + prefix : 0;
  // A prefix that runs past the marker is ignored, and the scan starts from the beginning instead.
  if (from > layout.marker_offset) from = 0;

  shell_scan scan(text, length, from);
  // The scan must reach the marker in order and find it at a line start.
  if (!scan.read_to(layout.marker_offset) || !scan.at_line_start()) return 0;
  scan.skip_comment(marker_end);
  if (!layout.loader_form) {
    if (!scan.read_to(layout.direct_start) || !scan.top_level()) return 0;
    scan.skip_command(layout.direct_end);
  }
  // Without restore, only the marker and the direct start block are checked.
  if (!restore) return 1;
  if (!scan.read_to(layout.body_start) || !scan.command_position()) return 0;
  scan.skip_command(layout.body_end);
  // If the top level is not reached right after the body, the rest of the text must bring the scan
  // back to it.
  if (scan.top_level()) return 1;
  return scan.read_to(length) && scan.top_level() ? 1 : 0;
}

int inst_migrate_hook(const char* text, size_t length, const hook_layout& layout, wiped_buffer& out,
                      bool* unsound) {
  // A hook in the loader form is already migrated and is copied unchanged.
  if (layout.loader_form) return copy_text(text, length, out);
  const size_t marker_end = layout.marker_offset + kMarkerLength;
  if (layout.direct_start < marker_end ||
      layout.direct_end != layout.direct_start + kDirectStartLength || layout.direct_end > length ||
      !boot_at(text, length, layout.marker_offset, kMarkerDirect, kMarkerLength) ||
      !boot_at(text, length, layout.direct_start, inst_direct_start, kDirectStartLength)) {
    return 0;
  }
  if (layout.body_start < layout.direct_end || layout.body_end < layout.body_start ||
      layout.body_end > length) {
    return 0;
  }
  // unsound is set only here, when the text cannot be cut safely; a layout that does not match
  // returns 0 without it.
  if (!inst_hook_detachable(text, length, layout, false)) {
    if (unsound != nullptr) *unsound = true;
    return 0;
  }
  wiped_buffer migrated;
  // The result is shorter than the text by exactly the direct start block.
  if (!migrated.allocate(length - kDirectStartLength)) return 0;
  char* p = migrated.data();
  // Copies the text before the block, then the text after it, so the marker is left at its old
  // offset.
  memcpy(p, text, layout.direct_start);
  memcpy(p + layout.direct_start, text + layout.direct_end, length - layout.direct_end);
  // Both markers are written with kMarkerLength bytes, so the new marker fits in place of the old
  // one.
  memcpy(p + layout.marker_offset, kMarkerLoader, kMarkerLength);
  // The lines around the removed block meet: they must not form a new direct
  // start block or a second body, or the next run would no longer recognise
  // the hook it wrote.
  const size_t body_length = layout.body_end - layout.body_start;
  // The body moves left by the removed block's length.
  const size_t body_at = layout.body_start - kDirectStartLength;
  if (boot_contains(migrated.data(), migrated.size(), inst_direct_start) ||
      boot_find(migrated.data(), migrated.size(), text + layout.body_start, body_length) !=
          body_at ||
      boot_find(migrated.data(), migrated.size(), text + layout.body_start, body_length,
                body_at + 1) != kNotFound) {
    return 0;
  }
  out = static_cast<wiped_buffer&&>(migrated);
  return 1;
}

int inst_recover_waits(const boot_files& env, uint32_t waits[2]) {
  const struct stat& st = env.autostart_status;
  // Recovery accepts only a file whose status passes fs_owned_exactly with 0700.
  if (!fs_owned_exactly(st, 0700)) return 0;
  const char* text = env.autostart.data();
  const size_t length = env.autostart.size();
  size_t loader = 0;
  if (!inst_loader_prefix(text, length, &loader)) return 0;
  // The text must begin with the exact "#!/bin/bash\n" line that every rendering starts with.
  if (!boot_at(text, length, 0, kBash, kBashLength)) return 0;

  // Every combination of the two 0/1 waits is tried.
  static constexpr uint32_t kPairs[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  for (const auto& pair : kPairs) {
    wiped_buffer hook;
    if (!inst_hook(static_cast<int>(pair[0]), static_cast<int>(pair[1]), loader != 0, hook)) {
      return 0;
    }
    const size_t rest = hook.size() - kBashLength;
    // The text must be the shebang, then the loader of length L, then the rendering's remainder;
    // the comparison starts at kBashLength + L in the text and at kBashLength in the hook.
    if (length == hook.size() + loader &&
        memcmp(text + kBashLength + loader, hook.data() + kBashLength, rest) == 0) {
      waits[0] = pair[0];
      waits[1] = pair[1];
      return 1;
    }
  }
  return 0;
}
