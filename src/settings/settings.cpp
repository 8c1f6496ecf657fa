/*
 * Reads the stored settings document and checks it member by member into a cfg_settings record.
 * cfg_settings_read fetches the private file, where absence yields defaults; check_document parses
 * strict JSON; document_check then walks the root: schema and generation, then, unless cleared,
 * the account, each share, the interface preferences, the PINs and an optional storage model.
 * Every step writes straight into the record, and any failure makes check_document wipe the whole
 * record, share array included. Shares live in a heap array that share_room doubles, and each
 * buffer that held settings is wiped before it is freed.
 */
#include "settings/settings.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "base/paths.h"
#include "base/why.h"
#include "base/wipe.h"
#include "fs/read.h"
#include "settings/reasons.h"
#include "settings/text.h"

namespace {

constexpr char kSettingsName[] = "active.json";
// Share ids run from 1 to 1000000, so the value always fits the uint32_t cfg_share::id.
constexpr uint64_t kShareIdMax = 1000000;
// 253 characters is the longest DNS name in text form; this caps both the media server's host and
// smb_host.
constexpr size_t kServerHostMax = 253;
// 45 characters is the longest textual IPv6 address, so literal[46] below holds any accepted one
// with its terminator.
constexpr size_t kIpv6LiteralMax = 45;
constexpr size_t kSmbShareNameMax = 255;
constexpr size_t kTokenMin = 16;
// At most 128 characters of the server address are copied into server_name[129] when the document
// gives no name.
constexpr size_t kNameShown = 128;
constexpr char kTokenAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~+/=";

bool is_true(const json_val* v) {
  return v != nullptr && v->IsBool() && v->GetBool();
}

// A number written as the integer 1, whether stored signed or unsigned.
bool equals_one(const json_val* v) {
  int64_t s = 0;
  uint64_t u = 0;
  // Tried unsigned first, then signed, so a 1 matches however the parser stored it.
  if (json_uint(v, &u)) return u == 1;
  return json_int(v, &s) && s == 1;
}

// "1".."65535", nothing else.
bool port_valid(const char* p, size_t n) {
  // Five digits at most rules out longer text and keeps value below 100000, so the unsigned sum
  // cannot overflow; "08080" gives 8080 and passes, while "0" and "65536" fail the range.
  if (n < 1 || n > 5) return false;
  unsigned value = 0;
  for (size_t i = 0; i < n; i++) {
    if (!cfg_ascii_digit(p[i])) return false;
    value = value * 10 + static_cast<unsigned>(p[i] - '0');
  }
  return value >= 1 && value <= 65535;
}

// The media server's base address. The trailing slashes are removed from the
// stored text itself; the address must be scheme, host and optional port only.
bool server_valid(char* server) {
  size_t n = strlen(server);
  while (n > 0 && server[n - 1] == '/') server[--n] = '\0';
  size_t scheme = 0;
  if (n >= 7 && memcmp(server, "http://", 7) == 0)
    scheme = 7;
  else if (n >= 8 && memcmp(server, "https://", 8) == 0)
    scheme = 8;
  else
    return false;
  const char* host = server + scheme;
  size_t m = n - scheme;
  if (m == 0) return false;

  size_t after = 0;
  if (host[0] == '[') {
    const char* close = static_cast<const char*>(memchr(host, ']', m));
    if (close == nullptr) return false;
    // inner is the length between the brackets: for "[::1]", ']' is at index 4, giving 3.
    size_t inner = static_cast<size_t>(close - host) - 1;
    if (inner < 1 || inner > kIpv6LiteralMax) return false;
    char literal[kIpv6LiteralMax + 1];
    memcpy(literal, host + 1, inner);
    literal[inner] = '\0';
    in6_addr address;
    bool parsed = inet_pton(AF_INET6, literal, &address) == 1;
    // Both the text copy and the parsed address are wiped before the result is used, whichever way
    // the parse went.
    secure_wipe(literal, sizeof literal);
    secure_wipe(&address, sizeof address);
    if (!parsed) return false;
    // after points just past ']': "[::1]:8096" gives 5, leaving ":8096" for the port test.
    after = static_cast<size_t>(close - host) + 1;
  } else {
    while (after < m && host[after] != ':') after++;
    if (after < 1 || after > kServerHostMax) return false;
    for (size_t i = 0; i < after; i++) {
      char c = host[i];
      if (!cfg_ascii_letter(c) && !cfg_ascii_digit(c) && c != '-' && c != '.') return false;
    }
  }
  if (after == m) return true;
  // Anything after the host other than ':' and a port, as in "[::1]x", is refused.
  if (host[after] != ':') return false;
  return port_valid(host + after + 1, m - after - 1);
}

bool token_valid(const char* token) {
  size_t n = strlen(token);
  // Only a 16-character minimum is checked here; the upper bound is the size of token[513] given
  // to cfg_str.
  if (n < kTokenMin) return false;
  for (size_t i = 0; i < n; i++)
    if (strchr(kTokenAlphabet, token[i]) == nullptr) return false;
  return true;
}

// Host name of a NAS: dot-separated labels of letters, digits and '-', a label
// neither starting nor ending with '-', at least one letter somewhere (so an
// address is never taken for a name); a final '.' is allowed.
bool smb_host_valid(const char* host) {
  size_t n = strlen(host);
  if (n < 1 || n > kServerHostMax) return false;
  // A trailing '-' is refused up front; a single trailing '.' is left out of end, so "nas.local."
  // is checked as "nas.local".
  if (host[n - 1] == '-') return false;
  size_t end = host[n - 1] == '.' ? n - 1 : n;
  bool letter = false;
  size_t begin = 0;
  for (size_t i = 0; i <= end; i++) {
    if (i < end && host[i] != '.') {
      char c = host[i];
      if (cfg_ascii_letter(c))
        letter = true;
      else if (!cfg_ascii_digit(c) && c != '-')
        return false;
      continue;
    }
    size_t len = i - begin;
    if (len < 1 || len > 63) return false;
    if (host[begin] == '-' || host[i - 1] == '-') return false;
    begin = i + 1;
  }
  return letter;
}

bool nfs_root_valid(const char* root) {
  size_t n = strlen(root);
  // An empty root fails at root[0] != '/'; an export must be absolute with no backslash.
  return root[0] == '/' && memchr(root, '\\', n) == nullptr && cfg_segments_sound(root, n);
}

bool smb_root_valid(const char* root) {
  size_t n = strlen(root);
  // An SMB root is one share name of 1 to 255 characters, with no separators, and not "." or "..".
  if (n < 1 || n > kSmbShareNameMax) return false;
  if (memchr(root, '/', n) != nullptr || memchr(root, '\\', n) != nullptr) return false;
  return strcmp(root, ".") != 0 && strcmp(root, "..") != 0;
}

// A prefix the user wrote as a Windows path, whose folder names compare without
// regard to case.
bool windows_prefix(const char* p) {
  if (p[0] == '\\' && p[1] == '\\') return true;
  // The short-circuit stops at the terminator, so a one-character prefix is never read past p[1].
  return cfg_ascii_letter(p[0]) && p[1] == ':' && (p[2] == '/' || p[2] == '\\');
}

bool same_path(const char* a, const char* b, bool ignore_case) {
  if (!ignore_case) return strcmp(a, b) == 0;
  size_t n = strlen(a);
  // Only ASCII letters fold when case is ignored, and the lengths must match first.
  return n == strlen(b) && cfg_ascii_iequal(a, b, n);
}

// Normalised forms of two prefixes; settings data, wiped on every path.
struct source_pair {
  char origin[kCfgOriginSize];
  char path[kCfgSourceSize];
  char other_origin[kCfgOriginSize];
  char other_path[kCfgSourceSize];
  // The constructor wipes as well, so every field starts zeroed; copying is deleted so no unwiped
  // duplicate exists.
  source_pair() { secure_wipe(this, sizeof *this); }
  ~source_pair() { secure_wipe(this, sizeof *this); }
  source_pair(const source_pair&) = delete;
  source_pair& operator=(const source_pair&) = delete;
};

// Makes room for one more share: 4 records at first, then twice as many. The
// old array is wiped before it is freed, which realloc would not do.
bool share_room(cfg_settings& s) {
  // Capacity grows 0, 4, 8, 16 and so on; both the doubling and the byte count are checked for
  // overflow before calloc.
  if (s.share_count < s.share_capacity) return true;
  size_t capacity = 0;
  size_t bytes = 0;
  if (s.share_capacity == 0)
    capacity = kCfgShareInitial;
  else if (__builtin_mul_overflow(s.share_capacity, size_t{2}, &capacity))
    return false;
  if (__builtin_mul_overflow(capacity, sizeof(cfg_share), &bytes)) return false;
  auto* grown = static_cast<cfg_share*>(calloc(capacity, sizeof(cfg_share)));
  if (grown == nullptr) return false;
  if (s.shares != nullptr) {
    // Only the share_count live records are copied; the rest of the new array stays zero from
    // calloc.
    memcpy(grown, s.shares, s.share_count * sizeof(cfg_share));
    // The whole old capacity is wiped, including the slot just past the count where a refused
    // share may have been written.
    secure_wipe(s.shares, s.share_capacity * sizeof(cfg_share));
    free(s.shares);
  }
  s.shares = grown;
  s.share_capacity = capacity;
  return true;
}

// Reads an optional string member: absent leaves the destination as it is;
// present must be readable.
bool optional_str(const json_val* obj, const char* name, char* out, size_t size) {
  if (field(obj, name) == nullptr) return true;
  return cfg_str(obj, name, out, size, true) == 1;
}

int share_paths(cfg_share& sh, bool smb) {
  // An NFS root and directory are both compacted; an SMB root is a bare share name, so only its
  // directory is compacted, for example "media//films/" becomes "media/films".
  if (!smb) {
    if (!nfs_root_valid(sh.root) || !cfg_path(sh.directory)) return cfg_refuse(kReasonSharePath);
    cfg_clean_path(sh.root);
    cfg_clean_path(sh.directory);
    return 1;
  }
  if (!smb_root_valid(sh.root) || !cfg_path(sh.directory)) return cfg_refuse(kReasonSharePath);
  cfg_clean_path(sh.directory);
  return 1;
}

int share_login(const json_val* obj, cfg_share& sh) {
  if (field(obj, "version") == nullptr) {
    // An absent version means "1.0"; any other value given is refused.
    memcpy(sh.version, "1.0", 4);
  } else {
    if (!cfg_str(obj, "version", sh.version, sizeof sh.version, true)) return 0;
    if (strcmp(sh.version, "1.0") != 0) return cfg_refuse(kReasonSmbVersion);
  }
  const json_val* guest = field(obj, "guest");
  if (guest == nullptr || !guest->IsBool()) return cfg_refuse(kReasonGuest);
  sh.guest = guest->GetBool();
  // When absent, native_login keeps the slot's zero, that is false.
  if (const json_val* native = field(obj, "native_login"); native != nullptr) {
    if (!native->IsBool()) return cfg_refuse(kReasonNativeLogin);
    sh.native_login = native->GetBool();
  }
  if (!optional_str(obj, "username", sh.username, sizeof sh.username) ||
      !optional_str(obj, "password", sh.password, sizeof sh.password) ||
      !optional_str(obj, "domain", sh.domain, sizeof sh.domain))
    return 0;
  // A guest share drops any account it carried; otherwise a username is required, while an empty
  // password is allowed.
  if (sh.guest) {
    // A guest share keeps no account, whatever the document carried.
    secure_wipe(sh.username, sizeof sh.username);
    secure_wipe(sh.password, sizeof sh.password);
    secure_wipe(sh.domain, sizeof sh.domain);
  } else if (sh.username[0] == '\0') {
    return cfg_refuse(kReasonSmbUser);
  }
  return cfg_native_smb_credentials(sh);
}

// Two shares that reach the same folder for the same library would index it
// twice.
int share_unique(const cfg_settings& s, const cfg_share& sh, source_pair& src) {
  // Only shares accepted earlier are compared; a repeated id returns 0 without recording a reason.
  for (size_t i = 0; i < s.share_count; i++) {
    const cfg_share& earlier = s.shares[i];
    if (earlier.id == sh.id) return 0;
    // Shares without a prefix, or in different library scopes, may reach the same folder without
    // conflict.
    if (sh.prefix[0] == '\0' || earlier.prefix[0] == '\0') continue;
    if (strcmp(sh.library_id, earlier.library_id) != 0) continue;
    if (!cfg_source(earlier.prefix, src.other_origin, src.other_path)) return 0;
    // If either prefix is a Windows path, folder names compare without case: "Z:\Movies" and
    // "z:/movies" both normalise to origin "windows:z" and match.
    bool ignore_case = windows_prefix(sh.prefix) || windows_prefix(earlier.prefix);
    if (strcmp(src.origin, src.other_origin) == 0 &&
        same_path(src.path, src.other_path, ignore_case))
      return 0;
  }
  return 1;
}

// One element of "shares", checked into sh against the shares before it.
int share_check(const json_val* obj, cfg_share& sh, const cfg_settings& s) {
  if (obj == nullptr || !obj->IsObject() || obj->MemberCount() == 0) return 0;
  uint64_t id = 0;
  if (!json_uint(field(obj, "id"), &id) || id < 1 || id > kShareIdMax) return 0;
  sh.id = static_cast<uint32_t>(id);
  if (!cfg_str(obj, "name", sh.name, sizeof sh.name, true) ||
      !cfg_str(obj, "protocol", sh.protocol, sizeof sh.protocol, false))
    return 0;
  // Protocol must be exactly "smb" or "nfs"; anything else returns 0 with no reason recorded.
  bool smb = strcmp(sh.protocol, "smb") == 0;
  if (!smb && strcmp(sh.protocol, "nfs") != 0) return 0;
  if (!cfg_str(obj, "server", sh.server, sizeof sh.server, false) ||
      !cfg_str(obj, "root", sh.root, sizeof sh.root, false) ||
      !cfg_str(obj, "directory", sh.directory, sizeof sh.directory, true) ||
      !cfg_str(obj, "prefix", sh.prefix, sizeof sh.prefix, true))
    return 0;

  // smb_host is allowed only on SMB shares; on an NFS share its mere presence is refused.
  if (field(obj, "smb_host") != nullptr) {
    if (!smb || !cfg_str(obj, "smb_host", sh.smb_host, sizeof sh.smb_host, false) ||
        !smb_host_valid(sh.smb_host))
      return cfg_refuse(kReasonSmbHost);
  }
  // Both protocols need a dotted IPv4 server, which is parsed into sh.address; a host name can
  // only go in smb_host.
  if (inet_pton(AF_INET, sh.server, &sh.address) != 1)
    return cfg_refuse(smb ? kReasonSmbServer : kReasonNfsServer);
  if (field(obj, "library_id") != nullptr) {
    // library_id may be empty; a non-empty value must pass cfg_identifier.
    if (!cfg_str(obj, "library_id", sh.library_id, sizeof sh.library_id, true) ||
        (sh.library_id[0] != '\0' && !cfg_identifier(sh.library_id)))
      return cfg_refuse(kReasonLibraryScope);
  }
  if (!share_paths(sh, smb)) return 0;
  if (smb && !share_login(obj, sh)) return 0;
  // After cleaning, a directory of "/" means the share itself, and is stored as empty as
  // settings.h describes.
  if (strcmp(sh.directory, "/") == 0) sh.directory[0] = '\0';

  source_pair src;
  // Only a given prefix is normalised; cfg_source records its own reason when it refuses.
  if (sh.prefix[0] != '\0' && !cfg_source(sh.prefix, src.origin, src.path)) return 0;
  return share_unique(s, sh, src);
}

int shares_check(const json_val* root, cfg_settings& s) {
  const json_val* shares = field(root, "shares");
  // The shares member is required and must be an array; an empty array is accepted.
  if (shares == nullptr || !shares->IsArray()) return 0;
  for (const json_val& element : shares->GetArray()) {
    if (!share_room(s)) return 0;
    // The check fills the slot at share_count, and the count advances only on success, so
    // share_unique sees accepted shares alone.
    if (!share_check(&element, s.shares[s.share_count], s)) return 0;
    s.share_count++;
  }
  return 1;
}

// *member names the member being checked, for the explanation of a refusal.
int account_check(const json_val* root, cfg_settings& s, const char** member) {
  *member = "server";
  if (!cfg_str(root, "server", s.server, sizeof s.server, false) || !server_valid(s.server))
    return 0;
  *member = "server_id";
  if (!cfg_str(root, "server_id", s.server_id, sizeof s.server_id, false) ||
      !cfg_identifier(s.server_id))
    return 0;
  *member = "user_id";
  if (!cfg_str(root, "user_id", s.user_id, sizeof s.user_id, false) || !cfg_identifier(s.user_id))
    return 0;
  *member = "token";
  if (!cfg_str(root, "token", s.token, sizeof s.token, false) || !token_valid(s.token)) return 0;
  *member = "server_name";
  if (!optional_str(root, "server_name", s.server_name, sizeof s.server_name)) return 0;
  if (s.server_name[0] == '\0') {
    const char* scheme_end = strstr(s.server, "://");
    const char* shown = scheme_end != nullptr ? scheme_end + 3 : s.server;
    size_t n = strnlen(shown, kNameShown);
    memcpy(s.server_name, shown, n);
    s.server_name[n] = '\0';
  }
  *member = "username";
  return cfg_str(root, "username", s.username, sizeof s.username, false);
}

// *member names the top-level member being checked (never its value), for
// the explanation of a refusal; null for the document as a whole.
int document_check(const json_val* root, cfg_settings& s, const char** member) {
  *member = nullptr;
  if (root == nullptr || !root->IsObject() || root->MemberCount() == 0) return 0;
  // A cleared flag that is absent or not a boolean counts as false.
  s.cleared = is_true(field(root, "cleared"));
  *member = "schema_version";
  if (!equals_one(field(root, "schema_version"))) return 0;
  *member = "generation";
  // generation must be 32 lowercase hex characters; set_defaults uses "none" when there is no
  // document.
  if (!cfg_str(root, "generation", s.generation, sizeof s.generation, false) ||
      !cfg_lower_hex_text(s.generation, 32))
    return 0;
  // Cleared settings carry nothing else; a storage model would belong to
  // settings that no longer exist.
  *member = "storage_model";
  // A cleared document is judged only by schema, generation and the absence of storage_model;
  // account, shares and preferences are not read.
  if (s.cleared) return field(root, "storage_model") == nullptr;

  if (!account_check(root, s, member)) return 0;
  *member = "shares";
  if (!shares_check(root, s)) return 0;
  *member = "interface";
  if (!cfg_prefs(field(root, "interface"), s)) return 0;
  *member = "library_pins";
  if (!cfg_pins_read(root, s)) return 0;
  *member = "storage_model";
  if (field(root, "storage_model") != nullptr) {
    // storage_model is optional but, when present, must be 64 lowercase hex characters.
    if (!cfg_str(root, "storage_model", s.storage_model, sizeof s.storage_model, false) ||
        !cfg_lower_hex_text(s.storage_model, 64))
      return 0;
  }
  return 1;
}

void set_defaults(cfg_settings& s) {
  memcpy(s.generation, "none", 5);
  cfg_prefs_defaults(s);
}

// cfg_settings_check, naming the stage that refused the bytes in *stage and
// the member being checked then in *member (null: the document as a whole).
int check_document(const char* bytes, size_t length, cfg_settings& settings, const char** stage,
                   const char** member) {
  // Clearing first drops anything left from an earlier read; the defaults are then overwritten
  // member by member.
  cfg_settings_clear(settings);
  set_defaults(settings);
  *member = nullptr;
  json_handle doc;
  if (!json_read(bytes, length, doc)) {
    *stage = "not-strict-json";
    cfg_settings_clear(settings);
    return 0;
  }
  int ok = document_check(doc.root(), settings, member);
  // The parsed document is released before the outcome is handled, on both paths.
  json_release(doc);
  if (!ok) {
    *stage = "values";
    // On refusal the caller gets an all-zero record; cfg_error may still hold the reason.
    cfg_settings_clear(settings);
  }
  return ok;
}

}  // namespace

cfg_settings::cfg_settings() {
  // Zeroing the whole object leaves shares null and both counts 0.
  secure_wipe(static_cast<void*>(this), sizeof *this);
}

cfg_settings::~cfg_settings() {
  cfg_settings_clear(*this);
}

void cfg_settings_clear(cfg_settings& settings) {
  if (settings.shares != nullptr) {
    // The wipe covers the capacity, not only share_count; since the record is zeroed after, a
    // second call finds shares null and only wipes.
    secure_wipe(settings.shares, settings.share_capacity * sizeof(cfg_share));
    free(settings.shares);
  }
  secure_wipe(static_cast<void*>(&settings), sizeof settings);
}

int cfg_native_smb_credentials(const cfg_share& share) {
  if (!share.native_login) return 1;
  // Native login is refused for a guest share; otherwise the combined length of server, root,
  // username and password may not pass 384, so 13 + 5 + 8 + 20 = 46 bytes passes.
  if (share.guest) return cfg_refuse(kReasonNativeGuest);
  size_t total =
      strlen(share.server) + strlen(share.root) + strlen(share.username) + strlen(share.password);
  if (total > kCfgNativeLoginMax) return cfg_refuse(kReasonNativeTooLong);
  return 1;
}

int cfg_settings_check(const char* bytes, size_t length, cfg_settings& settings) {
  const char* stage = nullptr;
  const char* member = nullptr;
  // The stage and member are discarded; unlike cfg_settings_read, nothing is passed to
  // why_settings.
  return check_document(bytes, length, settings, &stage, &member);
}

int cfg_settings_read(int config, cfg_settings& settings) {
  cfg_settings_clear(settings);
  why_settings_begin();
  wiped_buffer bytes;
  const private_read found = cfg_read_private_limit(config, kSettingsName, bytes, kRecordLimit);
  // An absent file is accepted with the defaults; an unsafe or unreadable one is refused with the
  // record left zero from the clear.
  if (found == private_read::absent) {
    set_defaults(settings);
    return 1;
  }
  if (found == private_read::refused) {
    why_settings(config, kSettingsName, "unsafe-or-unreadable-file", nullptr);
    return 0;
  }
  const char* stage = nullptr;
  const char* member = nullptr;
  const int ok = check_document(bytes.data(), bytes.size(), settings, &stage, &member);
  if (!ok) why_settings(config, kSettingsName, stage, member);
  return ok;
}
