/*
 * Checks the install record's JSON in its three stages. inst_metadata_bytes must produce exact
 * bytes for given boot values, digests, release, flags and revision. inst_metadata_valid is tried
 * on a table of one-edit variants of kFull made by with(). The on-disk calls (inst_save_metadata,
 * inst_metadata, inst_clear_previous, inst_write_receipt) are exercised in a temp_dir, where mode
 * 0600, parse success and unchanged bytes or inode are the evidence.
 */
#include "record/metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/tmpdir.h"

namespace {

// SHA-256 of empty input: the original script of an installation that left
// the user's autostart.sh untouched.
const char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Digests are 64 lowercase hex characters, the length and case the validator accepts; the rows
// below show 63 characters or uppercase letters are rejected.
const char kManaged[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const char kStarter[] = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// Releases are 32 lowercase hex characters; the "release 31 characters" and "release uppercase"
// rows are rejected.
const char kRelease[] = "00112233445566778899aabbccddeeff";

// strcpy needs original to be terminated and to fit in original_script;
// RefusesAnUnterminatedDigest gets an unterminated digest by overwriting the array after this call
// instead.
record_boot boot_of(const char* original, uint32_t mode, uint32_t uid, uint32_t gid,
                    uint32_t network, uint32_t usb) {
  record_boot b;
  strcpy(b.original_script, original);
  b.script_mode = mode;
  b.script_uid = uid;
  b.script_gid = gid;
  b.network = network;
  b.usb = usb;
  return b;
}

// A writer result other than 1 records a test failure but still returns whatever out holds, so a
// bad row also shows up as a byte mismatch.
std::string bytes_of(const record_boot& b, const char* managed, const char* starter,
                     const char* release, bool installed, bool deferred, uint64_t revision) {
  wiped_buffer out;
  EXPECT_EQ(
      inst_metadata_bytes(b, managed, starter, release,
                          {.installed = installed, .start_deferred = deferred}, revision, out),
      1);
  return std::string(out.data(), out.size());
}

// Returns -1 when json_read cannot parse the text, so a parse failure never matches the 0 or 1
// that the tables expect.
int valid(const std::string& text) {
  json_handle h;
  if (json_read(text.data(), text.size(), h) != 1) return -1;
  return inst_metadata_valid(h.root());
}

// Used to prove a file was not replaced: rewriting through a new file would give the name a
// different inode.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

// Exactly what the writer produces for the first ExactBytes row, in the writer's member order.
// script_mode is decimal, so 0755 becomes 7*64+5*8+5 = 493.
const std::string kFull = std::string("{\"schema\":1,\"installed\":true,\"release\":\"") +
                          kRelease + "\",\"previous\":\"\",\"starter_hash\":\"" + kStarter +
                          "\",\"original_script\":\"" + kEmpty + "\",\"managed_script\":\"" +
                          kManaged +
                          "\",\"script_mode\":493,\"script_uid\":0,\"script_gid\":0,"
                          "\"network\":1,\"usb\":0}";

// Replaces the first occurrence of from in the base record.
std::string with(const std::string& from, const std::string& to) {
  std::string s = kFull;
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Only the first occurrence is replaced; if from is absent, the failure is recorded and kFull
  // comes back unchanged.
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

TEST(MetadataBytes, ExactBytes) {
  struct row {
    const char* what;
    std::string got;
    std::string expected;
  };
  // These rows show which members are optional. Revision 0 writes no revision member.
  // start_deferred appears only when true. Null managed, starter or release pointers drop their
  // members. Mode 0100700 keeps only its permission bits, written as 448 (0700).
  const row rows[] = {
      {"installed, all digests, revision 0: no revision, no start_deferred",
       bytes_of(boot_of(kEmpty, 0755, 0, 0, 1, 0), kManaged, kStarter, kRelease, true, false, 0),
       kFull},
      {"first stage of a commit, start deferred, highest revision, mode with type bits",
       bytes_of(boot_of(kManaged, 0100700, 4294967295u, 7, 0, 1), kStarter, kStarter, kRelease,
                false, true, 2147483647),
       std::string("{\"schema\":1,\"installed\":false,\"release\":\"") + kRelease +
           "\",\"previous\":\"\",\"start_deferred\":true,\"revision\":2147483647,"
           "\"starter_hash\":\"" +
           kStarter + "\",\"original_script\":\"" + kManaged + "\",\"managed_script\":\"" +
           kStarter +
           "\",\"script_mode\":448,\"script_uid\":4294967295,\"script_gid\":7,"
           "\"network\":0,\"usb\":1}"},
      {"nothing optional given",
       bytes_of(boot_of(kEmpty, 0644, 1000, 1000, 0, 0), nullptr, nullptr, nullptr, false, false,
                0),
       std::string("{\"schema\":1,\"installed\":false,\"previous\":\"\",\"original_script\":\"") +
           kEmpty +
           "\",\"script_mode\":420,\"script_uid\":1000,\"script_gid\":1000,\"network\":0,"
           "\"usb\":0}"},
      {"64-bit revision written in full",
       bytes_of(boot_of(kEmpty, 0, 0, 0, 0, 0), nullptr, nullptr, kRelease, true, false,
                8589934592ull),
       std::string("{\"schema\":1,\"installed\":true,\"release\":\"") + kRelease +
           "\",\"previous\":\"\",\"revision\":8589934592,\"original_script\":\"" + kEmpty +
           "\",\"script_mode\":0,\"script_uid\":0,\"script_gid\":0,\"network\":0,\"usb\":0}"},
  };
  // Each expected string is compared whole, so member order, spacing and number formatting are all
  // part of the contract.
  for (const row& r : rows) EXPECT_EQ(r.got, r.expected) << r.what;
  // What the writer makes for a complete installation passes the validator.
  EXPECT_EQ(valid(rows[0].got), 1);
  EXPECT_EQ(valid(rows[1].got), 1);
}

TEST(MetadataBytes, RefusesAnUnterminatedDigest) {
  record_boot b = boot_of(kEmpty, 0, 0, 0, 0, 0);
  // Filling the whole array leaves no terminator; the writer must return 0 and leave out empty
  // rather than read past the array.
  memset(b.original_script, 'a', sizeof b.original_script);
  wiped_buffer out;
  EXPECT_EQ(inst_metadata_bytes(b, nullptr, nullptr, kRelease, {.installed = true}, 0, out), 0);
  EXPECT_TRUE(out.empty());
}

TEST(MetadataValid, RulesTable) {
  const std::string deferred = ",\"start_deferred\":true";
  struct row {
    const char* what;
    std::string text;
    int verdict;
  };
  // The rows fix the rules. Revision must be an integer from 1 to 2147483647. Integer fields
  // reject fractions, exponents and -0. Unknown members are allowed. A repeated start_deferred or
  // revision passes even when each copy would fail alone, but a repeated release rejects the
  // record.
  const row rows[] = {
      {"base", kFull, 1},
      {"start_deferred true", with("\"usb\":0", "\"usb\":0" + deferred), 1},
      {"start_deferred false", with("\"usb\":0", "\"usb\":0,\"start_deferred\":false"), 1},
      {"start_deferred not a boolean", with("\"usb\":0", "\"usb\":0,\"start_deferred\":1"), 0},
      {"duplicated start_deferred ignored",
       with("\"usb\":0", "\"usb\":0,\"start_deferred\":1,\"start_deferred\":\"x\""), 1},
      {"revision 1", with("\"usb\":0", "\"usb\":0,\"revision\":1"), 1},
      {"revision 2147483647", with("\"usb\":0", "\"usb\":0,\"revision\":2147483647"), 1},
      {"revision 0", with("\"usb\":0", "\"usb\":0,\"revision\":0"), 0},
      {"revision -1", with("\"usb\":0", "\"usb\":0,\"revision\":-1"), 0},
      {"revision 1.0", with("\"usb\":0", "\"usb\":0,\"revision\":1.0"), 0},
      {"revision 2147483648", with("\"usb\":0", "\"usb\":0,\"revision\":2147483648"), 0},
      {"duplicated revision ignored", with("\"usb\":0", "\"usb\":0,\"revision\":0,\"revision\":-1"),
       1},
      {"duplicated release",
       with("\"previous\"", "\"release\":\"" + std::string(kRelease) + "\",\"previous\""), 0},
      {"release 31 characters", with(kRelease, std::string(kRelease).substr(1)), 0},
      {"release uppercase", with(kRelease, "00112233445566778899AABBCCDDEEFF"), 0},
      {"release missing", with("\"release\":\"" + std::string(kRelease) + "\",", ""), 0},
      {"previous set", with("\"previous\":\"\"", "\"previous\":\"" + std::string(kRelease) + "\""),
       1},
      {"previous short", with("\"previous\":\"\"", "\"previous\":\"abc\""), 0},
      {"previous null", with("\"previous\":\"\"", "\"previous\":null"), 0},
      {"previous missing", with("\"previous\":\"\",", ""), 0},
      {"schema 2", with("\"schema\":1", "\"schema\":2"), 0},
      {"schema 1.0", with("\"schema\":1", "\"schema\":1.0"), 0},
      {"schema as text", with("\"schema\":1", "\"schema\":\"1\""), 0},
      {"installed as number", with("\"installed\":true", "\"installed\":1"), 0},
      {"installed false", with("\"installed\":true", "\"installed\":false"), 1},
      {"uppercase digest",
       with(kManaged, "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"), 0},
      {"digest of 63 characters", with(kStarter, std::string(kStarter).substr(1)), 0},
      {"managed_script missing", with("\"managed_script\":\"" + std::string(kManaged) + "\",", ""),
       0},
      {"starter_hash missing", with("\"starter_hash\":\"" + std::string(kStarter) + "\",", ""), 0},
      {"script_mode 511", with("\"script_mode\":493", "\"script_mode\":511"), 1},
      {"script_mode 512", with("\"script_mode\":493", "\"script_mode\":512"), 0},
      {"script_mode 1e2", with("\"script_mode\":493", "\"script_mode\":1e2"), 0},
      {"script_uid 4294967295", with("\"script_uid\":0", "\"script_uid\":4294967295"), 1},
      {"script_uid 4294967296", with("\"script_uid\":0", "\"script_uid\":4294967296"), 0},
      {"script_gid -1", with("\"script_gid\":0", "\"script_gid\":-1"), 0},
      {"network 2", with("\"network\":1", "\"network\":2"), 0},
      {"network -0", with("\"network\":1", "\"network\":-0"), 0},
      {"usb true", with("\"usb\":0", "\"usb\":true"), 0},
      {"unknown member allowed", with("\"usb\":0", "\"usb\":0,\"note\":[1,2]"), 1},
      {"empty object", "{}", 0},
      {"array", "[1]", 0},
  };
  for (const row& r : rows) EXPECT_EQ(valid(r.text), r.verdict) << r.what << "\n" << r.text;
  // A null root is rejected with 0 instead of being dereferenced.
  EXPECT_EQ(inst_metadata_valid(nullptr), 0);
}

TEST(SaveMetadata, WritesThePrivateRecordThatReadsBack) {
  temp_dir t;
  unique_fd root = t.open();
  record_boot b = boot_of(kEmpty, 0755, 0, 0, 1, 0);
  // Installed with revision 0 should yield exactly kFull, the same bytes as the first ExactBytes
  // row.
  ASSERT_EQ(inst_save_metadata(root.get(), b, kManaged, kStarter, kRelease, true, 0), 1);
  EXPECT_EQ(read_file(t / "install.json"), kFull);
  struct stat st {};
  ASSERT_EQ(::stat((t / "install.json").c_str(), &st), 0);
  // Only the permission bits are compared, and the record must be readable and writable by its
  // owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  json_handle h;
  ASSERT_EQ(inst_metadata(root.get(), h), 1);
  EXPECT_EQ(inst_metadata_valid(h.root()), 1);
}

TEST(Metadata, RefusesWhatIsNotAPrivateJsonFile) {
  struct row {
    const char* what;
    std::string text;
    int mode;
  };
  // Each row is refused for a different reason: a JSON syntax error, group read permission, a top
  // level that is not an object, or text after the closing brace.
  const row rows[] = {
      {"not JSON", "{\"schema\":1,}", 0600},
      {"group readable", kFull, 0640},
      {"one byte", "1", 0600},
      {"trailing text", kFull + "x", 0600},
  };
  for (const row& r : rows) {
    temp_dir t;
    write_file(t / "install.json", r.text, r.mode);
    unique_fd root = t.open();
    json_handle h;
    EXPECT_EQ(inst_metadata(root.get(), h), 0) << r.what;
  }
  // A directory without install.json is also refused with 0.
  temp_dir empty;
  unique_fd root = empty.open();
  json_handle h;
  EXPECT_EQ(inst_metadata(root.get(), h), 0);
}

TEST(ClearPrevious, AlreadyEmptyWritesNothing) {
  temp_dir t;
  write_file(t / "install.json", kFull, 0600);
  ino_t before = inode_of(t / "install.json");
  unique_fd root = t.open();
  json_handle h;
  ASSERT_EQ(inst_metadata(root.get(), h), 1);
  // previous is already empty, so the call succeeds without writing; the checks below confirm that
  // inode and bytes are both unchanged.
  EXPECT_EQ(inst_clear_previous(root.get(), *h.doc), 1);
  EXPECT_EQ(inode_of(t / "install.json"), before);
  EXPECT_EQ(read_file(t / "install.json"), kFull);
}

TEST(ClearPrevious, EmptiesOnlyPreviousAndKeepsTheMemberOrder) {
  // Members in an order of their own and one the format does not know.
  const std::string before = std::string("{\"usb\":0,\"previous\":\"") + kRelease +
                             "\",\"x\":{\"y\":[true,null]},\"revision\":12}";
  const std::string after =
      "{\"usb\":0,\"previous\":\"\",\"x\":{\"y\":[true,null]},\"revision\":12}";
  temp_dir t;
  write_file(t / "install.json", before, 0600);
  unique_fd root = t.open();
  json_handle h;
  ASSERT_EQ(inst_metadata(root.get(), h), 1);
  // Only previous changes; the unknown member x, its nested values and the original member order
  // come back byte for byte.
  EXPECT_EQ(inst_clear_previous(root.get(), *h.doc), 1);
  EXPECT_EQ(read_file(t / "install.json"), after);
}

TEST(WriteReceipt, StartedApplicationRewritesOnlyTheDeferral) {
  const std::string deferred =
      with("\"previous\":\"\",", "\"previous\":\"\",\"start_deferred\":true,");
  const std::string started =
      with("\"previous\":\"\",", "\"previous\":\"\",\"start_deferred\":false,");
  temp_dir t;
  write_file(t / "install.json", deferred, 0600);
  unique_fd root = t.open();
  json_handle h;
  ASSERT_EQ(inst_metadata(root.get(), h), 1);
  auto member = h.doc->FindMember("start_deferred");
  ASSERT_NE(member, h.doc->MemberEnd());
  // The change is made in the parsed document, so inst_write_receipt must write the document back
  // as it stands. The expected text differs from the stored one only in this value.
  member->value.SetBool(false);
  ASSERT_EQ(inst_write_receipt(root.get(), *h.doc), 1);
  EXPECT_EQ(read_file(t / "install.json"), started);
}
