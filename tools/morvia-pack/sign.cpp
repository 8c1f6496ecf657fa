#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "morvia-sim/layout.h"
#include "pack.h"

int pack_error(int status, const std::string& message) {
  fprintf(stderr, "morvia-pack: %s\n", message.c_str());
  return status;
}

const char* pack_default_key() {
  // Inside a player the build tree's path may be hidden (a checkout under
  // /tmp); the player binds the same key at a fixed place.
  return sim_inside_player() ? kSimShareKey : MORVIA_PACK_DEFAULT_KEY;
}

int pack_sign(const std::string& key, const std::string& manifest, const std::string& signature) {
  const char* argv[] = {
      "/usr/bin/openssl", "dgst",           "-sha256", "-sign", key.c_str(), "-out",
      signature.c_str(),  manifest.c_str(), nullptr};
  pid_t child = fork();
  if (child < 0) return pack_error(0, "cannot start /usr/bin/openssl");
  if (child == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) _exit(127);
    // openssl's stdout carries nothing for -out; its stderr explains failures.
    if ((null_fd != 0 && dup2(null_fd, 0) != 0) || (null_fd != 1 && dup2(null_fd, 1) != 1)) {
      _exit(127);
    }
    if (null_fd > 2) close(null_fd);
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  int status = 0;
  pid_t waited = 0;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return pack_error(0, "openssl could not sign the manifest with " + key);
  }
  return 1;
}
