// A boot partition of a player's size (morvia-sim --boot-size), and the
// publisher tool's verdict inside a player beside the installer's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "support/sim.h"

namespace {

constexpr char kRelease[] = "0123456789abcdef0123456789abcdef";

// The demo application packaged in the player; PAD bytes of logo.png make
// the payload as large as a test needs.
std::string demo_package(uint64_t pad) {
  return std::string("morvia-pack demo-app /tmp/app >/dev/null || exit 90\n") +
         (pad != 0 ? "head -c " + std::to_string(pad) + " /dev/zero > /tmp/app/logo.png\n" : "") +
         "morvia-pack package --release " + kRelease + " /tmp/app /tmp/pkg || exit 91\n";
}

// The value of key=NUMBER in text, or -1.
long long field(const std::string& text, const std::string& key) {
  size_t at = text.find(" " + key + "=");
  if (at == std::string::npos) at = text.find(key + "=");
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(text.find('=', at) + 1));
}

// Loop devices as the player uses them: the control device, a node for the
// free device it names (a container's /dev may lack it) and mkfs.ext4.
bool loop_devices_usable() {
  unique_fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  const int free_device = control.ok() ? ::ioctl(control.get(), LOOP_CTL_GET_FREE) : -1;
  return free_device >= 0 &&
         ::access(("/dev/loop" + std::to_string(free_device)).c_str(), R_OK | W_OK) == 0 &&
         (::access("/usr/sbin/mkfs.ext4", X_OK) == 0 || ::access("/sbin/mkfs.ext4", X_OK) == 0);
}

// A memory file system of the size: the plan sees its real free space, an
// install that does not fit is refused before anything of the release is
// stored, and one that fits is installed.
TEST(SimBootSize, ThePlanSeesASmallPartitionAndRefusesWhatDoesNotFit) {
  const std::string check =
      "stat -f -c 'size %b*%S' /mnt/ubi_boot | sed 's/\\*/ /'\n"
      "echo free=$(( $(stat -f -c '%a * %S' /mnt/ubi_boot) ))\n"
      "morvia-install --plan --source /tmp/pkg; echo plan=$?\n"
      "morvia-install --install --source /tmp/pkg; echo install=$?\n"
      "ls /mnt/ubi_boot/oppo-morvia/releases 2>/dev/null | wc -l\n";
  sim_result small = sim_invoke(
      {"--boot-size", "4M", "--native", "home", "--", "sh", "-c", demo_package(1000000) + check});
  ASSERT_EQ(small.status, 0) << small;
  const std::vector<std::string> lines = sim_lines(small.out);
  ASSERT_EQ(lines.size(), 7u) << small;
  // 4 MiB in blocks of the file system's size.
  const std::string size = lines[0].substr(5);
  const long long bytes =
      std::stoll(size.substr(0, size.find(' '))) * std::stoll(size.substr(size.find(' ') + 1));
  EXPECT_EQ(bytes, 4194304) << small;
  const long long free_bytes = field(lines[1], "free");
  EXPECT_EQ(field(lines[2], "free_bytes"), free_bytes) << small;
  EXPECT_GT(field(lines[2], "required_bytes"), free_bytes) << small;
  EXPECT_EQ(lines[3], "plan=3");
  EXPECT_LE(field(lines[4], "free_bytes"), free_bytes) << small;
  EXPECT_EQ(lines[5], "install=3");
  EXPECT_EQ(lines[6], "0") << "nothing of the release stored";
  EXPECT_EQ(small.err,
            "INSTALL_ERROR insufficient writable space after eligible old releases; current "
            "installation and settings preserved\n"
            "INSTALL_ERROR insufficient writable space after safe cleanup; current installation "
            "and settings preserved\n")
      << small;

  sim_result roomy = sim_invoke(
      {"--boot-size", "16M", "--native", "home", "--", "sh", "-c", demo_package(1000000) + check});
  ASSERT_EQ(roomy.status, 0) << roomy;
  EXPECT_NE(roomy.out.find("plan=0\n"), std::string::npos) << roomy;
  EXPECT_NE(roomy.out.find("INSTALL_DONE action=install"), std::string::npos) << roomy;
  EXPECT_NE(roomy.out.find("install=0\n1\n"), std::string::npos) << roomy;
}

// With --state the sized partition is an ext4 image in DIR, kept between
// runs with its size, and refused when another size is asked for.
TEST(SimBootSize, AStateDirectoryKeepsTheSizedPartition) {
  if (!loop_devices_usable()) {
    GTEST_SKIP() << "no loop devices or mkfs.ext4 here (a container needs --privileged)";
  }
  temp_dir dir;
  const std::string state = dir / "boot";
  sim_result first = sim_invoke(
      {"--state", state, "--boot-size", "8M", "--", "sh", "-c",
       "stat -f -c %T /mnt/ubi_boot; echo kept > /mnt/ubi_boot/kept; ls -A /mnt/ubi_boot"});
  ASSERT_EQ(first.status, 0) << first;
  EXPECT_EQ(first.out, "ext2/ext3\njb_overlay\nkept\n");
  struct stat st {};
  ASSERT_EQ(::stat((state + "/boot-partition.ext4").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8388608);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Later runs need no --boot-size; the size comes with the image.
  sim_result second = sim_invoke(
      {"--state", state, "--", "sh", "-c",
       "cat /mnt/ubi_boot/kept; echo $(( $(stat -f -c '%b * %S' /mnt/ubi_boot) <= 8388608 ))"});
  ASSERT_EQ(second.status, 0) << second;
  EXPECT_EQ(second.out, "kept\n1\n");

  sim_result other = sim_invoke({"--state", state, "--boot-size", "16M", "--", "true"});
  EXPECT_EQ(other.status, 125) << other;
  EXPECT_NE(other.err.find("holds 8388608 bytes, not 16777216: give --boot-size 8388608"),
            std::string::npos)
      << other;
}

TEST(SimBootSize, RefusalsSayWhatToChange) {
  temp_dir dir;
  ASSERT_EQ(::mkdir((dir / "plain").c_str(), 0755), 0);
  write_file(dir / "plain/kept", "x");
  struct row {
    std::vector<std::string> args;
    const char* message;
  };
  const row rows[] = {
      {{"--boot-size", "3M", "true"}, "SIZE must be at least 4M"},
      {{"--boot-size", "8X", "true"}, "a number with K, M or G"},
      {{"--boot-size", "65G", "true"}, "SIZE may be at most 64G"},
      {{"--boot-size", "99999999999999999999", "true"}, "SIZE is too large"},
      {{"--boot-size", "8M", "--boot-size", "8M", "true"}, "--boot-size given twice"},
      {{"--boot-size"}, "--boot-size needs a size"},
      {{"--state", dir / "plain", "--boot-size", "8M", "true"},
       "made without --boot-size, which lives on the host's file system"},
  };
  for (const row& c : rows) {
    sim_result r = sim_invoke(c.args);
    EXPECT_EQ(r.status, 125) << r;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r;
  }
  EXPECT_EQ(read_file(dir / "plain/kept"), "x");
  sim_result help = sim_invoke({"--help"});
  EXPECT_NE(help.out.find("--boot-size SIZE"), std::string::npos);
}

// Inside a player morvia-pack verify checks with the simulator's key by
// default and prints exactly what --ota-inspect prints for the same file.
TEST(SimBootSize, VerifyPrintsWhatOtaInspectPrints) {
  sim_result r =
      sim_invoke({"--", "sh", "-c",
                  demo_package(0) +
                      "for f in stream zip; do\n"
                      "  morvia-pack update --format $f /tmp/pkg /tmp/u.$f || exit 92\n"
                      "  mkdir -m 700 /tmp/rt.$f && cp /tmp/u.$f /tmp/rt.$f/package && chmod 600 "
                      "/tmp/rt.$f/package\n"
                      "  morvia-install --ota-inspect --source /tmp/rt.$f; echo inspect=$?\n"
                      "  morvia-pack verify /tmp/u.$f; echo verify=$?\n"
                      "done\n"
                      "morvia-pack verify /tmp/pkg; echo verify=$?\n"});
  ASSERT_EQ(r.status, 0) << r;
  const std::string identity =
      std::string("{\"version\":\"1.0.0\",\"release\":\"") + kRelease + "\",\"revision\":1}\n";
  const std::string pair = identity + "inspect=0\n" + identity + "verify=0\n";
  EXPECT_EQ(r.out, pair + pair + identity + "verify=0\n") << r;
}

}  // namespace
