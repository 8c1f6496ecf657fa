#pragma once
// The boot overlay as read once per run: config.ini and autostart.sh with
// their statuses and digests, and where the two wait switches sit in
// config.ini. Nothing is written here; every later change to a boot file is
// guarded by the digests recorded in this record.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "base/buffer.h"
#include "digest/sha256.h"

struct record_boot;

inline constexpr char kOverlayEtc[] = "etc";
inline constexpr char kWrapperFile[] = "autostart_wrap.sh";
inline constexpr char kConfigFile[] = "config.ini";
inline constexpr char kAutostartFile[] = "autostart.sh";

// The record of the boot files. The two texts own their bytes (wiped before
// they are freed); their lengths are the buffers' size(). After a successful
// inst_boot_read both texts are at most 65536 bytes.
struct boot_files {
  wiped_buffer config;     // config.ini
  wiped_buffer autostart;  // autostart.sh
  // Offsets in the config text of the single digit that is the value of
  // AUTOSTART_WAIT_NETWORK, then of AUTOSTART_WAIT_USB.
  uint32_t wait_offsets[2] = {};
  struct stat config_status {};     // as read; mode, owner and group are reused on rewrite
  struct stat autostart_status {};  // as read
  char config_digest[kDigestText] = {};
  char autostart_digest[kDigestText] = {};
  uint32_t network = 0;  // wait values found, 0 or 1
  uint32_t usb = 0;
};

// Wipes and frees both texts and zero-fills every other field.
void inst_boot_clear(boot_files* env);

// Reads the overlay's etc/autostart_wrap.sh, config.ini and autostart.sh
// through overlay (a directory handle). 1 when the wrapper is the known build,
// both files are regular, single-link, at most 65536 bytes, not writable by
// group or others, and config.ini holds both switches exactly once; env is
// then filled. 0 otherwise with the error message set ("overlay wrapper
// unavailable", "unsupported overlay wrapper; boot files preserved", "overlay
// files unavailable or not regular", "unsupported overlay configuration; boot
// files preserved"), except when etc itself cannot be opened (message left
// as it stood). On failure env keeps whatever was read, for inst_boot_clear.
int inst_boot_read(int overlay, boot_files* env);

// Parses the wait switches of a config.ini text. 1 when the text is non-empty,
// holds no NUL byte and exactly one valid line for each switch: offsets and
// values receive network first, then USB. 0 otherwise (outputs untouched).
//
// A switch line starts at the beginning of a line with the name, then blanks
// (spaces, tabs) and "="; a line where the name is followed by anything else
// is not a switch line. After "=": blanks, an optional quote (' or "), one
// digit 0 or 1, the same quote again when one opened, then only blanks and
// carriage returns, optionally followed by "#" and a comment.
int inst_waits(const char* text, size_t length, uint32_t offsets[2], uint32_t values[2]);

// The boot values an installation record keeps (digest, permission bits,
// owner, group, waits) taken from env.
void inst_record_boot(const boot_files& env, record_boot* out);
