/*
 * Reads the boot overlay once and checks it before anything else uses it. The etc wrapper must
 * hash to boot_wrapper_digest. config.ini and autostart.sh come through inst_read and must not be
 * writable by group or others. config.ini must hold each wait switch exactly once. inst_waits
 * walks config.ini line by line, calls parse_switch for both names, and keeps the offset and value
 * of each switch's digit. inst_boot_clear resets the record first; after a successful read,
 * inst_record_boot copies the digest, permissions, owner and waits into an installation record.
 */
#include "boot/env.h"

#include <fcntl.h>

#include <cstring>

#include "base/error.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "boot/profile_data.h"
#include "fs/read.h"
#include "record/metadata.h"

namespace {

constexpr char kNetwork[] = "AUTOSTART_WAIT_NETWORK";
constexpr char kUsb[] = "AUTOSTART_WAIT_USB";

bool blank(char c) {
  return c == ' ' || c == '\t';
}

enum class switch_line { other, valid, malformed };

// One line [p, end) against one switch name.
switch_line parse_switch(const char* text, size_t p, size_t end, const char* name, size_t n,
                         uint32_t* offset, uint32_t* value) {
  // The name must sit at the very start of the line. "AUTOSTART_WAIT_NETWORKX=1" then stops at 'X'
  // below and counts as another line, not a switch.
  if (end - p < n || memcmp(text + p, name, n) != 0) return switch_line::other;
  size_t i = p + n;
  while (i < end && blank(text[i])) ++i;
  if (i == end || text[i] != '=') return switch_line::other;
  ++i;
  while (i < end && blank(text[i])) ++i;
  // Once "=" is seen, the line is a switch, so an empty value such as "AUTOSTART_WAIT_USB="
  // rejects the whole config.
  if (i == end) return switch_line::malformed;
  char quote = 0;
  if (text[i] == '"' || text[i] == '\'') {
    quote = text[i++];
    if (i == end) return switch_line::malformed;
  }
  // Only one digit is allowed: with "10" the scan stops at '0', which is neither a blank nor '#',
  // so the line is malformed.
  if (text[i] != '0' && text[i] != '1') return switch_line::malformed;
  const size_t digit = i++;
  if (quote != 0) {
    if (i == end || text[i] != quote) return switch_line::malformed;
    ++i;
  }
  while (i < end && (blank(text[i]) || text[i] == '\r')) ++i;
  // "1 # note" and "1#note" are valid; "1 x" is malformed.
  if (i < end && text[i] != '#') return switch_line::malformed;
  *offset = static_cast<uint32_t>(digit);
  *value = static_cast<uint32_t>(text[digit] - '0');
  return switch_line::valid;
}

int digest_is(const char* digest, const char* expected) {
  // A null expected digest matches nothing, so no digest is accepted.
  return expected != nullptr && strcmp(digest, expected) == 0;
}

}  // namespace

void inst_boot_clear(boot_files* env) {
  env->config.reset();
  env->autostart.reset();
  memset(env->wait_offsets, 0, sizeof env->wait_offsets);
  memset(&env->config_status, 0, sizeof env->config_status);
  memset(&env->autostart_status, 0, sizeof env->autostart_status);
  memset(env->config_digest, 0, sizeof env->config_digest);
  memset(env->autostart_digest, 0, sizeof env->autostart_digest);
  env->network = 0;
  env->usb = 0;
}

int inst_waits(const char* text, size_t length, uint32_t offsets[2], uint32_t values[2]) {
  // Offsets are 32-bit; a longer text cannot be a config.ini we accept anyway.
  if (text == nullptr || length == 0 || length > UINT32_MAX) return 0;
  // A text with any NUL byte is refused outright.
  if (memchr(text, '\0', length) != nullptr) return 0;
  struct {
    const char* name;
    size_t n;
    bool found;
    uint32_t offset;
    uint32_t value;
  } sw[2] = {{kNetwork, sizeof kNetwork - 1, false, 0, 0}, {kUsb, sizeof kUsb - 1, false, 0, 0}};

  size_t p = 0;
  while (p < length) {
    const char* nl = static_cast<const char*>(memchr(text + p, '\n', length - p));
    const size_t end = nl == nullptr ? length : static_cast<size_t>(nl - text);
    // Every line is tried against both names; a malformed match for either name ends the parse.
    for (auto& s : sw) {
      uint32_t offset = 0;
      uint32_t value = 0;
      switch (parse_switch(text, p, end, s.name, s.n, &offset, &value)) {
        case switch_line::other:
          // This continue moves on to the next switch name, not the next line.
          continue;
        case switch_line::malformed:
          return 0;
        case switch_line::valid:
          // A second valid line for the same switch rejects the config, so two USB lines give 0.
          if (s.found) return 0;
          s.found = true;
          s.offset = offset;
          s.value = value;
          break;
      }
    }
    // Skips the newline. On a last line without one, end equals length, so p passes length and the
    // loop ends.
    p = end + 1;
  }
  // Both switches are required; outputs are written only after this point.
  if (!sw[0].found || !sw[1].found) return 0;
  offsets[0] = sw[0].offset;
  offsets[1] = sw[1].offset;
  values[0] = sw[0].value;
  values[1] = sw[1].value;
  return 1;
}

int inst_boot_read(int overlay, boot_files* env) {
  inst_boot_clear(env);
  {
    // etc must be a real directory, not a symbolic link. The inner block closes it and wipes the
    // wrapper before the two main files are read.
    unique_fd etc(openat(overlay, kOverlayEtc, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!etc.ok()) return 0;
    wiped_buffer wrapper;
    if (!inst_read(etc.get(), kWrapperFile, kRecordLimit, wrapper)) {
      return inst_fail("overlay wrapper unavailable");
    }
    char digest[kDigestText];
    inst_hash(wrapper.data(), wrapper.size(), digest);
    if (!digest_is(digest, boot_wrapper_digest)) {
      return inst_fail("unsupported overlay wrapper; boot files preserved");
    }
  }
  if (!inst_read(overlay, kConfigFile, kRecordLimit, env->config, &env->config_status) ||
      !inst_read(overlay, kAutostartFile, kRecordLimit, env->autostart, &env->autostart_status)) {
    return inst_fail("overlay files unavailable or not regular");
  }
  uint32_t values[2] = {};
  // 022 selects the group and other write bits; either one set on either file refuses the overlay.
  if ((env->config_status.st_mode & 022) != 0 || (env->autostart_status.st_mode & 022) != 0 ||
      !inst_waits(env->config.data(), env->config.size(), env->wait_offsets, values)) {
    return inst_fail("unsupported overlay configuration; boot files preserved");
  }
  // The waits are stored only after every check has passed.
  env->network = values[0];
  env->usb = values[1];
  inst_hash(env->config.data(), env->config.size(), env->config_digest);
  inst_hash(env->autostart.data(), env->autostart.size(), env->autostart_digest);
  return 1;
}

void inst_record_boot(const boot_files& env, record_boot* out) {
  memcpy(out->original_script, env.autostart_digest, sizeof out->original_script);
  // Only the permission bits are kept, without the file type or the setuid, setgid and sticky
  // bits.
  out->script_mode = env.autostart_status.st_mode & 0777;
  out->script_uid = env.autostart_status.st_uid;
  out->script_gid = env.autostart_status.st_gid;
  out->network = env.network;
  out->usb = env.usb;
}
