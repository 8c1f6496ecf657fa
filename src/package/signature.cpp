#include "package/signature.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "fs/atomic.h"
#include "fs/dir.h"
#include "fs/private.h"
#include "package/manifest.h"
#include "package/profile_key.h"

namespace {

// O_NONBLOCK: a FIFO under one of the names must not hold the open.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// Where openssl finds its inputs: descriptors this process opened and checked,
// never names in a directory that could be swapped between check and use.
// Standard input carries the manifest, descriptor 3 the signature and 4 the
// key (the order of sources in run_openssl).
constexpr char kSignaturePath[] = "/proc/self/fd/3";
constexpr char kKeyPath[] = "/proc/self/fd/4";

// openssl would otherwise read OPENSSL_CONF, OPENSSL_MODULES, HOME and the
// loader's variables from whoever started this program: a configuration
// there can make a valid signature fail or load modules into the verifier.
char kPathEnv[] = "PATH=/usr/bin:/bin";
char kLocaleEnv[] = "LC_ALL=C";
char* const kEnvironment[] = {kPathEnv, kLocaleEnv, nullptr};

// A private regular file with one link, opened without following a link and
// without waiting on a FIFO; anything else is refused before openssl sees it.
unique_fd open_private(int dir, const char* name) {
  if (fs_component(name) == 0) return unique_fd();
  unique_fd fd(openat(dir, name, kReadFlags));
  if (!fd.ok()) return unique_fd();
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !fs_private_file(st)) {
    return unique_fd();
  }
  return fd;
}

// public.pem as just written, and still holding exactly the expected key.
unique_fd open_key(int dir, const unsigned char* key, size_t key_size) {
  unique_fd fd = open_private(dir, kPublicKeyFile);
  struct stat st {};
  if (!fd.ok() || fstat(fd.get(), &st) != 0 || st.st_size != static_cast<off_t>(key_size)) {
    return unique_fd();
  }
  unsigned char bytes[4096];
  if (key_size > sizeof bytes) return unique_fd();
  size_t done = 0;
  while (done < key_size) {
    ssize_t n = pread(fd.get(), bytes + done, key_size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return unique_fd();
    done += static_cast<size_t>(n);
  }
  if (memcmp(bytes, key, key_size) != 0) return unique_fd();
  return fd;
}

// Every descriptor from first upwards, whatever the caller inherited or
// forgot to mark close-on-exec. close_range where the kernel has it; older
// kernels get the loop up to the descriptor limit.
void close_from(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
  struct rlimit limit {};
  rlim_t last = 65536;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur > last) {
    last = limit.rlim_cur;
  }
  for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) close(static_cast<int>(fd));
}

// Runs in the forked child: only async-signal-safe calls, and _exit on any
// failure so the child never returns into the caller's code.
[[noreturn]] void run_openssl(pid_t parent, int manifest, int signature, int key) {
  // A verifier outliving a killed installer would keep running with nobody
  // to read its verdict. The check after prctl closes the window in which the
  // parent died before the request took effect.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) _exit(127);
  // Lifted above the standard slots first, so that no dup2 below overwrites
  // a source that happens to sit on one of its targets.
  const int sources[5] = {manifest, null_fd, null_fd, signature, key};
  int high[5];
  for (int i = 0; i < 5; ++i) {
    high[i] = fcntl(sources[i], F_DUPFD_CLOEXEC, 10);
    if (high[i] < 0) _exit(127);
  }
  for (int target = 0; target < 5; ++target) {
    if (dup2(high[target], target) != target) _exit(127);
  }
  close_from(5);
  if (chdir("/") != 0) _exit(127);
  execle("/usr/bin/openssl", "/usr/bin/openssl", "dgst", "-sha256", "-verify", kKeyPath,
         "-signature", kSignaturePath, static_cast<char*>(nullptr), kEnvironment);
  _exit(127);
}

}  // namespace

int morvia_verify_signature(int dir) {
  return morvia_verify_signature_with(dir, morvia_public_key, morvia_public_key_size);
}

int morvia_verify_signature_with(int dir, const unsigned char* public_key, size_t key_size) {
  // An unconfigured build has no key: nothing can be verified with it.
  if (dir < 0 || public_key == nullptr || key_size == 0) return 0;
  if (!cfg_atomic(dir, kPublicKeyFile, public_key, key_size)) return 0;
  unique_fd manifest = open_private(dir, kManifestFile);
  unique_fd signature = open_private(dir, kSignatureFile);
  unique_fd key = open_key(dir, public_key, key_size);
  if (!manifest.ok() || !signature.ok() || !key.ok()) return 0;

  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) return 0;
  if (child == 0) run_openssl(parent, manifest.get(), signature.get(), key.get());

  int status = 0;
  pid_t waited = 0;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != child) return 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}
