#pragma once
// Digests of files this program does not write but must recognise: the boot
// overlay's own wrapper and factory startup script, the Fenra application's
// boot blocks, the runtime entries and the overlay script of earlier releases.
// They are data of a build: the linked profile defines them
// (src/profile/boot_device.cpp.in with placeholders that never match, or
// boot_sim.cpp.in computed from the simulator's fixtures). Each is a digest
// text, 64 lowercase hexadecimal characters; a placeholder is a text that is
// not, so no computed digest can equal it.
#include <cstddef>

inline constexpr size_t kFenraBlockDigests = 2;
inline constexpr size_t kStarterDigests = 7;

// etc/autostart_wrap.sh of the one overlay build whose config.ini handling we know.
extern const char* const boot_wrapper_digest;
// The overlay's factory autostart.sh: the only saved user startup accepted
// without an installation record to vouch for it.
extern const char* const boot_stock_startup_digest;
// The two known versions of the Fenra application's block in autostart.sh,
// from its "# OPPO_FENRA_BEGIN_V1" line through its "# OPPO_FENRA_END_V1" line.
extern const char* const boot_fenra_digests[kFenraBlockDigests];
// start.sh of the application as shipped by earlier releases.
extern const char* const boot_starter_digests[kStarterDigests];
// autostart.sh as the earlier installer left it in the overlay.
extern const char* const boot_legacy_autostart_digest;
