// morvia-pack update, run as a program: both forms, read back by the update
// reader and, for the ZIP form, by the standard zip tools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "package/fixture.h"
#include "support/tmpdir.h"
#include "update/container.h"
#include "update/update_file.h"

namespace {

const std::string kPack = std::string(MORVIA_BIN_DIR) + "/morvia-pack";

// A package directory made by morvia-pack package from a file set.
struct packed {
  // Declared before p and pkg because members initialize in declaration order, and pkg's
  // initializer joins a name onto root.
  temp_dir root;
  fixture_package p;
  std::string pkg = root / "pkg";

  explicit packed(const std::vector<std::string>& names, const std::string& revision = "9")
      : p(make_package(names)) {
    // The fixture's entries are written here as mode 0755 files. morvia-pack package then turns
    // this source tree into the package directory pkg.
    const std::string src = root / "src";
    ::mkdir(src.c_str(), 0755);
    for (const fixture_entry& e : p.entries) write_file(src + "/" + e.name, e.content, 0755);
    std::string out;
    // Set on the fixture as well as passed to the tool, because the tests compare p.manifest()
    // byte for byte with what the tool produced.
    p.revision = revision;
    p.version = "3.1.4-beta.2";
    EXPECT_EQ(run({kPack, "package", "--release", kRelease, "--revision", revision, "--version",
                   p.version, src, pkg},
                  &out),
              0)
        << out;
  }
  // --key is added only when key is non-empty, so the default run signs with whatever key
  // morvia-pack uses by default. Options go before the package and output paths.
  int update(const std::string& format, const std::string& out_file, std::string* output = nullptr,
             const std::string& key = "") const {
    std::vector<std::string> argv = {kPack, "update"};
    if (!key.empty()) argv.insert(argv.end(), {"--key", key});
    argv.insert(argv.end(), {"--format", format, pkg, out_file});
    return run(argv, output);
  }
};

// Places an update file as the service would and runs the update reader.
int reads_back(const std::string& file) {
  // The update file is copied as "package" into a fresh 0700 directory under /dev/shm. The result
  // is ota_read_update's return: the tests expect 1 for an accepted file and 0 for one signed with
  // a key the build does not trust.
  temp_dir rt("/dev/shm");
  ::chmod(rt.path().c_str(), 0700);
  write_file(rt / "package", read_file(file));
  unique_fd dir = rt.open();
  package_record record{};
  ota_update_info info{};
  return ota_read_update(dir.get(), &record, &info);
}

// Checks the stream layout field by field. The magic takes 8 bytes, a big-endian manifest length
// takes bytes 8 to 11, and a 256-byte signature takes 12 to 267. The manifest starts at 268, and
// the file contents follow in entry order. For a 1000-byte manifest, the files start at 1268.
TEST(PackUpdate, StreamFormIsExactlyTheLayout) {
  packed k(component_names(12, false, true));
  std::string out;
  ASSERT_EQ(k.update("stream", k.root / "u.bin", &out), 0) << out;
  const std::string bytes = read_file(k.root / "u.bin");
  const std::string manifest = k.p.manifest();
  ASSERT_EQ(bytes.substr(0, 8), "MORUPD1\n");
  // Each byte is cast to unsigned char before shifting, so a byte of 0x80 or above does not
  // sign-extend into the high bits.
  const uint32_t length =
      (static_cast<unsigned char>(bytes[8]) << 24) | (static_cast<unsigned char>(bytes[9]) << 16) |
      (static_cast<unsigned char>(bytes[10]) << 8) | static_cast<unsigned char>(bytes[11]);
  EXPECT_EQ(length, manifest.size());
  EXPECT_EQ(bytes.substr(268, length), manifest);
  std::string files;
  for (const fixture_entry& e : k.p.entries) files += e.content;
  EXPECT_EQ(bytes.substr(268 + length), files);
  // The signature verifies the manifest with the simulator's public key.
  temp_dir check;
  write_file(check / "manifest.json", manifest);
  write_file(check / "manifest.sig", bytes.substr(12, 256));
  // Verifies outside the reader: openssl checks the extracted 256 bytes as a SHA-256 signature
  // over the manifest.
  EXPECT_EQ(run({"/usr/bin/openssl", "dgst", "-sha256", "-verify", SIM_PUBLIC_KEY, "-signature",
                 check / "manifest.sig", check / "manifest.json"},
                &out),
            0)
      << out;
  struct stat st {};
  ASSERT_EQ(::stat((k.root / "u.bin").c_str(), &st), 0);
  // Only the permission bits are compared, and the written update file must be 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(reads_back(k.root / "u.bin"), 1);
}

TEST(PackUpdate, ZipFormReadsWithTheZipTools) {
  // Runs twice, with 12 and 11 components. The third argument is true only for 12.
  for (uint32_t count : {12u, 11u}) {
    packed k(component_names(count, false, count == 12));
    std::string out;
    ASSERT_EQ(k.update("zip", k.root / "u.zip", &out), 0) << out;
    EXPECT_EQ(reads_back(k.root / "u.zip"), 1);

    // unzip -Z1 lists the names in archive order.
    ASSERT_EQ(run({"/usr/bin/unzip", "-Z1", k.root / "u.zip"}, &out), 0) << out;
    // The manifest and signature entries come first, then the package entries in fixture order.
    std::string expected = "manifest.json\nmanifest.sig\n";
    for (const fixture_entry& e : k.p.entries) expected += e.name + "\n";
    EXPECT_EQ(out, expected);
    ASSERT_EQ(run({"/usr/bin/unzip", "-l", k.root / "u.zip"}, &out), 0) << out;
    // Two entries more than the components, so 11 components gives "13 files".
    EXPECT_NE(out.find(std::to_string(count + 2) + " files"), std::string::npos) << out;
    // Every entry stored, and the CRC-32 values right.
    ASSERT_EQ(run({"/usr/bin/zipinfo", k.root / "u.zip"}, &out), 0) << out;
    size_t stored = 0;
    // Counts each " stor " in zipinfo's listing. The search restarts one past the last hit, so
    // every entry line is counted once.
    for (size_t at = out.find(" stor "); at != std::string::npos; at = out.find(" stor ", at + 1)) {
      ++stored;
    }
    EXPECT_EQ(stored, count + 2) << out;
    // unzip -t recomputes each entry's CRC-32 and returns nonzero on any mismatch.
    EXPECT_EQ(run({"/usr/bin/unzip", "-tq", k.root / "u.zip"}, &out), 0) << out;
    // The extracted contents are the package's.
    temp_dir x;
    ASSERT_EQ(run({"/usr/bin/unzip", "-q", k.root / "u.zip", "-d", x.path()}, &out), 0) << out;
    EXPECT_EQ(read_file(x / "manifest.json"), k.p.manifest());
    for (const fixture_entry& e : k.p.entries) EXPECT_EQ(read_file(x / e.name), e.content);
  }
}

TEST(PackUpdate, SignsWithTheGivenKey) {
  packed k(component_names(12, false, true));
  std::string out;
  ASSERT_EQ(k.update("zip", k.root / "other.zip", &out, OTHER_KEY), 0) << out;
  // Well formed, but not signed by the key the simulator build trusts.
  EXPECT_EQ(reads_back(k.root / "other.zip"), 0);
}

TEST(PackUpdate, RefusalsWriteNothing) {
  packed k(component_names(12, false, true));
  packed legacy(component_names(12, true, true));
  std::string out;
  write_file(k.root / "taken", "x");
  struct refusal {
    const char* what;
    std::vector<std::string> argv;
  };
  const std::vector<refusal> refusals = {
      {"existing output", {kPack, "update", "--format", "zip", k.pkg, k.root / "taken"}},
      {"no format", {kPack, "update", k.pkg, k.root / "a"}},
      {"unknown format", {kPack, "update", "--format", "tar", k.pkg, k.root / "a"}},
      {"missing output", {kPack, "update", "--format", "zip", k.pkg}},
      {"not a package", {kPack, "update", "--format", "zip", k.root / "src", k.root / "a"}},
      {"legacy home-watch package",
       {kPack, "update", "--format", "stream", legacy.pkg, k.root / "a"}},
  };
  for (const refusal& r : refusals) {
    // Every refusal must exit with 2 and print a message prefixed "morvia-pack: ". The output path
    // "a" must not appear, even partly.
    EXPECT_EQ(run(r.argv, &out), 2) << r.what << "\n" << out;
    EXPECT_NE(out.find("morvia-pack: "), std::string::npos) << r.what;
    EXPECT_FALSE(exists(k.root / "a")) << r.what;
  }
  // The existing output file is left with its original content.
  EXPECT_EQ(read_file(k.root / "taken"), "x");
  std::string listing;
  run({"/bin/ls", "-A", k.root.path()}, &listing);
  // ls -A prints the names sorted, so this exact listing means nothing else, such as a temporary
  // file, was left in root.
  EXPECT_EQ(listing, "pkg\nsrc\ntaken\n") << "no temporary left behind";
}

}  // namespace
