// Boot integration in a simulated player: the managed hook run the way the
// player boots, the two registrations' own decisions, the hook mode and boot
// read of a run, and the detached-overlay test on the fixed overlay path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boot/hook.h"
#include "boot/registration.h"
#include "boot_fixture.h"
#include "support/sim.h"
#include "support/tree.h"
#include "uninstall/keep_record.h"

namespace {

const char kApp[] = "oppo-morvia/start.sh";
const char kOverlayRegistration[] = "jb_overlay/oppo-apps.d/morvia/start.sh";
const char kExtraRegistration[] = "oppo-dv-mkv-extras/morvia/start.sh";

class BootPlayer : public sim_test {
 protected:
  // Writes a file of the boot partition, creating its directories (0700).
  void put(const std::string& rel, const std::string& data, int mode) {
    std::string path = boot_dir();
    size_t p = 0;
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', p)) {
      path += "/" + rel.substr(p, slash - p);
      ::mkdir(path.c_str(), 0700);
      p = slash + 1;
    }
    write_boot(rel, data, mode);
  }
  // The runtime entry leaves a line in /tmp/trace, as each fake application does.
  void put_app() { put(kApp, "#!/bin/sh\necho \"morvia-ran $*\" >> /tmp/trace\n", 0700); }
};

// The stub `ip route` shows eth0 from its second call on; every call is counted.
const char kStubs[] = R"sh(
mkdir -p /tmp/stub
printf '%s\n' '#!/bin/sh' \
  'n=$(cat /tmp/ip-calls 2>/dev/null || echo 0); n=$((n + 1)); echo $n > /tmp/ip-calls' \
  '[ "$n" -ge 2 ] && echo "default via 192.168.1.1 dev eth0"' \
  'exit 0' > /tmp/stub/ip
chmod 755 /tmp/stub/ip
PATH=/tmp/stub:$PATH; export PATH
)sh";
// The overlay's df shows /dev/sda1 from its second call on.
const char kStubDf[] = R"sh(#!/bin/sh
n=$(cat /tmp/df-calls 2>/dev/null || echo 0); n=$((n + 1)); echo $n > /tmp/df-calls
echo 'Filesystem           1K-blocks      Used Available Use% Mounted on'
[ "$n" -ge 2 ] && echo '/dev/sda1               100         1        99   1% /media/usb'
exit 0
)sh";
// Waits (up to 60 s) until no process of the hook is left, then prints the
// call counters and the trace in order of arrival. (The brackets, here and
// where the scripts start the hook, keep this script's own command line from
// matching.)
const char kSettle[] = R"sh(
i=0
while pgrep -f 'autostar[t].sh' > /dev/null && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
sleep 0.5
echo "ip=$(cat /tmp/ip-calls 2>/dev/null || echo 0) df=$(cat /tmp/df-calls 2>/dev/null || echo 0)"
cat /tmp/trace 2>/dev/null
)sh";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < text.size()) {
    const size_t nl = text.find('\n', p);
    out.push_back(text.substr(p, nl - p));
    if (nl == std::string::npos) break;
    p = nl + 1;
  }
  return out;
}

TEST_F(BootPlayer, HookStartsRegisteredApplicationsThenTheSavedStartup) {
  put("jb_overlay/autostart.sh", managed_script(1, 1), 0700);
  put("jb_overlay/bin/df", kStubDf, 0755);
  put("jb_overlay/.oppo-morvia-autostart.saved",
      "#!/bin/sh\necho \"saved-ran ip=$(cat /tmp/ip-calls) df=$(cat /tmp/df-calls)\" >> "
      "/tmp/trace\n",
      0600);
  put(kOverlayRegistration, morvia_registration, 0700);
  put("jb_overlay/oppo-apps.d/other/start.sh", "#!/bin/sh\necho other-ran >> /tmp/trace\n", 0700);
  put("jb_overlay/oppo-apps.d/off/start.sh", "#!/bin/sh\necho off-ran >> /tmp/trace\n", 0700);
  put("jb_overlay/oppo-apps.d/off/disable", "", 0600);
  put("jb_overlay/oppo-apps.d/plain/start.sh", "#!/bin/sh\necho plain-ran >> /tmp/trace\n", 0600);
  put_app();

  sim_result r = sh(std::string(kStubs) +
                    "bash /mnt/ubi_boot/jb_overlay/autostar[t].sh; echo \"hook=$?\"\n" + kSettle);
  ASSERT_EQ(r.status, 0) << r;
  // The hook returns at once; the loader's applications start; the waits
  // poll once a second until eth0 and /dev/sda1 show; then the saved
  // startup runs. The disabled and the non-executable entries never start.
  const std::vector<std::string> got = lines_of(r.out);
  ASSERT_EQ(got.size(), 5u) << r;
  EXPECT_EQ(got[0], "hook=0");
  EXPECT_EQ(got[1], "ip=2 df=2");
  std::vector<std::string> apps(got.begin() + 2, got.end() - 1);
  std::sort(apps.begin(), apps.end());
  EXPECT_EQ(apps, (std::vector<std::string>{"morvia-ran ", "other-ran"})) << r;
  EXPECT_EQ(got.back(), "saved-ran ip=2 df=2") << r;
}

TEST_F(BootPlayer, BootPathThroughTheOverlayWrapper) {
  // As the player boots after an install: the wrapper with both waits off
  // runs autostart.sh with /bin/sh; the hook itself carries no waits either.
  put("jb_overlay/config.ini", "AUTOSTART_WAIT_NETWORK=0\nAUTOSTART_WAIT_USB=0\n", 0644);
  put("jb_overlay/autostart.sh", managed_script(0, 0), 0700);
  put("jb_overlay/.oppo-morvia-autostart.saved",
      sim_fixture("overlay/jb_overlay/autostart.sh") + "echo saved-ran >> /tmp/trace\n", 0600);
  put(kOverlayRegistration, morvia_registration, 0700);
  put_app();

  sim_result r = sh(std::string(kStubs) + "sh /mnt/ubi_boot/jb_overlay/etc/autostart_wrap.sh\n" +
                    kSettle + "cat /tmp/autostart.log 2>/dev/null\n");
  ASSERT_EQ(r.status, 0) << r;
  // Without waits the saved startup and the application start side by side.
  std::vector<std::string> got = lines_of(r.out);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"ip=0 df=0", "morvia-ran ", "saved-ran"})) << r;
}

TEST_F(BootPlayer, RegistrationsStandDownForEachOther) {
  put_app();
  put(kExtraRegistration, morvia_extra, 0700);
  const std::string run_extra =
      "rm -f /tmp/trace; sh /mnt/ubi_boot/oppo-dv-mkv-extras/morvia/start.sh; "
      "echo \"status=$?\"; cat /tmp/trace 2>/dev/null\n";
  const std::string run_overlay =
      "rm -f /tmp/trace; sh /mnt/ubi_boot/jb_overlay/oppo-apps.d/morvia/start.sh; "
      "echo \"status=$?\"; cat /tmp/trace 2>/dev/null\n";

  // Without an overlay registration the Extras one starts the application.
  EXPECT_EQ(sh(run_extra).out, "status=0\nmorvia-ran \n");
  // With one, or only a dangling link by that name, it stands down.
  put(kOverlayRegistration, morvia_registration, 0700);
  EXPECT_EQ(sh(run_extra).out, "status=0\n");
  ASSERT_EQ(::unlink(boot_path(kOverlayRegistration).c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", boot_path(kOverlayRegistration).c_str()), 0);
  EXPECT_EQ(sh(run_extra).out, "status=0\n");
  ASSERT_EQ(::unlink(boot_path(kOverlayRegistration).c_str()), 0);

  // The overlay registration starts it only while autostart.sh holds the
  // loader-form marker as a whole line.
  put(kOverlayRegistration, morvia_registration, 0700);
  EXPECT_EQ(sh(run_overlay).out, "status=0\n");  // the stock autostart.sh
  put("jb_overlay/autostart.sh", "#!/bin/sh\necho '# OPPO_MORVIA_MANAGED_V2'\n", 0755);
  EXPECT_EQ(sh(run_overlay).out, "status=0\n");
  put("jb_overlay/autostart.sh", managed_script(0, 0), 0700);
  EXPECT_EQ(sh(run_overlay).out, "status=0\nmorvia-ran \n");
  // Neither starts anything without an executable runtime entry.
  ASSERT_EQ(::chmod(boot_path(kApp).c_str(), 0600), 0);
  EXPECT_EQ(sh(run_overlay).out, "status=0\n");
  ASSERT_EQ(::unlink(boot_path(kOverlayRegistration).c_str()), 0);
  EXPECT_EQ(sh(run_extra).out, "status=0\n");
}

class RunMode : public BootPlayer {
 protected:
  // Runs the installer with one action; expects it refused before dispatch
  // with status 3, this message and an untouched boot partition.
  void expect_refused(const std::string& action, const std::string& message) {
    SCOPED_TRACE(action + " -> " + message);
    const tree_state before = tree_snapshot(boot_dir());
    sim_result r = run({"morvia-install", action});
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err, "INSTALL_ERROR " + message + "\n") << r;
    EXPECT_EQ(tree_snapshot(boot_dir()), before) << "the boot partition changed";
  }
  // Runs the installer with one action; expects it past the boot read: the
  // broken wrapper is never mentioned. (What the action does next is its
  // own subsystem's business and is not looked at here.)
  void expect_not_read(const std::string& action) {
    SCOPED_TRACE(action + " past the boot read");
    sim_result r = run({"morvia-install", action});
    EXPECT_EQ(r.err.find(kWrapper), std::string::npos) << r;
    EXPECT_EQ(r.err.find("overlay"), std::string::npos) << r;
  }
  void break_wrapper() {
    std::string wrapper = read_boot("jb_overlay/etc/autostart_wrap.sh");
    wrapper.back() = ' ';
    write_boot("jb_overlay/etc/autostart_wrap.sh", wrapper, 0755);
  }
  static constexpr char kWrapper[] = "unsupported overlay wrapper; boot files preserved";
};

TEST_F(RunMode, BootFilesAreReadOutsideExtrasMode) {
  // The fixture overlay reads cleanly (the simulator profile knows its
  // wrapper): the run gets past the boot read.
  expect_not_read("--stop");
  put("jb_overlay/config.ini", "AUTOSTART_WAIT_NETWORK=1\n", 0644);
  expect_refused("--start", "unsupported overlay configuration; boot files preserved");
  put("jb_overlay/config.ini", sim_fixture("overlay/jb_overlay/config.ini"), 0644);
  break_wrapper();
  for (const char* action :
       {"--stop", "--start", "--restart-services", "--uninstall", "--uninstall-keep-settings"}) {
    expect_refused(action, kWrapper);
  }
}

TEST_F(RunMode, ExtrasRegistrationAloneSkipsTheBootRead) {
  break_wrapper();
  put(kExtraRegistration, morvia_extra, 0700);
  // Both registrations: the overlay one wins.
  put(kOverlayRegistration, morvia_registration, 0700);
  expect_refused("--stop", kWrapper);

  ASSERT_EQ(::unlink(boot_path(kOverlayRegistration).c_str()), 0);
  expect_not_read("--stop");
  expect_not_read("--restart-services");
  // An uninstall still reads the overlay it may have to restore.
  expect_refused("--uninstall", kWrapper);

  // Unsafe registrations stop every action.
  put(kOverlayRegistration, "#!/bin/sh\nexec /bin/true\n", 0700);
  expect_refused("--stop",
                 "Morvia startup registration changed or could not be saved; other "
                 "registrations preserved");
  ASSERT_EQ(::unlink(boot_path(kOverlayRegistration).c_str()), 0);
  ASSERT_EQ(::chmod(boot_path(kExtraRegistration).c_str(), 0755), 0);
  expect_refused("--uninstall", "Morvia Extras registration is unsafe; boot files preserved");
  expect_refused("--start", "Morvia Extras registration is unsafe; boot files preserved");
}

TEST_F(RunMode, ExtrasOnlyRecordSkipsTheBootReadOfAnUninstall) {
  break_wrapper();
  const std::string extras_only = "{\"schema\":1,\"installed\":true,\"original_script\":\"" +
                                  std::string(extras_only_hash) + "\"}";
  put("oppo-morvia/install.json", extras_only, 0600);
  expect_not_read("--uninstall");
  expect_not_read("--uninstall-keep-settings");
  // A record that is not private, or not Extras-only, leaves the read on.
  put("oppo-morvia/install.json", extras_only, 0644);
  expect_refused("--uninstall", kWrapper);
  put("oppo-morvia/install.json",
      "{\"schema\":1,\"installed\":true,\"original_script\":\"" + digest_of("x") + "\"}", 0600);
  expect_refused("--uninstall", kWrapper);
}

TEST_F(RunMode, UninstallWithoutOverlayDirectorySkipsTheBootRead) {
  // (Something stays on the partition, or the next player would fill it anew.)
  ASSERT_EQ(sh("rm -rf /mnt/ubi_boot/jb_overlay && mkdir /mnt/ubi_boot/other").status, 0);
  // Any other action reads the boot files through the missing overlay, which
  // fails without a message of its own.
  expect_refused("--stop", "installation rejected");
  // An uninstall goes on to its next step, which names its own refusal.
  for (const char* action : {"--uninstall", "--uninstall-keep-settings"}) {
    SCOPED_TRACE(action);
    sim_result r = run({"morvia-install", action});
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_NE(r.err, "INSTALL_ERROR installation rejected\n") << r;
  }
}

TEST_F(RunMode, InstallTakingUpAKeptSettingsUninstallSkipsTheBootRead) {
  break_wrapper();
  put("oppo-morvia/purge.pending", keep_record(), 0600);
  // Past the boot read the missing --source refuses it, silently.
  expect_refused("--install", "installation rejected");
}

TEST_F(BootPlayer, DetachedOverlayOnTheFixedPath) {
  const std::string probe = sim_path(sim_bin("boot_detached_probe"));
  auto ask = [&]() { return run({probe}).out; };
  const std::string yes = "detached=1 message=installation rejected\n";
  const std::string no = "detached=0 message=installation rejected\n";
  EXPECT_EQ(ask(), yes);

  put(kOverlayRegistration, morvia_registration, 0700);
  EXPECT_EQ(ask(), no);
  put(kOverlayRegistration, "#!/bin/sh\n", 0700);  // foreign: the check fails, silently
  EXPECT_EQ(ask(), no);
  ASSERT_EQ(::unlink(boot_path(kOverlayRegistration).c_str()), 0);
  EXPECT_EQ(ask(), yes);
  // An unsafe registry fails the check even with nothing registered in it.
  ASSERT_EQ(::rmdir(boot_path("jb_overlay/oppo-apps.d/morvia").c_str()), 0);
  ASSERT_EQ(::chmod(boot_path("jb_overlay/oppo-apps.d").c_str(), 0777), 0);
  EXPECT_EQ(ask(), no);
  ASSERT_EQ(::rmdir(boot_path("jb_overlay/oppo-apps.d").c_str()), 0);
  EXPECT_EQ(ask(), yes);

  put("jb_overlay/.oppo-morvia-autostart.saved", "#!/bin/sh\n", 0600);
  EXPECT_EQ(ask(), no);
  ASSERT_EQ(::unlink(boot_path("jb_overlay/.oppo-morvia-autostart.saved").c_str()), 0);

  const std::string stock = read_boot("jb_overlay/autostart.sh");
  put("jb_overlay/autostart.sh", stock + "# /mnt/ubi_boot/oppo-morvia/start.sh\n", 0755);
  EXPECT_EQ(ask(), no);
  put("jb_overlay/autostart.sh", stock, 0755);
  EXPECT_EQ(ask(), yes);

  std::string wrapper = read_boot("jb_overlay/etc/autostart_wrap.sh");
  wrapper[2] = '#';
  write_boot("jb_overlay/etc/autostart_wrap.sh", wrapper, 0755);
  EXPECT_EQ(ask(), no);
}

}  // namespace
