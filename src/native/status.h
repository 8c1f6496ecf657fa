#pragma once
// What the native program says about itself: which top-level screen is active
// and whether anything plays (the menu code), and whether the model and
// firmware allow a new entry to be installed.
#include <cstddef>

#include "native/identity.h"

// Menu codes.
inline constexpr int kMenuNotIdle = 0;
inline constexpr int kMenuHome = 1;   // "activeapp" "mediac"
inline constexpr int kMenuSetup = 2;  // "SETUP"
inline constexpr int kMenuSaver = 3;  // "scrn_svr"

// Status probe: the menu code 0 to 3, asked from the identified process and
// trusted only while np_runtime_same holds before the first request and after
// the decision. With allow_login_notice, a first getglobalinfo that fails is
// followed by the login notice and up to three retries. A request that fails
// for good sets "native status unavailable; no install during playback"; an
// answer that is invalid or shows the player busy gives 0 without a message.
int inst_native_menu(const np_runtime* runtime, bool allow_login_notice);

// 1 when the native process is identified and the probe gives the home menu;
// else 0 with "unsupported native process identity" or "native player is not
// closed; install was deferred".
int inst_native_closed(bool allow_login_notice);

// 1 when the identified build, model and firmware allow a new entry; else 0
// with the message saying which of the three did not hold.
int inst_entry_supported();

// Building blocks of the probe and the device check, on one answer body each.
// The candidate code of a getglobalinfo answer: 1 to 3 only when the player
// is idle on a known screen, else 0.
int native_global_code(const char* body, size_t length);
// 1 when a getmovieplayinfo answer says that no film is loaded.
int native_no_film(const char* body, size_t length);
// 1 when a getmainfirmwareversion answer names a model and firmware that the
// identity (or, for an identity without its own, the general rule) accepts.
int native_firmware_supported(const native_identity* identity, const char* body, size_t length);
