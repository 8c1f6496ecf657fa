/*
 * Helpers for the install tests: demo packages are built on the host with morvia-pack, shell
 * scripts and morvia-install run inside simulated players at the home menu, and facts of the boot
 * partition are read back (owners, release store entries, install.json members). package() reuses
 * an earlier build by its output directory. install.json is read and patched as plain text by
 * string search, not parsed as JSON. expect_preserved compares two tree snapshots in both
 * directions, exempting the paths a refused install may touch.
 */
#include "install/install_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/unique_fd.h"
#include "boot/hook.h"
#include "boot/registration.h"
#include "digest/sha256.h"
#include "package/manifest.h"
#include "package/store.h"
#include "service/demo_install.h"
#include "support/tmpdir.h"

namespace {

// O_DIRECTORY and O_NOFOLLOW make the open fail on a symlink or a non-directory; callers check
// ok() before using the descriptor.
unique_fd open_dir(const std::string& path) {
  return unique_fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The hook of the loader form after its first line, written out here as the
// boot script's readers expect it, independently of the product's template.
std::string hook_body(int network, int usb) {
  // Each wait's flag is baked in as a quoted literal compared with 1 at run time: network=1 writes
  // "if [ '1' = 1 ]". Each loop gives up after 30 one-second tries and exits the subshell with 0,
  // skipping the saved script. The subshell runs in the background and the script ends with exit
  // 0.
  const std::string overlay = "/mnt/ubi_boot/jb_overlay";
  return "(\n"
         " if [ '" +
         std::to_string(network) +
         "' = 1 ]; then\n"
         "  morvia_count=0\n"
         "  while ! ip route | grep -q -F eth0; do\n"
         "   sleep 1; morvia_count=$((morvia_count + 1)); [ \"$morvia_count\" -ge 30 ] && exit 0\n"
         "  done\n"
         " fi\n"
         " if [ '" +
         std::to_string(usb) +
         "' = 1 ]; then\n"
         "  morvia_count=0\n"
         "  while ! '" +
         overlay +
         "/bin/df' | grep -q -F /dev/sda1; do\n"
         "   sleep 1; morvia_count=$((morvia_count + 1)); [ \"$morvia_count\" -ge 30 ] && exit 0\n"
         "  done\n"
         " fi\n"
         " if [ -r '" +
         overlay +
         "/.oppo-morvia-autostart.saved' ]; then\n"
         "  . '" +
         overlay +
         "/.oppo-morvia-autostart.saved'\n"
         " fi\n"
         ") &\n"
         "exit 0\n";
}

}  // namespace

std::string sha(const std::string& data) {
  // inst_hash writes the digest text into the buffer, and the std::string takes it up to the first
  // NUL.
  char digest[kDigestText];
  inst_hash(data.data(), data.size(), digest);
  return digest;
}

std::string sim_fixture(const std::string& rel) {
  // The path is rooted at the MORVIA_SOURCE_DIR compile definition, so fixtures are read from the
  // source tree, not the build tree.
  return read_file(std::string(MORVIA_SOURCE_DIR) + "/tools/morvia-sim/" + rel);
}

std::string stock_autostart() {
  return sim_fixture("overlay/jb_overlay/autostart.sh");
}

std::string managed_autostart(const std::string& carried, int network, int usb) {
  // The carried blocks sit between the shared loader and the V2 marker; with the default empty
  // carried, the marker follows the loader directly.
  return "#!/bin/bash\n" + std::string(shared_apps_loader) + carried +
         "# OPPO_MORVIA_MANAGED_V2\n" + hook_body(network, usb);
}

std::string direct_autostart(int network, int usb) {
  // The direct form has the V1 marker and the direct start block but no shared apps loader.
  return "#!/bin/bash\n# OPPO_MORVIA_MANAGED_V1\n" + std::string(inst_direct_start) +
         hook_body(network, usb);
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search restarts one past each hit, so overlapping hits count: "aa" in "aaa" gives 2. An
  // empty needle matches at every position, giving text.size() + 1.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

std::string install_player::package(const pkg_options& o) const {
  const std::string pack = sim_bin("morvia-pack");
  const std::string name =
      o.name.empty() ? "pkg-" + o.release + "-" + std::to_string(o.revision) : o.name;
  const std::string src = scratch() + "/src-" + name;
  const std::string out = scratch() + "/" + name;
  // A second call with the same name returns the earlier build, even when start_script, legacy or
  // pad differ.
  if (exists(out)) return out;
  std::vector<std::string> demo{pack, "demo-app", src};
  // With a custom start script, demo-app gets --start-script before the source directory;
  // otherwise the demo's own start.sh is kept.
  if (!o.start_script.empty()) {
    const std::string script = scratch() + "/start-" + name + ".sh";
    write_file(script, o.start_script, 0700);
    demo = {pack, "demo-app", "--start-script", script, src};
  }
  std::string log;
  // EXPECT rather than ASSERT: a failed build is reported, and the path is still returned.
  EXPECT_EQ(run_host(demo, &log), 0) << log;
  // The rename happens before "package", so the manifest is built over home-watch in place of
  // morvia-entry.
  if (o.legacy) {
    EXPECT_EQ(rename((src + "/morvia-entry").c_str(), (src + "/home-watch").c_str()), 0);
  }
  if (o.pad != 0) {
    const std::string path = src + "/scene-builder";
    // The NUL padding is appended before packing, so the package's payload grows by exactly pad
    // bytes.
    write_file(path, read_file(path) + std::string(o.pad, '\0'), 0755);
  }
  EXPECT_EQ(run_host({pack, "package", "--release", o.release, "--revision",
                      std::to_string(o.revision), src, out},
                     &log),
            0)
      << log;
  return out;
}

std::string install_player::package(const std::string& release, uint32_t revision) const {
  pkg_options o;
  o.release = release;
  o.revision = revision;
  return package(o);
}

sim_result install_player::player(const std::string& script) const {
  sim_options o;
  o.native = {"home"};
  const std::string prelude =
      "ROOT=" + kRoot +
      "\n"
      "OVERLAY=/mnt/ubi_boot/jb_overlay\n"
      "LOG=/tmp/morvia-sim/app.log\n"
      "BEHAVIOUR=/tmp/morvia-sim/app-behaviour\n"
      "mkdir -p /tmp/morvia-sim\n"
      "wait_for() {\n"
      "  i=0; while ! grep -q \"$2\" \"$1\" 2>/dev/null && [ $i -lt 100 ]; do\n"
      "    sleep 0.1; i=$((i + 1)); done\n"
      "  grep -q \"$2\" \"$1\" 2>/dev/null\n"
      "}\n";
  // The prelude comes first, so every script can use $ROOT, $OVERLAY, $LOG, $BEHAVIOUR and
  // wait_for; wait_for polls 100 times at 0.1 s, and its last grep sets its status.
  return sh(prelude + script, o);
}

sim_result install_player::installer(const std::vector<std::string>& args) const {
  sim_options o;
  o.native = {"home"};
  std::vector<std::string> argv{"morvia-install"};
  // The caller's arguments follow the program name.
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, o);
}

void install_player::installed(const std::string& pkg) const {
  // An ASSERT failure here returns only from this helper; the calling test goes on unless it
  // checks HasFatalFailure().
  sim_result r = install(pkg);
  ASSERT_EQ(r.status, 0) << r;
  // Exactly one install-done line with verified boot files is required.
  ASSERT_EQ(count_of(r.out, "INSTALL_DONE action=install boot_files_verified=1\n"), 1u) << r;
}

std::string install_player::owner(const std::string& rel) const {
  struct stat st {};
  // lstat does not follow a symlink, so a link reports its own owner.
  if (lstat(boot_path(rel).c_str(), &st) != 0) return "";
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
}

std::vector<std::string> install_player::releases() const {
  std::vector<std::string> names;
  DIR* d = opendir(root_path("releases").c_str());
  // A missing or unreadable store gives an empty list; "." and ".." are dropped, and the names are
  // sorted so that vectors compare directly.
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void install_player::store_release(const std::string& pkg) const {
  unique_fd package = open_dir(pkg);
  unique_fd store = open_dir(root_path("releases"));
  package_record record{};
  ASSERT_TRUE(package.ok() && store.ok());
  // The package is read into record before inst_release uses it, so a failed read stops the helper
  // before anything is stored.
  ASSERT_TRUE(inst_package_read(package.get(), &record, true));
  ASSERT_TRUE(inst_release(package.get(), store.get(), &record));
}

void install_player::set_previous(const std::string& id) const {
  std::string record = read_root("install.json");
  const std::string empty = "\"previous\":\"\"";
  const size_t at = record.find(empty);
  // Requires install.json to hold exactly "previous":"" (no spaces); the first such text is
  // replaced, and the file is written back private.
  ASSERT_NE(at, std::string::npos) << record;
  record.replace(at, empty.size(), "\"previous\":\"" + id + "\"");
  write_boot("oppo-morvia/install.json", record, 0600);
}

std::string install_player::record_member(const std::string& name) const {
  const std::string record = read_root("install.json");
  const std::string key = "\"" + name + "\":";
  const size_t at = record.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  size_t to = from;
  // A quoted value runs to the next quote with no escape handling, and the returned text keeps
  // both quotes; any other value runs to the next comma or closing brace: in {"revision":1,...}
  // the result is "1". The first occurrence of the key wins.
  if (record[from] == '"') {
    to = record.find('"', from + 1) + 1;
  } else {
    while (to < record.size() && record[to] != ',' && record[to] != '}') ++to;
  }
  return record.substr(from, to - from);
}

void install_player::register_extras() const {
  unique_fd boot = open_dir(boot_dir());
  ASSERT_TRUE(boot.ok());
  // Registration must report extra_ours; any other result fails the test.
  ASSERT_EQ(inst_extra(boot.get(), registration_op::create), extra_ours);
}

void expect_preserved(const tree_state& before, const tree_state& after) {
  const auto allowed = [](const std::string& key) {
    // The empty key is the snapshot's root; install-backup is matched as a prefix, so everything
    // under it is exempt.
    return key == "" || key == "/oppo-morvia" || key == "/oppo-morvia/config" ||
           key == "/oppo-morvia/releases" || key == "/oppo-morvia/install.lock" ||
           key.rfind("/oppo-morvia/install-backup", 0) == 0;
  };
  // A directory's times change with every temporary made in it; its type,
  // mode and owner may not.
  const auto comparable = [](const std::string& value) {
    if (!S_ISDIR(std::stoul(value))) return value;
    // For a directory only the text before the second space is compared: "A B C" becomes "A B".
    // Other entries compare whole.
    return value.substr(0, value.find(' ', value.find(' ') + 1));
  };
  // The first pass catches removed or changed entries, and the second catches new ones; exempt
  // keys are skipped in both.
  for (const auto& [key, value] : before) {
    if (allowed(key)) continue;
    auto it = after.find(key);
    if (it == after.end()) {
      ADD_FAILURE() << key << " went away";
    } else if (comparable(value) != comparable(it->second)) {
      ADD_FAILURE() << key << " changed";
    }
  }
  for (const auto& [key, value] : after) {
    if (!allowed(key) && before.count(key) == 0) ADD_FAILURE() << key << " appeared";
  }
}
