// Identification of the native program's executable, on crafted files and on
// the fake native program's padded copies, through the file-level function;
// path classification and start times in this process. Identification of a
// running process is tested end to end in the simulated player.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "native/identity.h"
#include "native/profile_data.h"
#include "support/tmpdir.h"

namespace {

std::string padded_copy(int row) {
  return std::string(MORVIA_NATIVE_DIR) + "/bdpprog.row" + std::to_string(row);
}

std::vector<unsigned char> unhex(const char* text) {
  std::vector<unsigned char> out;
  for (size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  }
  return out;
}

void put(int fd, uint32_t offset, const std::vector<unsigned char>& bytes) {
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
}

void put_checks(int fd, const native_check* list) {
  for (; list->length != 0; ++list) put(fd, list->offset, unhex(list->expected));
}

// A sparse file that carries a region build: the common checks, the given
// program-header table and the own checks of one profile.
struct region_file {
  off_t size = 19398656;
  char table = 'A';  // 'A', 'B' or 0 for none
  int profile = 0;
  // Applied last: one byte flipped at this offset (-1: none).
  off_t flip = -1;
};

int identify(const std::string& path, int path_index, int* layout,
             const native_identity** identity) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  EXPECT_TRUE(fd.ok() && fstat(fd.get(), &st) == 0) << path;
  *layout = -1;
  *identity = nullptr;
  return native_identify_file(fd.get(), st, path_index, layout, identity);
}

class NativeRegion : public ::testing::Test {
 protected:
  std::string craft(const region_file& r) {
    std::string path = dir_ / ("build" + std::to_string(n_++));
    unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd.ok());
    EXPECT_EQ(ftruncate(fd.get(), r.size), 0);
    put_checks(fd.get(), native_ru_base_checks);
    for (const native_check& c : native_ru_code_checks) put(fd.get(), c.offset, unhex(c.expected));
    if (r.table != 0)
      put(fd.get(), 52, unhex(r.table == 'A' ? native_phdr_table_a : native_phdr_table_b));
    put_checks(fd.get(), native_ru_profiles[r.profile].checks);
    if (r.flip >= 0) {
      unsigned char c = 0;
      EXPECT_EQ(pread(fd.get(), &c, 1, r.flip), 1);
      put(fd.get(), static_cast<uint32_t>(r.flip), {static_cast<unsigned char>(c ^ 0x5A)});
    }
    return path;
  }

  temp_dir dir_;
  int n_ = 0;
};

TEST_F(NativeRegion, IdentifiesEachProfileByContent) {
  struct {
    region_file file;
    int path_index;
    int profile;  // expected, -1: not identified
  } cases[] = {
      {{19398656, 'A', 0}, 0, 0},  {{19398656, 'B', 0}, 0, -1},  // profile 0 accepts table A only
      {{19398656, 'A', 0}, 1, -1},                               // wrong path index
      {{19398656, 'A', 1}, 1, 1},  {{19359060, 'B', 1}, 1, 1},   // smallest file with table B
      {{19359059, 'B', 1}, 1, -1}, {{19398655, 'A', 1}, 1, -1},  // too small for table A
      {{19398656, 0, 1}, 1, -1},                                 // no table at all
      {{19398656, 'A', 2}, 1, 2},  {{19398656, 'B', 2}, 1, -1},
      {{19400000, 'A', 3}, 2, 3},  {{19400000, 'A', 3}, 1, -1},
  };
  for (const auto& c : cases) {
    std::string path = craft(c.file);
    int layout = -1;
    const native_identity* identity = nullptr;
    int ok = identify(path, c.path_index, &layout, &identity);
    SCOPED_TRACE("profile " + std::to_string(c.file.profile) + " table " +
                 std::string(1, c.file.table ? c.file.table : '-') + " size " +
                 std::to_string(c.file.size) + " path " + std::to_string(c.path_index));
    if (c.profile < 0) {
      EXPECT_EQ(ok, 0);
      EXPECT_EQ(identity, nullptr);
      continue;
    }
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(identity, &native_ru_profiles[c.profile].identity);
    EXPECT_EQ(layout, 0);
  }
}

TEST_F(NativeRegion, ProfilesCarryTheirModelAndFirmware) {
  const native_identity& ipuk = native_ru_profiles[2].identity;
  EXPECT_STREQ(ipuk.player_style, "8592PRO");
  EXPECT_STREQ(ipuk.firmware, "20XRU-65-0131");
  const native_identity& boot = native_ru_profiles[3].identity;
  EXPECT_STREQ(boot.player_style, "UDP-203");
  EXPECT_STREQ(boot.firmware, "20XRU-65-0131");
  EXPECT_EQ(native_ru_profiles[0].identity.player_style, nullptr);
  EXPECT_EQ(native_ru_profiles[1].identity.player_style, nullptr);
}

TEST_F(NativeRegion, AnyChangedCheckByteRefusesTheBuild) {
  // The ELF header, the flags, the version text, the first and last
  // machine-code checks, and the profile's own names and image path.
  const uint32_t flips[] = {
      0,
      18,
      44,
      19054416 + 13,
      native_ru_code_checks[0].offset,
      native_ru_code_checks[kNativeRuCodeChecks - 1].offset + 31,
      16602296 + 25,
      16447722,
  };
  for (uint32_t at : flips) {
    int layout;
    const native_identity* identity;
    EXPECT_EQ(identify(craft({19398656, 'A', 0, at}), 0, &layout, &identity), 0)
        << "flipped at " << at;
  }
  // The unchanged file is identified, so each refusal above came from its flip.
  int layout;
  const native_identity* identity;
  EXPECT_EQ(identify(craft({19398656, 'A', 0}), 0, &layout, &identity), 1);
}

// The padded copies are made from the fake native program, which only a build
// with the tools has.
class NativeStock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(MORVIA_NATIVE_DIR).empty()) {
      GTEST_SKIP() << "built without the tools: no padded copies of the fake native program";
    }
  }
};

TEST_F(NativeStock, IdentifiesEveryPaddedCopyBySizeAndDigest) {
  for (int row = 0; row < kNativeStockRows; ++row) {
    int layout = -1;
    const native_identity* identity = nullptr;
    ASSERT_EQ(identify(padded_copy(row), 1, &layout, &identity), 1) << "row " << row;
    EXPECT_EQ(identity, &native_identities[row]);
    EXPECT_EQ(layout, static_cast<int>(native_identities[row].layout_index));
    EXPECT_EQ(identity->player_style, nullptr);
  }
}

TEST_F(NativeStock, RefusesOtherLocationsAndChangedCopies) {
  int layout;
  const native_identity* identity;
  // Stock builds run only from the stock location.
  EXPECT_EQ(identify(padded_copy(0), 0, &layout, &identity), 0);
  EXPECT_EQ(identify(padded_copy(0), 2, &layout, &identity), 0);

  temp_dir dir;
  const std::string copy = read_file(padded_copy(4));
  std::string changed = copy;
  changed[changed.size() / 2] ^= 1;
  write_file(dir / "changed", changed);
  EXPECT_EQ(identify(dir / "changed", 1, &layout, &identity), 0);
}

TEST(NativePaths, ClassifiesOnlyTheThreeLocations) {
  struct {
    const char* path;
    int index;
  } cases[] = {
      {"/mnt/ubi_boot/jb_overlay/bdp/bdpprog.1", 0},
      {"/usr/local/bin/bdpprog.1", 1},
      {"/mnt/ubi_boot/bdpprog", 2},
      {"/usr/local/bin/bdpprog.1 (deleted)", -1},
      {"/mnt/ubi_boot/bdpprog (deleted)", -1},
      {"usr/local/bin/bdpprog.1", -1},
      {"/usr/local/bin/bdpprog", -1},
      {"/usr/local/bin/bdpprog.1/", -1},
      {"", -1},
      {nullptr, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(native_profile_process_index(c.path), c.index) << (c.path ? c.path : "(null)");
  }
}

TEST(NativeStarted, ReadsTheStartTimePastAHostileCommandName) {
  int go[2];
  int renamed[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(renamed), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    if (read(go[0], &c, 1) != 1) _exit(1);
    // A name with ") " and spaces shifts every field for a reader that takes
    // the first ")".
    prctl(PR_SET_NAME, "x) 1 2 3 4 5 6", 0, 0, 0);
    if (write(renamed[1], "r", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  uint64_t before = osd_started(child);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  char c;
  ASSERT_EQ(read(renamed[0], &c, 1), 1);
  uint64_t after = osd_started(child);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  EXPECT_NE(before, 0u);
  EXPECT_EQ(after, before);
  EXPECT_GE(before, osd_started(getpid()));
  EXPECT_EQ(osd_started(child), 0u);  // reaped: gone
  EXPECT_EQ(osd_started(0), 0u);
  EXPECT_EQ(osd_started(-1), 0u);
}

TEST(NativeRuntime, AnEmptyRecordIsNeverTheSameProcess) {
  np_runtime empty{};
  EXPECT_EQ(np_runtime_same(&empty), 0);
  EXPECT_EQ(np_runtime_same(nullptr), 0);
  EXPECT_EQ(np_runtime_home(&empty, 0), 0);
  np_runtime self{};
  self.pid = getpid();
  self.started = osd_started(getpid());
  EXPECT_EQ(np_runtime_same(&self), 0);  // this test is no native program
}

}  // namespace
