// The update file container in-process: update files built by hand (and by
// the zip tool) in a runtime directory on /dev/shm, read by the update reader
// and by --ota-inspect's operation.
#include "update/container.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "json/json.h"
#include "package/fixture.h"
#include "support/tmpdir.h"
#include "update/update.h"
#include "update/update_file.h"

namespace {

// A runtime directory as the update service leaves it: private, on a memory
// file system, `package` a private file.
struct runtime {
  temp_dir dir{"/dev/shm"};
  runtime() { ::chmod(dir.path().c_str(), 0700); }
  void place(const std::string& bytes, int mode = 0600) const {
    write_file(dir / "package", bytes, mode);
    ::chmod((dir / "package").c_str(), mode);
  }
  // The update reader on whatever `package` holds now.
  int read(package_record* record = nullptr, ota_update_info* info = nullptr) const {
    package_record r{};
    ota_update_info i{};
    unique_fd fd = dir.open();
    return ota_read_update(fd.get(), record ? record : &r, info ? info : &i);
  }
  // Entries of payload left by the reader, sorted; "(absent)" without one.
  std::vector<std::string> payload() const { return entries(dir / "payload"); }
  // Entries of the runtime directory itself.
  std::vector<std::string> entries() const { return entries(dir.path()); }
  static std::vector<std::string> entries(const std::string& path) {
    std::vector<std::string> names;
    std::string listing;
    if (!exists(path)) return {"(absent)"};
    run({"/bin/ls", "-A", path}, &listing);
    size_t pos = 0;
    while (pos < listing.size()) {
      size_t end = listing.find('\n', pos);
      names.push_back(listing.substr(pos, end - pos));
      pos = end + 1;
    }
    return names;
  }
  int inspect(ota_identity* id) const { return ota_inspect(dir.path().c_str(), id); }
};

fixture_package package12() {
  fixture_package p = standard_package();
  p.revision = "7";
  p.version = "2.0.1";
  return p;
}

fixture_package package11() {
  fixture_package p = make_package(component_names(11, false, false));
  p.version = "2.0.1";
  return p;
}

TEST(UpdateContainer, BothFormsOfBothFileSetsExtractIntoAPackageDirectory) {
  for (const fixture_package& p : {package12(), package11()}) {
    const update_parts parts = sign_update(p);
    for (const std::string& bytes : {stream_form(parts), zip_form(parts)}) {
      runtime rt;
      rt.place(bytes);
      package_record record{};
      ota_update_info info{};
      ASSERT_EQ(rt.read(&record, &info), 1) << "files " << p.entries.size();
      EXPECT_EQ(record.count, p.entries.size());
      EXPECT_STREQ(record.release, kRelease);
      EXPECT_STREQ(info.version, "2.0.1");
      EXPECT_STREQ(info.release, kRelease);
      // Exactly the manifest and the files: key and signature are gone.
      std::vector<std::string> names = rt.payload();
      EXPECT_EQ(names.size(), p.entries.size() + 1);
      EXPECT_FALSE(exists(rt.dir / "payload/manifest.sig"));
      EXPECT_FALSE(exists(rt.dir / "payload/public.pem"));
      EXPECT_EQ(read_file(rt.dir / "payload/manifest.json"), parts.manifest);
      for (const fixture_entry& e : p.entries) {
        EXPECT_EQ(read_file(rt.dir / ("payload/" + e.name)), e.content);
      }
    }
  }
}

TEST(UpdateContainer, InspectReportsTheIdentityAndLeavesNothing) {
  runtime rt;
  rt.place(zip_form(sign_update(package12())));
  ota_identity id{};
  ASSERT_EQ(rt.inspect(&id), 1);
  EXPECT_STREQ(id.version, "2.0.1");
  EXPECT_STREQ(id.release, kRelease);
  EXPECT_EQ(id.revision, 7u);
  EXPECT_EQ(rt.entries(), std::vector<std::string>{"package"});
}

// Each departure from the accepted ZIP form is refused, even though every
// byte of the contents is right.
TEST(UpdateContainer, ZipOutsideTheAcceptedFormIsRejected) {
  const update_parts parts = sign_update(package12());
  struct zip_case {
    const char* what;
    zip_knobs knobs;
  };
  std::vector<zip_case> cases;
  auto add = [&](const char* what, auto change) {
    zip_knobs k;
    change(k);
    cases.push_back({what, k});
  };
  add("archive comment", [](zip_knobs& k) { k.comment = "made by hand"; });
  add("deflate method", [](zip_knobs& k) { k.method = 8; });
  add("data descriptors", [](zip_knobs& k) { k.data_descriptor = true; });
  add("stray byte between entries", [](zip_knobs& k) { k.stray_after = 4; });
  add("stray byte before the directory", [](zip_knobs& k) { k.stray_after = 13; });
  add("release files out of order", [](zip_knobs& k) { k.swap = 5; });
  add("signature before manifest", [](zip_knobs& k) { k.swap = 0; });
  add("extra field", [](zip_knobs& k) { k.local_extra = true; });
  add("directory type", [](zip_knobs& k) { k.type = 4; });
  add("symbolic link type", [](zip_knobs& k) { k.type = 10; });
  add("local header disagrees", [](zip_knobs& k) { k.local_time_differs = 3; });
  add("no signature entry", [](zip_knobs& k) { k.drop_signature = true; });
  add("byte after the end record", [](zip_knobs& k) { k.trailing = "\n"; });

  {
    runtime rt;
    rt.place(zip_form(parts));
    ASSERT_EQ(rt.read(), 1) << "the unchanged archive must be accepted";
  }
  for (const zip_case& c : cases) {
    runtime rt;
    rt.place(zip_form(parts, c.knobs));
    EXPECT_EQ(rt.read(), 0) << c.what;
    // Nothing was trusted: the structure is checked before the manifest.
    EXPECT_FALSE(exists(rt.dir / "payload/manifest.json")) << c.what;
  }
}

// Archives made by the zip tool: stored entries without extra attributes in
// list order are the accepted form; its default deflate is not.
TEST(UpdateContainer, ZipToolArchivesStoredAcceptedDeflatedRejected) {
  const fixture_package p = package12();
  const update_parts parts = sign_update(p);
  temp_dir src;
  write_file(src / "manifest.json", parts.manifest);
  write_file(src / "manifest.sig", parts.signature);
  std::vector<std::string> names = {"manifest.json", "manifest.sig"};
  for (const auto& f : parts.files) {
    // Compressible content, so deflate really shrinks it.
    write_file(src / f.first, f.second + std::string(4096, 'x'));
    names.push_back(f.first);
  }
  fixture_package padded = p;
  for (fixture_entry& e : padded.entries) e.content += std::string(4096, 'x');
  const update_parts padded_parts = sign_update(padded);
  write_file(src / "manifest.json", padded_parts.manifest);
  write_file(src / "manifest.sig", padded_parts.signature);

  for (bool stored : {true, false}) {
    const std::string archive = src / (stored ? "stored.zip" : "deflated.zip");
    std::vector<std::string> argv = {"/usr/bin/zip", "-q", "-X", "-D"};
    if (stored) argv.push_back("-0");
    argv.push_back(archive);
    std::string out;
    // zip stores paths as given: run it from the source directory.
    std::string script = "cd '" + src.path() + "' && ";
    for (const std::string& a : argv) script += "'" + a + "' ";
    for (const std::string& n : names) script += "'" + n + "' ";
    ASSERT_EQ(run({"/bin/sh", "-c", script}, &out), 0) << out;
    runtime rt;
    rt.place(read_file(archive));
    EXPECT_EQ(rt.read(), stored ? 1 : 0) << (stored ? "stored" : "deflated");
  }
}

TEST(UpdateContainer, FileSetMustMatchTheLogoForm) {
  fixture_package eleven_with_logo = make_package(component_names(11, false, true));
  fixture_package twelve_without_logo = make_package(component_names(12, false, false));
  twelve_without_logo.entries.push_back({"morvia-smb", "x", "", ""});
  twelve_without_logo.entries.erase(twelve_without_logo.entries.begin() + 11);
  fixture_package thirteen = make_package(component_names(13, false, true));
  for (const fixture_package& p : {eleven_with_logo, twelve_without_logo, thirteen}) {
    const update_parts parts = sign_update(p);
    for (const std::string& bytes : {stream_form(parts), zip_form(parts)}) {
      runtime rt;
      rt.place(bytes);
      EXPECT_EQ(rt.read(), 0) << p.entries.size() << " files";
    }
  }
}

TEST(UpdateContainer, StreamWithOneExtraByteIsRejectedAfterExtraction) {
  const fixture_package p = package12();
  runtime rt;
  rt.place(stream_form(sign_update(p)) + "x");
  EXPECT_EQ(rt.read(), 0);
  // Every file had been extracted when the extra byte was found.
  const std::vector<std::string> extracted = rt.payload();
  EXPECT_EQ(extracted.size(), p.entries.size() + 1);
  // An inspection unpacks into a directory of its own, which it removes:
  // `payload` may be an apply's, and stays as it was.
  ota_identity id{};
  EXPECT_EQ(rt.inspect(&id), 0);
  EXPECT_EQ(rt.payload(), extracted);
  EXPECT_EQ(rt.entries(), (std::vector<std::string>{"package", "payload"}));
}

// Once the manifest is the publisher's, the container says where each release
// file lies: back to back after the manifest in a stream, at its entry in a
// ZIP. A stream too short for the sizes its manifest gives is refused before
// a single file is written, though the update can still be named.
TEST(UpdateContainer, ParseLocatesEveryReleaseFileInsideTheFile) {
  const update_parts parts = sign_update(package11());
  for (const std::string& bytes : {stream_form(parts), zip_form(parts)}) {
    const bool zip = bytes.compare(0, 2, "PK") == 0;
    temp_dir dir;
    write_file(dir / "u", bytes);
    unique_fd fd(::open((dir / "u").c_str(), O_RDONLY | O_CLOEXEC));
    ota_update_head head{};
    ASSERT_EQ(ota_read_head(fd.get(), bytes.size(), &head), 1) << zip;
    EXPECT_EQ(std::string(head.manifest.data(), head.manifest.size()), parts.manifest);
    package_record record{};
    ota_update_info info{};
    ota_release_layout layout{};
    ASSERT_EQ(ota_parse_container(&head, &record, &info, &layout), 1) << zip;
    ASSERT_EQ(layout.count, 11u);
    for (uint32_t i = 0; i < 11; ++i) {
      EXPECT_EQ(bytes.substr(layout.offset[i], record.files[i].size), parts.files[i].second)
          << zip << " " << i;
    }
    if (!zip) {
      EXPECT_EQ(layout.offset[0], 268 + parts.manifest.size());
      EXPECT_EQ(layout.end, bytes.size());
    }
    EXPECT_STREQ(info.version, "2.0.1");

    // The file cut short by one byte: no layout, but the update is named.
    if (zip) continue;
    ota_update_head shorter{};
    ASSERT_EQ(ota_read_head(fd.get(), bytes.size() - 1, &shorter), 1);
    ota_update_info named{};
    EXPECT_EQ(ota_parse_container(&shorter, &record, &named, &layout), 0);
    EXPECT_STREQ(named.release, kRelease);
    runtime rt;
    rt.place(bytes.substr(0, bytes.size() - 1));
    EXPECT_EQ(rt.read(), 0);
    EXPECT_EQ(rt.payload(), std::vector<std::string>{"manifest.json"});
  }
}

TEST(UpdateContainer, ManifestRules) {
  struct manifest_case {
    const char* what;
    void (*change)(fixture_package&);
    bool accepted;
  };
  const manifest_case cases[] = {
      {"revision 1", [](fixture_package& p) { p.revision = "1"; }, true},
      {"revision 2147483647", [](fixture_package& p) { p.revision = "2147483647"; }, true},
      {"revision 0", [](fixture_package& p) { p.revision = "0"; }, false},
      {"revision 2147483648", [](fixture_package& p) { p.revision = "2147483648"; }, false},
      {"negative revision", [](fixture_package& p) { p.revision = "-3"; }, false},
      {"fractional revision", [](fixture_package& p) { p.revision = "3.5"; }, false},
      {"revision as 3.0", [](fixture_package& p) { p.revision = "3.0"; }, false},
      {"revision as a string", [](fixture_package& p) { p.revision = "\"3\""; }, false},
      {"no revision", [](fixture_package& p) { p.revision = ""; }, false},
      {"version 1.2.3-rc1", [](fixture_package& p) { p.version = "1.2.3-rc1"; }, true},
      {"version of 63 characters", [](fixture_package& p) { p.version = std::string(63, '7'); },
       true},
      {"version 1.2.3+b1", [](fixture_package& p) { p.version = "1.2.3+b1"; }, false},
      {"version with a space", [](fixture_package& p) { p.version = "1.2 3"; }, false},
      {"empty version", [](fixture_package& p) { p.version = ""; }, false},
      {"version of 64 characters", [](fixture_package& p) { p.version = std::string(64, '7'); },
       false},
      {"schema 2", [](fixture_package& p) { p.schema = "2"; }, false},
      {"second product member",
       [](fixture_package& p) { p.extra = "\"product\":\"oppo-morvia-app\","; }, false},
      {"second update_format member", [](fixture_package& p) { p.extra = "\"update_format\":1,"; },
       false},
      {"release not hexadecimal",
       [](fixture_package& p) { p.release = "0123456789ABCDEF0123456789abcdef"; }, false},
      {"file size as text",
       [](fixture_package& p) { p.entries[2].size = "\"" + p.entries[2].size + "\""; }, false},
      {"home-watch in place of morvia-entry",
       [](fixture_package& p) { p.entries[5].name = "home-watch"; }, false},
  };
  for (const manifest_case& c : cases) {
    fixture_package p = package12();
    c.change(p);
    runtime rt;
    rt.place(stream_form(sign_update(p)));
    EXPECT_EQ(rt.read(), c.accepted ? 1 : 0) << c.what;
  }
}

TEST(UpdateContainer, ProductAndFormatAreRequired) {
  // The fixture always writes both; a manifest without them is made by hand.
  json_handle doc;
  const std::string base = package12().manifest();
  for (const char* member : {"\"product\":\"oppo-morvia-app\",", "\"update_format\":1,"}) {
    std::string text = base;
    text.erase(text.find(member), strlen(member));
    ASSERT_EQ(json_read(text.data(), text.size(), doc), 1);
    package_record r{};
    char version[kVersionText] = {};
    EXPECT_EQ(ota_update_manifest(doc.root(), &r, version), 0) << member;
  }
  ASSERT_EQ(json_read(base.data(), base.size(), doc), 1);
  package_record r{};
  char version[kVersionText] = {};
  EXPECT_EQ(ota_update_manifest(doc.root(), &r, version), 1);
  EXPECT_STREQ(version, "2.0.1");
  EXPECT_EQ(r.revision, 7u);
}

TEST(UpdateContainer, SignatureIsCheckedBeforeAnythingIsExtracted) {
  const fixture_package p = package12();
  update_parts foreign = sign_update(p, OTHER_KEY);
  update_parts altered = sign_update(p);
  altered.manifest[altered.manifest.find("2.0.1")] = '3';  // signed text changed afterwards
  for (const update_parts& parts : {foreign, altered}) {
    for (const std::string& bytes : {stream_form(parts), zip_form(parts)}) {
      runtime rt;
      rt.place(bytes);
      ota_update_info info{};
      EXPECT_EQ(rt.read(nullptr, &info), 0);
      // Only what the check itself needs; no release file was extracted.
      EXPECT_EQ(rt.payload(),
                (std::vector<std::string>{"manifest.json", "manifest.sig", "public.pem"}));
      // A rejection names nothing it could not trust.
      EXPECT_STREQ(info.version, "");
      EXPECT_STREQ(info.release, "");
    }
  }
}

TEST(UpdateContainer, DigestMismatchRejectsTheWholeUpdate) {
  fixture_package p = package12();
  update_parts parts = sign_update(p);
  parts.files[6].second[0] ^= 1;  // same size, other bytes
  for (const std::string& bytes : {stream_form(parts), zip_form(parts)}) {
    runtime rt;
    rt.place(bytes);
    ota_update_info info{};
    EXPECT_EQ(rt.read(nullptr, &info), 0);
    // The signed manifest had been read: a rejection can say what it was.
    EXPECT_STREQ(info.version, "2.0.1");
    EXPECT_STREQ(info.release, kRelease);
    ota_identity id{};
    const std::vector<std::string> extracted = rt.payload();
    EXPECT_EQ(rt.inspect(&id), 0);
    EXPECT_EQ(rt.payload(), extracted);
    EXPECT_EQ(rt.entries(), (std::vector<std::string>{"package", "payload"}));
  }
}

TEST(UpdateContainer, ManifestLengthOutsideItsRange) {
  const update_parts parts = sign_update(package12());
  for (uint32_t length : {0u, 65537u}) {
    std::string bytes = stream_form(parts);
    for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<char>((length >> (8 * (3 - i))) & 0xFF);
    bytes.resize(std::max<size_t>(bytes.size(), 268 + 65537));
    runtime rt;
    rt.place(bytes);
    EXPECT_EQ(rt.read(), 0) << length;
    EXPECT_FALSE(exists(rt.dir / "payload/manifest.json")) << length;
  }
}

// 65 MiB is the largest file read at all; the size is judged before the
// first byte. A valid stream padded to exactly the limit is read (and every
// file extracted) until its padding fails the end check.
TEST(UpdateContainer, SizeLimitsOfTheUpdateFile) {
  const fixture_package p = package12();
  const std::string stream = stream_form(sign_update(p));
  for (uint64_t size : {kUpdateFileLimit, kUpdateFileLimit + 1}) {
    runtime rt;
    rt.place(stream);
    ASSERT_EQ(::truncate((rt.dir / "package").c_str(), static_cast<off_t>(size)), 0);
    EXPECT_EQ(rt.read(), 0);
    const bool read = size == kUpdateFileLimit;
    EXPECT_EQ(rt.payload().size(), read ? p.entries.size() + 1 : 0u) << size;
  }
  runtime empty;
  empty.place("");
  EXPECT_EQ(empty.read(), 0);
  EXPECT_TRUE(empty.payload().empty());
}

TEST(UpdateContainer, UpdateFileMustBePrivateAndPlain) {
  const std::string bytes = stream_form(sign_update(package12()));
  {
    runtime rt;
    rt.place(bytes, 0640);
    EXPECT_EQ(rt.read(), 0);
  }
  {
    runtime rt;
    write_file(rt.dir / "elsewhere", bytes);
    ASSERT_EQ(::symlink("elsewhere", (rt.dir / "package").c_str()), 0);
    EXPECT_EQ(rt.read(), 0);
  }
  {
    runtime rt;
    rt.place(bytes);
    ASSERT_EQ(::link((rt.dir / "package").c_str(), (rt.dir / "second").c_str()), 0);
    EXPECT_EQ(rt.read(), 0);
  }
  {
    runtime rt;
    rt.place("MORUPD2\n" + bytes.substr(8));
    EXPECT_EQ(rt.read(), 0);
  }
}

TEST(UpdateContainer, AnEarlierPayloadIsReplaced) {
  runtime rt;
  ASSERT_EQ(::mkdir((rt.dir / "payload").c_str(), 0700), 0);
  write_file(rt.dir / "payload/leftover", "from an earlier run");
  rt.place(zip_form(sign_update(package12())));
  ASSERT_EQ(rt.read(), 1);
  EXPECT_FALSE(exists(rt.dir / "payload/leftover"));
}

TEST(UpdateContainer, ZipTableLocatesEveryEntry) {
  const update_parts parts = sign_update(package11());
  temp_dir dir;
  const std::string archive = zip_form(parts);
  write_file(dir / "u.zip", archive);
  unique_fd fd(::open((dir / "u.zip").c_str(), O_RDONLY | O_CLOEXEC));
  ota_zip_table table{};
  ASSERT_EQ(ota_zip_open(fd.get(), archive.size(), &table), 1);
  EXPECT_EQ(table.files, 11u);
  EXPECT_EQ(archive.substr(table.entries[0].offset, table.entries[0].size), parts.manifest);
  EXPECT_EQ(archive.substr(table.entries[1].offset, table.entries[1].size), parts.signature);
  for (uint32_t i = 0; i < 11; ++i) {
    EXPECT_EQ(archive.substr(table.entries[i + 2].offset, table.entries[i + 2].size),
              parts.files[i].second);
  }
  // Too short for an end record; a size that does not end at the record.
  EXPECT_EQ(ota_zip_open(fd.get(), 21, &table), 0);
  EXPECT_EQ(ota_zip_open(fd.get(), archive.size() - 1, &table), 0);
}

TEST(UpdateContainer, ExtractCopiesExactlyAndRefusesAnExistingName) {
  temp_dir dir;
  const std::string content(100000, 'q');  // several 32 KiB chunks
  write_file(dir / "source", content + "tail");
  unique_fd src(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::mkdir((dir / "out").c_str(), 0700), 0);
  unique_fd out(::open((dir / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string digest = digest_of(content);
  ASSERT_EQ(ota_extract_file(src.get(), out.get(), "morvia-config", 100000, digest.c_str()), 1);
  EXPECT_EQ(read_file(dir / "out/morvia-config"), content);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "out/morvia-config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The position moved past exactly the bytes copied.
  char rest[5] = {};
  EXPECT_EQ(::read(src.get(), rest, 4), 4);
  EXPECT_STREQ(rest, "tail");

  ::lseek(src.get(), 0, SEEK_SET);
  EXPECT_EQ(ota_extract_file(src.get(), out.get(), "morvia-config", 100000, digest.c_str()), 0);
  ::lseek(src.get(), 0, SEEK_SET);
  EXPECT_EQ(ota_extract_file(src.get(), out.get(), "oppo-osd", 100005, digest.c_str()), 0)
      << "end of file before the size";
  ::lseek(src.get(), 0, SEEK_SET);
  EXPECT_EQ(ota_extract_file(src.get(), out.get(), "lvgl-morvia", 99999, digest.c_str()), 0)
      << "digest of fewer bytes";
}

}  // namespace
