#pragma once
// The managed autostart.sh: the exact texts this program writes into the boot
// overlay's startup script, and the recogniser that finds its own blocks again
// in a file that the user or another application may have edited since.
// Blocks of others (the shared apps loader, the Fenra blocks) are recognised
// and carried along, never altered.
//
// Every text is handled with an explicit length; results are new buffers
// owned by the caller. Only the loader check sets the error message ("shared
// application loader changed; boot files preserved"); every other failure is
// a plain 0 and the caller chooses the words.
#include <cstddef>
#include <cstdint>

#include "base/buffer.h"
#include "json/json.h"

struct boot_files;

inline constexpr char kOverlayPath[] = "/mnt/ubi_boot/jb_overlay";

// Direct form: the hook starts the application itself.
inline constexpr char kMarkerDirect[] = "# OPPO_MORVIA_MANAGED_V1\n";
// Loader form: the shared apps loader starts it through its registration.
inline constexpr char kMarkerLoader[] = "# OPPO_MORVIA_MANAGED_V2\n";
inline constexpr size_t kMarkerLength = 25;
static_assert(sizeof kMarkerDirect - 1 == kMarkerLength &&
              sizeof kMarkerLoader - 1 == kMarkerLength);

// The direct form's start of the application.
inline constexpr char inst_direct_start[] =
    "if [ -x '/mnt/ubi_boot/oppo-morvia/start.sh' ]; then\n"
    " '/mnt/ubi_boot/oppo-morvia/start.sh' < /dev/null > /dev/null 2>&1 &\n"
    "fi\n";
inline constexpr size_t kDirectStartLength = 125;
static_assert(sizeof inst_direct_start - 1 == kDirectStartLength);

// Shared by every add-on application of the boot overlay: only ever inserted
// whole or left in place. It runs each oppo-apps.d/<name>/start.sh that is a
// plain executable file in a plain directory without a `disable` entry.
inline constexpr char shared_apps_loader[] =
    "# OPPO_APPS_BEGIN_V1\n"
    "if [ \"${oppo_apps_started:-0}\" != 1 ]; then\n"
    "oppo_apps_started=1\n"
    "(\n"
    "    apps=${0%/*}/oppo-apps.d\n"
    "    [ ! -L \"$apps\" ] || exit 0\n"
    "    for entry in \"$apps\"/*/start.sh; do\n"
    "        dir=${entry%/*}\n"
    "        [ -f \"$entry\" ] && [ -x \"$entry\" ] && [ ! -L \"$entry\" ] && [ ! -L \"$dir\" ] || "
    "continue\n"
    "        [ ! -e \"$dir/disable\" ] && [ ! -L \"$dir/disable\" ] || continue\n"
    "        \"$entry\" < /dev/null > /dev/null 2>&1 &\n"
    "    done\n"
    ")\n"
    "fi\n"
    "# OPPO_APPS_END_V1\n";
inline constexpr size_t kLoaderLength = 458;
static_assert(sizeof shared_apps_loader - 1 == kLoaderLength);

// The format inst_hook fills: marker, direct start block or "", network wait,
// USB wait, then the overlay path three times.
extern const char inst_hook_template[];
// A rendered hook is always shorter than this.
inline constexpr size_t kHookLimit = 4096;
// Texts built from a file of the overlay stay within the read limit.
inline constexpr size_t kBootTextLimit = 65536;

// Where the owned blocks sit in an autostart.sh (byte offsets).
struct hook_layout {
  size_t direct_start = 0;  // loader form: the end of the marker line
  size_t direct_end = 0;    // loader form: equal to direct_start
  size_t body_start = 0;    // the line "(" of the background block
  size_t body_end = 0;      // after its line ") &"
  size_t marker_offset = 0;
  bool exact = false;        // the whole text is the freshly rendered hook
  bool loader_form = false;  // "# OPPO_MORVIA_MANAGED_V2"
};

// Renders the hook for the two wait values (the '%d' of each wait test) in
// the loader or the direct form. 1 with the text in out; 0 when allocation
// fails or the text would reach kHookLimit bytes.
int inst_hook(int network, int usb, bool loader_form, wiped_buffer& out);

// The loader check. 1 with *loader_length 0 when "# OPPO_APPS_" occurs nowhere,
// or 458 when the loader sits whole right after the first line and no further
// "# OPPO_APPS_" follows it. Otherwise (no newline, a damaged, moved or second
// loader) 0 with the error message set.
int inst_loader_prefix(const char* text, size_t length, size_t* loader_length);

// Length of the shared prefix right after the first line of a user script:
// the loader, then a recognised Fenra block (the line "# OPPO_FENRA_APPS_V1",
// or a "# OPPO_FENRA_BEGIN_V1" ... "# OPPO_FENRA_END_V1" block with one of the
// known digests), each only when no "OPPO_FENRA_" follows it. 0 when there is
// none, when the text does not begin with "#!/bin/sh" or "#!/bin/bash" and a
// newline, or when the loader check fails (its message set). second_line, when
// given, receives the offset of the second line once the text passed the
// first-line and loader checks.
size_t inst_apps_prefix(const char* text, size_t length, size_t* second_line);

// The text with inserted placed right after its first line. 0 when the text
// has no newline, the result would exceed 65536 bytes or allocation fails.
int inst_add_prologue(const char* text, size_t length, const char* inserted, size_t inserted_length,
                      wiped_buffer& out);

// 1 when either marker, with its newline, occurs anywhere in the text.
int inst_has_morvia_hook(const char* text, size_t length);

// Finds the owned blocks of env's autostart.sh for the given wait values. 1
// with out filled when the file is ours to read (owner the effective user, not
// writable by group or others, a sh or bash first line), its form's marker
// occurs once at a line start, the loader check passes (the loader form needs
// the loader and admits neither the direct marker nor the direct start block),
// and the direct start block and the rendered body each occur exactly once at
// a line start in order. 0 otherwise.
int inst_hook_layout(const boot_files& env, int network, int usb, hook_layout* out);

// Proves that env's autostart.sh is the file this program manages: the record
// (root of install.json) holds a valid "managed_script"; the layout is found
// for the record's "network" and "usb" (absent, duplicated or non-integer
// members count as 0; other integers than 0 and 1 fail); and either the file's
// digest equals "managed_script", or "installed" is true and "release" equals
// the expected release. 1 with out filled; 0 otherwise.
int inst_hook_owned(const boot_files& env, const json_val* record, const char* release,
                    hook_layout* out);

// 1 when the user's lines keep their meaning through a rewrite of the owned
// blocks (read with shell_scan, from after the first line and a recognised
// shared prefix): the marker line is a comment line of its own (no backslash
// joins the line before into it, no quote or substitution runs across it);
// in the direct form the shell stands between two top-level commands at the
// direct start block, which both rewrites drop; and, for the restore
// (restore true), a command may begin where the body is, which the restore
// replaces with another background block, and the text after it reads to
// its end as complete commands when the body sat inside a compound command
// of the user's. A line continued into the marker, a quote open across a
// block, or a direct start block that is the only command of the user's `if`
// would otherwise be joined to, cut from or moved into whatever comes to
// stand there. 0 otherwise, or when the layout does not describe the text.
int inst_hook_detachable(const char* text, size_t length, const hook_layout& layout, bool restore);

// The text converted to the loader form: a loader-form text unchanged; a
// direct-form text without its direct start block and with its marker line
// rewritten in place. Everything else, user lines included, stays. 1 with the
// text in out; 0 when the layout does not describe the text, allocation fails,
// the lines that meet where the block was would form another direct start
// block or body (the result would not be recognised as ours again), or the
// user's lines would not keep their meaning (inst_hook_detachable; then
// *unsound, when given, is set).
int inst_migrate_hook(const char* text, size_t length, const hook_layout& layout, wiped_buffer& out,
                      bool* unsound = nullptr);

// For a hook without a record to vouch for it: 1 when env's autostart.sh is
// owned by the effective user and group with permission bits exactly 0700,
// starts with "#!/bin/bash", passes the loader check, and after its first line
// and the loader is exactly a rendered hook (loader form when the loader is
// there, else direct) for one of the wait pairs; waits receives that pair
// (network, USB). 0 otherwise (the loader check's message when that failed).
int inst_recover_waits(const boot_files& env, uint32_t waits[2]);
