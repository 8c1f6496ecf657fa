/*
 * Holds the helpers morvia-pack's commands share: printing an error and passing its exit status
 * back in one call, picking the default key, parsing a key option with one path, reading a small
 * regular file under a size limit, and running openssl as a child to sign a manifest. pack_sign is
 * built on pack_run_openssl, which waits for the child and counts only a zero exit as success.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "morvia-sim/layout.h"
#include "pack.h"

// Returns the status it is given, so callers can print a message and return the exit status in a
// single statement.
int pack_error(int status, const std::string& message) {
  fprintf(stderr, "morvia-pack: %s\n", message.c_str());
  return status;
}

const char* pack_default_key() {
  // Inside a player the build tree's path may be hidden (a checkout under
  // /tmp); the player binds the same key at a fixed place.
  return sim_inside_player() ? kSimShareKey : MORVIA_PACK_DEFAULT_KEY;
}

int pack_key_and_path(int argc, char** argv, const char* command, const char* takes,
                      std::string* key, std::string* path, bool* json) {
  std::vector<std::string> positional;
  // The last --key given wins, and everything after "--" is taken as a positional argument, even
  // if it begins with dashes.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      for (++i; i < argc; ++i) positional.push_back(argv[i]);
      break;
    }
    if (arg.rfind("--", 0) != 0) {
      positional.push_back(arg);
      continue;
    }
    // --json is accepted only when the caller passes somewhere to store it; otherwise it is
    // rejected as an unknown option.
    if (arg == "--json" && json != nullptr) {
      *json = true;
      continue;
    }
    if (arg != "--key") {
      return pack_error(kPackRefused, "unknown option '" + arg + "': " + takes);
    }
    if (i + 1 >= argc) return pack_error(kPackRefused, "--key needs a public key file after it");
    *key = argv[++i];
  }
  if (positional.size() != 1) {
    return pack_error(kPackRefused, std::string(command) +
                                        " needs exactly one PATH: a package directory or an "
                                        "update file");
  }
  *path = positional[0];
  // The public key falls back to the default only when no --key was given.
  if (key->empty()) *key = pack_default_public_key();
  return 1;
}

bool pack_read_small(const std::string& path, size_t limit, std::string* out) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return false;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // End of file ends the read successfully. The limit is checked after each append, so a file of
    // exactly limit bytes passes and one byte more fails with EFBIG.
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > limit) {
      errno = EFBIG;
      return false;
    }
  }
}

int pack_run_openssl(const std::vector<std::string>& args, int out_fd) {
  std::vector<const char*> argv = {"/usr/bin/openssl"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child < 0) return 0;
  if (child == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    // The child's stdin is /dev/null, and its stdout goes to out_fd or /dev/null; stderr is
    // inherited, so openssl's own errors still reach the user.
    if (null_fd < 0 || dup2(null_fd, 0) != 0 || dup2(out_fd >= 0 ? out_fd : null_fd, 1) != 1) {
      _exit(127);
    }
    if (null_fd > 2) close(null_fd);
    execv(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  int status = 0;
  pid_t waited = 0;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // A signal death, a failed exec (exit 127) or any non-zero exit all return 0.
  return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

int pack_sign(const std::string& key, const std::string& manifest, const std::string& signature) {
  // openssl's stdout carries nothing for -out; its stderr explains failures.
  if (!pack_run_openssl({"dgst", "-sha256", "-sign", key, "-out", signature, manifest}, -1)) {
    return pack_error(0, "openssl could not sign the manifest with " + key);
  }
  return 1;
}
