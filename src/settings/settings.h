#pragma once
// Validation of the application's stored settings (config/active.json).
//
// The application alone writes that document; the installer only decides
// whether it is one the new release can take over unchanged, and never repairs
// it. A refusal leaves a user-facing reason in cfg_error; some checks record
// none and leave the previous reason in place.
//
// Everything that held settings (file bytes, parsed document, the record and
// its share array) is overwritten with zeros before it is released.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "json/json.h"
#include "settings/source.h"

inline constexpr size_t kCfgShareInitial = 4;  // share array room; doubles when full
inline constexpr size_t kCfgPinMax = 64;
inline constexpr size_t kCfgNativeLoginMax = 384;  // bytes the player's own SMB login can carry

struct cfg_share {
  uint32_t id;
  char name[129];
  char protocol[8];  // "smb" or "nfs"
  char server[254];  // NAS address in dotted IPv4 form
  in_addr address;   // the same address, parsed
  char smb_host[254];
  char root[2049];       // SMB share name or NFS export path
  char directory[2049];  // folder inside the share; empty for the share itself
  char prefix[4097];     // source path as the user knows it
  char library_id[81];
  bool guest;
  bool native_login;
  char username[257];
  char password[2049];
  char domain[257];
  char version[8];
};

struct cfg_pin {
  char library_id[81];
  char salt[33];
  char verifier[65];
};

// The validated values. Owns the share array; the destructor and
// cfg_settings_clear wipe the array and the whole record.
struct cfg_settings {
  char server[512];
  char server_id[129];
  char user_id[129];
  char token[513];
  char server_name[129];
  char username[257];
  char generation[33];
  char language[16];
  char motion[16];
  char detail_logo_position[8];
  char background_style[8];
  char storage_model[65];
  cfg_share* shares;
  size_t share_count;
  size_t share_capacity;
  bool cleared;
  bool rounded_corners;
  bool small_button_corners;
  bool white_button_highlight;
  unsigned library_columns;
  cfg_pin pins[kCfgPinMax];
  size_t pin_count;

  cfg_settings();  // zero-filled
  ~cfg_settings();
  cfg_settings(const cfg_settings&) = delete;
  cfg_settings& operator=(const cfg_settings&) = delete;
};

// Wipes and frees the share array and overwrites the whole record with zeros.
void cfg_settings_clear(cfg_settings& settings);

// The install's settings gate. config is the handle of the application's
// private settings directory; active.json in it is read as a private file of at
// most 65536 bytes. 1 accepted: the document is absent (settings hold the
// defaults: generation "none" and the preferences' defaults) or valid
// (settings filled). 0 rejected: unsafe, unreadable, not strict JSON,
// or invalid; cfg_error holds the reason when a check recorded one, and
// settings is left zeroed.
int cfg_settings_read(int config, cfg_settings& settings);
// The same validation over document bytes already in memory.
int cfg_settings_check(const char* bytes, size_t length, cfg_settings& settings);

// Interface preferences: interface is the document's "interface" member (null
// when absent, which fails). Stores the preferences in settings, the defaults
// for those the member leaves out.
int cfg_prefs(const json_val* interface, cfg_settings& settings);
// The preferences' defaults: language "auto", motion "standard", logo "left",
// background "oppo", 7 library columns, every flag false.
void cfg_prefs_defaults(cfg_settings& settings);
// Library PINs from the document's root object: sets the PIN count to 0, then
// appends every entry of "library_pins". 1 when absent or valid.
int cfg_pins_read(const json_val* root, cfg_settings& settings);
// Whether the player itself can log in to the share with these credentials.
int cfg_native_smb_credentials(const cfg_share& share);
