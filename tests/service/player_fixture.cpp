/*
 * Text and permission helpers for the service tests, plus the service_player fixture. installed()
 * gives each installation its own boot directory, filled by a simulated run and then given the
 * demo install. player() runs a shell script in a simulated player on that directory after a
 * prelude of helper variables and functions, and stop_request() reads back the service's stop
 * file.
 */
#include "service/player_fixture.h"

#include <sys/stat.h>

// Matches may overlap, because the search resumes one past the last match: count("aaa", "aa") is
// 2. An empty needle matches at every position, so count("ab", "") is 3.
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

bool has(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

int mode_of(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::string service_player::installed(const demo_options& options) {
  // Both temporary directories go into boots_, so they live as long as the fixture; the first is
  // the boot directory, the second the build directory.
  boots_.push_back(std::make_unique<temp_dir>());
  const std::string boot = boots_.back()->path();
  boots_.push_back(std::make_unique<temp_dir>());
  const std::string work = boots_.back()->path();
  sim_options o;
  o.state_dir = boot;
  // A trivial run with this state_dir fills the boot directory before install_demo opens its
  // jb_overlay. Failures are EXPECTs, so the path is returned either way.
  sim_result filled = sim_run({"true"}, o);
  EXPECT_EQ(filled.status, 0) << filled;
  EXPECT_TRUE(install_demo(boot, work, options));
  return boot;
}

sim_result service_player::player(const std::string& boot, const std::string& script,
                                  std::vector<std::string> native, int timeout_ms) const {
  sim_options o;
  o.state_dir = boot;
  o.native = std::move(native);
  o.timeout_ms = timeout_ms;
  // probe passes release=<the demo release> ahead of the script's own arguments.
  const std::string prelude = "PROBE=" + sim_path(SERVICE_PROBE) +
                              "\n"
                              "probe() { \"$PROBE\" release=" +
                              kRelease +
                              " \"$@\"; }\n"
                              "up() { probe manage=start entry-ready >/dev/null; }\n"
                              "CONFIG=/mnt/ubi_boot/oppo-morvia/config\n"
                              "LOG=/tmp/morvia-sim/app.log\n"
                              "BEHAVIOUR=/tmp/morvia-sim/app-behaviour\n";
  sim_result r = sim_sh(prelude + script, o);
  EXPECT_EQ(r.status, 0) << r;
  return r;
}

std::string service_player::stop_request(const std::string& boot) {
  const std::string path = boot + "/oppo-morvia/config/service.stop";
  // "(absent)" keeps a missing file apart from an empty one.
  return exists(path) ? read_file(path) : "(absent)";
}
