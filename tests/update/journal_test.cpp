// The journal restore, the status document, the cancel gate and the record
// rewrite of an update, in-process on temporary directories.
#include "update/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "collect/store_fixture.h"
#include "json/json.h"
#include "support/tmpdir.h"
#include "support/tree.h"
#include "update/status.h"
#include "update/update.h"

namespace {

// An application root in the middle of an update: the previous release in
// the store, the journal of a committed update whose settings were switched,
// and the trial's settings and records live.
struct switched_root {
  temp_dir root;
  std::string previous = random_release_id();
  std::string target = random_release_id();
  std::string journal = root / ".update-transaction";

  switched_root() {
    ::chmod(root.path().c_str(), 0700);
    ::mkdir((root / "releases").c_str(), 0700);
    make_release(root / "releases", previous, previous);
    ::mkdir(journal.c_str(), 0700);
    write_file(journal + "/previous", previous + "\n");
    write_file(journal + "/target", target);
    write_file(journal + "/install.json", "{\"release\":\"" + previous + "\"}");
    ::mkdir((journal + "/original-config").c_str(), 0700);
    write_file(journal + "/original-config/active.json", "{\"the\":\"user's settings\"}");
    write_file(journal + "/original-config/service.stop", "installer\n");
    ::mkdir((root / "config").c_str(), 0700);
    write_file(root / "config/active.json", "{\"changed\":\"by the trial\"}");
    write_file(root / "current", target + "\n");
    write_file(root / "install.json", "{\"release\":\"" + target + "\"}");
  }
  int restore() const {
    unique_fd r = root.open();
    unique_fd j(::open(journal.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return ota_restore(r.get(), j.get());
  }
};

TEST(UpdateJournal, RestorePutsTheStateBeforeTheUpdateBack) {
  switched_root s;
  ASSERT_EQ(s.restore(), 1);
  EXPECT_EQ(read_file(s.root / "current"), s.previous + "\n");
  EXPECT_EQ(read_file(s.root / "install.json"), "{\"release\":\"" + s.previous + "\"}");
  EXPECT_EQ(read_file(s.root / "config/active.json"), "{\"the\":\"user's settings\"}");
  // The installer's own stop request is gone, the trial's settings too.
  EXPECT_FALSE(exists(s.root / "config/service.stop"));
  EXPECT_FALSE(exists(s.journal + "/original-config"));
  EXPECT_FALSE(exists(s.journal + "/trial-config.failed"));
}

TEST(UpdateJournal, RestoreRunsAgainAfterAnInterruption) {
  switched_root s;
  // Interrupted between the two renames: the trial's settings were moved
  // into the journal, the originals not yet back.
  ASSERT_EQ(::rename((s.root / "config").c_str(), (s.journal + "/trial-config.failed").c_str()), 0);
  ASSERT_EQ(s.restore(), 1);
  EXPECT_EQ(read_file(s.root / "config/active.json"), "{\"the\":\"user's settings\"}");
  EXPECT_FALSE(exists(s.journal + "/trial-config.failed"));
  // Once restored, once more changes nothing that matters.
  ASSERT_EQ(s.restore(), 1);
  EXPECT_EQ(read_file(s.root / "config/active.json"), "{\"the\":\"user's settings\"}");
  EXPECT_EQ(read_file(s.root / "current"), s.previous + "\n");
}

TEST(UpdateJournal, RestoreRefusesWhatItCannotVouchFor) {
  struct refusal {
    const char* what;
    void (*spoil)(const switched_root&);
  };
  const refusal refusals[] = {
      {"previous of 32 bytes",
       [](const switched_root& s) { write_file(s.journal + "/previous", s.previous); }},
      {"previous not hexadecimal",
       [](const switched_root& s) {
         write_file(s.journal + "/previous", std::string(32, 'Z') + "\n");
       }},
      {"previous release not in the store",
       [](const switched_root& s) {
         write_file(s.journal + "/previous", random_release_id() + "\n");
       }},
      {"previous release damaged",
       [](const switched_root& s) {
         write_file(s.root / ("releases/" + s.previous + "/" + component(3)), "changed");
       }},
      {"no record in the journal",
       [](const switched_root& s) { ::unlink((s.journal + "/install.json").c_str()); }},
      {"record open to others",
       [](const switched_root& s) { ::chmod((s.journal + "/install.json").c_str(), 0644); }},
      // A name swapped for a link (to the very directory it named) is never
      // moved: the user's settings would end up where the restore discards.
      {"original settings under a link",
       [](const switched_root& s) {
         ::rename((s.journal + "/original-config").c_str(), (s.journal + "/kept").c_str());
         EXPECT_EQ(::symlink("kept", (s.journal + "/original-config").c_str()), 0);
       }},
      {"trial settings under a link",
       [](const switched_root& s) {
         ::rename((s.root / "config").c_str(), (s.root / "kept").c_str());
         EXPECT_EQ(::symlink("kept", (s.root / "config").c_str()), 0);
       }},
  };
  for (const refusal& r : refusals) {
    switched_root s;
    r.spoil(s);
    const tree_state before = tree_snapshot(s.root.path());
    EXPECT_EQ(s.restore(), 0) << r.what;
    EXPECT_EQ(tree_snapshot(s.root.path()), before) << r.what;
  }
}

TEST(UpdateJournal, AForeignStopRequestFailsTheRestore) {
  switched_root s;
  write_file(s.journal + "/original-config/service.stop", "installer \n");
  EXPECT_EQ(s.restore(), 0);
  // It stays where it was found, as do the records of the update.
  EXPECT_EQ(read_file(s.root / "config/service.stop"), "installer \n");
  EXPECT_EQ(read_file(s.root / "current"), s.target + "\n");
  // Settled by its owner, the restore finishes.
  ::unlink((s.root / "config/service.stop").c_str());
  EXPECT_EQ(s.restore(), 1);
  EXPECT_EQ(read_file(s.root / "current"), s.previous + "\n");
}

TEST(UpdateJournal, DiscardRenamesTheCommittedJournal) {
  switched_root s;
  unique_fd r = s.root.open();
  ASSERT_EQ(ota_discard_journal(r.get()), 1);
  EXPECT_FALSE(exists(s.journal));
  EXPECT_EQ(read_file(s.root / ".update-prepare/target"), s.target);
  EXPECT_EQ(ota_discard_journal(r.get()), 0);

  // A link under the committed journal's name is not a journal to discard.
  switched_root linked;
  ASSERT_EQ(::rename(linked.journal.c_str(), (linked.root / "kept").c_str()), 0);
  ASSERT_EQ(::symlink("kept", linked.journal.c_str()), 0);
  const tree_state before = tree_snapshot(linked.root.path());
  unique_fd lr = linked.root.open();
  EXPECT_EQ(ota_discard_journal(lr.get()), 0);
  EXPECT_EQ(tree_snapshot(linked.root.path()), before);
}

// A rename of a name someone swapped moves what they put there. The move
// checks what arrived: the directory meant, or else a failure, with a link
// taken out again and the directory it leads to untouched.
TEST(UpdateJournal, MoveConfirmsTheDirectoryThatArrived) {
  enum class under_name { directory, link_to_it, other_directory };
  for (under_name u :
       {under_name::directory, under_name::link_to_it, under_name::other_directory}) {
    temp_dir d;
    ::mkdir((d / "meant").c_str(), 0700);
    write_file(d / "meant/active.json", "{}");
    unique_fd meant(::open((d / "meant").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(meant.ok());
    std::string from = "meant";
    if (u == under_name::link_to_it) {
      ASSERT_EQ(::symlink("meant", (d / "swapped").c_str()), 0);
      from = "swapped";
    } else if (u == under_name::other_directory) {
      ::mkdir((d / "other").c_str(), 0700);
      from = "other";
    }
    unique_fd dir = d.open();
    const int moved = ota_move_dir(dir.get(), from.c_str(), dir.get(), "moved", meant.get());
    EXPECT_EQ(moved, u == under_name::directory ? 1 : 0) << static_cast<int>(u);
    switch (u) {
      case under_name::directory:
        EXPECT_EQ(read_file(d / "moved/active.json"), "{}");
        break;
      case under_name::link_to_it:
        EXPECT_FALSE(exists(d / "moved"));
        EXPECT_FALSE(exists(d / "swapped"));
        EXPECT_EQ(read_file(d / "meant/active.json"), "{}");
        break;
      case under_name::other_directory:
        // Not the caller's to remove; the caller refuses.
        EXPECT_TRUE(exists(d / "moved"));
        EXPECT_EQ(read_file(d / "meant/active.json"), "{}");
        break;
    }
  }
}

TEST(UpdateStatus, MembersInOrderAndOnlyWhenGiven) {
  temp_dir d;
  unique_fd dir = d.open();
  ASSERT_EQ(ota_status_write(dir.get(), "installing", "waiting", "1.2.3", "ab"), 1);
  EXPECT_EQ(read_file(d / "status.json"),
            "{\"status\":\"installing\",\"phase\":\"waiting\",\"version\":\"1.2.3\","
            "\"release\":\"ab\"}");
  ASSERT_EQ(ota_status_write(dir.get(), "rejected", nullptr, "", nullptr), 1);
  EXPECT_EQ(read_file(d / "status.json"), "{\"status\":\"rejected\"}");
  struct stat st {};
  ASSERT_EQ(::stat((d / "status.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(UpdateStatus, CancelGateUnderTheDirectoryLock) {
  temp_dir d;
  unique_fd dir = d.open();
  ASSERT_EQ(ota_begin_install(dir.get(), "1.0.0", "r"), 1);
  EXPECT_EQ(read_file(d / "status.json"),
            "{\"status\":\"installing\",\"phase\":\"installing\",\"version\":\"1.0.0\","
            "\"release\":\"r\"}");

  // A service deciding to cancel holds the directory's lock; the gate waits
  // for it and then sees the request.
  ota_status_write(dir.get(), "installing", "waiting", nullptr, nullptr);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t service = ::fork();
  if (service == 0) {
    unique_fd own(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY));
    ::flock(own.get(), LOCK_EX);
    (void)!::write(ready[1], "x", 1);
    ::usleep(300000);
    write_file(d / "cancel", "");
    _exit(0);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(ota_begin_install(dir.get(), "1.0.0", "r"), 0);
  EXPECT_EQ(read_file(d / "status.json"), "{\"status\":\"installing\",\"phase\":\"waiting\"}");
  int status = 0;
  ::waitpid(service, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(UpdateStatus, PresenceAndPrivateDirectories) {
  temp_dir d;
  unique_fd dir = d.open();
  ::mkdir((d / "mine").c_str(), 0700);
  ::mkdir((d / "open").c_str(), 0755);
  ASSERT_EQ(::symlink("mine", (d / "link").c_str()), 0);
  EXPECT_EQ(ota_presence(dir.get(), "mine"), 1);
  EXPECT_EQ(ota_presence(dir.get(), "link"), 1);
  EXPECT_EQ(ota_presence(dir.get(), "none"), 0);
  write_file(d / "file", "");
  EXPECT_EQ(ota_presence(dir.get(), "file/below"), -1);
  unique_fd mine(ota_private_dir(dir.get(), "mine"));
  EXPECT_TRUE(mine.ok());
  EXPECT_EQ(ota_private_dir(dir.get(), "open"), -1);
  EXPECT_EQ(ota_private_dir(dir.get(), "link"), -1);
  EXPECT_EQ(ota_private_dir(dir.get(), "file"), -1);
}

TEST(UpdateRecord, CommitMetadataMovesRevisionAndReleaseToTheEnd) {
  package_record pkg{};
  pkg.revision = 6;
  snprintf(pkg.release, sizeof pkg.release, "%s", "0123456789abcdef0123456789abcdef");
  struct record_case {
    const char* record;
    const char* written;  // null: refused
  };
  const record_case cases[] = {
      {"{\"schema\":1,\"installed\":true,\"release\":\"x\",\"previous\":\"\",\"revision\":5,"
       "\"network\":0}",
       "{\"schema\":1,\"installed\":true,\"previous\":\"\",\"network\":0,\"revision\":6,"
       "\"release\":\"0123456789abcdef0123456789abcdef\"}"},
      // Every duplicate goes; a record without revision gets one.
      {"{\"release\":\"a\",\"installed\":true,\"release\":\"b\",\"usb\":-0}",
       "{\"installed\":true,\"usb\":-0,\"revision\":6,"
       "\"release\":\"0123456789abcdef0123456789abcdef\"}"},
      {"{\"installed\":false}", nullptr},
      {"{\"installed\":true,\"installed\":true}", nullptr},
      {"{\"schema\":1}", nullptr},
  };
  for (const record_case& c : cases) {
    temp_dir d;
    unique_fd dir = d.open();
    json_handle doc;
    ASSERT_EQ(json_read(c.record, strlen(c.record), doc), 1) << c.record;
    EXPECT_EQ(ota_commit_metadata(dir.get(), doc.root(), &pkg), c.written ? 1 : 0) << c.record;
    if (c.written) {
      EXPECT_EQ(read_file(d / "install.json"), c.written);
    } else {
      EXPECT_FALSE(exists(d / "install.json")) << c.record;
    }
  }
}

}  // namespace
