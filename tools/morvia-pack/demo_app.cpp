// morvia-pack demo-app: the component files of the demo application, ready
// for `morvia-pack package`. Every executable component is a copy of the fake
// application (tools/fake-app), which this program carries inside itself so
// that it works the same on the host and inside a simulated player.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/unique_fd.h"
#include "pack.h"
#include "package/manifest.h"

// The fake application's executable, embedded at build time.
asm(".section .rodata\n"
    ".balign 16\n"
    ".global morvia_fake_app_begin\n"
    ".hidden morvia_fake_app_begin\n"
    "morvia_fake_app_begin:\n"
    ".incbin \"" MORVIA_FAKE_APP
    "\"\n"
    ".global morvia_fake_app_end\n"
    ".hidden morvia_fake_app_end\n"
    "morvia_fake_app_end:\n"
    ".previous\n");
extern "C" const unsigned char morvia_fake_app_begin[];
extern "C" const unsigned char morvia_fake_app_end[];

namespace {

// The runtime entry: hands over to the entry component of the current
// release, passing --ota-trial on.
constexpr char kStartScript[] =
    "#!/bin/sh\n"
    "# Runtime entry of the Morvia demo application.\n"
    "root=/mnt/ubi_boot/oppo-morvia\n"
    "release=$(cat \"$root/current\") || exit 1\n"
    "exec \"$root/releases/$release/morvia-entry\" \"$@\"\n";

// A 1x1 transparent PNG.
constexpr unsigned char kLogo[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00, 0x01, 0x7a, 0x5e, 0xab, 0x3f,
    0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
};

constexpr size_t kScriptLimit = 65536;

int write_file(int dir, const char* name, const void* data, size_t n, mode_t mode) {
  unique_fd fd(openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return 0;
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd.get(), p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return fchmod(fd.get(), mode) == 0 && fsync(fd.get()) == 0 ? 1 : 0;
}

// The whole of a regular file of 1..64 KiB. 1, or the exit status.
int read_script(const std::string& path, std::string* out) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd.ok() || fstat(fd.get(), &st) != 0) {
    return pack_error(kPackRefused,
                      "cannot open the start script " + path + ": " + strerror(errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > static_cast<off_t>(kScriptLimit)) {
    return pack_error(kPackRefused,
                      "the start script " + path + " must be a regular file of 1 to 65536 bytes");
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pack_error(kPackFailed, "cannot read " + path);
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > kScriptLimit) return pack_error(kPackRefused, path + " grew while read");
  }
  return out->empty() ? pack_error(kPackRefused, path + " is empty") : 1;
}

// OUT_DIR is created when absent; an existing one must be an empty directory.
int open_output(const std::string& out, unique_fd* dir) {
  if (mkdir(out.c_str(), 0755) != 0 && errno != EEXIST) {
    return pack_error(kPackFailed, "cannot create " + out + ": " + strerror(errno));
  }
  dir->reset(open(out.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir->ok()) {
    return pack_error(kPackRefused, out + " is not a directory: choose another OUT_DIR");
  }
  return pack_empty_dir(dir->get(), out);
}

}  // namespace

int pack_demo_app(int argc, char** argv) {
  std::string script_path;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--start-script") {
      if (i + 1 >= argc) {
        return pack_error(kPackRefused,
                          "--start-script needs a value: the FILE to use as start.sh");
      }
      script_path = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      return pack_error(kPackRefused, "unknown option '" + arg +
                                          "': demo-app takes --start-script FILE (see "
                                          "morvia-pack --help)");
    } else if (out.empty()) {
      out = arg;
    } else {
      return pack_error(kPackRefused, "one OUT_DIR expected, and '" + arg + "' is a second");
    }
  }
  if (out.empty()) return pack_error(kPackRefused, "OUT_DIR expected (see morvia-pack --help)");

  std::string script(kStartScript);
  if (!script_path.empty()) {
    script.clear();
    if (int s = read_script(script_path, &script); s != 1) return s;
  }
  unique_fd dir;
  if (int s = open_output(out, &dir); s != 1) return s;

  const size_t app_size = static_cast<size_t>(morvia_fake_app_end - morvia_fake_app_begin);
  // The install form with the logo: twelve files.
  for (uint32_t i = 0; i < 12; ++i) {
    const char* name = inst_component_name(i, false, true);
    int ok = 0;
    if (strcmp(name, kLogoName) == 0) {
      ok = write_file(dir.get(), name, kLogo, sizeof kLogo, 0644);
    } else if (strcmp(name, "start.sh") == 0) {
      ok = write_file(dir.get(), name, script.data(), script.size(), 0755);
    } else {
      ok = write_file(dir.get(), name, morvia_fake_app_begin, app_size, 0755);
    }
    if (!ok) return pack_error(kPackFailed, "cannot write " + out + "/" + name);
  }
  return kPackOk;
}
