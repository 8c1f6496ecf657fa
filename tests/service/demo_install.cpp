/*
 * Builds the demo package with the host morvia-pack and lays into a boot directory what a finished
 * install leaves, using the installer's own library calls. run_host forks and execs a program with
 * its output captured through a pipe. install_demo runs it twice (demo-app, then package), stores
 * the release and the current pointer, copies start.sh into the root, and reads the overlay's boot
 * files. It then takes either the Extras route or take_over_overlay, and writes install.json with
 * the digests of the managed hook and of start.sh. Any failing step reports through ADD_FAILURE
 * and returns false.
 */
#include "service/demo_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/buffer.h"
#include "base/error.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "boot/env.h"
#include "boot/hook.h"
#include "boot/registration.h"
#include "boot/saved.h"
#include "digest/sha256.h"
#include "fs/atomic.h"
#include "fs/dir.h"
#include "fs/read.h"
#include "package/manifest.h"
#include "package/store.h"
#include "record/metadata.h"
#include "record/pointer.h"
#include "support/sim.h"

namespace {

// O_DIRECTORY and O_NOFOLLOW refuse a non-directory or a final link; a failed open yields a
// unique_fd whose ok() is false.
unique_fd open_dir(const std::string& path) {
  return unique_fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// An existing directory is accepted and opened, so repeated installs into the same boot directory
// reuse it; new ones get mode 0700.
unique_fd make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return unique_fd();
  return open_dir(path);
}

std::string digest_of(const char* data, size_t n) {
  char digest[kDigestText];
  inst_hash(data, n, digest);
  return digest;
}

// The managed loader-form hook for the user's waits, with the shared apps
// loader after its first line, as the install writes it.
bool managed_hook(const boot_files& env, wiped_buffer& out) {
  // The hook is built from the environment's network and usb waits; out is meaningful only when
  // true is returned.
  wiped_buffer hook;
  if (!inst_hook(static_cast<int>(env.network), static_cast<int>(env.usb), true, hook)) {
    return false;
  }
  return inst_add_prologue(hook.data(), hook.size(), shared_apps_loader, kLoaderLength, out) == 1;
}

// The overlay as the install leaves it: the user's script moved into the
// saved user startup, the managed hook in its place, both waits off in
// config.ini, and the overlay registration. managed receives the hook's digest.
bool take_over_overlay(int overlay, const boot_files& env, std::string* managed) {
  // The user's autostart content is saved to kSavedStartup before the hook overwrites
  // autostart.sh.
  wiped_buffer hook;
  if (!managed_hook(env, hook)) return false;
  if (!inst_atomic(overlay, kSavedStartup, env.autostart.data(), env.autostart.size(), 0600,
                   geteuid(), getegid(), nullptr)) {
    return false;
  }
  std::string config(env.config.data(), env.config.size());
  // wait_offsets index single bytes in the config text; setting each to '0' keeps the length
  // unchanged.
  config[env.wait_offsets[0]] = '0';
  config[env.wait_offsets[1]] = '0';
  // config.ini keeps its original permission bits, owner and group. Each overwritten file is
  // passed the digest read along with it.
  if (!inst_atomic(overlay, kConfigFile, config.data(), config.size(),
                   env.config_status.st_mode & 0777, env.config_status.st_uid,
                   env.config_status.st_gid, env.config_digest) ||
      !inst_atomic(overlay, kAutostartFile, hook.data(), hook.size(), 0700, geteuid(), getegid(),
                   env.autostart_digest)) {
    return false;
  }
  *managed = digest_of(hook.data(), hook.size());
  return inst_morvia_registration(overlay, registration_op::create, nullptr) == 1;
}

}  // namespace

// The pipe is O_CLOEXEC, so after exec the child keeps only the copies made by dup2 on descriptors
// 1 and 2. args points into the strings of argv, which outlive the call.
int run_host(const std::vector<std::string>& argv, std::string* output) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  unique_fd read_end(pipe_fds[0]);
  unique_fd write_end(pipe_fds[1]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(write_end.get(), 1) < 0 ||
        dup2(write_end.get(), 2) < 0) {
      // Status 127 marks a failed setup or exec in the child, which cannot be told apart from a
      // program that itself exits 127.
      _exit(127);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent must drop its own write end, or the read loop below would never see end of file.
  write_end.reset();
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = out;
  // A child ended by a signal gives -1.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool install_demo(const std::string& boot_dir, const std::string& work_dir,
                  const demo_options& options) {
  const std::string pack = sim_bin("morvia-pack");
  // Source and package directories are named after the release, so several installs can share one
  // work_dir.
  const std::string src = work_dir + "/demo-src-" + options.release;
  const std::string pkg = work_dir + "/demo-pkg-" + options.release;
  std::vector<std::string> demo{pack, "demo-app", src};
  if (!options.start_script.empty()) {
    const std::string script = work_dir + "/start-" + options.release + ".sh";
    write_file(script, options.start_script, 0700);
    demo = {pack, "demo-app", "--start-script", script, src};
  }
  std::string out;
  if (run_host(demo, &out) != 0) {
    ADD_FAILURE() << "morvia-pack demo-app failed:\n" << out;
    return false;
  }
  if (run_host({pack, "package", "--release", options.release, src, pkg}, &out) != 0) {
    ADD_FAILURE() << "morvia-pack package failed:\n" << out;
    return false;
  }

  unique_fd package = open_dir(pkg);
  unique_fd boot = open_dir(boot_dir);
  unique_fd overlay = open_dir(boot_dir + "/jb_overlay");
  unique_fd root = make_dir(boot_dir + "/oppo-morvia");
  unique_fd releases = make_dir(boot_dir + "/oppo-morvia/releases");
  package_record record{};
  // Short-circuit order matters: inst_package_read fills record before inst_release and
  // inst_write_pointer use record.release.
  if (!package.ok() || !boot.ok() || !overlay.ok() || !root.ok() || !releases.ok() ||
      !inst_package_read(package.get(), &record, false) ||
      !inst_release(package.get(), releases.get(), &record) ||
      !inst_write_pointer(root.get(), record.release)) {
    ADD_FAILURE() << "cannot store the demo release: " << inst_error;
    return false;
  }

  wiped_buffer entry;
  // The runtime entry is copied from the package as 0700 under the effective ids, and its digest
  // goes into the record as starter.
  if (!inst_read(package.get(), "start.sh", kRecordLimit, entry) ||
      !inst_atomic(root.get(), "start.sh", entry.data(), entry.size(), 0700, geteuid(), getegid(),
                   nullptr)) {
    ADD_FAILURE() << "cannot write the runtime entry";
    return false;
  }
  const std::string starter = digest_of(entry.data(), entry.size());

  boot_files env;
  std::string managed;
  char extras_managed[kDigestText] = {};
  if (!inst_boot_read(overlay.get(), &env)) {
    ADD_FAILURE() << "cannot read the boot overlay: " << inst_error;
    return false;
  }
  // The Extras route leaves the overlay untouched and writes a registration under the boot
  // directory, which must come back as extra_ours.
  if (options.extras) {
    if (!inst_extras_boot(&env, nullptr, extras_managed)) {
      ADD_FAILURE() << "cannot take the Extras boot values";
      return false;
    }
    managed = extras_managed;
    if (inst_extra(boot.get(), registration_op::create) != extra_ours) {
      ADD_FAILURE() << "cannot write the Extras registration: " << inst_error;
      return false;
    }
  } else if (!take_over_overlay(overlay.get(), env, &managed)) {
    ADD_FAILURE() << "cannot take over the boot overlay: " << inst_error;
    return false;
  }

  // take_over_overlay takes env by const reference, so the recorded boot values are the ones read
  // before the takeover.
  record_boot recorded;
  inst_record_boot(env, &recorded);
  wiped_buffer bytes;
  if (!inst_metadata_bytes(recorded, managed.c_str(), starter.c_str(), record.release,
                           {.installed = true, .start_deferred = options.start_deferred},
                           record.revision, bytes) ||
      !cfg_atomic(root.get(), kRecordFile, bytes.data(), bytes.size())) {
    ADD_FAILURE() << "cannot write install.json";
    return false;
  }
  inst_boot_clear(&env);
  return true;
}
