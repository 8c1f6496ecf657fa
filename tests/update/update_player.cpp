/*
 * Implements the update_player fixture. SetUp makes the demo application's source with morvia-pack
 * demo-app. package and update_file run morvia-pack on the host, writing into the scratch
 * directory. player runs a shell script in the simulated player behind a prelude of variables and
 * helper functions. statuses and phases reduce the helper's output to status documents and short
 * strings, and contents snapshots a boot-partition tree without modification times.
 */
#include "update/update_player.h"

#include "package/fixture.h"
#include "support/tmpdir.h"

namespace {

const std::string kPack = std::string(MORVIA_BIN_DIR) + "/morvia-pack";

// The value of a member of a compact status document, or "".
std::string member(const std::string& doc, const std::string& name) {
  // Matches only a string value written without spaces. For
  // {"status":"installing","phase":"waiting"}, member(doc, "phase") is "waiting", and a number or
  // missing member gives "".
  const std::string key = "\"" + name + "\":\"";
  size_t at = doc.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return doc.substr(at, doc.find('"', at) - at);
}

}  // namespace

void update_player::SetUp() {
  sim_test::SetUp();
  src_ = scratch() + "/src";
  std::string out;
  ASSERT_EQ(::run({kPack, "demo-app", src_}, &out), 0) << out;
}

std::string update_player::package(const std::string& release, const std::string& revision,
                                   const std::string& version) {
  // The release, revision and version go into the directory name, so different combinations never
  // share a directory.
  const std::string dir = scratch() + "/pkg-" + release + "-" + revision + "-" + version;
  std::string out;
  EXPECT_EQ(::run({kPack, "package", "--release", release, "--revision", revision, "--version",
                   version, src_, dir},
                  &out),
            0)
      << out;
  return dir;
}

std::string update_player::update_file(const std::string& package_dir, const std::string& format) {
  // The file sits beside its package, for example pkg-R-1-1.0 becomes pkg-R-1-1.0.zip.
  const std::string file = package_dir + "." + format;
  std::string out;
  EXPECT_EQ(::run({kPack, "update", "--format", format, package_dir, file}, &out), 0) << out;
  return file;
}

sim_result update_player::player(const std::string& script, const std::vector<std::string>& native,
                                 int timeout_ms) const {
  sim_options o;
  o.native = native;
  o.timeout_ms = timeout_ms;
  // The prelude defines the variables and functions the script relies on, so it must come before
  // the script text.
  const std::string prelude =
      std::string(
          "D=/tmp/oppo-morvia-runtime/app-update\n"
          "ROOT=/mnt/ubi_boot/oppo-morvia\n"
          "BEHAVIOUR=/tmp/morvia-sim/app-behaviour\n"
          "service() { \"") +
      UPDATE_SERVICE +
      "\" \"$@\"; }\n"
      "install() { morvia-install --install --source \"$1\" >/dev/null; }\n"
      "place() { mkdir -p -m 700 /tmp/oppo-morvia-runtime $D && cp \"$1\" $D/package && "
      "chmod 600 $D/package; }\n"
      "apply() { service \"$@\" $D -- morvia-install --ota-apply --source $D --lease @LEASE; }\n";
  return sh(prelude + script, o);
}

std::vector<std::string> update_player::statuses(const std::string& out) {
  std::vector<std::string> found;
  for (const std::string& line : sim_lines(out)) {
    // rfind at position 0 tests for the prefix only, and substr(7) drops "status ".
    if (line.rfind("status ", 0) == 0) found.push_back(line.substr(7));
  }
  return found;
}

std::vector<std::string> phases(const std::vector<std::string>& statuses) {
  std::vector<std::string> p;
  for (const std::string& s : statuses) {
    const std::string phase = member(s, "phase");
    // A status with phase "waiting" gives "installing/waiting", and one with no phase gives just
    // "installed".
    p.push_back(member(s, "status") + (phase.empty() ? "" : "/" + phase));
  }
  return p;
}

tree_state update_player::contents(const std::string& rel) const {
  tree_state s = tree_snapshot(boot_path(rel));
  for (auto& [path, value] : s) {
    // "mode uid size mtime [contents]": drop the modification time.
    size_t a = value.find(' ');
    size_t b = value.find(' ', a + 1);
    size_t c = value.find(' ', b + 1);
    size_t d = value.find(' ', c + 1);
    value = value.substr(0, c) + (d == std::string::npos ? "" : value.substr(d));
  }
  return s;
}
