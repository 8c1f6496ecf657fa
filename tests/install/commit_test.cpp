// Failures inside the commit, driven through the fakes: a file edited by a
// helper at the moment the commit begins (the fake native program marks its
// confirmation request, the helper holds one of the application's locks so
// the stop waits for it), a release that never becomes ready, and a third
// party replacing the runtime entry before the rollback reaches it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/registration.h"
#include "install/install_fixture.h"
#include "support/tmpdir.h"

namespace {

const char kEdited[] =
    "rollback encountered edited files; application stopped, recovery backup preserved";

// The files an install changes, by content and mode; all but skip.
std::vector<std::string> observed(const install_player& p, const std::string& skip = "") {
  std::vector<std::string> files;
  for (const char* rel :
       {"jb_overlay/autostart.sh", "jb_overlay/.oppo-morvia-autostart.saved",
        "jb_overlay/config.ini", "jb_overlay/oppo-apps.d/morvia/start.sh",
        "oppo-morvia/install.json", "oppo-morvia/current", "oppo-morvia/start.sh"}) {
    if (rel == skip) continue;
    const std::string path = p.boot_path(rel);
    files.push_back(std::string(rel) + " " + std::to_string(p.boot_mode(rel)) + " " +
                    (exists(path) ? read_file(path) : "(absent)"));
  }
  return files;
}

// A demo package of release 2 whose runtime entry differs from release 1's,
// so that putting the old entry back shows.
std::string second_release(const install_player& p, const std::string& entry_suffix) {
  pkg_options o;
  o.release = kR2;
  o.revision = 2;
  o.start_script = read_file(p.package(kR1) + "/start.sh") + entry_suffix;
  return p.package(o);
}

class CommitFailure : public install_player {};

TEST_F(CommitFailure, FileEditedBetweenClassificationAndCommit) {
  struct edit_case {
    const char* file;  // in the overlay
    const char* message;
  };
  const edit_case cases[] = {
      {"autostart.sh", "user boot script changed during installation; preserved"},
      {".oppo-morvia-autostart.saved", "saved user startup changed during installation; preserved"},
  };
  installed(package(kR1));
  const std::string p2 = second_release(*this, "# release 2\n");
  for (const edit_case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string rel = std::string("jb_overlay/") + c.file;
    const std::vector<std::string> before = observed(*this, rel);
    const std::string unedited = read_boot(rel);
    const int mode = boot_mode(rel);
    // The second confirmation that the player is closed opens the commit;
    // the helper's lock keeps the stop waiting until the edit is made.
    sim_result r = player(
        "lock=$ROOT/config/manager.lock; : > $lock; chmod 600 $lock\n"
        "morvia-sim native after=getglobalinfo:2:touch:/tmp/go >/dev/null || exit 100\n"
        "rm -f /tmp/held /tmp/go\n"
        "flock $lock sh -c ': > /tmp/held; while [ ! -e /tmp/go ]; do sleep 0.05; done;"
        " echo \"# edited\" >> /mnt/ubi_boot/jb_overlay/" +
        std::string(c.file) +
        "' &\n"
        "while [ ! -e /tmp/held ]; do sleep 0.05; done\n"
        "morvia-install --install --source " +
        p2 +
        "; echo status $?\n"
        "wait\n"
        "wait_for $LOG 'start release=" +
        kR1 + "' && echo restarted\n");
    EXPECT_EQ(count_of(r.out, "status 3\n"), 1u) << r;
    EXPECT_EQ(r.err, "INSTALL_ERROR " + std::string(c.message) + "\n") << r;
    // The previous application was installed and running: it runs again.
    EXPECT_EQ(count_of(r.out, "restarted\n"), 1u) << r;
    // The edit is kept; `current`, install.json and start.sh are back.
    EXPECT_EQ(read_boot(rel), unedited + "# edited\n");
    EXPECT_EQ(observed(*this, rel), before);
    write_boot(rel, unedited, mode);
  }
}

TEST_F(CommitFailure, ReadinessFailureRollsBackAndRestartsThePrevious) {
  installed(package(kR1));
  const std::vector<std::string> before = observed(*this);
  const std::string p2 = second_release(*this, "# release 2\n");
  sim_result r = player("echo 'entry-exit-1 " + kR2 +
                        "' > $BEHAVIOUR\n"
                        "morvia-install --install --source " +
                        p2 +
                        "; echo status $?\n"
                        "wait_for $LOG 'start release=" +
                        kR1 + "' && echo restarted\n");
  EXPECT_EQ(count_of(r.out, "status 3\n"), 1u) << r;
  EXPECT_EQ(r.err,
            "INSTALL_ERROR new native entry did not become ready; rolling back application\n")
      << r;
  EXPECT_EQ(count_of(r.out, "restarted\n"), 1u) << r;
  EXPECT_EQ(observed(*this), before);
}

TEST_F(CommitFailure, ReadinessFailureOfAFirstInstallRemovesEverything) {
  const std::vector<std::string> before = observed(*this);
  const std::string user = read_boot("jb_overlay/autostart.sh");
  sim_result r = player(
      "echo entry-exit-1 > $BEHAVIOUR\n"
      "morvia-install --install --source " +
      package(kR1) + "; echo status $?\n");
  EXPECT_EQ(count_of(r.out, "status 3\n"), 1u) << r;
  EXPECT_EQ(r.err,
            "INSTALL_ERROR new native entry did not become ready; rolling back application\n")
      << r;
  EXPECT_EQ(observed(*this), before);
  EXPECT_FALSE(exists(boot_path("jb_overlay/oppo-apps.d/morvia")));
  // The recovery copy of the boot files stays.
  EXPECT_EQ(read_root("install-backup/autostart.sh"), user);
  // Nothing was installed before: nothing is restarted, the stop request stays.
  EXPECT_EQ(read_root("config/service.stop"), "installer\n");
}

TEST_F(CommitFailure, RuntimeEntryReplacedBeforeTheRollbackIsKept) {
  installed(package(kR1));
  const std::vector<std::string> before = observed(*this);
  // The new runtime entry is the third party: it replaces itself, then fails.
  const std::string third = "#!/bin/sh\n# put here by someone else\n";
  pkg_options o;
  o.release = kR2;
  o.revision = 2;
  o.start_script =
      "#!/bin/sh\n"
      "root=/mnt/ubi_boot/oppo-morvia\n"
      "printf '#!/bin/sh\\n# put here by someone else\\n' > $root/start.new\n"
      "chmod 700 $root/start.new && mv $root/start.new $root/start.sh\n"
      "exit 1\n";
  const std::string p2 = package(o);
  sim_result r = player("morvia-install --install --source " + p2 +
                        "; echo status $?\n"
                        "sleep 0.5; cat $LOG 2>/dev/null | grep -c 'start release='\n");
  EXPECT_EQ(count_of(r.out, "status 3\n"), 1u) << r;
  EXPECT_EQ(r.err, "INSTALL_ERROR " + std::string(kEdited) + "\n") << r;
  // Nothing started again: the application stays stopped.
  EXPECT_EQ(count_of(r.out, "status 3\n0\n"), 1u) << r;
  EXPECT_EQ(read_root("start.sh"), third);
  // Undone up to the edited file: the boot files, `current` and the record.
  std::vector<std::string> expected = before;
  expected.back() = "oppo-morvia/start.sh 448 " + third;
  EXPECT_EQ(observed(*this), expected);
}

}  // namespace
