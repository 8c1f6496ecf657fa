/*
 * Tests the reader and writer of the `current` file, each case in a fresh temporary directory. The
 * reader accepts only a regular, non-link file with mode 0600 holding 32 lowercase hex digits and
 * one newline. A missing file is not an error: it returns 1 with an empty id. The writer produces
 * exactly that form and refuses every other identifier.
 */
#include "record/pointer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/tmpdir.h"

namespace {
// 32 lowercase hex digits, the only identifier form the table below accepts.
const std::string kId = "00112233445566778899aabbccddeeff";
}  // namespace

TEST(ReadPointer, Table) {
  struct row {
    const char* what;
    std::string content;  // written with mode; "-" writes nothing
    int mode;
    int result;
    std::string id;
  };
  const row rows[] = {
      {"absent", "-", 0600, 1, ""},
      {"valid", kId + "\n", 0600, 1, kId},
      {"no final newline", kId, 0600, 0, ""},
      {"carriage return before the newline", kId.substr(1) + "\r\n", 0600, 0, ""},
      {"carriage return instead of the newline", kId + "\r", 0600, 0, ""},
      {"carriage return and newline", kId + "\r\n", 0600, 0, ""},
      {"33 hex characters", kId + "0", 0600, 0, ""},
      {"33 hex characters and newline", kId + "0\n", 0600, 0, ""},
      {"uppercase", "00112233445566778899AABBCCDDEEFF\n", 0600, 0, ""},
      {"group readable", kId + "\n", 0640, 0, ""},
      {"empty", "", 0600, 0, ""},
  };
  for (const row& r : rows) {
    temp_dir t;
    if (r.content != "-") write_file(t / "current", r.content, r.mode);
    unique_fd root = t.open();
    char id[kReleaseId];
    // The buffer starts as 'x' bytes, so an empty expected id holds only if inst_read_pointer
    // itself writes the terminating nul at the start.
    memset(id, 'x', sizeof id);
    EXPECT_EQ(inst_read_pointer(root.get(), id), r.result) << r.what;
    EXPECT_EQ(std::string(id), r.id) << r.what;
  }
}

// A link named current that points at valid content is still refused, so the read does not follow
// it.
TEST(ReadPointer, RefusesALink) {
  temp_dir t;
  write_file(t / "target", kId + "\n", 0600);
  ASSERT_EQ(::symlink("target", (t / "current").c_str()), 0);
  unique_fd root = t.open();
  char id[kReleaseId];
  EXPECT_EQ(inst_read_pointer(root.get(), id), 0);
}

// Exactly 33 bytes are written: the id and a newline. Each refused call below (31 digits, 33
// digits, uppercase, null) returns 0, and the check at the end shows the earlier file was left
// unchanged.
TEST(WritePointer, WritesExactly33PrivateBytesAndRefusesOtherIdentifiers) {
  temp_dir t;
  unique_fd root = t.open();
  ASSERT_EQ(inst_write_pointer(root.get(), kId.c_str()), 1);
  EXPECT_EQ(read_file(t / "current"), kId + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((t / "current").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const std::string& bad :
       {kId.substr(1), kId + "0", std::string("00112233445566778899AABBCCDDEEFF")}) {
    EXPECT_EQ(inst_write_pointer(root.get(), bad.c_str()), 0) << bad;
  }
  EXPECT_EQ(inst_write_pointer(root.get(), nullptr), 0);
  EXPECT_EQ(read_file(t / "current"), kId + "\n");
}
