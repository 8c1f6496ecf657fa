#include "package/signature.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "fs/atomic.h"
#include "package/manifest.h"
#include "package/profile_key.h"

namespace {

// Runs in the forked child: only async-signal-safe calls, and _exit on any
// failure so the child never returns into the caller's code.
[[noreturn]] void run_openssl(int dir) {
  // Not close-on-exec: it becomes the child's standard streams. When the
  // parent had descriptor 0 closed, /dev/null lands there and dup2 onto itself
  // keeps it as it is.
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) _exit(127);
  if (fchdir(dir) != 0) _exit(127);
  for (int target = 0; target <= 2; ++target) {
    if (null_fd != target && dup2(null_fd, target) != target) _exit(127);
  }
  if (null_fd > 2) close(null_fd);
  execl("/usr/bin/openssl", "/usr/bin/openssl", "dgst", "-sha256", "-verify", kPublicKeyFile,
        "-signature", kSignatureFile, kManifestFile, static_cast<char*>(nullptr));
  _exit(127);
}

}  // namespace

int morvia_verify_signature(int dir) {
  // An unconfigured build has no key: nothing can be verified with it.
  if (dir < 0 || morvia_public_key_size == 0) return 0;
  if (!cfg_atomic(dir, kPublicKeyFile, morvia_public_key, morvia_public_key_size)) return 0;

  pid_t child = fork();
  if (child < 0) return 0;
  if (child == 0) run_openssl(dir);

  int status = 0;
  pid_t waited = 0;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != child) return 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}
