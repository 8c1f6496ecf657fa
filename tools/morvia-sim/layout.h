#pragma once
// Fixed places of a simulated player that the tools running inside it share.
// Header only: morvia-pack includes it too.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

// The simulator's own state inside a player: the fake programs' control
// sockets, the demo application's behaviour file and log.
inline constexpr char kSimScratchDir[] = "/tmp/morvia-sim";

// The simulator's data (publisher key, overlay fixture, the fake native
// program's padded copies), bound read-only from the build tree that made
// morvia-sim, wherever that tree lives on the host.
inline constexpr char kSimShareDir[] = "/tmp/morvia-sim/share";
inline constexpr char kSimShareKey[] = "/tmp/morvia-sim/share/publisher-key.pem";
inline constexpr char kSimSharePublicKey[] = "/tmp/morvia-sim/share/publisher-public.pem";

// The name of a player's init (its /proc/1/comm).
inline constexpr char kSimInitName[] = "morvia-sim";

// True inside a simulated player, whose PID 1 is morvia-sim. A host's PID 1
// is its init, which no user can rename, unlike a file under /tmp that anyone
// may create.
inline bool sim_inside_player() {
  int fd = ::open("/proc/1/comm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[32] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  size_t len = std::strlen(kSimInitName);
  return n == static_cast<ssize_t>(len + 1) && std::strncmp(buf, kSimInitName, len) == 0 &&
         buf[len] == '\n';
}
