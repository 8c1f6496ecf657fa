/*
 * Asks the identified native process over its HTTP interface what it shows and which model and
 * firmware it reports, and turns each JSON answer into a menu code or a yes or no. request_status
 * and np_http fill wiped buffers; native_global_code, native_no_film and native_firmware_supported
 * each judge one body. inst_native_menu chains two endpoints and checks np_runtime_same before the
 * first request and after the decision, so every answer is tied to one process. Failures that
 * block an install report through inst_fail with fixed messages.
 */
#include "native/status.h"

#include <cstring>
#include <iterator>

#include "base/buffer.h"
#include "base/clock.h"
#include "base/error.h"
#include "json/json.h"
#include "native/http.h"

namespace {

constexpr int kStatusTimeoutMs = 1500;
// With the login notice, the pauses add at most 300 ms, on top of up to three more 1500 ms request
// timeouts.
constexpr int kLoginRetries = 3;
constexpr int kLoginPauseMs = 100;

// The two status endpoints, asked in this order.
constexpr const char* const endpoints[2] = {"getglobalinfo", "getmovieplayinfo"};

// Each flag must be the literal false: a missing flag, or the string "false", counts as playing.
constexpr const char* const kPlayingFlags[] = {
    "is_video_playing", "is_disc_playing", "is_bdmv_playing", "is_audio_playing", "is_pic_playing",
};

constexpr const char* const kSupportedStyles[] = {"UDP-203", "UDP-205"};
// The general rule, used only for identities without their own player_style.
constexpr const char* const kSupportedFirmware[] = {
    "20XRU-65-0131", "20XCN-65-0131", "20XAU-65-0131",  "20XEU-65-0131",
    "20XJP-65-0131", "20XTW-65-0131", "UDP20X-65-0131", "20XCN-65-0132",
};

constexpr const char kStatusUnavailable[] = "native status unavailable; no install during playback";

// A parsed answer whose root is an object with at least one member.
const json_val* object_root(const char* body, size_t length, json_handle& h) {
  // The returned pointer lives inside h, so it is valid only while the caller's handle exists; an
  // empty object is rejected like invalid JSON.
  if (body == nullptr || !json_read(body, length, h)) return nullptr;
  const json_val* root = h.root();
  if (root == nullptr || !root->IsObject() || root->MemberCount() == 0) return nullptr;
  return root;
}

bool is_literal(const json_val* value, bool expected) {
  return value != nullptr && (expected ? value->IsTrue() : value->IsFalse());
}

bool one_of(const char* value, const char* const* list, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (strcmp(value, list[i]) == 0) return true;
  }
  return false;
}

// Any member named playinfo, however often it occurs, means a film is loaded;
// the unique-member lookup would overlook a duplicated one.
bool has_member_named(const json_val* object, const char* name) {
  const size_t len = strlen(name);
  for (auto m = object->MemberBegin(); m != object->MemberEnd(); ++m) {
    if (m->name.IsString() && m->name.GetStringLength() == len &&
        memcmp(m->name.GetString(), name, len) == 0) {
      return true;
    }
  }
  return false;
}

// The request, then with the login notice: the notice, and up to three more
// requests 100 ms apart, each one trusted only while the process is the same.
int request_status(const np_runtime* runtime, bool allow_login_notice, wiped_buffer* body,
                   size_t* length) {
  if (np_http(endpoints[0], nullptr, kStatusTimeoutMs, body, length)) return 1;
  if (!allow_login_notice) return 0;
  // The notice is sent only between two identity checks, so it reaches the identified process and
  // no replacement.
  if (!np_runtime_same(runtime) || !np_login_notice() || !np_runtime_same(runtime)) return 0;
  for (int attempt = 0; attempt < kLoginRetries; ++attempt) {
    sleep_ms(kLoginPauseMs);
    // Attempt 0 skips the check because one passed just before the loop; each later attempt checks
    // again after its pause.
    if (attempt > 0 && !np_runtime_same(runtime)) return 0;
    if (np_http(endpoints[0], nullptr, kStatusTimeoutMs, body, length)) return 1;
  }
  return 0;
}

}  // namespace

int native_global_code(const char* body, size_t length) {
  json_handle h;
  const json_val* root = object_root(body, length, h);
  if (root == nullptr) return kMenuNotIdle;
  const char* app = text(field(root, "activeapp"), 64);
  int code = kMenuNotIdle;
  // Exact matches only: "mediac" gives 1 as a candidate, but it is kept only when success is
  // literal true and all five playing flags are literal false.
  if (app != nullptr && strcmp(app, "mediac") == 0) code = kMenuHome;
  if (app != nullptr && strcmp(app, "SETUP") == 0) code = kMenuSetup;
  if (app != nullptr && strcmp(app, "scrn_svr") == 0) code = kMenuSaver;
  if (code == kMenuNotIdle || !is_literal(field(root, "success"), true)) return kMenuNotIdle;
  for (const char* flag : kPlayingFlags) {
    if (!is_literal(field(root, flag), false)) return kMenuNotIdle;
  }
  return code;
}

int native_no_film(const char* body, size_t length) {
  json_handle h;
  const json_val* root = object_root(body, length, h);
  if (root == nullptr) return 0;
  const char* reported = text(field(root, "retInfo"), 128);
  if (reported == nullptr) reported = text(field(root, "msg"), 128);
  if (reported == nullptr) return 0;
  // Both spellings are accepted; anything else, such as "function failed!", gives 0.
  if (strcmp(reported, "function failed") != 0 && strcmp(reported, "function failed.") != 0) {
    return 0;
  }
  if (!is_literal(field(root, "success"), false)) return 0;
  // A film counts as loaded as soon as any playinfo member appears, even beside a failure report.
  return has_member_named(root, "playinfo") ? 0 : 1;
}

int native_firmware_supported(const native_identity* identity, const char* body, size_t length) {
  json_handle h;
  const json_val* root = object_root(body, length, h);
  if (root == nullptr) return 0;
  const char* style = text(field(root, "player_style"), 32);
  const char* version = text(field(root, "bbkver"), 64);
  if (style == nullptr || version == nullptr) return 0;
  // A build with its own model needs exactly that style and firmware; a null firmware then never
  // passes, and the general lists are not consulted.
  if (identity != nullptr && identity->player_style != nullptr) {
    return strcmp(style, identity->player_style) == 0 && identity->firmware != nullptr &&
                   strcmp(version, identity->firmware) == 0
               ? 1
               : 0;
  }
  return one_of(style, kSupportedStyles, std::size(kSupportedStyles)) &&
                 one_of(version, kSupportedFirmware, std::size(kSupportedFirmware))
             ? 1
             : 0;
}

int inst_native_menu(const np_runtime* runtime, bool allow_login_notice) {
  // Checked before any request, so a restarted process is never asked.
  if (!np_runtime_same(runtime)) return kMenuNotIdle;
  wiped_buffer body;
  size_t length = 0;
  if (!request_status(runtime, allow_login_notice, &body, &length)) {
    return inst_fail(kStatusUnavailable);
  }
  const int code = native_global_code(body.data(), length);
  // The buffer is wiped before it is reused for the second endpoint.
  body.reset();
  if (code == kMenuNotIdle) return kMenuNotIdle;

  // The second request has no login notice or retry; its failure blocks the install with a
  // message.
  if (!np_http(endpoints[1], nullptr, kStatusTimeoutMs, &body, &length)) {
    return inst_fail(kStatusUnavailable);
  }
  const int no_film = native_no_film(body.data(), length);
  body.reset();
  if (!no_film) return kMenuNotIdle;
  // The decision stands only if the same process still runs after both answers were read.
  return np_runtime_same(runtime) ? code : kMenuNotIdle;
}

int inst_native_closed(bool allow_login_notice) {
  np_runtime runtime{};
  if (!np_runtime_open_identity(&runtime, nullptr, nullptr)) {
    return inst_fail("unsupported native process identity");
  }
  // Only the home screen counts as closed; setup or the screen saver (codes 2 and 3) defer the
  // install.
  if (inst_native_menu(&runtime, allow_login_notice) != kMenuHome) {
    return inst_fail("native player is not closed; install was deferred");
  }
  return 1;
}

int inst_entry_supported() {
  np_runtime runtime{};
  const native_identity* identity = nullptr;
  if (!np_runtime_open_identity(&runtime, nullptr, &identity)) {
    return inst_fail("new entry requires an exact supported native program");
  }
  wiped_buffer body;
  size_t length = 0;
  if (!np_http("getmainfirmwareversion", nullptr, kStatusTimeoutMs, &body, &length)) {
    return inst_fail("device firmware unavailable");
  }
  const int supported = native_firmware_supported(identity, body.data(), length);
  body.reset();
  // Identity is checked again after the firmware answer, so model and firmware belong to the
  // identified build.
  if (!supported || !np_runtime_same(&runtime)) {
    return inst_fail(
        "new entry requires UDP-203/205 or verified IPUK 8592PRO with an exact supported v65 "
        "firmware; installation unchanged");
  }
  return 1;
}
