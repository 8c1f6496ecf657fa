/*
 * Tests the release store: inst_release copies a package that inst_package_read has verified into
 * the releases directory, inst_release_inventory checks one stored directory against its manifest
 * and reports each file's status, and inst_reuse says whether a stored release matches a record.
 * Each test builds a store_fixture, which writes a fixture package, opens both directories and
 * reads the record. It then drives those calls and compares directory listings and snapshot()
 * strings taken before and after. inst_error is set to a sentinel before each call, so a test can
 * tell whether the call wrote a message.
 */
#include "package/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "fixture.h"
#include "fs/proven.h"
#include "tree/private_ns.h"

namespace {

// inst_release leaves exactly this message when a directory with the release's name exists but
// does not match; tests compare inst_error with it verbatim.
constexpr char kDiffers[] = "existing release differs; it was preserved";
// Sentinel put in inst_error before a call; finding it afterwards shows the call set no message.
constexpr char kUntouched[] = "untouched";

// Returns the directory's entry names without . and .., sorted so the result can be compared with
// a literal vector; a path that cannot be opened gives an empty list.
std::vector<std::string> list(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Everything a write could change, for the directory and each entry in it.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> s;
  // Each key maps to inode, mode, size, link count and modification and change times with
  // nanoseconds, so a rewrite, chmod, chown, extra link or replacement by another inode changes
  // the string.
  auto add = [&](const std::string& key, const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    s[key] = std::to_string(st.st_ino) + "/" + std::to_string(st.st_mode) + "/" +
             std::to_string(st.st_size) + "/" + std::to_string(st.st_nlink) + "/" +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
             std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  };
  // The directory itself is keyed as ".", so an entry added or removed also shows through the
  // directory's own times and size.
  add(".", dir);
  for (const std::string& n : list(dir)) {
    add(n, dir + "/" + n);
    struct stat st {};
    // Descends one level only, which reaches every file of every release when called on the store,
    // and every file of one release when called on it.
    if (::lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      for (const std::string& m : list(dir + "/" + n)) add(n + "/" + m, dir + "/" + n + "/" + m);
    }
  }
  return s;
}

// A package directory, its verified record and an empty release store.
struct store_fixture {
  temp_dir root;
  // Members initialise in declaration order, so root exists before these paths are built from it.
  std::string package = root / "package";
  std::string releases = root / "releases";
  fixture_package p;
  // Filled by inst_package_read in the constructor and passed to inst_release and inst_reuse.
  package_record record{};
  // Tests pass these descriptors to the store calls instead of paths, so every call in a test
  // works on the directories opened here.
  unique_fd package_fd;
  unique_fd releases_fd;

  // The package is written before package_fd is opened and read, so the record describes exactly
  // the files on disk; ADD_FAILURE keeps going and shows the message the failed read left.
  explicit store_fixture(fixture_package pkg = standard_package()) : p(std::move(pkg)) {
    ::mkdir(package.c_str(), 0755);
    ::mkdir(releases.c_str(), 0700);
    p.write(package);
    package_fd.reset(::open(package.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    releases_fd.reset(::open(releases.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    inst_error = kUntouched;
    if (!inst_package_read(package_fd.get(), &record, true)) ADD_FAILURE() << inst_error;
  }
  std::string stored() const { return releases + "/" + kRelease; }
  // Resets inst_error first so the message, or its absence, belongs to this call alone.
  int release() {
    inst_error = kUntouched;
    return inst_release(package_fd.get(), releases_fd.get(), &record);
  }
  // expected is the identifier the directory must carry, or nullptr to compare none; allow_missing
  // lets absent files pass while present ones are still checked.
  int inventory(const std::string& name, const char* expected, bool allow_missing,
                release_inventory* inv) {
    return inst_release_inventory(releases_fd.get(), name.c_str(), expected, allow_missing, inv);
  }
};

TEST(Release, StagesAFreshRelease) {
  store_fixture f;
  ASSERT_EQ(f.release(), 1);
  EXPECT_EQ(list(f.releases), std::vector<std::string>{kRelease});
  EXPECT_EQ(read_file(f.stored() + "/manifest.json"), f.p.manifest());

  // A fresh stage must inventory as 12 files in the non-legacy form with a logo, under the
  // fixture's version.
  release_inventory inv{};
  ASSERT_EQ(f.inventory(kRelease, kRelease, false, &inv), 1);
  EXPECT_EQ(inv.count, 12u);
  EXPECT_TRUE(inv.logo);
  EXPECT_FALSE(inv.legacy);
  EXPECT_STREQ(inv.version, "1.2.3");
  // The release directory must be 0700 and its manifest 0600, the same modes the tamper and
  // inventory cases below reject when changed.
  EXPECT_EQ(inv.dir.st_mode & 07777, 0700u);
  EXPECT_EQ(inv.manifest.st_mode & 07777, 0600u);
  // inv.total counts the manifest's bytes as well as every component's.
  uint64_t total = f.p.manifest().size();
  for (uint32_t i = 0; i < 12; ++i) {
    // Slot 8 is logo.png, the one entry stored 0600; every component is 0700.
    EXPECT_EQ(inv.files[i].st_mode & 07777, i == 8 ? 0600u : 0700u) << i;
    EXPECT_EQ(inv.files[i].st_size, static_cast<off_t>(f.p.entries[i].content.size()));
    total += f.p.entries[i].content.size();
  }
  EXPECT_EQ(inv.total, total);
  // The release just staged is at once reusable for the same record.
  EXPECT_EQ(inst_reuse(f.releases_fd.get(), &f.record), 1);
}

TEST(Release, LegacyFormKeepsItsNames) {
  // The 13-name form with home-watch is staged under its own names and inventoried as legacy.
  store_fixture f(make_package(component_names(13, true, true)));
  ASSERT_EQ(f.release(), 1);
  EXPECT_TRUE(exists(f.stored() + "/home-watch"));
  EXPECT_TRUE(exists(f.stored() + "/morvia-smb"));
  release_inventory inv{};
  ASSERT_EQ(f.inventory(kRelease, kRelease, false, &inv), 1);
  EXPECT_EQ(inv.count, 13u);
  EXPECT_TRUE(inv.legacy);
}

TEST(Release, ReuseWritesNothing) {
  store_fixture f;
  ASSERT_EQ(f.release(), 1);
  auto before = snapshot(f.stored());
  auto store_before = snapshot(f.releases);
  // The second call must find the stored copy and return 1 without writing: the snapshots cover
  // inode, times and link counts, and inst_error must keep its sentinel.
  ASSERT_EQ(f.release(), 1);
  EXPECT_EQ(inst_error, std::string(kUntouched));
  EXPECT_EQ(snapshot(f.stored()), before);
  EXPECT_EQ(snapshot(f.releases), store_before);
}

// The package changes after it was verified: nothing may reach the store, not
// even a stage directory.
TEST(Release, PackageChangedBeforeStagingLeavesNothing) {
  struct change_case {
    const char* what;
    std::function<void(store_fixture&)> change;
  };
  const change_case cases[] = {
      {"component rewritten, same size",
       [](store_fixture& f) {
         // Entry 9 is start.sh; flipping the low bit of its second-last byte keeps the size, so
         // only the content check can catch it.
         std::string c = f.p.entries[9].content;
         c[c.size() - 2] ^= 1;
         write_file(f.package + "/start.sh", c, 0755);
       }},
      {"last component grown",
       [](store_fixture& f) {
         // Entry 11 keeps its original bytes as a prefix but grows, so a size check catches it.
         write_file(f.package + "/oppo-osd", f.p.entries[11].content + "more", 0755);
       }},
      {"component removed", [](store_fixture& f) { ::unlink((f.package + "/logo.png").c_str()); }},
      {"manifest edited",
       [](store_fixture& f) {
         // The manifest is rewritten with only its revision changed, so its bytes differ from the
         // verified ones.
         fixture_package q = f.p;
         q.revision = "9";
         write_file(f.package + "/manifest.json", q.manifest());
       }},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fixture per case, so each change is made after its own verification.
    store_fixture f;
    c.change(f);
    // Refusal must leave no message and nothing in the store, not even a stage directory or
    // temporary.
    EXPECT_EQ(f.release(), 0);
    EXPECT_EQ(inst_error, std::string(kUntouched));
    EXPECT_EQ(list(f.releases), std::vector<std::string>{});
  }
}

// Staging copies the files the package reader hashed without hashing them
// again; only an unchanged status and the bytes' fingerprint stand for the
// digest then. A rewrite that a kernel with coarse timestamps would not show
// in the status is played here by proving the new status with the old
// fingerprint: the copy must still be refused.
TEST(Release, ARewriteTheStatusHidesIsRefusedByItsFingerprint) {
  store_fixture f;
  const std::string file = f.package + "/start.sh";
  struct stat old_st {};
  ASSERT_EQ(::stat(file.c_str(), &old_st), 0);
  fs_fingerprint old_fp;
  bool has_fp = false;
  // Takes the fingerprint for the unchanged status and the recorded digest; without has_fp the
  // rest of the test would prove nothing.
  ASSERT_EQ(fs_proven(old_st, f.record.files[9].sha256, &old_fp, &has_fp), 1);
  ASSERT_TRUE(has_fp);

  std::string c = f.p.entries[9].content;
  c[c.size() - 2] ^= 1;
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // pwrite at offset 0 with same-size bytes rewrites the file in place, and the inode check
  // confirms it was not replaced.
  ASSERT_EQ(::pwrite(fd, c.data(), c.size(), 0), static_cast<ssize_t>(c.size()));
  ::close(fd);
  struct stat new_st {};
  ASSERT_EQ(::stat(file.c_str(), &new_st), 0);
  ASSERT_EQ(new_st.st_ino, old_st.st_ino);
  // Notes the new status as proven with the old fingerprint, so the status alone no longer shows
  // the rewrite.
  fs_proven_note(new_st, f.record.files[9].sha256, &old_fp);

  EXPECT_EQ(f.release(), 0);
  EXPECT_EQ(list(f.releases), std::vector<std::string>{});
  // Put back, the same bytes under the new status are copied.
  write_file(file, f.p.entries[9].content, 0755);
  // Success here shows the refusal above came from the bytes, not from the noted status.
  EXPECT_EQ(f.release(), 1);
}

// A directory under the package's identifier that is not exactly the package
// is never touched and never reused.
TEST(Release, ExistingReleaseDiffers) {
  struct tamper_case {
    const char* what;
    std::function<void(const std::string&)> tamper;
  };
  // Each case changes one property of a stored release: a mode, an extra temporary, content,
  // presence, owner or the directory's mode.
  const tamper_case cases[] = {
      {"component 0755",
       [](const std::string& d) { ::chmod((d + "/morvia-manager").c_str(), 0755); }},
      {"logo.png 0700", [](const std::string& d) { ::chmod((d + "/logo.png").c_str(), 0700); }},
      {"leftover temporary",
       [](const std::string& d) { write_file(d + "/.save-0123456789abcdef", "x"); }},
      {"component rewritten",
       [](const std::string& d) { write_file(d + "/lvgl-morvia", "#!/bin/sh\nexit 9\n", 0700); }},
      {"component missing", [](const std::string& d) { ::unlink((d + "/oppo-osd").c_str()); }},
      {"component owned by another user",
       [](const std::string& d) { ASSERT_EQ(::chown((d + "/emby-client").c_str(), 1, 1), 0); }},
      {"directory 0750", [](const std::string& d) { ::chmod(d.c_str(), 0750); }},
  };
  for (const tamper_case& c : cases) {
    SCOPED_TRACE(c.what);
    store_fixture f;
    ASSERT_EQ(f.release(), 1);
    // The tampered release must fail inventory and reuse, and inst_release must refuse with
    // kDiffers, keep every file's status unchanged and add nothing beside it.
    c.tamper(f.stored());
    auto before = snapshot(f.stored());
    release_inventory inv{};
    EXPECT_EQ(f.inventory(kRelease, kRelease, false, &inv), 0);
    EXPECT_EQ(inst_reuse(f.releases_fd.get(), &f.record), 0);
    EXPECT_EQ(f.release(), 0);
    EXPECT_EQ(inst_error, std::string(kDiffers));
    EXPECT_EQ(snapshot(f.stored()), before);
    EXPECT_EQ(list(f.releases), std::vector<std::string>{kRelease});
  }
}

TEST(Release, ExistingNonDirectoryFailsWithoutMessage) {
  store_fixture f;
  // A regular file where the release directory belongs also makes inst_release return 0, but
  // without a message and with the file's content kept.
  write_file(f.stored(), "not a release");
  EXPECT_EQ(f.release(), 0);
  EXPECT_EQ(inst_error, std::string(kUntouched));
  EXPECT_EQ(read_file(f.stored()), "not a release");
}

// Release directories written by hand, in the forms and faults the inventory
// must tell apart.
TEST(Inventory, Table) {
  struct inventory_case {
    const char* what;
    std::vector<std::string> names;
    // change edits the package before it is written, after edits the written directory; result is
    // the return wanted from inst_release_inventory.
    std::function<void(fixture_package&)> change;   // may be empty
    std::function<void(const std::string&)> after;  // may be empty
    const char* dir_name;
    const char* expected;
    int result;
  };
  const std::vector<std::string> twelve = component_names(12, false, true);
  // The 11-name forms pass with or without a logo, but 12 names without a logo and 13 without
  // home-watch fail, so the accepted counts depend on which names are present.
  const inventory_case cases[] = {
      {"12 files", twelve, {}, {}, kRelease, kRelease, 1},
      {"11 files without logo", component_names(11, false, false), {}, {}, kRelease, kRelease, 1},
      {"11 files with logo", component_names(11, false, true), {}, {}, kRelease, kRelease, 1},
      {"13 files home-watch", component_names(13, true, true), {}, {}, kRelease, kRelease, 1},
      {"12 files home-watch", component_names(12, true, true), {}, {}, kRelease, kRelease, 1},
      {"12 files without logo.png at 8",
       component_names(12, false, false),
       {},
       {},
       kRelease,
       kRelease,
       0},
      {"13 files without home-watch",
       component_names(13, false, true),
       {},
       {},
       kRelease,
       kRelease,
       0},
      {"a stage has no expected identifier", twelve, {}, {}, ".stage-0123456789abcdef", nullptr, 1},
      {"another identifier expected",
       twelve,
       {},
       {},
       kRelease,
       "fedcba9876543210fedcba9876543210",
       0},
      {"identifier in upper case",
       twelve,
       [](fixture_package& p) { p.release = "0123456789ABCDEF0123456789ABCDEF"; },
       {},
       kRelease,
       nullptr,
       0},
      {"schema 2", twelve, [](fixture_package& p) { p.schema = "2"; }, {}, kRelease, kRelease, 0},
      {"revision is not checked",
       twelve,
       [](fixture_package& p) { p.revision = "0"; },
       {},
       kRelease,
       kRelease,
       1},
      {"declared size differs",
       twelve,
       [](fixture_package& p) { p.entries[2].size = "5"; },
       {},
       kRelease,
       kRelease,
       0},
      {"entry misnamed, the expected file present and matching", twelve,
       [](fixture_package& p) { p.entries[3].name = "emby-clients"; },
       [](const std::string& d) {
         // The manifest names emby-clients while the directory holds emby-client with matching
         // bytes; the mismatch of names alone must fail.
         ASSERT_EQ(::rename((d + "/emby-clients").c_str(), (d + "/emby-client").c_str()), 0);
       },
       kRelease, kRelease, 0},
      {"extra .save- file",
       twelve,
       {},
       [](const std::string& d) { write_file(d + "/.save-0123456789abcdef", "{}"); },
       kRelease,
       kRelease,
       0},
      {"extra directory",
       twelve,
       {},
       [](const std::string& d) { ::mkdir((d + "/x").c_str(), 0700); },
       kRelease,
       kRelease,
       0},
      {"component 0755",
       twelve,
       {},
       [](const std::string& d) { ::chmod((d + "/scene-builder").c_str(), 0755); },
       kRelease,
       kRelease,
       0},
      {"component 0600",
       twelve,
       {},
       [](const std::string& d) { ::chmod((d + "/start.sh").c_str(), 0600); },
       kRelease,
       kRelease,
       0},
      {"logo.png 0600 only in the logo form",
       component_names(11, false, false),
       {},
       [](const std::string& d) { ::chmod((d + "/start.sh").c_str(), 0600); },
       kRelease,
       kRelease,
       0},
      {"component hard-linked",
       twelve,
       {},
       [](const std::string& d) {
         // Gives start.sh a second name outside the release; the case must fail though the file's
         // content and mode are unchanged.
         ASSERT_EQ(::link((d + "/start.sh").c_str(), (d + "/../elsewhere").c_str()), 0);
       },
       kRelease,
       kRelease,
       0},
      {"component is a link",
       twelve,
       {},
       [](const std::string& d) {
         ::rename((d + "/start.sh").c_str(), (d + "/../start.sh").c_str());
         // start.sh becomes a symbolic link to the moved original, so following it would find the
         // right bytes; the case must still fail.
         ASSERT_EQ(::symlink("../start.sh", (d + "/start.sh").c_str()), 0);
       },
       kRelease,
       kRelease,
       0},
      {"manifest 0644",
       twelve,
       {},
       [](const std::string& d) { ::chmod((d + "/manifest.json").c_str(), 0644); },
       kRelease,
       kRelease,
       0},
      {"manifest owned by another user",
       twelve,
       {},
       [](const std::string& d) { ASSERT_EQ(::chown((d + "/manifest.json").c_str(), 1, 1), 0); },
       kRelease,
       kRelease,
       0},
      {"directory 0755",
       twelve,
       {},
       [](const std::string& d) { ::chmod(d.c_str(), 0755); },
       kRelease,
       kRelease,
       0},
      {"directory owned by another user",
       twelve,
       {},
       [](const std::string& d) { ASSERT_EQ(::chown(d.c_str(), 1, 1), 0); },
       kRelease,
       kRelease,
       0},
      {"component missing",
       twelve,
       {},
       [](const std::string& d) { ::unlink((d + "/morvia-browser").c_str()); },
       kRelease,
       kRelease,
       0},
  };
  for (const inventory_case& c : cases) {
    SCOPED_TRACE(c.what);
    store_fixture f;
    // The package is built from the case's names, not the fixture's, and written into the store by
    // hand.
    fixture_package p = make_package(c.names);
    if (c.change) c.change(p);
    std::string dir = f.releases + "/" + c.dir_name;
    // Created 0700, so only an after step changes the directory's mode.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    p.write(dir, true);
    if (c.after) c.after(dir);
    release_inventory inv{};
    // A nonzero starting count shows that failure zeroes inv rather than leaving it as it was.
    inv.count = 99;
    EXPECT_EQ(f.inventory(c.dir_name, c.expected, false, &inv), c.result);
    if (c.result) {
      EXPECT_EQ(inv.count, c.names.size());
    } else {
      EXPECT_EQ(inv.count, 0u) << "inventory must be zeroed on failure";
    }
  }
}

// A file system mounted on a release directory is not part of the store, even
// when it holds exactly the package: it is neither inventoried nor reused.
TEST(Inventory, ReleaseOnAnotherFileSystemIsRefused) {
  store_fixture f;
  ASSERT_EQ(::mkdir(f.stored().c_str(), 0700), 0);
  auto out = run_isolated("", [&]() -> std::string {
    // With mode=0700 the mounted directory has the mode a release needs, so only its being a
    // different file system sets it apart; a failed mount returns a marker that fails the
    // comparison.
    if (::mount("tmpfs", f.stored().c_str(), "tmpfs", 0, "mode=0700") != 0) return "mount";
    f.p.write(f.stored(), true);
    // A handle opened before the mount would still see the directory beneath.
    unique_fd releases(::open(f.releases.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    release_inventory inv{};
    inst_error = kUntouched;
    // Concatenating the three returns lets one comparison require 0 from inventory, reuse and
    // release, with release leaving kDiffers.
    std::string s =
        std::to_string(inst_release_inventory(releases.get(), kRelease, kRelease, false, &inv)) +
        std::to_string(inst_reuse(releases.get(), &f.record)) +
        std::to_string(inst_release(f.package_fd.get(), releases.get(), &f.record));
    return s + (inst_error == std::string(kDiffers) ? " differs" : " other message");
  });
  EXPECT_EQ(out.value_or("no namespace"), "000 differs");
}

TEST(Inventory, RefusesNamesThatAreNotOneComponent) {
  store_fixture f;
  ASSERT_EQ(f.release(), 1);
  release_inventory inv{};
  // Empty, ".", ".." and a name with a slash are refused, even where the slash form would reach
  // the real release.
  for (const char* name : {"", ".", "..", "./0123456789abcdef0123456789abcdef"}) {
    EXPECT_EQ(f.inventory(name, nullptr, false, &inv), 0) << name;
  }
  ASSERT_EQ(::symlink(kRelease, (f.releases + "/link").c_str()), 0);
  // A symbolic link to the real release is refused.
  EXPECT_EQ(f.inventory("link", kRelease, false, &inv), 0);
}

TEST(Inventory, VersionCopiedOnlyWhenItFits) {
  for (size_t length : {size_t{63}, size_t{64}}) {
    store_fixture f;
    fixture_package p = standard_package();
    // 63 characters are copied into inv.version; at 64 inventory still succeeds but leaves version
    // empty.
    p.version = std::string(length, '7');
    std::string dir = f.releases + "/" + kRelease;
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    p.write(dir, true);
    release_inventory inv{};
    ASSERT_EQ(f.inventory(kRelease, kRelease, false, &inv), 1);
    EXPECT_EQ(std::string(inv.version), length == 63 ? p.version : "");
  }
}

TEST(Inventory, AllowMissingCountsOnlyWhatIsLeft) {
  store_fixture f;
  ASSERT_EQ(f.release(), 1);
  ::unlink((f.stored() + "/morvia-manager").c_str());
  ::unlink((f.stored() + "/logo.png").c_str());
  release_inventory inv{};
  // Strict inventory fails on the two deletions; with allow_missing it succeeds and leaves the
  // missing slots with zero inode and mode.
  EXPECT_EQ(f.inventory(kRelease, kRelease, false, &inv), 0);
  ASSERT_EQ(f.inventory(kRelease, kRelease, true, &inv), 1);
  uint64_t total = f.p.manifest().size();
  for (uint32_t i = 0; i < 12; ++i) {
    // Slots 0 and 8 are morvia-manager and logo.png, the two files removed above.
    bool gone = i == 0 || i == 8;
    if (!gone) total += f.p.entries[i].content.size();
    EXPECT_EQ(inv.files[i].st_ino == 0 && inv.files[i].st_mode == 0, gone) << i;
  }
  // The total drops exactly the missing files' bytes.
  EXPECT_EQ(inv.total, total);
  // Missing is accepted; wrong is not.
  ::chmod((f.stored() + "/start.sh").c_str(), 0755);
  EXPECT_EQ(f.inventory(kRelease, kRelease, true, &inv), 0);
}

TEST(Reuse, OnlyTheSameFiles) {
  store_fixture f;
  // Returns 0 before anything is stored, and for descriptor -1.
  EXPECT_EQ(inst_reuse(f.releases_fd.get(), &f.record), 0) << "nothing stored yet";
  ASSERT_EQ(f.release(), 1);
  EXPECT_EQ(inst_reuse(-1, &f.record), 0);
  EXPECT_EQ(inst_reuse(f.releases_fd.get(), &f.record), 1);

  package_record other = f.record;
  // Swapping between '0' and '1' always changes the character, so the digest differs in exactly
  // one place.
  other.files[3].sha256[0] = other.files[3].sha256[0] == '0' ? '1' : '0';
  EXPECT_EQ(inst_reuse(f.releases_fd.get(), &other), 0);
  other = f.record;
  // Each change to the record, whether the logo flag, a digest or a size, alone stops reuse.
  other.logo = false;
  EXPECT_EQ(inst_reuse(f.releases_fd.get(), &other), 0);
  other = f.record;
  other.files[6].size += 1;
  EXPECT_EQ(inst_reuse(f.releases_fd.get(), &other), 0);
}

}  // namespace
