// The uninstall's edge cases end to end in simulated players: other
// applications registered with the shared loader, a failure after both boot
// files were replaced, unsafe or damaged state in the application root, files
// changed under a pending keep-settings record, and Extras-only installations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/buffer.h"
#include "boot/hook.h"
#include "digest/sha256.h"
#include "support/tree.h"
#include "uninstall/keep_record.h"
#include "uninstall/purge_record.h"
#include "uninstall/uninstall_fixture.h"

namespace {

// Detail text reported by the successful purge and the keep-settings form; the tests pass it to
// done() to build the expected output.
const char kPurged[] = "UNINSTALL_PURGED application_root_removed=1";
const char kRetained[] = "UNINSTALL_RETAINED settings_preserved=1";

// A refused command exits with status 3 and prints one INSTALL_ERROR line.
std::string error_out(const std::string& args, const std::string& message) {
  return cmd_out(args, 3, "INSTALL_ERROR " + message + "\n");
}

std::string with_waits(std::string config, char network, char usb) {
  // 23 and 19 are the lengths of the two keys including '=', so n and u index the single value
  // character after each key. The config must contain both keys.
  const size_t n = config.find("AUTOSTART_WAIT_NETWORK=") + 23;
  const size_t u = config.find("AUTOSTART_WAIT_USB=") + 19;
  config[n] = network;
  config[u] = usb;
  return config;
}

class UninstallEdges : public uninstall_player {
 protected:
  // Both commands, one after the other in one player, must refuse with
  // message and change nothing but the installation lease.
  void expect_both_refused(const std::string& message) {
    const tree_state before = observable();
    sim_result r = player("cmd --uninstall\ncmd --uninstall-keep-settings\n");
    EXPECT_EQ(r.out,
              error_out("--uninstall", message) + error_out("--uninstall-keep-settings", message))
        << r;
    EXPECT_EQ(observable(), before) << "the boot partition changed";
  }
  tree_state observable() const {
    tree_state t = tree_snapshot(boot_dir());
    // Every run takes the installation lease, which changes the root's entry and install.lock even
    // on a refusal, so both are left out of the comparison.
    t.erase("/oppo-morvia");
    t.erase("/oppo-morvia/install.lock");
    return t;
  }
  // A keep-settings uninstall stopped right after it wrote its record: the
  // overlay's script cannot be replaced.
  void keep_record_pending() {
    // Making the overlay script immutable lets the record be written and then stops the
    // replacement. After the flag is cleared, a pending record of kKeepSize bytes is left for the
    // test to resume or damage.
    sim_result r = player(
        "chattr +i $OVERLAY/autostart.sh\n"
        "cmd --uninstall-keep-settings\n"
        "chattr -i $OVERLAY/autostart.sh\n");
    ASSERT_EQ(r.out, error_out("--uninstall-keep-settings", "installation rejected")) << r;
    ASSERT_EQ(read_boot("oppo-morvia/purge.pending").size(), kKeepSize);
  }
};

TEST_F(UninstallEdges, RoundTripGivesBackTheUsersFilesForEachWaitPair) {
  for (const char* waits : {"00", "01", "10", "11"}) {
    SCOPED_TRACE(waits);
    // The four pairs cover each network and USB wait. The install must turn both off, and the
    // uninstall must restore the exact file with modes 0644 and 0755.
    const std::string config = with_waits(stock_config, waits[0], waits[1]);
    write_boot("jb_overlay/config.ini", config, 0644);
    install();
    if (HasFatalFailure()) return;
    ASSERT_EQ(read_boot("jb_overlay/config.ini"), with_waits(stock_config, '0', '0'));
    sim_result r = command("--uninstall");
    EXPECT_EQ(r.out, cmd_out("--uninstall", 0, done("uninstall", kPurged))) << r;
    EXPECT_EQ(read_boot("jb_overlay/config.ini"), config);
    EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), stock_autostart);
    EXPECT_EQ(boot_mode("jb_overlay/config.ini"), 0644);
    EXPECT_EQ(boot_mode("jb_overlay/autostart.sh"), 0755);
    EXPECT_FALSE(boot_exists("oppo-morvia"));
    EXPECT_FALSE(boot_exists("jb_overlay/oppo-apps.d/morvia"));
  }
}

TEST_F(UninstallEdges, RoundTripKeepsARecognisedFenraBlockInPlace) {
  // The user's script carries the Fenra block after its first line; the
  // install moved it into the managed file after the loader and saved the
  // rest, as an install does.
  const std::string block =
      read_file(std::string(MORVIA_SOURCE_DIR) + "/tools/morvia-sim/fixtures/fenra-block-1.sh");
  // second is the offset just past the first newline, so first_line keeps its newline and the
  // block sits right after it.
  const size_t second = stock_autostart.find('\n') + 1;
  const std::string first_line = stock_autostart.substr(0, second);
  const std::string rest = stock_autostart.substr(second);
  const std::string user = first_line + block + rest;
  write_boot("jb_overlay/autostart.sh", user, 0755);
  install();
  if (HasFatalFailure()) return;
  wiped_buffer hook;
  wiped_buffer managed;
  const std::string prefix = std::string(shared_apps_loader) + block;
  // Builds the managed script as an install would for a recognised block: the loader plus the
  // block become the prologue of the hook.
  ASSERT_TRUE(inst_hook(1, 0, true, hook));
  ASSERT_TRUE(inst_add_prologue(hook.data(), hook.size(), prefix.data(), prefix.size(), managed));
  const std::string saved = first_line + rest;
  write_boot("jb_overlay/.oppo-morvia-autostart.saved", saved, 0600);
  write_boot("jb_overlay/autostart.sh", std::string(managed.data(), managed.size()), 0700);
  std::string record = read_boot("oppo-morvia/install.json");
  auto set_digest = [&](const std::string& member, const std::string& bytes) {
    char digest[kDigestText];
    inst_hash(bytes.data(), bytes.size(), digest);
    // The pattern is member plus four characters (two quotes, a colon and an opening quote), so at
    // points at the first of the 64 hex characters of the SHA-256 digest.
    const size_t at = record.find("\"" + member + "\":\"") + member.size() + 4;
    record.replace(at, 64, digest);
  };
  set_digest("managed_script", std::string(managed.data(), managed.size()));
  set_digest("original_script", saved);
  // With both digests matching the hand-made files, the uninstall accepts them and puts the user's
  // script back with the block where it was.
  write_boot("oppo-morvia/install.json", record, 0600);

  sim_result r = command("--uninstall");
  EXPECT_EQ(r.out, cmd_out("--uninstall", 0, done("uninstall", kPurged))) << r;
  EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), user);
  EXPECT_EQ(read_boot("jb_overlay/config.ini"), stock_config);
  EXPECT_EQ(boot_mode("jb_overlay/autostart.sh"), 0755);
}

TEST_F(UninstallEdges, AnotherRegisteredApplicationKeepsTheLoaderAndBothWaitsOff) {
  // With waits to keep, the user's script goes back inside the background
  // block after the waits; without, it goes back whole after the loader.
  for (const char* waits : {"10", "00"}) {
    SCOPED_TRACE(waits);
    write_boot("jb_overlay/config.ini", with_waits(stock_config, waits[0], waits[1]), 0644);
    install();
    if (HasFatalFailure()) return;
    // A second registration keeps the shared loader in place after the uninstall, and config.ini
    // keeps both waits off.
    ASSERT_EQ(mkdir(boot_path("jb_overlay/oppo-apps.d/other").c_str(), 0700), 0);
    write_boot("jb_overlay/oppo-apps.d/other/start.sh", "#!/bin/sh\n", 0700);
    sim_result r = command("--uninstall");
    EXPECT_EQ(r.out, cmd_out("--uninstall", 0, done("uninstall", kPurged))) << r;
    EXPECT_EQ(read_boot("jb_overlay/config.ini"), with_waits(stock_config, '0', '0'));
    EXPECT_EQ(read_boot("jb_overlay/oppo-apps.d/other/start.sh"), "#!/bin/sh\n");
    const std::string script = read_boot("jb_overlay/autostart.sh");
    const std::string first_line = stock_autostart.substr(0, stock_autostart.find('\n') + 1);
    if (waits[0] == '0') {
      EXPECT_EQ(script,
                first_line + shared_apps_loader + stock_autostart.substr(first_line.size()));
    } else {
      // rfind(x, 0) == 0 is a prefix test: the script must open with the bash line, the loader and
      // the start of the background block.
      EXPECT_EQ(
          script.rfind(std::string("#!/bin/bash\n") + shared_apps_loader + "(\n if [ '1' = 1 ]", 0),
          0u)
          << script;
      EXPECT_NE(script.find(stock_autostart.substr(first_line.size())), std::string::npos)
          << script;
      // No marker of this application may remain in the script.
      EXPECT_EQ(script.find("OPPO_MORVIA"), std::string::npos) << script;
    }
    // Removes the other registration and restores the stock script, so the next wait pair starts
    // from the same state.
    ASSERT_EQ(unlink(boot_path("jb_overlay/oppo-apps.d/other/start.sh").c_str()), 0);
    ASSERT_EQ(rmdir(boot_path("jb_overlay/oppo-apps.d/other").c_str()), 0);
    write_boot("jb_overlay/autostart.sh", stock_autostart, 0755);
  }
}

TEST_F(UninstallEdges, AFailedRecordWriteAfterBothFilesPutsThemBackByteForByte) {
  for (const std::string action : {"--uninstall", "--uninstall-keep-settings"}) {
    SCOPED_TRACE(action);
    install();
    if (HasFatalFailure()) return;
    const std::string script = read_boot("jb_overlay/autostart.sh");
    const std::string config = read_boot("jb_overlay/config.ini");
    const std::string record = read_boot("oppo-morvia/install.json");
    // With install.json immutable, the record write fails after both boot files were replaced. The
    // listing then shows the saved user startup still present, and service.stop still holds
    // "installer".
    sim_result r = player(
        "chattr +i $ROOT/install.json\n"
        "cmd " +
        action +
        "\n"
        "chattr -i $ROOT/install.json\n"
        "ls -a $OVERLAY\n"
        "cat $ROOT/config/service.stop\n");
    EXPECT_EQ(r.out, error_out(action,
                               "uninstall failed; managed hook restored and service "
                               "remains stopped") +
                         ".\n..\n.oppo-morvia-autostart.saved\nautostart.sh\nbin\nconfig.ini\n"
                         "etc\noppo-apps.d\n"
                         "installer\n")
        << r;
    EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), script);
    EXPECT_EQ(read_boot("jb_overlay/config.ini"), config);
    // The managed script's own mode 0700 comes back, not the user's 0755.
    EXPECT_EQ(boot_mode("jb_overlay/autostart.sh"), 0700);
    EXPECT_EQ(boot_mode("jb_overlay/config.ini"), 0644);
    EXPECT_EQ(read_boot("oppo-morvia/install.json"), record);
    EXPECT_TRUE(boot_exists("jb_overlay/oppo-apps.d/morvia/start.sh"));
    // Nothing of the undone uninstall is left to block the service commands.
    EXPECT_FALSE(boot_exists("oppo-morvia/purge.pending"));
    r = command("--start");
    // Only the start of the output is fixed, through the prefix check.
    EXPECT_EQ(r.out.rfind(cmd_out("--start", 0, ""), 0), 0u) << r;

    // A normal uninstall still completes afterwards.
    r = command("--uninstall");
    EXPECT_EQ(r.out, cmd_out("--uninstall", 0, done("uninstall", kPurged))) << r;
    EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), stock_autostart);
  }
}

TEST_F(UninstallEdges, DamagedPurgeRecordsStopBothFormsBeforeAnyDeletion) {
  install();
  if (HasFatalFailure()) return;
  std::string upper = keep_record();
  // Upper-cases the 64 characters from kKeepConfigAfter, which the case name calls a digest, and
  // leaves the rest of the record intact.
  for (size_t i = kKeepConfigAfter; i < kKeepConfigAfter + 64; ++i) {
    upper[i] = static_cast<char>(toupper(static_cast<unsigned char>(upper[i])));
  }
  std::string installed = kRetainedRecord;
  // 17 is the length of "installed":false, so the embedded copy claims the installation is still
  // present.
  installed.replace(installed.find("\"installed\":false"), 17, "\"installed\":true");
  std::string shared_two = keep_record();
  // A shared byte of 2, where the other tests see only 1.
  shared_two[kKeepSharedOffset] = 2;
  const struct {
    const char* what;
    std::string bytes;
  } records[] = {
      {"20 bytes", "OPPO_MORVIA_PURGE_V1"},
      {"1571 bytes", keep_record().substr(0, 1571)},
      {"shared byte 2", shared_two},
      {"upper-case digest", upper},
      {"embedded record installed", keep_record(installed)},
  };
  // Both commands reject each record in the same way and leave the partition unchanged, so the
  // damage is caught before any deletion.
  for (const auto& record : records) {
    SCOPED_TRACE(record.what);
    write_boot("oppo-morvia/purge.pending", record.bytes, 0600);
    expect_both_refused("installation rejected");
  }
}

TEST_F(UninstallEdges, UnsafeSettingsOrAMountStopTheUninstall) {
  const char kUnsafe[] = "private settings unsafe; application preserved";
  install();
  if (HasFatalFailure()) return;
  // A group-readable settings file makes the private settings unsafe, so the keep-settings form
  // refuses and nothing changes.
  write_boot("oppo-morvia/config/open.json", "{}", 0640);
  tree_state before = observable();
  sim_result r = command("--uninstall-keep-settings");
  EXPECT_EQ(r.out, error_out("--uninstall-keep-settings", kUnsafe)) << r;
  EXPECT_EQ(observable(), before);

  ASSERT_EQ(chmod(boot_path("oppo-morvia/config/open.json").c_str(), 0600), 0);
  // A second hard link raises the link count to 2, which is refused in the same way even at mode
  // 0600.
  ASSERT_EQ(link(boot_path("oppo-morvia/config/open.json").c_str(),
                 boot_path("oppo-morvia/second.json").c_str()),
            0);
  before = observable();
  r = command("--uninstall-keep-settings");
  EXPECT_EQ(r.out, error_out("--uninstall-keep-settings", kUnsafe)) << r;
  EXPECT_EQ(observable(), before);
  ASSERT_EQ(unlink(boot_path("oppo-morvia/second.json").c_str()), 0);

  before = observable();
  // A bind mount inside the root defers the purge for both forms; the mount is removed afterwards.
  r = player(
      "mkdir $ROOT/mnt && mount --bind /tmp $ROOT/mnt\n"
      "cmd --uninstall\ncmd --uninstall-keep-settings\n"
      "umount $ROOT/mnt && rmdir $ROOT/mnt\n");
  const char kMount[] =
      "application root contains a mount or mount list unavailable; purge deferred";
  EXPECT_EQ(r.out,
            error_out("--uninstall", kMount) + error_out("--uninstall-keep-settings", kMount))
      << r;
  EXPECT_EQ(observable(), before);
}

TEST_F(UninstallEdges, RefusalsOnARetainedInstallationLeaveItAsItWas) {
  // A retained installation holds no installation lease; a refused run must
  // not leave one behind either, whichever hook the installation used.
  const struct {
    const char* file;
    int mode;
    const char* message;      // overlay hook
    const char* extras_text;  // Extras registration only
  } kCases[] = {
      {"oppo-morvia/config/open.json", 0640, "private settings unsafe; application preserved",
       "installation rejected"},
      {"oppo-morvia/notes.txt", 0600, "no confirmed retained installation", nullptr},
  };
  // Each hook type first reaches the retained state, which holds no lease.
  for (bool extras : {false, true}) {
    SCOPED_TRACE(extras ? "Extras" : "overlay");
    demo_options options;
    options.extras = extras;
    install(options);
    if (HasFatalFailure()) return;
    sim_result r = command("--uninstall-keep-settings");
    ASSERT_EQ(r.out,
              cmd_out("--uninstall-keep-settings", 0, done("uninstall-keep-settings", kRetained)))
        << r;
    ASSERT_FALSE(boot_exists("oppo-morvia/install.lock"));
    for (const auto& c : kCases) {
      // A null text skips the case for the registration-only install.
      const char* message = extras ? c.extras_text : c.message;
      if (message == nullptr) continue;
      SCOPED_TRACE(c.file);
      write_boot(c.file, "{}", c.mode);
      // Everything but the root's own times, the installation lease included.
      tree_state before = tree_snapshot(boot_dir());
      // Only the root entry is excluded here, so a lease file left behind by a refusal would show
      // up as a difference.
      before.erase("/oppo-morvia");
      r = command("--uninstall-keep-settings");
      EXPECT_EQ(r.out, error_out("--uninstall-keep-settings", message)) << r;
      tree_state after = tree_snapshot(boot_dir());
      after.erase("/oppo-morvia");
      EXPECT_EQ(after, before) << "a refusal changed the boot partition";
      ASSERT_EQ(unlink(boot_path(c.file).c_str()), 0);
    }
    r = command("--uninstall");
    ASSERT_EQ(r.out, cmd_out("--uninstall", 0, done("uninstall", kPurged))) << r;
  }
}

TEST_F(UninstallEdges, ATreeDeeperThanTheOpenFilesLimitIsPurged) {
  install();
  if (HasFatalFailure()) return;
  // 600 nested directories under a limit of 1024 open files, so the purge must finish without two
  // descriptors open for every level, which would need 1200.
  sim_result r = player(
      "ulimit -n 1024\n"
      "(cd $ROOT/releases && for i in $(seq 600); do mkdir d && cd d || exit 1; done)\n"
      "cmd --uninstall\n");
  EXPECT_EQ(r.out, cmd_out("--uninstall", 0, done("uninstall", kPurged))) << r;
  EXPECT_FALSE(boot_exists("oppo-morvia"));
}

TEST_F(UninstallEdges, ALinkInTheRootIsRemovedAndItsTargetKept) {
  install();
  if (HasFatalFailure()) return;
  write_boot("outside", "not the application's", 0600);
  // Both links point outside the root; the purge removes the links and leaves the file and the
  // overlay they name.
  ASSERT_EQ(symlink("/mnt/ubi_boot/outside", boot_path("oppo-morvia/link").c_str()), 0);
  ASSERT_EQ(symlink("/mnt/ubi_boot/jb_overlay", boot_path("oppo-morvia/releases/overlay").c_str()),
            0);
  sim_result r = command("--uninstall");
  EXPECT_EQ(r.out, cmd_out("--uninstall", 0, done("uninstall", kPurged))) << r;
  EXPECT_EQ(read_boot("outside"), "not the application's");
  EXPECT_EQ(read_boot("jb_overlay/config.ini"), stock_config);
  EXPECT_FALSE(boot_exists("oppo-morvia"));
}

TEST_F(UninstallEdges, ChangesUnderAPendingKeepRecordAreRefused) {
  const char kTargets[] = "unfinished uninstall targets changed; user files preserved";
  const char kShared[] = "shared registrations or configuration attributes changed";
  install();
  if (HasFatalFailure()) return;
  keep_record_pending();
  if (HasFatalFailure()) return;
  const std::string managed = read_boot("jb_overlay/autostart.sh");

  // Editing the managed script changes a target that the pending record covers.
  write_boot("jb_overlay/autostart.sh", managed + "# edited\n", 0700);
  expect_both_refused(kTargets);
  write_boot("jb_overlay/autostart.sh", managed, 0700);

  // A new registration, and below it a changed mode on config.ini, both count as shared changes.
  ASSERT_EQ(mkdir(boot_path("jb_overlay/oppo-apps.d/other").c_str(), 0700), 0);
  expect_both_refused(kShared);
  ASSERT_EQ(rmdir(boot_path("jb_overlay/oppo-apps.d/other").c_str()), 0);

  ASSERT_EQ(chmod(boot_path("jb_overlay/config.ini").c_str(), 0600), 0);
  expect_both_refused(kShared);
  ASSERT_EQ(chmod(boot_path("jb_overlay/config.ini").c_str(), 0644), 0);

  // Replaced already, then its mode changed: the resumption refuses.
  write_boot("jb_overlay/autostart.sh", stock_autostart, 0700);
  sim_result r = command("--uninstall-keep-settings");
  EXPECT_EQ(r.out, error_out("--uninstall-keep-settings",
                             "unfinished uninstall targets changed; recovery preserved user files"))
      << r;
  // Restoring the stock mode 0755 lets the resumption finish.
  ASSERT_EQ(chmod(boot_path("jb_overlay/autostart.sh").c_str(), 0755), 0);
  r = command("--uninstall-keep-settings");
  EXPECT_EQ(r.out,
            cmd_out("--uninstall-keep-settings", 0, done("uninstall-keep-settings", kRetained)))
      << r;
  EXPECT_EQ(read_boot("jb_overlay/config.ini"), stock_config);
}

TEST_F(UninstallEdges, ARegistrationRemovedWhilePendingIsRefused) {
  install();
  if (HasFatalFailure()) return;
  ASSERT_EQ(mkdir(boot_path("jb_overlay/oppo-apps.d/other").c_str(), 0700), 0);
  keep_record_pending();
  if (HasFatalFailure()) return;
  // The record stores 1 at kKeepSharedOffset because another registration existed when it was
  // written; removing that registration afterwards no longer matches.
  EXPECT_EQ(read_boot("oppo-morvia/purge.pending")[kKeepSharedOffset], 1);
  ASSERT_EQ(rmdir(boot_path("jb_overlay/oppo-apps.d/other").c_str()), 0);
  expect_both_refused("shared registrations or configuration attributes changed");
}

TEST_F(UninstallEdges, EveryPrefixOfAnInterruptedDetachIsResumed) {
  // The detach changes autostart.sh, config.ini, install.json, then removes
  // the saved user startup; an interruption after any of them resumes.
  for (int done_steps = 1; done_steps <= 4; ++done_steps) {
    SCOPED_TRACE(done_steps);
    install();
    if (HasFatalFailure()) return;
    keep_record_pending();
    if (HasFatalFailure()) return;
    const std::string record = read_boot("oppo-morvia/purge.pending");
    // Applies the first done_steps steps of the detach by hand. Step 3 writes the embedded
    // install.json, the record's text from kKeepRecordText up to its NUL.
    write_boot("jb_overlay/autostart.sh", stock_autostart, 0755);
    if (done_steps >= 2) write_boot("jb_overlay/config.ini", stock_config, 0644);
    if (done_steps >= 3) {
      write_boot("oppo-morvia/install.json", std::string(record.c_str() + kKeepRecordText), 0600);
    }
    if (done_steps >= 4) {
      ASSERT_EQ(unlink(boot_path("jb_overlay/.oppo-morvia-autostart.saved").c_str()), 0);
    }
    sim_result r = command("--uninstall-keep-settings");
    EXPECT_EQ(r.out,
              cmd_out("--uninstall-keep-settings", 0, done("uninstall-keep-settings", kRetained)))
        << r;
    EXPECT_EQ(read_boot("jb_overlay/config.ini"), stock_config);
    EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), stock_autostart);
    EXPECT_EQ(read_boot("oppo-morvia/install.json"), std::string(record.c_str() + kKeepRecordText));
    EXPECT_FALSE(boot_exists("jb_overlay/.oppo-morvia-autostart.saved"));
    EXPECT_FALSE(boot_exists("oppo-morvia/purge.pending"));
    r = command("--uninstall");
    EXPECT_EQ(r.out, cmd_out("--uninstall", 0, done("uninstall", kPurged))) << r;
  }
}

TEST_F(UninstallEdges, ExtrasOnlyInstallations) {
  demo_options extras;
  extras.extras = true;
  install(extras);
  if (HasFatalFailure()) return;
  // With the extras option, the start script is registered here instead of in the overlay.
  const std::string registration = "oppo-dv-mkv-extras/morvia/start.sh";
  const std::string extra = read_boot(registration);

  // Deleted by hand while the record still says installed: refused.
  ASSERT_EQ(unlink(boot_path(registration).c_str()), 0);
  expect_both_refused("installation rejected");
  write_boot(registration, extra, 0700);

  const tree_state overlay = tree_snapshot(boot_path("jb_overlay"));
  sim_result r = command("--uninstall-keep-settings");
  EXPECT_EQ(r.out,
            cmd_out("--uninstall-keep-settings", 0, done("uninstall-keep-settings", kRetained)))
      << r;
  EXPECT_FALSE(boot_exists(registration));
  const std::string record = read_boot("oppo-morvia/install.json");
  // Keeping settings marks the record not installed at revision 1, while current still names the
  // release.
  EXPECT_NE(record.find("\"installed\":false,\"release\":\"" + std::string(kDemoRelease) +
                        "\",\"previous\":\"\",\"revision\":1,"),
            std::string::npos)
      << record;
  EXPECT_EQ(read_boot("oppo-morvia/current"), std::string(kDemoRelease) + "\n");
  // A repeated keep-settings run also succeeds.
  r = command("--uninstall-keep-settings");
  EXPECT_EQ(r.out,
            cmd_out("--uninstall-keep-settings", 0, done("uninstall-keep-settings", kRetained)))
      << r;
  r = command("--uninstall");
  EXPECT_EQ(r.out, cmd_out("--uninstall", 0, done("uninstall", kPurged))) << r;
  EXPECT_FALSE(boot_exists("oppo-morvia"));
  // None of the registration-only runs touched the overlay.
  EXPECT_EQ(tree_snapshot(boot_path("jb_overlay")), overlay) << "the overlay changed";

  // Nothing left and no boot overlay: the registration-only uninstall
  // succeeds without a line of its own; keeping fails.
  ASSERT_EQ(rename(boot_path("jb_overlay").c_str(), boot_path("overlay.off").c_str()), 0);
  r = player("cmd --uninstall\ncmd --uninstall-keep-settings\n");
  // With nothing left, the uninstall reports only that the boot files were verified.
  EXPECT_EQ(r.out,
            cmd_out("--uninstall", 0, "INSTALL_DONE action=uninstall boot_files_verified=1\n") +
                error_out("--uninstall-keep-settings", "installation rejected"))
      << r;
  ASSERT_EQ(rename(boot_path("overlay.off").c_str(), boot_path("jb_overlay").c_str()), 0);
}

}  // namespace
