// The web uninstall reply end to end in a simulated player: morvia-web-peer
// plays the application's web service, holding the update lease on
// descriptor 4 (set up by the script, as the service hands it down) and
// giving the installer a connection on descriptor 3; what the far end
// received is read back here.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace
