/*
 * Installs, starts and talks to copies of the fake native program at fixed places in a player.
 * kPlaces gives, for each index, a directory, file name and control socket. sim_native_install
 * copies the fake there, and sim_native_start runs that copy, so install must come first for the
 * same index. sim_native_control sends one word over index 0's socket and prints the reply.
 */
#include "native.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/unique_fd.h"
#include "files.h"
#include "layout.h"
#include "options.h"

namespace {

struct native_place {
  const char* dir;
  const char* name;
  const char* control;
};

constexpr native_place kPlaces[kSimMaxNative] = {
    {"/usr/local/bin", "bdpprog.1", "/tmp/morvia-sim/native.sock"},
    {"/mnt/ubi_boot/jb_overlay/bdp", "bdpprog.1", "/tmp/morvia-sim/native-2.sock"},
};

// Prints the reason and returns 0, so functions that return 1 or 0 can return it directly.
int fail(const char* what, const char* name, int err) {
  std::fprintf(stderr, "morvia-sim: %s %s: %s\n", what, name, std::strerror(err));
  return 0;
}

}  // namespace

// index must lie within kPlaces; nothing here checks it.
int sim_native_install(int fake_fd, int index) {
  const native_place& p = kPlaces[index];
  if (::mkdir(p.dir, 0755) != 0 && errno != EEXIST) return fail("cannot create", p.dir, errno);
  unique_fd dir(::open(p.dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return fail("cannot open", p.dir, errno);
  // A copy left in a state directory by an earlier run is replaced.
  if (::unlinkat(dir.get(), p.name, 0) != 0 && errno != ENOENT) {
    return fail("cannot replace the fake native program in", p.dir, errno);
  }
  // The old copy must be gone first, since sim_copy_file creates with O_EXCL; it sets 0755 on the
  // descriptor, so the umask does not narrow it.
  if (!sim_copy_file(fake_fd, dir.get(), p.name, 0755)) {
    return fail("cannot install the fake native program into", p.dir, errno);
  }
  return 1;
}

int sim_native_start(int index, const char* mode) {
  const native_place& p = kPlaces[index];
  std::string path = std::string(p.dir) + "/" + p.name;
  pid_t pid = ::fork();
  if (pid < 0) return fail("cannot start", path.c_str(), errno);
  if (pid == 0) {
    // --background: the fake returns once it listens and keeps running.
    ::execl(path.c_str(), path.c_str(), "--background", "--mode", mode, "--control", p.control,
            static_cast<char*>(nullptr));
    // Reached only if execl failed; the non-zero status makes the parent report that the fake did
    // not start.
    _exit(127);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return fail("cannot wait for", path.c_str(), errno);
  }
  // --background returns only once the fake listens, so a 0 exit means its socket is ready when
  // this returns 1.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "morvia-sim: --native %s: the fake native program did not start\n", mode);
    return 0;
  }
  return 1;
}

int sim_native_control(const char* word) {
  const char* path = kPlaces[0].control;
  if (!sim_inside_player()) {
    std::fprintf(stderr,
                 "morvia-sim: native: no fake native program runs here: not inside a simulated "
                 "player; use it in the COMMAND or shell of `morvia-sim --native MODE ...`\n");
    return kSimFailed;
  }
  unique_fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // a is zeroed and at most size-1 bytes are copied, so sun_path stays terminated.
  std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  if (!s.ok() || ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr,
                 "morvia-sim: native: no fake native program runs here (%s: %s); start the "
                 "player with --native MODE\n",
                 path, std::strerror(errno));
    return kSimFailed;
  }
  std::string line = std::string(word) + "\n";
  // MSG_NOSIGNAL turns a peer that has gone into an error rather than a SIGPIPE ending morvia-sim.
  if (::send(s.get(), line.data(), line.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(line.size())) {
    fail("cannot write to", path, errno);
    return kSimFailed;
  }
  std::string reply;
  char buf[4096];
  // Reads until the fake closes the connection; a read error ends the loop like end of file.
  for (;;) {
    ssize_t n = ::read(s.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  // An empty reply, or one starting with error, is a failure and is shown as it came, newline
  // included.
  if (reply.empty() || reply.compare(0, 5, "error") == 0) {
    std::fprintf(stderr, "morvia-sim: native %s: %s", word,
                 reply.empty() ? "no answer\n" : reply.c_str());
    return kSimFailed;
  }
  // "ok" for a mode switch is not worth printing; status is the JSON object.
  if (reply != "ok\n") std::fputs(reply.c_str(), stdout);
  return 0;
}
