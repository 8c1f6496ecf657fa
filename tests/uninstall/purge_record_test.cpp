// The purge record's classification and the check that keeps every other
// action off an unfinished uninstall or update recovery, on real files in
// temporary application roots.
#include "uninstall/purge_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/tmpdir.h"
#include "uninstall/keep_record.h"

namespace {

const char kFull[] = "OPPO_MORVIA_PURGE_V1\n";
const char kRecovery[] = "application update recovery pending";
const char kIncomplete[] =
    "uninstall incomplete; finish uninstall before installing or starting Morvia";

// Copies the string with one byte replaced. An offset past the end records a test failure and
// returns the copy unchanged, so a wrong layout offset fails the test instead of writing out of
// bounds.
std::string with_byte(std::string s, size_t at, char c) {
  if (at >= s.size()) {
    ADD_FAILURE() << "offset " << at << " beyond " << s.size() << " bytes";
    return s;
  }
  s[at] = c;
  return s;
}

// Raises the case of a slot's digest text over all but its last kDigestText byte, so the
// terminator stays in place and only letter case changes. The EXPECT_NE catches a digest made only
// of digits, which this would leave unchanged.
std::string upper_slot(size_t slot) {
  std::string s = keep_record();
  for (size_t i = slot; i < slot + kDigestText - 1; ++i) {
    s[i] = static_cast<char>(toupper(static_cast<unsigned char>(s[i])));
  }
  EXPECT_NE(s, keep_record()) << "the digest text has no letter to raise";
  return s;
}

// The record text followed by spaces to the end of its slot: valid JSON,
// but no NUL inside the slot.
std::string without_text_nul() {
  // The loop runs to kKeepSize, so every NUL from the start of the record text onward becomes a
  // space, including any past the text's slot.
  std::string s = keep_record();
  for (size_t i = kKeepRecordText; i < kKeepSize; ++i) {
    if (s[i] == '\0') s[i] = ' ';
  }
  return s;
}

// Replaces the first match in the retained record and wraps the result in a keep-settings record.
// If there is no match, the test fails here and the record keeps the valid text.
std::string replaced(const std::string& from, const std::string& to) {
  std::string text = kRetainedRecord;
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return keep_record(text);
}

class PurgeRecord : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "purge.pending"; }
  void put(const std::string& bytes, int mode = 0600) const { write_file(path(), bytes, mode); }

  // Classifies the record with an output buffer of sentinel bytes; the
  // buffer must hold the record exactly when the result is 2, and be
  // untouched otherwise.
  int classify() const {
    unique_fd root = dir_.open();
    EXPECT_TRUE(root.ok());
    // Filling the buffer with 0x5a makes any write during a non-2 result visible when it is
    // compared afterwards.
    std::string out(kKeepSize, '\x5a');
    const int result = inst_purge_record(root.get(), out.data());
    if (result == 2) {
      EXPECT_EQ(out, read_file(path())) << "the record bytes were not copied";
    } else {
      EXPECT_EQ(out, std::string(kKeepSize, '\x5a')) << "out written for result " << result;
    }
    // A second call with a null output buffer must give the same result, so the buffer plays no
    // part in the classification.
    EXPECT_EQ(inst_purge_record(root.get(), nullptr), result) << "differs without out";
    return result;
  }

  temp_dir dir_;
};

TEST_F(PurgeRecord, AbsentRecord) {
  // With no record file, the result is 0, distinct from the -1 given for any present but
  // unacceptable file.
  EXPECT_EQ(classify(), 0);
}

TEST_F(PurgeRecord, ClassifiesByContent) {
  struct row {
    const char* what;
    std::string bytes;
    int expected;
  };
  const std::string keep = keep_record();
  const std::string full(kFull);
  // Results are 1 for the exact full-purge text, 2 for a well-formed keep-settings record and -1
  // for anything else. For example, the padded full text is 21 + (kKeepSize - 21) = kKeepSize
  // bytes, so only its content rules it out.
  const row rows[] = {
      {"full-purge record", full, 1},
      {"keep-settings record", keep, 2},
      {"keep-settings record with other registrations", keep_record(kRetainedRecord, 1), 2},
      {"attribute slots are not examined",
       with_byte(with_byte(keep, kKeepAutostartAttr + 63, '\xff'), kKeepConfigAttr, 'x'), 2},
      {"bytes after the record text's NUL are not examined", with_byte(keep, kKeepSize - 1, 'x'),
       2},

      {"full text without its newline (20 bytes)", full.substr(0, 20), -1},
      {"full text with a second newline (22 bytes)", full + "\n", -1},
      {"full-sized text of another version", "OPPO_MORVIA_PURGE_V2\n", -1},
      {"keep-settings record one byte short (1571)", keep.substr(0, kKeepSize - 1), -1},
      {"keep-settings record one byte long (1573)", keep + '\0', -1},
      {"2 bytes", "\n\n", -1},
      {"1 byte", "\n", -1},
      {"empty", "", -1},
      {"full text padded to the keep-settings size", full + std::string(kKeepSize - 21, '\0'), -1},

      {"shared-registrations byte 2", with_byte(keep, kKeepSharedOffset, 2), -1},
      {"shared-registrations byte '1'", with_byte(keep, kKeepSharedOffset, '1'), -1},
      {"magic without its NUL", with_byte(keep, kKeepMagicSize - 1, ' '), -1},
      {"magic of another version", with_byte(keep, kKeepMagicSize - 2, '2'), -1},
      {"digest text without its NUL", with_byte(keep, kKeepConfigAfter + 64, '0'), -1},
      {"digest text one character short", with_byte(keep, kKeepSavedStartup + 63, '\0'), -1},
      {"digest text with a character beyond f", with_byte(keep, kKeepRecordBefore + 10, 'g'), -1},
      {"record text without a NUL in its slot", without_text_nul(), -1},
      {"empty record text", keep_record(""), -1},
      {"record text not JSON", keep_record("installed=false"), -1},
      {"record text that says installed", replaced("\"installed\":false", "\"installed\":true"),
       -1},
      {"record text without a release",
       replaced("\"release\":\"5eed0000000000000000000000000001\",", ""), -1},
      {"record text with installed twice",
       replaced("\"installed\":false", "\"installed\":false,\"installed\":false"), -1},
      {"record text that is an array", keep_record("[" + kRetainedRecord + "]"), -1},
  };
  // Each row overwrites the same record path before classifying.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    put(r.bytes);
    EXPECT_EQ(classify(), r.expected);
  }
  // Digest texts must be lowercase hex, so uppercasing any one slot turns a valid record into -1.
  for (size_t slot : kKeepDigestSlots) {
    SCOPED_TRACE("uppercase digest text at " + std::to_string(slot));
    put(upper_slot(slot));
    EXPECT_EQ(classify(), -1);
  }
}

// Every row here has valid content or a valid target, so the -1 comes only from the file's mode,
// owner, link count, kind or path.
TEST_F(PurgeRecord, UnsafeFilesAreRefused) {
  struct row {
    const char* what;
    std::function<void()> make;
  };
  const std::string keep = keep_record();
  const std::string other = dir_ / "elsewhere";
  const row rows[] = {
      {"keep-settings record of mode 0640", [&] { put(keep, 0640); }},
      {"full-purge record of mode 0604", [&] { put(kFull, 0604); }},
      {"record of another owner",
       [&] {
         put(keep);
         // Handing the file to uid 1 needs the privilege to chown. If chown fails, the assertion
         // ends only this lambda and marks the test failed.
         ASSERT_EQ(::chown(path().c_str(), 1, 1), 0);
       }},
      {"hard-linked record",
       [&] {
         put(keep);
         // A second hard link raises the link count to two, which alone makes the record
         // unacceptable.
         ASSERT_EQ(::link(path().c_str(), other.c_str()), 0);
       }},
      {"link to a valid record",
       [&] {
         write_file(other, keep, 0600);
         // The path is a symlink to a valid record with mode 0600, so classifying must not go
         // through the link.
         ASSERT_EQ(::symlink(other.c_str(), path().c_str()), 0);
       }},
      {"dangling link", [&] { ASSERT_EQ(::symlink("/nonexistent", path().c_str()), 0); }},
      {"directory", [&] { ASSERT_EQ(::mkdir(path().c_str(), 0700), 0); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    r.make();
    EXPECT_EQ(classify(), -1);
    ::remove(path().c_str());
    ::remove(other.c_str());
  }
}

class RequirePurgeComplete : public ::testing::Test {
 protected:
  // The check's result, with inst_error reset to a sentinel before it.
  bool check(int root) const {
    // The sentinel shows whether the check wrote a message: a passing check must leave it
    // unchanged.
    inst_error = "sentinel";
    return inst_require_purge_complete(root);
  }
  bool check() const {
    unique_fd root = dir_.open();
    EXPECT_TRUE(root.ok());
    return check(root.get());
  }

  temp_dir dir_;
};

TEST_F(RequirePurgeComplete, CleanRootPasses) {
  write_file(dir_ / "install.json", kRetainedRecord, 0600);
  // This name lacks the journal's leading dot and must not count as pending recovery.
  write_file(dir_ / "update-transaction", "", 0600);  // a name near the journal's
  EXPECT_TRUE(check());
  EXPECT_STREQ(inst_error, "sentinel") << "a passing check set a message";
}

TEST_F(RequirePurgeComplete, UnfinishedWorkIsRefused) {
  struct row {
    const char* what;
    std::function<void()> make;
    const char* message;
  };
  const std::string journal = dir_ / ".update-transaction";
  const std::string purge = dir_ / "purge.pending";
  const row rows[] = {
      {"journal file", [&] { write_file(journal, "{}", 0600); }, kRecovery},
      {"empty journal of mode 0644", [&] { write_file(journal, "", 0644); }, kRecovery},
      {"journal as a dangling link",
       [&] { ASSERT_EQ(::symlink("/nonexistent", journal.c_str()), 0); }, kRecovery},
      {"journal directory", [&] { ASSERT_EQ(::mkdir(journal.c_str(), 0700), 0); }, kRecovery},
      {"journal and purge record",
       [&] {
         write_file(journal, "{}", 0600);
         write_file(purge, kFull, 0600);
       },
       kRecovery},
      {"full-purge record", [&] { write_file(purge, kFull, 0600); }, kIncomplete},
      {"keep-settings record", [&] { write_file(purge, keep_record(), 0600); }, kIncomplete},
      {"invalid record", [&] { write_file(purge, "x\n", 0600); }, kIncomplete},
      {"record of mode 0640", [&] { write_file(purge, kFull, 0640); }, kIncomplete},
      {"record as a dangling link", [&] { ASSERT_EQ(::symlink("/nonexistent", purge.c_str()), 0); },
       kIncomplete},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    r.make();
    EXPECT_FALSE(check());
    EXPECT_STREQ(inst_error, r.message);
    ::remove(journal.c_str());
    ::remove(purge.c_str());
  }
  // A passing check after the loop proves that each row's removals left the root clean.
  EXPECT_TRUE(check()) << "a case left something behind";
}

TEST_F(RequirePurgeComplete, JournalThatCannotBeLookedUpCountsAsPending) {
  // A root handle that is no directory: the look-up fails with ENOTDIR.
  write_file(dir_ / "file", "", 0600);
  // The root handle is a regular file, so any look-up relative to it fails. The check must then
  // refuse with the recovery message rather than assume that no journal exists.
  unique_fd file(::open((dir_ / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(check(file.get()));
  EXPECT_STREQ(inst_error, kRecovery);
}

}  // namespace
