/*
 * Tests the package reader. It checks the name and mode of each slot for each form,
 * package_starter, the file-set verdicts of inst_file_set_accepted, and inst_package_read on
 * directories that differ from a valid package in one way. read_package sets inst_error to a
 * sentinel first, so a test can tell a message the reader left from none at all. run_cases builds
 * a fresh standard package for each case, changes it before and/or after writing, then reads it
 * for install and for rollback. An accepted read must leave the sentinel. A refusal must give the
 * case's message and a zeroed record.
 */
#include "package/manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "fixture.h"

namespace {

constexpr char kRejected[] = "package version, file set or digest rejected";
constexpr char kUnavailable[] = "package manifest unavailable";
// Sentinel meaning the reader never set inst_error.
constexpr char kUntouched[] = "untouched";

// Reads the package in dir; returns the result and leaves the message in *message.
int read_package(const temp_dir& dir, bool rollback, package_record* record, std::string* message) {
  inst_error = kUntouched;
  unique_fd fd = dir.open();
  // The last argument picks install (false) or rollback (true) rules.
  int result = inst_package_read(fd.get(), record, rollback);
  *message = inst_error;
  return result;
}

TEST(ComponentNames, PositionsFollowTheForms) {
  // Slot 5 is morvia-entry, or home-watch in the legacy form.
  EXPECT_STREQ(inst_component_name(5, false, true), "morvia-entry");
  EXPECT_STREQ(inst_component_name(5, true, true), "home-watch");
  EXPECT_STREQ(inst_component_name(8, false, true), "logo.png");
  // Without the logo, start.sh moves up from slot 9 into slot 8.
  EXPECT_STREQ(inst_component_name(8, false, false), "start.sh");
  EXPECT_STREQ(inst_component_name(10, false, false), "oppo-osd");
  EXPECT_STREQ(inst_component_name(11, false, false), "morvia-smb");
  // Slot 12 exists only in the legacy logo form, which has 13 names.
  EXPECT_STREQ(inst_component_name(12, true, true), "morvia-smb");
  EXPECT_EQ(inst_component_name(12, false, false), nullptr);
  EXPECT_EQ(inst_component_name(13, false, true), nullptr);
  // With the second argument true, slot 8 gets 0600. Slot 8 without it, and slot 0 with it, get
  // 0700.
  EXPECT_EQ(inst_component_mode(8, true), 0600u);
  EXPECT_EQ(inst_component_mode(8, false), 0700u);
  EXPECT_EQ(inst_component_mode(0, true), 0700u);
}

// The runtime entry's digest is found at the position the forms give it,
// and not at all in a list too short to hold it.
TEST(ComponentNames, StarterDigestFollowsTheForms) {
  struct starter_case {
    bool legacy, logo;
    uint32_t count;
    // start.sh is at slot 8 without the logo and at 9 with it. In the case with count 9, the slots
    // run 0 to 8, so it is absent.
    int index;  // of start.sh, -1 for none
  };
  const starter_case cases[] = {
      {false, false, 11, 8}, {false, true, 12, 9}, {true, true, 13, 9},
      {true, true, 12, 9},   {false, true, 9, -1},
  };
  for (const starter_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.legacy << c.logo << c.count);
    package_record pkg{};
    pkg.legacy = c.legacy;
    pkg.logo = c.logo;
    pkg.count = c.count;
    for (uint32_t i = 0; i < kComponentSlots; ++i) {
      // Each slot holds its own 64-digit text ("000…009" for slot 9), so the returned pointer
      // shows which slot was chosen.
      snprintf(pkg.files[i].sha256, kDigestText, "%064u", i);
    }
    const char* starter = package_starter(&pkg);
    if (c.index < 0) {
      EXPECT_EQ(starter, nullptr);
    } else {
      // Compares pointers: the result must be the slot's own buffer.
      EXPECT_EQ(starter, pkg.files[c.index].sha256);
    }
  }
}

TEST(FileSets, RowsOfTheTable) {
  struct row_case {
    uint32_t count;
    bool legacy, logo;
    // Verdicts in order: install, rollback, update, inventory.
    int install, rollback, update, inventory;
  };
  // The 12-file legacy logo set passes everything but update. The 11- and 13-file legacy logo sets
  // pass only rollback and inventory. The 11-file logo set without home-watch passes only
  // inventory.
  const row_case cases[] = {
      {11, false, false, 1, 1, 1, 1}, {11, true, false, 0, 0, 0, 0}, {12, false, false, 0, 0, 0, 0},
      {12, false, true, 1, 1, 1, 1},  {12, true, true, 1, 1, 0, 1},  {11, false, true, 0, 0, 0, 1},
      {11, true, true, 0, 1, 0, 1},   {13, true, true, 0, 1, 0, 1},  {13, false, true, 0, 0, 0, 0},
      {10, false, false, 0, 0, 0, 0}, {10, false, true, 0, 0, 0, 0},
  };
  for (const row_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " hw=" << c.legacy << " logo=" << c.logo);
    EXPECT_EQ(inst_file_set_accepted(file_set::install, c.count, c.legacy, c.logo), c.install);
    EXPECT_EQ(inst_file_set_accepted(file_set::rollback, c.count, c.legacy, c.logo), c.rollback);
    EXPECT_EQ(inst_file_set_accepted(file_set::update, c.count, c.legacy, c.logo), c.update);
    EXPECT_EQ(inst_file_set_accepted(file_set::inventory, c.count, c.legacy, c.logo), c.inventory);
  }
}

TEST(PackageRead, AcceptsAndFillsTheRecord) {
  temp_dir dir;
  fixture_package p = standard_package();
  p.revision = "7";
  p.write(dir.path());
  package_record r{};
  std::string message;
  ASSERT_EQ(read_package(dir, false, &r, &message), 1) << message;
  // A successful read must not write inst_error at all.
  EXPECT_EQ(message, kUntouched);
  EXPECT_STREQ(r.release, kRelease);
  EXPECT_EQ(r.revision, 7u);
  EXPECT_EQ(r.count, 12u);
  EXPECT_TRUE(r.logo);
  EXPECT_FALSE(r.legacy);
  uint32_t total = 0;
  for (uint32_t i = 0; i < 12; ++i) {
    EXPECT_EQ(r.files[i].size, p.entries[i].content.size());
    EXPECT_EQ(r.files[i].sha256, digest_of(p.entries[i].content));
    total += r.files[i].size;
  }
  // total is the sum of the sizes read from the files.
  EXPECT_EQ(r.total, total);
}

// One change to a valid package and the verdict for install and rollback.
struct read_case {
  const char* what;
  std::function<void(fixture_package&)> change;
  // Runs after write, to alter the directory rather than the manifest.
  std::function<void(const temp_dir&)> after_write;  // may be empty
  int install;
  int rollback;
  // Ignored when the expected verdict is 1, so accepting cases carry "".
  const char* message;  // for a refusal
};

void run_cases(const std::vector<read_case>& cases) {
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    fixture_package p = standard_package();
    if (c.change) c.change(p);
    p.write(dir.path());
    if (c.after_write) c.after_write(dir);
    // The same directory is read twice, once with install rules and once with rollback rules.
    for (bool rollback : {false, true}) {
      int expected = rollback ? c.rollback : c.install;
      package_record r{};
      // Preset nonzero, so the check below proves a refusal clears the record rather than leaving
      // it alone.
      r.count = 99;
      std::string message;
      EXPECT_EQ(read_package(dir, rollback, &r, &message), expected) << "rollback=" << rollback;
      EXPECT_EQ(message, expected ? kUntouched : c.message) << "rollback=" << rollback;
      if (!expected) {
        EXPECT_EQ(r.count, 0u) << "record must be zeroed on failure";
      }
    }
  }
}

void set_names(fixture_package& p, const std::vector<std::string>& names) {
  // Replaces the whole package, so every header field returns to its default.
  p = make_package(names);
}

// Revision must be a plain JSON integer from 1 to 2147483647, or be absent. Schema must be the
// integer 1. Release must be 32 characters, and upper case is refused. A duplicate "files" member
// is refused, even an empty one placed before the real list.
TEST(PackageRead, HeaderTable) {
  run_cases({
      {"no revision means 0", [](fixture_package& p) { p.revision = ""; }, {}, 1, 1, ""},
      {"largest revision", [](fixture_package& p) { p.revision = "2147483647"; }, {}, 1, 1, ""},
      {"revision 0", [](fixture_package& p) { p.revision = "0"; }, {}, 0, 0, kRejected},
      {"revision -1", [](fixture_package& p) { p.revision = "-1"; }, {}, 0, 0, kRejected},
      {"revision -0", [](fixture_package& p) { p.revision = "-0"; }, {}, 0, 0, kRejected},
      {"revision 1.0", [](fixture_package& p) { p.revision = "1.0"; }, {}, 0, 0, kRejected},
      {"revision 1e3", [](fixture_package& p) { p.revision = "1e3"; }, {}, 0, 0, kRejected},
      {"revision 2^31", [](fixture_package& p) { p.revision = "2147483648"; }, {}, 0, 0, kRejected},
      {"revision string", [](fixture_package& p) { p.revision = "\"3\""; }, {}, 0, 0, kRejected},
      {"schema 2", [](fixture_package& p) { p.schema = "2"; }, {}, 0, 0, kRejected},
      {"schema 1.0", [](fixture_package& p) { p.schema = "1.0"; }, {}, 0, 0, kRejected},
      {"schema string", [](fixture_package& p) { p.schema = "\"1\""; }, {}, 0, 0, kRejected},
      {"release upper case",
       [](fixture_package& p) { p.release = "0123456789ABCDEF0123456789abcdef"; },
       {},
       0,
       0,
       kRejected},
      {"release 31 characters",
       [](fixture_package& p) { p.release = "0123456789abcdef0123456789abcde"; },
       {},
       0,
       0,
       kRejected},
      {"release 33 characters",
       [](fixture_package& p) { p.release = "0123456789abcdef0123456789abcdef0"; },
       {},
       0,
       0,
       kRejected},
      {"files twice", [](fixture_package& p) { p.extra = "\"files\":[],"; }, {}, 0, 0, kRejected},
      {"no entries", [](fixture_package& p) { p.entries.clear(); }, {}, 0, 0, kRejected},
      {"version, product and format are not the reader's business",
       [](fixture_package& p) {
         // Neither change is refused, so the reader does not check version or product.
         p.version = "not a version";
         p.extra = "\"product\":\"other\",";
       },
       {},
       1,
       1,
       ""},
  });
}

// Only the exact name lists of the accepted forms pass. Order matters, as the swapped case shows,
// and so does each name's spelling.
TEST(PackageRead, FileSetTable) {
  run_cases({
      {"11 files without logo",
       [](fixture_package& p) { set_names(p, component_names(11, false, false)); },
       {},
       1,
       1,
       ""},
      {"12 files without logo.png at 8",
       [](fixture_package& p) { set_names(p, component_names(12, false, false)); },
       {},
       0,
       0,
       kRejected},
      {"13 files home-watch and logo",
       [](fixture_package& p) { set_names(p, component_names(13, true, true)); },
       {},
       0,
       1,
       kRejected},
      {"12 files home-watch and logo",
       [](fixture_package& p) { set_names(p, component_names(12, true, true)); },
       {},
       1,
       1,
       ""},
      {"11 files home-watch and logo",
       [](fixture_package& p) { set_names(p, component_names(11, true, true)); },
       {},
       0,
       1,
       kRejected},
      {"11 files logo without home-watch",
       [](fixture_package& p) { set_names(p, component_names(11, false, true)); },
       {},
       0,
       0,
       kRejected},
      {"home-watch without logo",
       [](fixture_package& p) { set_names(p, component_names(11, true, false)); },
       {},
       0,
       0,
       kRejected},
      {"13 files without home-watch",
       [](fixture_package& p) { set_names(p, component_names(13, false, true)); },
       {},
       0,
       0,
       kRejected},
      {"10 files",
       [](fixture_package& p) { set_names(p, component_names(10, false, false)); },
       {},
       0,
       0,
       kRejected},
      {"two entries swapped",
       [](fixture_package& p) { std::swap(p.entries[1], p.entries[2]); },
       {},
       0,
       0,
       kRejected},
      {"misspelt name",
       [](fixture_package& p) { p.entries[3].name = "emby-clients"; },
       {},
       0,
       0,
       kRejected},
      {"misspelt name, the expected file present and matching",
       [](fixture_package& p) { p.entries[3].name = "emby-clients"; },
       [](const temp_dir& d) {
         // The expected name now exists with matching content, so the only fault left is the name
         // in the manifest.
         write_file(d / "emby-client", read_file(d / "emby-clients"), 0755);
       },
       0, 0, kRejected},
  });
}

TEST(PackageRead, EntryTable) {
  run_cases({
      {"declared size differs from the file",
       [](fixture_package& p) {
         // One byte more than the file holds.
         p.entries[4].size = std::to_string(p.entries[4].content.size() + 1);
       },
       {},
       0,
       0,
       kRejected},
      {"file tampered after the manifest",
       {},
       [](const temp_dir& d) { write_file(d / "morvia-config", "#!/bin/sh\n# evil\nexit 1\n"); },
       0,
       0,
       kRejected},
      {"file grown after the manifest",
       {},
       [](const temp_dir& d) { write_file(d / "oppo-osd", read_file(d / "oppo-osd") + "x", 0755); },
       0,
       0,
       kRejected},
      {"file missing",
       {},
       [](const temp_dir& d) { ::unlink((d / "start.sh").c_str()); },
       0,
       0,
       kRejected},
      {"file is a link",
       {},
       [](const temp_dir& d) {
         ::rename((d / "start.sh").c_str(), (d / "real").c_str());
         // The link's target holds the right content, but a symbolic link is refused.
         ASSERT_EQ(::symlink("real", (d / "start.sh").c_str()), 0);
       },
       0,
       0,
       kRejected},
      {"file has two links",
       {},
       [](const temp_dir& d) {
         // A second hard link, which raises the link count to 2, is enough to refuse the file.
         ASSERT_EQ(::link((d / "start.sh").c_str(), (d / "again").c_str()), 0);
       },
       0,
       0,
       kRejected},
      {"digest in upper case",
       [](fixture_package& p) {
         std::string d = digest_of(p.entries[0].content);
         // Digests must be lower-case hex.
         for (char& c : d) c = static_cast<char>(toupper(c));
         p.entries[0].sha256 = d;
       },
       {},
       0,
       0,
       kRejected},
      {"digest 63 characters",
       [](fixture_package& p) { p.entries[0].sha256 = digest_of("x").substr(1); },
       {},
       0,
       0,
       kRejected},
      {"size 0", [](fixture_package& p) { p.entries[2].content = ""; }, {}, 0, 0, kRejected},
      {"size above 16 MiB",
       [](fixture_package& p) { p.entries[2].size = "16777217"; },
       {},
       0,
       0,
       kRejected},
      {"size as text",
       [](fixture_package& p) { p.entries[2].size = "\"30\""; },
       {},
       0,
       0,
       kRejected},
      {"size twice",
       [](fixture_package& p) {
         // Appends a second "size" member to the entry, so duplicate keys are refused.
         p.entries[2].size = std::to_string(p.entries[2].content.size()) + ",\"size\":1";
       },
       {},
       0,
       0,
       kRejected},
      {"extra files in the directory are ignored",
       {},
       [](const temp_dir& d) { write_file(d / "notes.txt", "hello"); },
       1,
       1,
       ""},
  });
}

// An absent, symbolically linked or hard-linked manifest, or one over 65536 bytes, gives
// kUnavailable. Invalid JSON is refused without setting any message.
TEST(PackageRead, ManifestUnavailableOrInvalid) {
  struct unavailable_case {
    const char* what;
    std::function<void(const temp_dir&)> make;
    const char* message;
  };
  const unavailable_case cases[] = {
      {"absent", [](const temp_dir& d) { ::unlink((d / "manifest.json").c_str()); }, kUnavailable},
      {"a link",
       [](const temp_dir& d) {
         ::rename((d / "manifest.json").c_str(), (d / "m").c_str());
         ASSERT_EQ(::symlink("m", (d / "manifest.json").c_str()), 0);
       },
       kUnavailable},
      {"hard-linked",
       [](const temp_dir& d) {
         ASSERT_EQ(::link((d / "manifest.json").c_str(), (d / "m").c_str()), 0);
       },
       kUnavailable},
      {"larger than 65536 bytes",
       [](const temp_dir& d) { write_file(d / "manifest.json", std::string(65537, ' ')); },
       kUnavailable},
      {"not JSON leaves the message",
       [](const temp_dir& d) { write_file(d / "manifest.json", "{"); }, kUntouched},
  };
  for (const unavailable_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    standard_package().write(dir.path());
    c.make(dir);
    package_record r{};
    std::string message;
    EXPECT_EQ(read_package(dir, false, &r, &message), 0);
    EXPECT_EQ(message, c.message);
  }
}

// The declared total is capped at 64 MiB; the files are sparse, so only the
// accepted case reads (and hashes) its 64 MiB of zeros.
TEST(PackageRead, TotalLimit) {
  // 16777216 bytes (16 MiB) is the per-file maximum. Its digest is computed once for the three
  // full files.
  const std::string zeros16 = digest_of(std::string(16777216, '\0'));
  for (bool over : {false, true}) {
    SCOPED_TRACE(over ? "one byte over 64 MiB" : "exactly 64 MiB");
    temp_dir dir;
    fixture_package p = standard_package();
    uint64_t small = 0;
    for (size_t i = 4; i < p.entries.size(); ++i) small += p.entries[i].content.size();
    // Entries 4 to 11 keep their small scripts. Three files of 16 MiB plus last plus small make
    // 3×16777216 + 16777216 = 67108864, or one byte more. last never exceeds 16 MiB, so only the
    // total limit can refuse the over case.
    uint64_t last = 16777216 - small + (over ? 1 : 0);
    std::string zeros_last = digest_of(std::string(last, '\0'));
    p.write(dir.path());
    for (size_t i = 0; i < 4; ++i) {
      uint64_t size = i == 3 ? last : 16777216;
      // Replaces the script written above with a sparse file of the new size.
      sparse_file(dir / p.entries[i].name, size);
      p.entries[i].size = std::to_string(size);
      p.entries[i].sha256 = i == 3 ? zeros_last : zeros16;
    }
    // The manifest is rewritten after the files, with their new sizes and digests.
    write_file(dir / "manifest.json", p.manifest());
    package_record r{};
    std::string message;
    EXPECT_EQ(read_package(dir, false, &r, &message), over ? 0 : 1) << message;
    if (!over) {
      EXPECT_EQ(r.total, 67108864u);
    }
  }
}

}  // namespace

// A package read twice in one run: the second read takes the files the first
// one hashed as proven only while each keeps its status. A file rewritten in
// place in between (same size, same inode) is read again and refused.
TEST(PackageRead, ASecondReadTrustsOnlyUnchangedFiles) {
  temp_dir dir;
  fixture_package p = standard_package();
  p.write(dir.path());
  package_record r{};
  std::string message;
  ASSERT_EQ(read_package(dir, false, &r, &message), 1) << message;
  // A repeated read of an unchanged directory is accepted again.
  ASSERT_EQ(read_package(dir, false, &r, &message), 1) << message;

  const std::string file = dir / "morvia-config";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Slot 6 is morvia-config.
  std::string changed = p.entries[6].content;
  // Flipping the low bit of the first byte keeps the size the same.
  changed[0] ^= 1;
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // pwrite in place keeps the inode and the size, so only the content differs.
  ASSERT_EQ(::pwrite(fd, changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
  ::close(fd);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // Same inode: the refusal below cannot come from a replaced file.
  ASSERT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_package(dir, false, &r, &message), 0);
  EXPECT_EQ(message, kRejected);
}
