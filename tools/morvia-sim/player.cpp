#include "player.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files.h"
#include "layout.h"
#include "native.h"

namespace {

constexpr const char kPlayerPath[] = "/usr/local/bin:/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char kBootPartition[] = "/mnt/ubi_boot";
constexpr const char kToolDir[] = "/usr/local/bin";
// The simulator's data in the build tree, relative to the bin directory, and
// the overlay fixture in it.
constexpr const char kShareFromBin[] = "../share/morvia-sim";
constexpr const char kOverlayInShare[] = "overlay";
// A state directory whose boot partition has a size of its own holds only
// this file system image (--boot-size with --state).
constexpr const char kBootImage[] = "boot-partition.ext4";
constexpr const char* kMkfsPaths[] = {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"};

int fail(const char* what, const char* name, int err) {
  std::fprintf(stderr, "morvia-sim: %s %s: %s\n", what, name, std::strerror(err));
  return 0;
}

// ---- on the host, before the player exists ----

// The directory this executable was started from, with a trailing slash.
int exe_dir(std::string* out) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return fail("cannot read", "/proc/self/exe", errno);
  if (static_cast<size_t>(n) >= sizeof buf)
    return fail("cannot read", "/proc/self/exe", ENAMETOOLONG);
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return fail("cannot locate", path.c_str(), ENOENT);
  *out = path.substr(0, slash + 1);
  return 1;
}

// 1 when the directory holds exactly one entry, the boot image; 0 when it
// holds anything else; -1 when it cannot be read.
int holds_only_image(int dir) {
  int listing_fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
  if (listing == nullptr) {
    if (listing_fd >= 0) ::close(listing_fd);
    return -1;
  }
  // The duplicate shares the offset that an earlier listing left at the end.
  ::rewinddir(listing);
  int entries = 0;
  bool image = false;
  while (struct dirent* e = ::readdir(listing)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    ++entries;
    if (std::strcmp(e->d_name, kBootImage) == 0) image = true;
  }
  ::closedir(listing);
  return entries == 1 && image ? 1 : 0;
}

// Makes DIR/boot-partition.ext4: a sparse file of size bytes holding an
// empty ext4 file system without reserved blocks (the installer, as root,
// sees every free block as free). The player fills it with the overlay.
int make_image(const char* dir, int dir_fd, uint64_t size, unique_fd* out) {
  unique_fd image(
      ::openat(dir_fd, kBootImage, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!image.ok()) return fail("cannot create the boot image in", dir, errno);
  const std::string path = std::string(dir) + "/" + kBootImage;
  if (::ftruncate(image.get(), static_cast<off_t>(size)) != 0) {
    int err = errno;
    ::unlinkat(dir_fd, kBootImage, 0);
    return fail("cannot size", path.c_str(), err);
  }
  const char* mkfs = nullptr;
  for (const char* candidate : kMkfsPaths) {
    if (::access(candidate, X_OK) == 0) mkfs = candidate;
  }
  pid_t child = mkfs != nullptr ? ::fork() : -1;
  if (child == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || ::dup2(null_fd, 0) != 0 || ::dup2(null_fd, 1) != 1) _exit(127);
    ::execl(mkfs, mkfs, "-q", "-F", "-m", "0", "-L", "ubi_boot", path.c_str(),
            static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  while (child > 0 && ::waitpid(child, &st, 0) < 0 && errno == EINTR) {
  }
  if (child <= 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    ::unlinkat(dir_fd, kBootImage, 0);
    std::fprintf(stderr,
                 "morvia-sim: cannot make an ext4 file system in %s: --boot-size with --state "
                 "needs mkfs.ext4 (Debian: e2fsprogs)\n",
                 path.c_str());
    return 0;
  }
  *out = std::move(image);
  return 1;
}

// The state directory: a plain boot partition (bound as it is), or one
// sized file system image (mounted through a loop device).
int open_state(const char* dir, uint64_t boot_size, sim_resources* res) {
  if (::mkdir(dir, 0755) != 0 && errno != EEXIST) {
    int err = errno;
    std::fprintf(
        stderr, "morvia-sim: cannot create the state directory %s: %s%s\n", dir, std::strerror(err),
        err == ENOENT ? " (morvia-sim creates DIR, not its parents: create them first)" : "");
    return 0;
  }
  unique_fd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return fail("cannot open the state directory", dir, errno);
  int empty = sim_dir_empty(fd.get());
  int image = empty == 0 ? holds_only_image(fd.get()) : 0;
  if (empty < 0 || image < 0) return fail("cannot read the state directory", dir, errno);
  if (empty == 1 && boot_size != 0) {
    if (!make_image(dir, fd.get(), boot_size, &res->image)) return 0;
  } else if (image == 1) {
    res->image.reset(::openat(fd.get(), kBootImage, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!res->image.ok() || ::fstat(res->image.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return fail("cannot open the boot image in", dir, errno != 0 ? errno : EINVAL);
    }
    if (boot_size != 0 && static_cast<uint64_t>(st.st_size) != boot_size) {
      std::fprintf(stderr,
                   "morvia-sim: the boot partition kept in %s holds %lld bytes, not %llu: give "
                   "--boot-size %lld (or leave it out), or a new state directory for another "
                   "size\n",
                   dir, static_cast<long long>(st.st_size),
                   static_cast<unsigned long long>(boot_size), static_cast<long long>(st.st_size));
      return 0;
    }
  } else if (boot_size != 0) {
    std::fprintf(stderr,
                 "morvia-sim: %s holds a boot partition made without --boot-size, which lives on "
                 "the host's file system: leave out --boot-size for it, or give a new state "
                 "directory\n",
                 dir);
    return 0;
  } else if (empty == 1) {
    const char* what = nullptr;
    if (!sim_copy_tree(res->overlay.get(), fd.get(), &what)) {
      int err = errno;
      std::fprintf(stderr, "morvia-sim: cannot fill the state directory %s (at %s): %s\n", dir,
                   what != nullptr ? what : ".", std::strerror(err));
      return 0;
    }
  }
  res->state = std::move(fd);
  return 1;
}

// A bind mount takes its source from the caller's own mount namespace, and the
// descriptor opened before unshare() belongs to the host's. Opened again by
// path in the new namespace, before anything is mounted over that path, and
// checked to be the same directory. what names it in messages.
int reopen_dir(const char* what, const char* dir, unique_fd* held) {
  unique_fd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string text = what;
  if (!fd.ok()) return fail(("cannot open " + text).c_str(), dir, errno);
  struct stat before {};
  struct stat now {};
  if (::fstat(held->get(), &before) != 0 || ::fstat(fd.get(), &now) != 0) {
    return fail(("cannot inspect " + text).c_str(), dir, errno);
  }
  if (before.st_dev != now.st_dev || before.st_ino != now.st_ino) {
    return fail((text + " was replaced while the player started:").c_str(), dir, EBUSY);
  }
  *held = std::move(fd);
  return 1;
}

// What to do when the kernel refuses the player's namespaces or mounts, by
// the error it gave; each text ends with a line feed.
const char* namespace_advice(int err) {
  switch (err) {
    case EPERM:
    case EACCES:
      return "morvia-sim needs root with CAP_SYS_ADMIN, and no security policy that forbids\n"
             "unshare(2) or mount(2). In a container, run it with --privileged (or add\n"
             "SYS_ADMIN and use seccomp and AppArmor profiles that allow both).\n";
    case EINVAL:
      return "The kernel lacks mount, PID, network or IPC namespaces: use a kernel built with\n"
             "CONFIG_NAMESPACES, CONFIG_PID_NS, CONFIG_NET_NS and CONFIG_IPC_NS.\n";
    case ENOSPC:
    case EUSERS:
      return "The limit on namespaces is reached: end other players, or raise the limits in\n"
             "/proc/sys/user/max_{mnt,pid,net,ipc}_namespaces.\n";
    default:
      return "";
  }
}

// ---- inside the player, as its PID 1 ----

int mount_fs(const char* type, const char* target, unsigned long flags, const char* options) {
  if (::mount(type, target, type, flags, options) != 0) {
    int err = errno;
    std::fprintf(stderr, "morvia-sim: cannot mount %s on %s: %s\n%s", type, target,
                 std::strerror(err), namespace_advice(err));
    return 0;
  }
  return 1;
}

// Mounts made from here on must not reach the host, so every mount becomes
// private before anything is mounted.
int make_file_systems() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail("cannot make the mounts private under", "/", errno);
  }
  const unsigned long fs_flags = MS_NOSUID | MS_NODEV;
  return mount_fs("tmpfs", "/mnt", fs_flags, "mode=0755") &&
         mount_fs("tmpfs", "/tmp", fs_flags, "mode=1777") &&
         mount_fs("tmpfs", "/dev/shm", fs_flags, "mode=1777") &&
         mount_fs("tmpfs", kToolDir, fs_flags, "mode=0755") &&
         mount_fs("proc", "/proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
}

int loopback_up() {
  unique_fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.ok()) return fail("cannot open a socket for", "lo", errno);
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0)
    return fail("cannot read the flags of", "lo", errno);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) return fail("cannot bring up", "lo", errno);
  return 1;
}

int make_dir(const char* path, mode_t mode) {
  if (::mkdir(path, mode) != 0) return fail("cannot create", path, errno);
  // Exact mode whatever the umask.
  if (::chmod(path, mode) != 0) return fail("cannot set the mode of", path, errno);
  return 1;
}

// Attaches the image to a free loop device that detaches itself once nothing
// uses it (the player's mount namespace ends, and with it the mount), and
// mounts its ext4 file system on the boot partition.
int mount_image(int image) {
  unique_fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control.ok()) {
    int err = errno;
    std::fprintf(stderr,
                 "morvia-sim: cannot open /dev/loop-control: %s\n--boot-size with --state needs "
                 "loop devices (in a container: --privileged)\n",
                 std::strerror(err));
    return 0;
  }
  // Another program may take the free device between asking and attaching.
  for (int attempt = 0; attempt < 16; ++attempt) {
    int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) {
      return fail("cannot find a free loop device through", "/dev/loop-control", errno);
    }
    const std::string device = "/dev/loop" + std::to_string(number);
    unique_fd loop(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    if (!loop.ok()) {
      int err = errno;
      std::fprintf(stderr, "morvia-sim: cannot open %s: %s\n", device.c_str(), std::strerror(err));
      // A container's /dev holds only the loop devices that existed when it
      // started.
      if (err == ENOENT) {
        std::fprintf(stderr, "Make the device node first: mknod %s b 7 %d\n", device.c_str(),
                     number);
      }
      return 0;
    }
    struct loop_config config {};
    config.fd = static_cast<uint32_t>(image);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) != 0) {
      if (errno == EBUSY) continue;
      // Kernels before 5.8: the same in two steps.
      if (errno != EINVAL && errno != ENOTTY) {
        return fail("cannot attach the image to", device.c_str(), errno);
      }
      if (::ioctl(loop.get(), LOOP_SET_FD, image) != 0) {
        if (errno == EBUSY) continue;
        return fail("cannot attach the image to", device.c_str(), errno);
      }
      struct loop_info64 info {};
      info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (::ioctl(loop.get(), LOOP_SET_STATUS64, &info) != 0) {
        int err = errno;
        ::ioctl(loop.get(), LOOP_CLR_FD, 0);
        return fail("cannot set up", device.c_str(), err);
      }
    }
    if (::mount(device.c_str(), kBootPartition, "ext4", MS_NOSUID | MS_NODEV, nullptr) != 0) {
      int err = errno;
      ::ioctl(loop.get(), LOOP_CLR_FD, 0);
      return fail("cannot mount the boot image on", kBootPartition, err);
    }
    return 1;
  }
  return fail("cannot attach the boot image:", "every free loop device was taken", EBUSY);
}

// The boot partition: a state directory bound over the mount point, a state
// directory's sized image mounted there, or a fresh copy of the fixture on the
// /mnt memory file system (or on one of its own with --boot-size).
int make_boot_partition(const sim_resources& res) {
  if (!make_dir(kBootPartition, 0755)) return 0;
  if (res.state.ok() && !res.image.ok()) {
    // The state directory may sit under a path now hidden by a memory file
    // system (a state directory in the host's /tmp); its descriptor, opened
    // in this mount namespace, still reaches it.
    std::string source = "/proc/self/fd/" + std::to_string(res.state.get());
    if (::mount(source.c_str(), kBootPartition, nullptr, MS_BIND, nullptr) != 0) {
      return fail("cannot bind the state directory on", kBootPartition, errno);
    }
    return 1;
  }
  if (res.image.ok()) {
    if (!mount_image(res.image.get())) return 0;
  } else if (res.boot_size != 0) {
    const std::string options = "mode=0755,size=" + std::to_string(res.boot_size);
    if (!mount_fs("tmpfs", kBootPartition, MS_NOSUID | MS_NODEV, options.c_str())) return 0;
  }
  unique_fd boot(::open(kBootPartition, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!boot.ok()) return fail("cannot open", kBootPartition, errno);
  // A new image holds only lost+found, which a player's boot partition has
  // not; it is filled like an empty state directory.
  if (res.image.ok()) {
    ::unlinkat(boot.get(), "lost+found", AT_REMOVEDIR);
    int empty = sim_dir_empty(boot.get());
    if (empty < 0) return fail("cannot read", kBootPartition, errno);
    if (empty == 0) return 1;
  }
  const char* what = nullptr;
  if (!sim_copy_tree(res.overlay.get(), boot.get(), &what)) {
    int err = errno;
    std::fprintf(stderr, "morvia-sim: cannot copy the overlay fixture into %s (at %s): %s\n",
                 kBootPartition, what != nullptr ? what : ".", std::strerror(err));
    return 0;
  }
  return 1;
}

// Creates the missing directories of path (absolute, normalised, below one of
// the player's memory file systems, so nothing is created on the host).
int make_mount_point(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail("cannot create", part.c_str(), errno);
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("cannot bind on", path.c_str(), ENOTDIR);
  }
  return 1;
}

int bind_dir(int fd, const char* at, bool read_only) {
  std::string source = "/proc/self/fd/" + std::to_string(fd);
  if (::mount(source.c_str(), at, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return fail("cannot bind a host directory on", at, errno);
  }
  if (read_only && ::mount(nullptr, at, nullptr,
                           MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
    return fail("cannot make read-only:", at, errno);
  }
  return 1;
}

// The simulator's data, read-only: programs in the player find it at a fixed
// place whether or not the build tree's own path is visible in the player.
// Then each --bind.
int bind_host_dirs(const sim_resources& res) {
  if (!make_mount_point(kSimShareDir) || !bind_dir(res.share.get(), kSimShareDir, true)) return 0;
  for (const sim_bound_dir& b : res.binds) {
    if (!make_mount_point(b.at) || !bind_dir(b.dir.get(), b.at.c_str(), false)) return 0;
  }
  return 1;
}

// Copies, not links: nothing in the player can change the host's build through
// them, and like a device's programs they live on the player's own file system.
int install_tools(const sim_resources& res) {
  unique_fd bin(::open(kToolDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!bin.ok()) return fail("cannot open", kToolDir, errno);
  struct tool {
    int fd;
    const char* name;
  };
  const tool tools[] = {
      {res.installer.get(), "morvia-install"},
      {res.self.get(), "morvia-sim"},
      {res.pack.get(), "morvia-pack"},
  };
  for (const tool& t : tools) {
    if (t.fd < 0) continue;
    if (!sim_copy_file(t.fd, bin.get(), t.name, 0755)) {
      return fail("cannot install into /usr/local/bin:", t.name, errno);
    }
  }
  return 1;
}

// Never returns: execs COMMAND (or the shell) in the child of PID 1.
[[noreturn]] void exec_command(const sim_config& cfg) {
  char* const* argv = cfg.command;
  char bash[] = "/bin/bash";
  char norc[] = "--norc";
  char sh[] = "/bin/sh";
  char* shell_argv[] = {bash, norc, nullptr};
  if (cfg.action == sim_action::shell) {
    // Without the host's rc files, whose prompt could pass for the host's
    // own, the prompt says where the shell runs.
    if (::access(bash, X_OK) == 0) {
      ::setenv("PS1", "(simulated player) \\w# ", 1);
    } else {
      ::setenv("PS1", "(simulated player) # ", 1);
      shell_argv[0] = sh;
      shell_argv[1] = nullptr;
    }
    if (::isatty(0) && ::isatty(2)) {
      std::fputs(
          "morvia-sim: a shell in a simulated player. Steer it with `morvia-sim native MODE`\n"
          "and `morvia-sim app INSTRUCTION` (see morvia-sim --help); `exit` ends the player\n"
          "and everything in it.\n",
          stderr);
    }
    argv = shell_argv;
  }
  ::execvp(argv[0], argv);
  int err = errno;
  std::fprintf(stderr, "morvia-sim: %s: %s\n", argv[0], std::strerror(err));
  _exit(err == ENOENT || err == ENOTDIR ? kSimNotFound : kSimCannotRun);
}

// The player's init: set the player up, start COMMAND, adopt and reap every
// orphan, and end with COMMAND. When PID 1 exits the kernel kills whatever is
// still running in the player, so nothing outlives COMMAND.
[[noreturn]] void player_init(const sim_config& cfg, sim_resources* res, int alive_fd) {
  // Without this, a killed morvia-sim (a test's timeout) would leave the
  // player running. The check after it covers a parent that died before.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The name by which the player's programs know they run in one, whatever
  // the file morvia-sim was started from is called.
  ::prctl(PR_SET_NAME, kSimInitName);
  struct pollfd p {
    alive_fd, POLLIN, 0
  };
  if (::poll(&p, 1, 0) != 0) _exit(kSimFailed);
  ::close(alive_fd);

  // A device's init starts with this mask; the host shell's may differ.
  ::umask(022);
  if (!make_file_systems() || !loopback_up() || !make_boot_partition(*res) ||
      !install_tools(*res) || !make_dir(kSimScratchDir, 0755) || !bind_host_dirs(*res)) {
    _exit(kSimFailed);
  }
  for (size_t i = 0; i < cfg.native_modes.size(); ++i) {
    if (!sim_native_install(res->native.get(), static_cast<int>(i))) _exit(kSimFailed);
  }
  // The player must not hold the host's files open while COMMAND runs.
  *res = sim_resources{};
  ::setenv("PATH", kPlayerPath, 1);

  // Programs of the player that must be running before COMMAND (the fake
  // native program of --native) start here, once everything above is ready.
  for (size_t i = 0; i < cfg.native_modes.size(); ++i) {
    if (!sim_native_start(static_cast<int>(i), cfg.native_modes[i])) _exit(kSimFailed);
  }

  pid_t command = ::fork();
  if (command < 0) {
    fail("cannot start", cfg.command != nullptr ? cfg.command[0] : "the shell", errno);
    _exit(kSimFailed);
  }
  if (command == 0) exec_command(cfg);

  for (;;) {
    int st = 0;
    pid_t pid = ::waitpid(-1, &st, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      _exit(kSimFailed);
    }
    if (pid != command) continue;  // an orphan, reaped
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
  }
}

}  // namespace

int sim_open_resources(const sim_config& cfg, sim_resources* out) {
  std::string dir;
  if (!exe_dir(&dir)) return 0;
  unique_fd bin(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!bin.ok()) return fail("cannot open", dir.c_str(), errno);

  sim_resources res;
  res.installer.reset(::openat(bin.get(), "morvia-install-sim", O_RDONLY | O_CLOEXEC));
  if (!res.installer.ok()) {
    return fail("cannot open the simulator build", (dir + "morvia-install-sim").c_str(), errno);
  }
  res.self.reset(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!res.self.ok()) return fail("cannot open", "/proc/self/exe", errno);
  res.pack.reset(::openat(bin.get(), "morvia-pack", O_RDONLY | O_CLOEXEC));
  if (!res.pack.ok() && errno != ENOENT) {
    return fail("cannot open", (dir + "morvia-pack").c_str(), errno);
  }
  res.share_path = dir + kShareFromBin;
  res.share.reset(::open(res.share_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!res.share.ok()) {
    return fail("cannot open the simulator's data", res.share_path.c_str(), errno);
  }
  const std::string overlay = res.share_path + "/" + kOverlayInShare;
  res.overlay.reset(::openat(res.share.get(), kOverlayInShare, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!res.overlay.ok()) return fail("cannot open the overlay fixture", overlay.c_str(), errno);
  struct stat st {};
  if (::fstatat(res.overlay.get(), "jb_overlay", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail("cannot find the overlay fixture", (overlay + "/jb_overlay").c_str(), errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail("cannot use the overlay fixture", (overlay + "/jb_overlay").c_str(), ENOTDIR);
  }
  if (!cfg.native_modes.empty()) {
    res.native.reset(::openat(res.share.get(), kNativeInShare, O_RDONLY | O_CLOEXEC));
    if (!res.native.ok()) {
      return fail("cannot open the fake native program",
                  (res.share_path + "/" + kNativeInShare).c_str(), errno);
    }
  }
  for (const sim_bind_request& wanted : cfg.binds) {
    sim_bound_dir b{wanted.host, wanted.at, unique_fd()};
    b.dir.reset(::open(wanted.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!b.dir.ok()) return fail("--bind: cannot open the directory", wanted.host.c_str(), errno);
    res.binds.push_back(std::move(b));
  }
  if (cfg.state_dir != nullptr && !open_state(cfg.state_dir, cfg.boot_size, &res)) return 0;
  if (cfg.state_dir == nullptr) res.boot_size = cfg.boot_size;
  *out = std::move(res);
  return 1;
}

int sim_run_player(const sim_config& cfg, sim_resources* res) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC) != 0) {
    int err = errno;
    std::fprintf(stderr, "morvia-sim: cannot create the player's namespaces: %s\n%s",
                 std::strerror(err), namespace_advice(err));
    return kSimFailed;
  }
  if (res->state.ok() && !reopen_dir("the state directory", cfg.state_dir, &res->state)) {
    return kSimFailed;
  }
  if (!reopen_dir("the simulator's data", res->share_path.c_str(), &res->share)) return kSimFailed;
  for (sim_bound_dir& b : res->binds) {
    if (!reopen_dir("the directory to bind", b.host.c_str(), &b.dir)) return kSimFailed;
  }
  // The player's PID 1 watches the read end: it sees end-of-file once this
  // process is gone.
  int alive[2];
  if (::pipe2(alive, O_CLOEXEC) != 0) {
    fail("cannot create", "a pipe", errno);
    return kSimFailed;
  }
  pid_t init = ::fork();
  if (init < 0) {
    fail("cannot start", "the player", errno);
    return kSimFailed;
  }
  if (init == 0) {
    ::close(alive[1]);
    player_init(cfg, res, alive[0]);
  }
  ::close(alive[0]);
  unique_fd keep_alive(alive[1]);
  *res = sim_resources{};

  // A terminal's interrupt reaches COMMAND too; its reaction decides the
  // outcome, as when it runs outside a player.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  int st = 0;
  while (::waitpid(init, &st, 0) < 0) {
    if (errno != EINTR) {
      fail("cannot wait for", "the player", errno);
      return kSimFailed;
    }
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}
