// The web uninstall reply end to end in a simulated player: morvia-web-peer
// plays the application's web service, holding the update lease on
// descriptor 4 (set up by the script, as the service hands it down) and
// giving the installer a connection on descriptor 3; what the far end
// received is read back here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/demo_install.h"
#include "support/sim.h"
#include "support/tree.h"

namespace {

const std::string kPeer = sim_bin("morvia-web-peer");
const char kInstaller[] = " morvia-install --uninstall-keep-settings --web-reply";

// The update service's runtime directory, entered.
const char kRuntime[] =
    "umask 077; mkdir -p /tmp/oppo-morvia-runtime/app-update; "
    "cd /tmp/oppo-morvia-runtime/app-update; ";
// The lease on descriptor 4, held through that descriptor's open file.
const char kLease[] = "exec 4>>update.lock; flock -n 4 || exit 99; ";

const std::string kGeneric = "{\"error\":\"卸载未完成，请查看播放器诊断并重试。\"}";
const std::string kOk = "{\"ok\":true,\"settings_retained\":true}";
const std::string kChanged = "{\"error\":\"安装文件或启动配置已变化，无法安全完成卸载。\"}";
const std::string kRetained = "{\"error\":\"无法确认授权和设置已保留，请检查播放器存储。\"}";
const std::string kBusy = "{\"error\":\"另一项应用维护正在进行，请稍后重试。\"}";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parses one HTTP/1.1 response and checks it against the expected status and
// body: status line, the fixed headers in order, a Content-Length counted
// here, and nothing after the body.
void expect_response(const std::string& response, const std::string& status,
                     const std::string& body) {
  const size_t blank = response.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos) << "no end of headers in:\n" << response;
  std::vector<std::string> lines;
  for (size_t at = 0; at < blank + 2;) {
    const size_t end = response.find("\r\n", at);
    lines.push_back(response.substr(at, end - at));
    at = end + 2;
  }
  const std::vector<std::string> expected{
      "HTTP/1.1 " + status,      "Content-Type: application/json; charset=utf-8",
      "Cache-Control: no-store", "X-Content-Type-Options: nosniff",
      "Connection: close",       "Content-Length: " + std::to_string(body.size()),
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(response.substr(blank + 4), body);
}

class WebReply : public sim_test {
 protected:
  // Runs the script's prelude, then the installer under the peer with a
  // connection of this kind; returns the run and leaves the bytes the peer
  // received in *response.
  sim_result reply(const std::string& prelude, const std::string& kind, std::string* response,
                   sim_options opts = {}, const std::string& wrapper = "") {
    const std::string file = scratch() + "/response";
    sim_result r = sh(prelude + wrapper + kPeer + " " + kind + " " + file + kInstaller, opts);
    *response = read_file(file);
    return r;
  }

  // A refusal: status 2, not a word on any stream or to the peer, and the
  // uninstall never ran (it would have printed its line and may change files).
  void expect_refused(const std::string& prelude, const std::string& kind) {
    tree_state before = tree_snapshot(boot_dir());
    std::string response;
    sim_result r = reply(prelude, kind, &response);
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_EQ(response, "");
    EXPECT_EQ(tree_snapshot(boot_dir()), before) << "the boot partition changed";
  }

  // The demo application as a finished install leaves it, with settings of
  // the user's in its config directory.
  void install() {
    const std::string work = scratch() + "/install";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    ASSERT_TRUE(install_demo(boot_dir(), work));
    ASSERT_EQ(mkdir(boot_path("oppo-morvia/config").c_str(), 0700), 0);
    write_boot("oppo-morvia/config/active.json", kSettings, 0600);
  }

  static constexpr char kSettings[] = "{\"source\":\"kept\"}";
};

TEST_F(WebReply, ConnectionThatIsNotAnIpv4StreamIsRefused) {
  const std::string lease = std::string(kRuntime) + kLease;
  for (const char* kind : {"unix", "tcp6", "udp", "unconnected", "file"}) {
    SCOPED_TRACE(kind);
    expect_refused(lease, kind);
  }
}

TEST_F(WebReply, DescriptorFourMustBeTheHeldUpdateLease) {
  struct lease_case {
    const char* what;
    std::string prelude;
  };
  const lease_case cases[] = {
      {"no descriptor 4", std::string(kRuntime) + "exec 7>>update.lock; flock -n 7 || exit 99; "},
      {"another file", std::string(kRuntime) + "exec 7>>update.lock; flock -n 7 || exit 99; "
                                               "exec 4>>other.lock; flock -n 4 || exit 99; "},
      {"lock held through another open",
       std::string(kRuntime) + "exec 7>>update.lock; flock -n 7 || exit 99; exec 4>>update.lock; "},
      {"update.lock not private", std::string(kRuntime) + kLease + "chmod 0644 update.lock; "},
      {"no runtime directory", std::string("cd /tmp; ") + kLease},
      {"runtime directory open to others", std::string(kRuntime) + kLease + "chmod 0755 .; "},
  };
  for (const lease_case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused(c.prelude, "tcp");
  }
}

TEST_F(WebReply, FailedUninstallAnswersWithTheMessagesRow) {
  // The uninstall's closed test words every native refusal as "not closed",
  // so no refusal here names playback; that row is covered in-process.
  struct failure_case {
    const char* what;
    std::vector<std::string> native;
    std::string wrapper;  // runs the peer, e.g. under a lock
    std::string message;
    const std::string& body;
  };
  const failure_case cases[] = {
      {"no native program", {}, "", "unsupported native process identity", kGeneric},
      {"film playing",
       {"playing-video"},
       "",
       "native player is not closed; install was deferred",
       kGeneric},
      {"boot partition locked",
       {"home"},
       "flock -n /mnt/ubi_boot ",
       "shared boot environment busy",
       kBusy},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.what);
    sim_options opts;
    opts.native = c.native;
    tree_state before = tree_snapshot(boot_dir());
    std::string response;
    sim_result r = reply(std::string(kRuntime) + kLease, "tcp", &response, opts, c.wrapper);
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err, "INSTALL_ERROR " + c.message + "\n") << r;
    expect_response(response, "409 Conflict", c.body);
    EXPECT_EQ(tree_snapshot(boot_dir()), before) << "the boot partition changed";
  }
}

TEST_F(WebReply, KeepSettingsUninstallAnswersOk) {
  const std::string autostart = read_boot("jb_overlay/autostart.sh");
  const std::string config = read_boot("jb_overlay/config.ini");
  install();
  if (HasFatalFailure()) return;
  ASSERT_NE(read_boot("jb_overlay/autostart.sh"), autostart);

  sim_options opts;
  opts.native = {"home"};
  std::string response;
  sim_result r = reply(std::string(kRuntime) + kLease, "tcp", &response, opts);
  // The same result lines and status as the plain command.
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "UNINSTALL_RETAINED settings_preserved=1\n"
            "INSTALL_DONE action=uninstall-keep-settings boot_files_verified=1\n")
      << r;
  EXPECT_EQ(r.err, "") << r;
  expect_response(response, "200 OK", kOk);
  EXPECT_NE(response.find("\r\nContent-Length: 36\r\n"), std::string::npos) << response;

  EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), autostart);
  EXPECT_EQ(read_boot("jb_overlay/config.ini"), config);
  EXPECT_EQ(read_boot("oppo-morvia/config/active.json"), kSettings);
}

TEST_F(WebReply, RefusedUninstallOfAnInstallationAnswersWithTheMessagesRow) {
  install();
  if (HasFatalFailure()) return;
  struct refusal {
    const char* what;
    std::string setup;    // shell lines before the peer
    std::string wrapper;  // runs the peer
    std::string message;
    const std::string& body;
  };
  const refusal cases[] = {
      {"installation lease held", "(umask 077; : >> /mnt/ubi_boot/oppo-morvia/install.lock); ",
       "flock -n /mnt/ubi_boot/oppo-morvia/install.lock ",
       "another installer or unsafe installation lease", kBusy},
      {"managed block edited",
       "echo '# OPPO_MORVIA_MANAGED_V2' >> /mnt/ubi_boot/jb_overlay/autostart.sh; ", "",
       "application startup blocks changed or ambiguous; uninstall preserved user script",
       kChanged},
      {"settings readable by others", "chmod 0644 /mnt/ubi_boot/oppo-morvia/config/active.json; ",
       "", "private settings unsafe; application preserved", kRetained},
  };
  sim_options opts;
  opts.native = {"home"};
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    std::string response;
    sim_result r =
        reply(std::string(kRuntime) + kLease + c.setup, "tcp", &response, opts, c.wrapper);
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.err, "INSTALL_ERROR " + c.message + "\n") << r;
    expect_response(response, "409 Conflict", c.body);
  }
}

}  // namespace
