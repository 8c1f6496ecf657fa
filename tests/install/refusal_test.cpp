// States an install must refuse, each with its message and nothing of the
// boot partition changed; and the remains of an interrupted install, resumed
// only when they are exactly what a run of the same package leaves; likewise
// an interrupted rollback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot/hook.h"
#include "install/install_fixture.h"
#include "support/tmpdir.h"
#include "support/tree.h"

namespace {

void replace_in(install_player& p, const std::string& rel, const std::string& from,
                const std::string& to, int mode) {
  std::string text = p.read_boot(rel);
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << rel << " has no " << from;
  text.replace(at, from.size(), to);
  p.write_boot(rel, text, mode);
}

struct refusal_case {
  const char* name;
  std::function<void(install_player&)> setup;
  // The command after "morvia-install"; {PKG} is the package of release 2.
  std::vector<std::string> args;
  const char* message;
};

void PrintTo(const refusal_case& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<std::string> kInstallR2 = {"--install", "--source", "{PKG}"};

void installed_r1(install_player& p) {
  p.installed(p.package(kR1));
}

// What an earlier installer left, around a given runtime entry.
void legacy_installation(install_player& p, const std::string& entry) {
  ASSERT_EQ(mkdir(p.boot_path("oppo-morvia").c_str(), 0700), 0);
  p.write_boot("oppo-morvia/start.sh", entry, 0700);
  p.write_boot("jb_overlay/autostart.sh", direct_autostart(0, 0), 0700);
  p.write_boot("jb_overlay/.oppo-morvia-autostart.saved", stock_autostart(), 0600);
}

const refusal_case kRefusals[] = {
    {"loader_on_third_line",
     [](install_player& p) {
       p.write_boot("jb_overlay/autostart.sh",
                    "#!/bin/sh\n# first\n" + std::string(shared_apps_loader) + "echo user\n", 0755);
     },
     kInstallR2, "shared application loader changed; boot files preserved"},
    {"settings_of_another_schema",
     [](install_player& p) {
       installed_r1(p);
       p.write_boot("oppo-morvia/config/active.json", "{\"schema_version\":2}", 0600);
     },
     kInstallR2, "existing private configuration rejected; it was preserved"},
    {"rollback_without_previous",
     [](install_player& p) {
       const std::string p1 = p.package(kR1);
       installed_r1(p);
       p.installed(p.package(kR2));
       p.store_release(p1);
     },
     {"--rollback", "--source", kRoot + "/releases/" + kR1},
     "rollback source must be the verified installed previous package"},
    {"rollback_source_with_trailing_slash",
     [](install_player& p) {
       const std::string p1 = p.package(kR1);
       installed_r1(p);
       p.installed(p.package(kR2));
       p.store_release(p1);
       p.set_previous(kR1);
     },
     {"--rollback", "--source", kRoot + "/releases/" + kR1 + "/"},
     "rollback source must be the verified installed previous package"},
    {"edited_runtime_entry",
     [](install_player& p) {
       installed_r1(p);
       p.write_boot("oppo-morvia/start.sh", p.read_root("start.sh") + "# edited\n", 0700);
     },
     kInstallR2, "runtime entry was edited; it was preserved"},
    {"runtime_entry_is_a_link",
     [](install_player& p) {
       installed_r1(p);
       ASSERT_EQ(rename(p.root_path("start.sh").c_str(), p.root_path("entry.sh").c_str()), 0);
       ASSERT_EQ(symlink("entry.sh", p.root_path("start.sh").c_str()), 0);
     },
     kInstallR2, "runtime entry unavailable or unsafe; it was preserved"},
    {"entry_without_hook_or_stop_request",
     [](install_player& p) {
       ASSERT_EQ(mkdir(p.boot_path("oppo-morvia").c_str(), 0700), 0);
       p.write_boot("oppo-morvia/start.sh", read_file(p.package(kR2) + "/start.sh"), 0700);
     },
     kInstallR2,
     "interrupted Overlay installation does not match this package or boot files; preserved"},
    {"saved_startup_on_first_install",
     [](install_player& p) {
       p.write_boot("jb_overlay/.oppo-morvia-autostart.saved", stock_autostart(), 0600);
     },
     kInstallR2, "unmanaged legacy backup exists"},
    {"invalid_record",
     [](install_player& p) {
       installed_r1(p);
       replace_in(p, "oppo-morvia/install.json", "\"usb\":0", "\"usb\":2", 0600);
     },
     kInstallR2, "installed metadata invalid; boot files preserved"},
    {"record_open_to_others",
     [](install_player& p) {
       installed_r1(p);
       ASSERT_EQ(chmod(p.root_path("install.json").c_str(), 0644), 0);
     },
     kInstallR2, "installed metadata unreadable; boot files preserved"},
    {"owned_block_changed",
     [](install_player& p) {
       installed_r1(p);
       // The network wait of the recorded hook (1) switched off by hand.
       replace_in(p, "jb_overlay/autostart.sh", " if [ '1' = 1 ]", " if [ '0' = 1 ]", 0700);
     },
     kInstallR2, "application startup blocks changed or ambiguous; user boot script preserved"},
    {"extras_record_of_another_release",
     [](install_player& p) {
       p.register_extras();
       installed_r1(p);
       p.write_boot("oppo-morvia/current", kR0 + "\n", 0600);
     },
     kInstallR2, "installation rejected"},
    // The user's script comes back as it is at uninstall, where a marker line
    // or the runtime entry would read as a hook of ours left behind.
    {"user_script_holds_a_marker_line",
     [](install_player& p) {
       p.write_boot("jb_overlay/autostart.sh",
                    stock_autostart() + "# OPPO_MORVIA_MANAGED_V2\necho user\n", 0755);
     },
     kInstallR2, "application startup blocks changed or ambiguous; user boot script preserved"},
    {"user_script_starts_the_runtime_entry",
     [](install_player& p) {
       p.write_boot("jb_overlay/autostart.sh",
                    stock_autostart() + "/mnt/ubi_boot/oppo-morvia/start.sh &\n", 0755);
     },
     kInstallR2, "application startup blocks changed or ambiguous; user boot script preserved"},
    // Dropping the direct start block would leave "then" right before "fi".
    {"direct_start_block_alone_in_the_users_if",
     [](install_player& p) {
       installed_r1(p);
       std::string direct = direct_autostart(1, 0);
       direct.insert(direct.find(inst_direct_start) + strlen(inst_direct_start), "fi\n");
       direct.insert(direct.find(inst_direct_start), "if [ -f /tmp/go ]; then\n");
       p.write_boot("jb_overlay/autostart.sh", direct, 0700);
     },
     kInstallR2, "application startup blocks changed or ambiguous; user boot script preserved"},
    {"legacy_installation_with_unknown_entry",
     [](install_player& p) { legacy_installation(p, "#!/bin/sh\nexec /somewhere/else\n"); },
     kInstallR2, "unrecognized legacy runtime entry; it was preserved"},
};

class Refusal : public install_player, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(Refusal, NamesWhatItPreservedAndChangesNothing) {
  const refusal_case& c = GetParam();
  c.setup(*this);
  if (HasFatalFailure()) return;
  std::vector<std::string> args = c.args;
  for (std::string& a : args) {
    if (a == "{PKG}") a = package(kR2, 2);
  }
  const tree_state before = tree_snapshot(boot_dir());
  sim_result r = installer(args);
  EXPECT_EQ(r.status, 3) << r;
  EXPECT_EQ(r.out, "") << r;
  EXPECT_EQ(r.err, "INSTALL_ERROR " + std::string(c.message) + "\n") << r;
  expect_preserved(before, tree_snapshot(boot_dir()));
}

INSTANTIATE_TEST_SUITE_P(States, Refusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<refusal_case>& p) {
                           return p.param.name;
                         });

// The remains of an install of release 1 interrupted after `current` was
// written and before the boot files were replaced: an install with
// --no-start, taken back to that moment.
void interrupted_install(install_player& p, bool saved_written) {
  installed_r1(p);
  p.write_boot("jb_overlay/autostart.sh", p.read_root("install-backup/autostart.sh"), 0755);
  p.write_boot("jb_overlay/config.ini", p.read_root("install-backup/config.ini"), 0644);
  if (!saved_written) {
    ASSERT_EQ(unlink(p.boot_path("jb_overlay/.oppo-morvia-autostart.saved").c_str()), 0);
  }
  replace_in(p, "oppo-morvia/install.json", "\"installed\":true", "\"installed\":false", 0600);
  p.write_boot("oppo-morvia/config/service.stop", "installer\n", 0600);
}

struct resume_case {
  const char* name;
  bool saved_written;
  std::function<void(install_player&)> change;  // after the interruption
  std::string release;                          // of the package given
  const char* message;                          // null: resumed
};

void PrintTo(const resume_case& c, std::ostream* os) {
  *os << c.name;
}

const resume_case kResumes[] = {
    {"before_the_saved_startup", false, nullptr, kR1, nullptr},
    {"after_the_saved_startup", true, nullptr, kR1, nullptr},
    {"another_package", false, nullptr, kR2,
     "interrupted Overlay installation does not match this package or boot files; preserved"},
    {"backup_changed", false,
     [](install_player& p) {
       p.write_boot("oppo-morvia/install-backup/config.ini",
                    p.read_root("install-backup/config.ini") + "# edited\n", 0600);
     },
     kR1, "interrupted Overlay installation does not match this package or boot files; preserved"},
    {"stop_request_removed", false,
     [](install_player& p) { ASSERT_EQ(unlink(p.root_path("config/service.stop").c_str()), 0); },
     kR1, "interrupted Overlay installation does not match this package or boot files; preserved"},
    // The installer's own words in a request others may read are not the
    // request it leaves.
    {"stop_request_open_to_others", false,
     [](install_player& p) {
       p.write_boot("oppo-morvia/config/service.stop", "installer\n", 0640);
     },
     kR1, "interrupted Overlay installation does not match this package or boot files; preserved"},
    {"receipt_changed", false,
     [](install_player& p) {
       replace_in(p, "oppo-morvia/install.json", "\"usb\":0", "\"usb\":1", 0600);
     },
     kR1, "interrupted Overlay installation receipt changed; preserved"},
    {"saved_startup_changed", true,
     [](install_player& p) {
       p.write_boot("jb_overlay/.oppo-morvia-autostart.saved", stock_autostart() + "echo more\n",
                    0600);
     },
     kR1, "saved user startup changed during interrupted installation; preserved"},
};

class Resume : public install_player, public ::testing::WithParamInterface<resume_case> {};

TEST_P(Resume, OnlyTheSamePackageAndBootFilesResume) {
  const resume_case& c = GetParam();
  interrupted_install(*this, c.saved_written);
  if (c.change) c.change(*this);
  if (HasFatalFailure()) return;
  const tree_state before = tree_snapshot(boot_dir());
  sim_result r = install(package(c.release, c.release == kR1 ? 1 : 2));
  if (c.message != nullptr) {
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.err, "INSTALL_ERROR " + std::string(c.message) + "\n") << r;
    expect_preserved(before, tree_snapshot(boot_dir()));
    return;
  }
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(count_of(r.out, "INSTALL_ENTRY_READY native_callback_confirmed=1\n"), 1u) << r;
  EXPECT_EQ(read_boot("jb_overlay/autostart.sh"), managed_autostart("", 1, 0));
  EXPECT_EQ(read_boot("jb_overlay/.oppo-morvia-autostart.saved"), stock_autostart());
  EXPECT_EQ(record_member("installed"), "true");
  EXPECT_EQ(read_root("current"), kR1 + "\n");
  EXPECT_EQ(releases(), std::vector<std::string>{kR1});
  // The backups still hold the boot files as the first run found them.
  EXPECT_EQ(read_root("install-backup/autostart.sh"), stock_autostart());
}

INSTANTIATE_TEST_SUITE_P(Interrupted, Resume, ::testing::ValuesIn(kResumes),
                         [](const ::testing::TestParamInfo<resume_case>& p) {
                           return p.param.name;
                         });

// The remains of a rollback from release 2 to release 1 killed after its
// first record: the record of release 1, not yet installed and with no
// "previous" (the bytes the install of release 1 wrote, but for "installed"),
// the application stopped, and `current` still naming release 2 or already
// release 1. Repeating the rollback finishes it; anything else is refused as
// any rollback without the installed previous release is.
struct rollback_case {
  const char* name;
  bool pointer_switched;
  std::function<void(install_player&)> change;  // after the interruption
  std::string release;                          // rollback source in the store
  bool resumed;
};

void PrintTo(const rollback_case& c, std::ostream* os) {
  *os << c.name;
}

const rollback_case kRollbacks[] = {
    {"before_the_pointer", false, nullptr, kR1, true},
    {"after_the_pointer", true, nullptr, kR1, true},
    {"receipt_changed", true,
     [](install_player& p) {
       replace_in(p, "oppo-morvia/install.json", "\"revision\":1,", "\"revision\":3,", 0600);
     },
     kR1, false},
    {"stop_request_removed", false,
     [](install_player& p) { ASSERT_EQ(unlink(p.root_path("config/service.stop").c_str()), 0); },
     kR1, false},
    {"previous_still_named", false, [](install_player& p) { p.set_previous(kR1); }, kR1, false},
    {"pointer_removed", false,
     [](install_player& p) { ASSERT_EQ(unlink(p.root_path("current").c_str()), 0); }, kR1, false},
    {"source_is_the_release_being_left", false, nullptr, kR2, false},
};

class InterruptedRollback : public install_player,
                            public ::testing::WithParamInterface<rollback_case> {};

TEST_P(InterruptedRollback, IsFinishedOnlyWhenItsFirstRecordIsExact) {
  const rollback_case& c = GetParam();
  // Release 2 differs from release 1 only in its name and revision: its
  // install would have left the same boot files, runtime entry and settings.
  installed(package(kR1));
  std::string first = read_root("install.json");
  store_release(package(kR2, 2));
  write_boot("oppo-morvia/current", kR2 + "\n", 0600);
  const size_t at = first.find("\"installed\":true");
  ASSERT_NE(at, std::string::npos) << first;
  first.replace(at, 16, "\"installed\":false");
  write_boot("oppo-morvia/install.json", first, 0600);
  write_boot("oppo-morvia/config/service.stop", "installer\n", 0600);
  if (c.pointer_switched) write_boot("oppo-morvia/current", kR1 + "\n", 0600);
  if (c.change) c.change(*this);
  if (HasFatalFailure()) return;

  const tree_state before = tree_snapshot(boot_dir());
  sim_result r = installer({"--rollback", "--source", kRoot + "/releases/" + c.release});
  if (!c.resumed) {
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.err,
              "INSTALL_ERROR rollback source must be the verified installed previous "
              "package\n")
        << r;
    expect_preserved(before, tree_snapshot(boot_dir()));
    return;
  }
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(count_of(r.out, "INSTALL_ENTRY_READY native_callback_confirmed=1\n"), 1u) << r;
  EXPECT_EQ(count_of(r.out, "INSTALL_DONE action=rollback boot_files_verified=1\n"), 1u) << r;
  EXPECT_EQ(read_root("current"), kR1 + "\n");
  EXPECT_EQ(releases(), std::vector<std::string>{kR1});
  EXPECT_EQ(record_member("installed"), "true");
  EXPECT_EQ(record_member("release"), "\"" + kR1 + "\"");
  EXPECT_EQ(record_member("revision"), "1");
  EXPECT_FALSE(exists(root_path("config/service.stop")));
}

INSTANTIATE_TEST_SUITE_P(Rollback, InterruptedRollback, ::testing::ValuesIn(kRollbacks),
                         [](const ::testing::TestParamInfo<rollback_case>& p) {
                           return p.param.name;
                         });

}  // namespace
