/*
 * Implements the uninstall fixture. SetUp records the stock overlay files before any test edits
 * them, so tests can compare against them later. install lays the demo application into the boot
 * partition, and player prefixes scripts with the cmd helper. cmd_out and done rebuild the exact
 * text cmd prints.
 */
#include "uninstall/uninstall_fixture.h"

#include <sys/stat.h>

// cmd captures output to files and then prints stdout before stderr, so the expected strings never
// depend on how the two streams interleave.
const char kUninstallHelpers[] = R"sh(
ROOT=/mnt/ubi_boot/oppo-morvia
OVERLAY=/mnt/ubi_boot/jb_overlay
cmd() {
  morvia-install "$@" >/tmp/cmd.out 2>/tmp/cmd.err
  echo "== $* status=$?"
  cat /tmp/cmd.out /tmp/cmd.err
}
)sh";

void uninstall_player::SetUp() {
  sim_test::SetUp();
  if (HasFatalFailure()) return;
  stock_autostart = read_boot("jb_overlay/autostart.sh");
  stock_config = read_boot("jb_overlay/config.ini");
}

void uninstall_player::install(const demo_options& options) {
  // Each install builds its package afresh in a directory of its own.
  const std::string work = scratch() + "/install-" + std::to_string(++installs_);
  ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
  ASSERT_TRUE(install_demo(boot_dir(), work, options));
  // The mkdir fails, and so does the test, if config already exists after install_demo.
  ASSERT_EQ(mkdir(boot_path("oppo-morvia/config").c_str(), 0700), 0);
}

sim_result uninstall_player::player(const std::string& script) const {
  sim_options o;
  o.native = {"home"};
  return sh(kUninstallHelpers + script, o);
}

std::string cmd_out(const std::string& args, int status, const std::string& lines) {
  return "== " + args + " status=" + std::to_string(status) + "\n" + lines;
}

std::string done(const std::string& action, const std::string& line) {
  return line + "\nINSTALL_DONE action=" + action + " boot_files_verified=1\n";
}
