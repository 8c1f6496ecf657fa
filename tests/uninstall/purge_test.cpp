// The purge and the retention of settings on real directories: the tree
// walks on temporary roots, and the whole purge (which works on the fixed
// application root) in a private mount namespace where a temporary directory
// stands in for /mnt/ubi_boot.
#include "uninstall/purge.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/paths.h"
#include "boot/env.h"
#include "record/metadata.h"
#include "support/tmpdir.h"
#include "tree/private_ns.h"
#include "uninstall/keep_record.h"
#include "uninstall/purge_record.h"

namespace {

constexpr char kRelease[] = "5eed0000000000000000000000000001";

// Sets the mode again with chmod after mkdir, because the process umask can clear bits from
// mkdir's mode. The private-state cases depend on exact modes such as 0750.
void make_dir(const std::string& path, mode_t mode = 0700) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// If fstat fails, the failure is recorded without stopping the test, and the zero-initialised stat
// makes this return device 0.
dev_t dev_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_dev;
}

// O_NOFOLLOW makes the open fail when the last component is a symbolic link. The returned
// descriptor can therefore be invalid, and callers that care check ok().
unique_fd open_dir(const std::string& path) {
  return unique_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Returns the directory's entries except "." and "..", sorted and joined by single spaces, so the
// result does not depend on readdir order. Entries "b" and "a" give "a b". A missing or unreadable
// directory gives "", the same as an empty one.
std::string names(const std::string& dir) {
  std::vector<std::string> all;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) all.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(all.begin(), all.end());
  std::string s;
  for (const std::string& n : all) s += (s.empty() ? "" : " ") + n;
  return s;
}

// --- inst_purge_tree --------------------------------------------------------

TEST(PurgeTree, RemovesEverythingButWhatIsSparedAndNeverFollowsALink) {
  // A verify-only pass with both flags returns 1 when the tree holds only what a keep-settings
  // pass would leave. Otherwise it returns 0, and it never removes anything.
  constexpr purge_pass kVerifyRetained{
      .spare_top = true, .verify_only = true, .keep_settings = true};
  temp_dir outside;
  write_file(outside / "target", "kept", 0600);
  make_dir(outside / "dir");
  write_file(outside / "dir/inner", "kept too", 0600);

  temp_dir root;
  for (const char* name : {"install.lock", "purge.pending", "install.json", "current"}) {
    write_file(root / name, name, 0600);
  }
  make_dir(root / "config");
  write_file(root / "config/active.json", "{}", 0600);
  make_dir(root / "releases");
  make_dir(root / "releases/r1");
  write_file(root / "releases/r1/logo.png", "png", 0644);
  // These two links point outside the tree. The reads at the end of the keep-settings pass show
  // that their targets and the directory contents survive.
  ASSERT_EQ(symlink((outside / "target").c_str(), (root / "link").c_str()), 0);
  ASSERT_EQ(symlink((outside / "dir").c_str(), (root / "releases/dirlink").c_str()), 0);
  // A FIFO is neither a plain file nor a directory, and the keep-settings pass removes it.
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  unique_fd fd = root.open();
  const dev_t dev = dev_of(fd.get());

  // Verify-only stops at the first entry it would have to delete.
  EXPECT_EQ(inst_purge_tree(fd.get(), dev, kVerifyRetained), 0);
  // The failed verify left every entry in place.
  EXPECT_EQ(names(root.path()),
            "config current fifo install.json install.lock link purge.pending releases");

  // Keep-settings pass: the retained files and the purge's own stay.
  ASSERT_EQ(inst_purge_tree(fd.get(), dev, {.spare_top = true, .keep_settings = true}), 1);
  // The FIFO, the top-level link and releases, including its link into a directory, are gone.
  // config, current and install.json are retained along with the lease and the record.
  EXPECT_EQ(names(root.path()), "config current install.json install.lock purge.pending");
  EXPECT_EQ(read_file(outside / "target"), "kept");
  EXPECT_EQ(read_file(outside / "dir/inner"), "kept too");
  // The tree now passes the retained check but fails the plain verify, since without keep_settings
  // the retained settings would still have to go.
  EXPECT_EQ(inst_purge_tree(fd.get(), dev, kVerifyRetained), 1);
  EXPECT_EQ(inst_purge_tree(fd.get(), dev, {.spare_top = true, .verify_only = true}), 0);

  // Full pass: only the lease and the record survive; without spare_top
  // nothing does.
  ASSERT_EQ(inst_purge_tree(fd.get(), dev, {.spare_top = true}), 1);
  EXPECT_EQ(names(root.path()), "install.lock purge.pending");
  // An empty pass spares nothing: even the lease and the record go.
  ASSERT_EQ(inst_purge_tree(fd.get(), dev, {}), 1);
  EXPECT_EQ(names(root.path()), "");
}

TEST(PurgeTree, StopsAtAnEntryOnAnotherDevice) {
  temp_dir root;
  make_dir(root / "a");
  write_file(root / "a/file", "x", 0600);
  unique_fd fd = root.open();
  // A device number the tree does not lie on: nothing is removed.
  EXPECT_EQ(inst_purge_tree(fd.get(), dev_of(fd.get()) + 1, {}), 0);
  EXPECT_EQ(names(root.path()), "a");
  EXPECT_EQ(names(root / "a"), "file");
}

TEST(PurgeTree, RemovesAChainDeeperThanTheOpenFilesLimitAllows) {
  temp_dir outside;
  write_file(outside / "target", "kept", 0600);
  temp_dir root;
  make_dir(root / "releases");
  // 600 levels, each with a file, a link out of the tree and, every 50th
  // level, a second branch of its own, built one level at a time.
  {
    // Each level is created and opened relative to the previous level's descriptor rather than by
    // a growing path.
    unique_fd level = open_dir(root / "releases");
    ASSERT_TRUE(level.ok());
    for (int depth = 0; depth < 600; ++depth) {
      ASSERT_EQ(mkdirat(level.get(), "d", 0700), 0) << depth;
      const int file = openat(level.get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(file, 0);
      ASSERT_EQ(close(file), 0);
      // This link points outside the tree, and its target must still be readable after the purge.
      ASSERT_EQ(symlinkat((outside / "target").c_str(), level.get(), "l"), 0);
      // Depths 0, 50, …, 550 give 12 levels with the extra b/c branch.
      if (depth % 50 == 0) {
        ASSERT_EQ(mkdirat(level.get(), "b", 0700), 0);
        ASSERT_EQ(mkdirat(level.get(), "b/c", 0700), 0);
      }
      level = unique_fd(openat(level.get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      ASSERT_TRUE(level.ok()) << depth;
    }
  }
  unique_fd fd = root.open();
  const dev_t dev = dev_of(fd.get());

  // Two descriptors a level would need 1200; 64 are far more than any fixed
  // number of levels kept open.
  struct rlimit saved {};
  // The soft limit is saved so it can be put back. Only rlim_cur is lowered to 64, and the hard
  // limit stays as it was.
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const int removed = inst_purge_tree(fd.get(), dev, {});
  // The limit is restored right after the call and before any check, so that a failing assertion
  // cannot leave the low limit in place for later tests.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  // A result of 1 with an empty root shows that the whole 600-level chain, and releases with it,
  // was removed.
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(names(root.path()), "");
  EXPECT_EQ(read_file(outside / "target"), "kept");
}

// --- inst_private_state -----------------------------------------------------

TEST(PrivateState, AcceptsOnlyAPrivateTreeOfPlainFilesAndDirectories) {
  // Each case has a trace label, a change applied to the base tree, and the expected result of
  // inst_private_state.
  struct layout {
    const char* what;
    std::function<void(const temp_dir&)> build;
    int expected;
  };
  // The base tree built in the loop is sub at 0700, sub/file at 0600 and top at 0400. The first
  // case accepts exactly that. The others add one thing each: a group or other permission bit, a
  // second hard link, a symbolic link or a FIFO, and each of these is refused.
  const layout cases[] = {
      {"private files and directories", [](const temp_dir&) {}, 1},
      {"a file of mode 0640", [](const temp_dir& t) { write_file(t / "sub/open", "", 0640); }, 0},
      {"a file of mode 0604", [](const temp_dir& t) { write_file(t / "sub/open", "", 0604); }, 0},
      {"a directory of mode 0750", [](const temp_dir& t) { make_dir(t / "sub/d", 0750); }, 0},
      {"a hard link",
       [](const temp_dir& t) {
         ASSERT_EQ(link((t / "sub/file").c_str(), (t / "sub/second").c_str()), 0);
       },
       0},
      {"a symbolic link",
       [](const temp_dir& t) { ASSERT_EQ(symlink("file", (t / "sub/link").c_str()), 0); }, 0},
      {"a FIFO", [](const temp_dir& t) { ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0); }, 0},
  };
  for (const layout& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir config;
    make_dir(config / "sub");
    write_file(config / "sub/file", "settings", 0600);
    write_file(config / "top", "", 0400);
    c.build(config);
    unique_fd fd = config.open();
    EXPECT_EQ(inst_private_state(fd.get(), dev_of(fd.get()), 0), c.expected);
  }
  temp_dir config;
  // The root's own mode is checked too: group search permission on it alone gives 0.
  ASSERT_EQ(chmod(config.path().c_str(), 0710), 0);
  unique_fd fd = config.open();
  EXPECT_EQ(inst_private_state(fd.get(), dev_of(fd.get()), 0), 0) << "the directory itself";
  EXPECT_EQ(inst_private_state(fd.get(), dev_of(fd.get()) + 1, 0), 0) << "another device";
}

TEST(PrivateState, DescendsSixteenLevelsAndNoFurther) {
  // Sixteen nested d directories with a leaf are accepted. A seventeenth level makes the same tree
  // be refused.
  for (int levels : {16, 17}) {
    SCOPED_TRACE(levels);
    temp_dir config;
    std::string path = config.path();
    for (int i = 0; i < levels; ++i) {
      path += "/d";
      make_dir(path);
    }
    write_file(path + "/leaf", "", 0600);
    unique_fd fd = config.open();
    EXPECT_EQ(inst_private_state(fd.get(), dev_of(fd.get()), 0), levels == 16 ? 1 : 0);
  }
}

// --- inst_record_keep ------------------------------------------------------

TEST(RecordKeep, WritesTheRecordSlotBySlot) {
  temp_dir root;
  write_file(root / "install.json", "{\"previous install\":1}", 0600);
  // The boot_files fields set here map to record slots. before supplies the first and third
  // digests and both status texts. after supplies the second digest, script_mode (0755, which is
  // 493) and network.
  boot_files before;
  boot_files after;
  before.autostart_status.st_mode = S_IFREG | 0700;
  before.autostart_status.st_uid = 7;
  before.autostart_status.st_gid = 8;
  before.config_status.st_mode = S_IFREG | 0644;
  before.config_status.st_uid = 0;
  before.config_status.st_gid = 4294967295u;
  // Five distinct 64-character digests, so each slot's source can be told apart.
  const std::string d1(64, 'a'), d2(64, 'b'), d3(64, 'c'), d4(64, 'd'), d5(64, 'e');
  memcpy(before.autostart_digest, d1.c_str(), kDigestText);
  memcpy(before.config_digest, d2.c_str(), kDigestText);
  memcpy(after.autostart_digest, d3.c_str(), kDigestText);
  after.autostart_status.st_mode = S_IFREG | 0755;
  after.network = 1;
  unique_fd fd = root.open();
  const std::string managed(64, '1'), starter(64, '2');
  ASSERT_EQ(inst_record_keep(fd.get(), before, after, d4.c_str(), managed.c_str(), starter.c_str(),
                             kRelease, d5.c_str(), true),
            1);

  const std::string r = read_file(root / "purge.pending");
  // The record layout is as follows. There are 29 bytes of magic text with its NUL, then a flag
  // byte at 29. Six 65-byte digest slots follow at 30, 95, …, 355, then two 64-byte status texts
  // at 420 and 484. A 1024-byte JSON slot sits at 548, and 548 + 1024 = 1572.
  ASSERT_EQ(r.size(), 1572u);
  auto slot = [&](size_t at, size_t n) { return r.substr(at, n); };
  auto text = [&](size_t at) { return std::string(r.c_str() + at); };
  EXPECT_EQ(slot(0, 29), std::string("OPPO_MORVIA_KEEP_SETTINGS_V1") + '\0');
  EXPECT_EQ(r[29], 1);
  EXPECT_EQ(slot(30, 65), d1 + '\0');
  EXPECT_EQ(slot(95, 65), d3 + '\0');
  EXPECT_EQ(slot(160, 65), d2 + '\0');
  EXPECT_EQ(slot(225, 65), d4 + '\0');
  char previous[kDigestText];
  // 22 is the length of the install.json text written above. The fifth slot holds the hash of the
  // existing installation record.
  inst_hash("{\"previous install\":1}", 22, previous);
  EXPECT_EQ(slot(290, 65), previous + std::string(1, '\0'));
  EXPECT_EQ(slot(355, 65), d5 + '\0');
  // A status text is uid/gid/permission bits in octal, NUL-padded to 64 bytes. A uid of 7, a gid
  // of 8 and mode 0700 give "7/8/700".
  EXPECT_EQ(text(420), "7/8/700");
  EXPECT_EQ(slot(420 + 7, 64 - 7), std::string(57, '\0'));
  // The gid is printed as an unsigned value, so 4294967295 appears in full.
  EXPECT_EQ(text(484), "0/4294967295/644");
  const std::string record =
      std::string("{\"schema\":1,\"installed\":false,\"release\":\"") + kRelease +
      "\",\"previous\":\"\",\"starter_hash\":\"" + starter + "\",\"original_script\":\"" + d3 +
      "\",\"managed_script\":\"" + managed +
      "\",\"script_mode\":493,\"script_uid\":0,\"script_gid\":0,\"network\":1,\"usb\":0}";
  EXPECT_EQ(text(548), record);
  EXPECT_EQ(slot(548 + record.size(), 1024 - record.size()),
            std::string(1024 - record.size(), '\0'));

  char copy[kKeepSize];
  // Reading the record back returns 2 for this keep-settings record, and it yields the same 1572
  // bytes as on disk.
  EXPECT_EQ(inst_purge_record(fd.get(), copy), 2);
  EXPECT_EQ(std::string(copy, kKeepSize), r);
}

TEST(RecordKeep, WritesNothingWithoutAnInstallationRecord) {
  temp_dir root;
  boot_files env;
  const std::string d(64, 'a');
  unique_fd fd = root.open();
  // Without install.json in the root, the writer returns 0 and creates no purge.pending.
  EXPECT_EQ(
      inst_record_keep(fd.get(), env, env, d.c_str(), nullptr, nullptr, kRelease, d.c_str(), false),
      0);
  EXPECT_EQ(names(root.path()), "");
}

// --- inst_finish_retention and inst_purge_app -----------------------------

// Runs body in a private mount namespace in which boot is /mnt/ubi_boot and
// its oppo-morvia the application root; the body's text comes back.
std::string in_boot(const temp_dir& boot, const std::function<std::string()>& body) {
  // The private tmpfs over /mnt gives a writable place for the ubi_boot mount point. The bind of
  // the temporary boot directory then stays inside the namespace. If any setup step fails, the
  // result is "no boot", which no expected text matches.
  auto out = run_isolated("", [&]() -> std::string {
    if (::mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755") != 0 ||
        ::mkdir("/mnt/ubi_boot", 0755) != 0 ||
        ::mount(boot.path().c_str(), "/mnt/ubi_boot", nullptr, MS_BIND, nullptr) != 0) {
      return "no boot";
    }
    return body();
  });
  // An empty result from run_isolated becomes "no namespace".
  return out.value_or("no namespace");
}

// What a purge prints and says, and which entries of the root are left.
std::string purge(int config, bool verify_empty, const char* release) {
  unique_fd boot = open_dir(kBootDir);
  unique_fd root = open_dir(kAppRoot);
  // inst_error is reset so that a failure which sets no message shows "none" rather than text from
  // an earlier call.
  inst_error = "none";
  testing::internal::CaptureStdout();
  const int ok = inst_purge_app(boot.get(), root.get(), config, verify_empty, release);
  const std::string printed = testing::internal::GetCapturedStdout();
  // The result is the status, then the printed line on success or the error message on failure,
  // then the remaining entries. An example is "1 UNINSTALL_PURGED …\nleft: \n".
  return std::to_string(ok) + " " + (ok ? printed : std::string(inst_error) + "\n") +
         "left: " + names(kAppRoot) + "\n";
}

// A retained installation on its way: the keep-settings record, the new
// record, config with the lock files of the application's processes.
void retaining_root(const temp_dir& boot) {
  make_dir(boot / "oppo-morvia");
  make_dir(boot / "oppo-morvia/config");
  make_dir(boot / "oppo-morvia/releases");
  write_file(boot / "oppo-morvia/releases/leftover", "x", 0600);
  write_file(boot / "oppo-morvia/start.sh", "#!/bin/sh\n", 0700);
  write_file(boot / "oppo-morvia/install.lock", "", 0600);
  // The root holds the keep-settings record and the retained install.json. It also has leftovers
  // that the retention must remove: releases, start.sh and the process lock files.
  write_file(boot / "oppo-morvia/purge.pending", keep_record(), 0600);
  write_file(boot / "oppo-morvia/install.json", kRetainedRecord, 0600);
  write_file(boot / "oppo-morvia/current", std::string(kRelease) + "\n", 0600);
  write_file(boot / "oppo-morvia/config/active.json", "{\"settings\":1}", 0600);
  for (const char* lock : {"manager.lock", "browser.lock", "web-supervisor.lock", "service.lock",
                           "playback.lock", "service.stop"}) {
    write_file(boot / "oppo-morvia/config/" + lock, "", 0600);
  }
}

TEST(PurgeApp, AHeldLockStopsRetentionUntilItIsReleased) {
  temp_dir boot;
  retaining_root(boot);
  const std::string out = in_boot(boot, [] {
    // An exclusive non-blocking flock on one process lock stands for an outside holder. Only the
    // first purge runs while the lock is held.
    unique_fd holder(::open((std::string(kAppRoot) + "/config/web-supervisor.lock").c_str(),
                            O_RDWR | O_CLOEXEC));
    if (!holder.ok() || ::flock(holder.get(), LOCK_EX | LOCK_NB) != 0) return std::string("lock");
    // The service counts as stopped (a config handle is given): the lock was
    // taken again after the stop, by something that is not the application.
    const std::string config_path = std::string(kAppRoot) + "/config";
    unique_fd config = open_dir(config_path);
    std::string s = purge(config.get(), false, kRelease);
    // After the first run, manager.lock and browser.lock are gone but the held lock and the rest
    // remain. The root also lost current, releases and start.sh.
    s += "config: " + names(config_path) + "\n";
    // With the lock released, the same call completes. It leaves current again and reduces config
    // to active.json.
    holder.reset();
    s += purge(config.get(), false, kRelease);
    return s + "config: " + names(config_path) + "\n";
  });
  EXPECT_EQ(out,
            "0 application purge incomplete; run the uninstaller again\n"
            "left: config install.json install.lock purge.pending\n"
            "config: active.json playback.lock service.lock service.stop web-supervisor.lock\n"
            "1 UNINSTALL_RETAINED settings_preserved=1\n"
            "left: config current install.json\n"
            "config: active.json\n");
  // current names the release again, and the settings file is unchanged.
  EXPECT_EQ(read_file(boot / "oppo-morvia/current"), std::string(kRelease) + "\n");
  EXPECT_EQ(read_file(boot / "oppo-morvia/config/active.json"), "{\"settings\":1}");
}

TEST(PurgeApp, AFullPurgeInterruptedAfterItsDeletionIsCompleted) {
  temp_dir boot;
  make_dir(boot / "oppo-morvia");
  write_file(boot / "oppo-morvia/install.lock", "", 0600);
  // This is the full-purge record text with its newline, 21 bytes. The refusal case below writes
  // the same 20 characters without the newline, and that is refused.
  write_file(boot / "oppo-morvia/purge.pending", "OPPO_MORVIA_PURGE_V1\n", 0600);
  // -1 passes no config handle, and a null release requests the full purge. The root directory
  // itself disappears.
  const std::string out = in_boot(boot, [] { return purge(-1, false, nullptr); });
  EXPECT_EQ(out, "1 UNINSTALL_PURGED application_root_removed=1\nleft: \n");
  EXPECT_FALSE(exists(boot / "oppo-morvia"));
}

TEST(PurgeApp, RefusesBeforeDeletingAnything) {
  struct refusal {
    const char* what;
    std::function<void(const temp_dir&)> build;
    bool verify_empty;
    const char* release;
    const char* message;
  };
  // Each refusal must report its message and leave the root listing exactly as it was before.
  const refusal cases[] = {
      {"a keep-settings purge without its record",
       [](const temp_dir& b) { ASSERT_EQ(unlink((b / "oppo-morvia/purge.pending").c_str()), 0); },
       false, kRelease, "cannot record purge before deleting files"},
      {"a purge record of 20 bytes",
       [](const temp_dir& b) {
         write_file(b / "oppo-morvia/purge.pending", "OPPO_MORVIA_PURGE_V1", 0600);
       },
       false, nullptr, "cannot record purge before deleting files"},
      {"an empty root required but settings present", [](const temp_dir&) {}, true, nullptr,
       "application ownership unavailable; files preserved"},
      {"config as a symbolic link",
       [](const temp_dir& b) {
         // config becomes a symbolic link to a real directory outside the root, and the purge
         // defers instead of following it.
         ASSERT_EQ(rename((b / "oppo-morvia/config").c_str(), (b / "elsewhere").c_str()), 0);
         ASSERT_EQ(symlink("../elsewhere", (b / "oppo-morvia/config").c_str()), 0);
       },
       false, nullptr, "configuration directory unsafe; purge deferred"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir boot;
    retaining_root(boot);
    c.build(boot);
    const std::string before = names(boot / "oppo-morvia");
    const std::string out = in_boot(boot, [&] { return purge(-1, c.verify_empty, c.release); });
    EXPECT_EQ(out, std::string("0 ") + c.message + "\nleft: " + before + "\n");
  }
}

TEST(PurgeApp, AMountUnderTheRootDefersThePurge) {
  temp_dir boot;
  retaining_root(boot);
  temp_dir elsewhere;
  write_file(elsewhere / "theirs", "kept", 0600);
  const std::string out = in_boot(boot, [&] {
    const std::string at = std::string(kAppRoot) + "/releases";
    // This bind mount lies only inside the namespace. Finding it under releases, the purge refuses
    // and deletes nothing from the mounted directory or the root.
    if (::mount(elsewhere.path().c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string("mount");
    }
    return purge(-1, false, nullptr);
  });
  EXPECT_EQ(out,
            "0 application root changed or contains a mount; purge deferred\n"
            "left: config current install.json install.lock purge.pending releases start.sh\n");
  EXPECT_EQ(read_file(elsewhere / "theirs"), "kept");
  // The keep record is left byte for byte as written.
  EXPECT_EQ(read_file(boot / "oppo-morvia/purge.pending"), keep_record());
}

}  // namespace
