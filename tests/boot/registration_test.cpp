// The two registrations on real directories, the Extras-only tests and the
// hook-mode decision of a run.
#include "boot/registration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/error.h"
#include "base/paths.h"
#include "boot_fixture.h"

namespace {

// The expected inst_error texts, compared whole, so any change to a message's wording fails these
// tests.
const char kRegistry[] = "application registry unavailable or unsafe";
const char kDirUnsafe[] = "Morvia registration directory unavailable or unsafe";
const char kChanged[] =
    "Morvia startup registration changed or could not be saved; other registrations preserved";
const char kExtraUnsafe[] = "Morvia Extras registration is unsafe; boot files preserved";
// Every refusal below is checked for all three operations in turn, so check, create and remove
// must each refuse the same input and leave it in place.
constexpr registration_op kOps[] = {registration_op::check, registration_op::create,
                                    registration_op::remove};

// Holds an lstat result: a symbolic link is reported as itself, never as its target, and exists is
// false whenever lstat fails.
struct stat_result {
  bool exists = false;
  struct stat st {};
};

stat_result stat_of(const std::string& path) {
  stat_result r;
  r.exists = ::lstat(path.c_str(), &r.st) == 0;
  return r;
}

// Each test gets a fresh temporary directory standing for the overlay; reg opens it and hands the
// descriptor to inst_morvia_registration.
class Registration : public ::testing::Test {
 protected:
  // inst_morvia_registration on the temporary overlay; the message on failure.
  int reg(registration_op op, int* created = nullptr) {
    // Seeding inst_error with "previous" lets a test tell a call that wrote a message from one
    // that left it alone; message_ keeps whatever the call left.
    inst_error = "previous";
    unique_fd fd = dir_.open();
    const int r = inst_morvia_registration(fd.get(), op, created);
    message_ = inst_error;
    return r;
  }
  // An empty rel gives the registration directory itself, otherwise a file inside it.
  std::string path(const std::string& rel = "") const {
    return dir_ / ("oppo-apps.d/morvia" + (rel.empty() ? "" : "/" + rel));
  }
  // The mkdir results are ignored so this can run again over directories an earlier loop pass left
  // behind; a 0755 registry is one the code accepts.
  void make_registration(const std::string& text, mode_t mode) {
    ::mkdir((dir_ / "oppo-apps.d").c_str(), 0755);
    ::mkdir(path().c_str(), 0700);
    write_file(path("start.sh"), text, mode);
  }

  temp_dir dir_;
  std::string message_;
};

// Check and remove succeed with nothing to do and create no directory; even with the registry
// present, check does not create the morvia directory.
TEST_F(Registration, CheckWithoutRegistryCreatesNothing) {
  EXPECT_EQ(reg(registration_op::check), 1);
  EXPECT_FALSE(stat_of(dir_ / "oppo-apps.d").exists);
  EXPECT_EQ(reg(registration_op::remove), 1);
  EXPECT_FALSE(stat_of(dir_ / "oppo-apps.d").exists);
  ASSERT_EQ(::mkdir((dir_ / "oppo-apps.d").c_str(), 0755), 0);
  EXPECT_EQ(reg(registration_op::check), 1);
  EXPECT_FALSE(stat_of(path()).exists);
}

TEST_F(Registration, CreateWritesOnceThenAccepts) {
  // Seeded with 7 so that both the later 1 and the later 0 prove the call wrote the flag.
  int created = 7;
  ASSERT_EQ(reg(registration_op::create, &created), 1);
  EXPECT_EQ(created, 1);
  const stat_result first = stat_of(path("start.sh"));
  ASSERT_TRUE(first.exists);
  EXPECT_EQ(first.st.st_mode & 07777, 0700u);
  EXPECT_EQ(first.st.st_uid, geteuid());
  EXPECT_EQ(first.st.st_gid, getegid());
  EXPECT_EQ(read_file(path("start.sh")), morvia_registration);
  // 206 is the byte length of morvia_registration, so a change to the shared registration text
  // also fails here.
  EXPECT_EQ(first.st.st_size, 206);
  EXPECT_EQ(stat_of(dir_ / "oppo-apps.d").st.st_mode & 07777, 0700u);

  // A second create reports 0 and keeps the same inode: an exact registration already in place is
  // neither rewritten nor replaced.
  ASSERT_EQ(reg(registration_op::create, &created), 1);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(stat_of(path("start.sh")).st.st_ino, first.st.st_ino);
  EXPECT_EQ(reg(registration_op::check, &created), 1);
  EXPECT_EQ(created, 0);
}

// Each case differs from a valid registration in one respect only (mode, one extra byte, text,
// owner), and each alone is enough for the refusal.
TEST_F(Registration, ForeignOrAlteredIsRefusedAndLeftInPlace) {
  struct foreign_case {
    const char* what;
    std::string text;
    mode_t mode;
    bool other_owner = false;
  };
  const foreign_case cases[] = {
      {"mode 0755", morvia_registration, 0755},
      {"mode 0600", morvia_registration, 0600},
      {"one byte more", std::string(morvia_registration) + "\n", 0700},
      {"other text", "#!/bin/sh\nexec /bin/true\n", 0700},
      {"the right text of another owner", morvia_registration, 0700, true},
  };
  for (const foreign_case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path("start.sh").c_str());
    make_registration(c.text, c.mode);
    if (c.other_owner) {
      ASSERT_EQ(::chown(path("start.sh").c_str(), geteuid() + 1, getegid()), 0);
    }
    // Remove included, every operation returns 0 with kChanged and leaves the file's text and mode
    // exactly as they were.
    for (registration_op op : kOps) {
      EXPECT_EQ(reg(op), 0);
      EXPECT_EQ(message_, kChanged);
      EXPECT_EQ(read_file(path("start.sh")), c.text);
      EXPECT_EQ(stat_of(path("start.sh")).st.st_mode & 07777, c.mode);
    }
  }
}

// A symbolic link to an exact copy is refused, and so is a hard link, even though lstat then sees
// a regular file with the right text, because its link count is 2.
TEST_F(Registration, LinksAreNotOurs) {
  make_registration(morvia_registration, 0700);
  ASSERT_EQ(::rename(path("start.sh").c_str(), (dir_ / "real.sh").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "real.sh").c_str(), path("start.sh").c_str()), 0);
  EXPECT_EQ(reg(registration_op::remove), 0);
  EXPECT_EQ(message_, kChanged);
  EXPECT_TRUE(stat_of(path("start.sh")).exists);

  ASSERT_EQ(::unlink(path("start.sh").c_str()), 0);
  ASSERT_EQ(::link((dir_ / "real.sh").c_str(), path("start.sh").c_str()), 0);
  EXPECT_EQ(reg(registration_op::check), 0);
  EXPECT_EQ(message_, kChanged);

  // The registration directories themselves must not be links either.
  ASSERT_EQ(::unlink(path("start.sh").c_str()), 0);
  // With the morvia directory itself a link, the refusal names the directory (kDirUnsafe) rather
  // than the file.
  ASSERT_EQ(::rmdir(path().c_str()), 0);
  ASSERT_EQ(::mkdir((dir_ / "elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), path().c_str()), 0);
  EXPECT_EQ(reg(registration_op::check), 0);
  EXPECT_EQ(message_, kDirUnsafe);
}

TEST_F(Registration, UnsafeDirectories) {
  ASSERT_EQ(::mkdir((dir_ / "oppo-apps.d").c_str(), 0775), 0);
  // The chmod is needed because the process umask may strip group write from the mode given to
  // mkdir.
  ASSERT_EQ(::chmod((dir_ / "oppo-apps.d").c_str(), 0775), 0);
  EXPECT_EQ(reg(registration_op::check), 0);
  EXPECT_EQ(message_, kRegistry);
  EXPECT_EQ(reg(registration_op::create), 0);
  EXPECT_EQ(message_, kRegistry);

  ASSERT_EQ(::chmod((dir_ / "oppo-apps.d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);
  // Again set after mkdir so the umask cannot lower 0777.
  ASSERT_EQ(::chmod(path().c_str(), 0777), 0);
  EXPECT_EQ(reg(registration_op::check), 0);
  EXPECT_EQ(message_, kDirUnsafe);

  ASSERT_EQ(::rmdir(path().c_str()), 0);
  ASSERT_EQ(::rmdir((dir_ / "oppo-apps.d").c_str()), 0);
  // A regular file in the registry's place gets the same registry message as a writable directory.
  write_file(dir_ / "oppo-apps.d", "not a directory", 0600);
  EXPECT_EQ(reg(registration_op::check), 0);
  EXPECT_EQ(message_, kRegistry);
}

// Remove deletes start.sh but keeps the directory while a disable file is in it, and never touches
// another application's entry.
TEST_F(Registration, RemoveKeepsADirectoryWithADisableFile) {
  make_registration(morvia_registration, 0700);
  write_file(path("disable"), "", 0600);
  // Another application's registration stays untouched.
  ASSERT_EQ(::mkdir((dir_ / "oppo-apps.d/other").c_str(), 0700), 0);
  write_file(dir_ / "oppo-apps.d/other/start.sh", "#!/bin/sh\n", 0700);

  ASSERT_EQ(reg(registration_op::remove), 1);
  EXPECT_FALSE(stat_of(path("start.sh")).exists);
  EXPECT_TRUE(stat_of(path("disable")).exists);
  EXPECT_EQ(read_file(dir_ / "oppo-apps.d/other/start.sh"), "#!/bin/sh\n");

  // Without the disable file the directory goes; the registry stays.
  ASSERT_EQ(::unlink(path("disable").c_str()), 0);
  ASSERT_EQ(reg(registration_op::remove), 1);
  EXPECT_FALSE(stat_of(path()).exists);
  EXPECT_TRUE(stat_of(dir_ / "oppo-apps.d/other/start.sh").exists);

  // A registration made again after its directory was removed is removed whole again.
  make_registration(morvia_registration, 0700);
  ASSERT_EQ(reg(registration_op::remove), 1);
  EXPECT_FALSE(stat_of(path()).exists);
}

// Same pattern as Registration, but the descriptor is the boot root and the entry lives under
// oppo-dv-mkv-extras/morvia.
class Extra : public ::testing::Test {
 protected:
  extra_state extra(registration_op op) {
    inst_error = "previous";
    unique_fd fd = dir_.open();
    const extra_state r = inst_extra(fd.get(), op);
    message_ = inst_error;
    return r;
  }
  std::string path(const std::string& rel = "") const {
    return dir_ / ("oppo-dv-mkv-extras/morvia" + (rel.empty() ? "" : "/" + rel));
  }

  temp_dir dir_;
  std::string message_;
};

TEST_F(Extra, CreateCheckRemove) {
  // Check on a missing registration reports it absent without creating the top directory.
  EXPECT_EQ(extra(registration_op::check), extra_absent);
  EXPECT_FALSE(stat_of(dir_ / "oppo-dv-mkv-extras").exists);

  ASSERT_EQ(extra(registration_op::create), extra_ours);
  const stat_result first = stat_of(path("start.sh"));
  ASSERT_TRUE(first.exists);
  // 245 is the byte length of morvia_extra.
  EXPECT_EQ(first.st.st_size, 245);
  EXPECT_EQ(first.st.st_mode & 07777, 0700u);
  EXPECT_EQ(read_file(path("start.sh")), morvia_extra);

  EXPECT_EQ(extra(registration_op::create), extra_ours);
  EXPECT_EQ(stat_of(path("start.sh")).st.st_ino, first.st.st_ino);
  EXPECT_EQ(extra(registration_op::check), extra_ours);

  // Unlike the overlay registration, removal deletes start.sh but keeps the morvia directory; a
  // second remove reports extra_absent and writes no message, since absence is not an error.
  EXPECT_EQ(extra(registration_op::remove), extra_ours);
  EXPECT_FALSE(stat_of(path("start.sh")).exists);
  EXPECT_TRUE(stat_of(path()).exists);
  EXPECT_EQ(extra(registration_op::remove), extra_absent);
  EXPECT_EQ(message_, "previous");
}

TEST_F(Extra, ForeignFilesAreUnsafe) {
  ASSERT_EQ(extra(registration_op::create), extra_ours);
  const std::string entry = path("start.sh");
  struct foreign_case {
    const char* what;
    void (*make)(const std::string& entry, const std::string& dir);
  };
  const foreign_case cases[] = {
      {"link to the right text",
       [](const std::string& e, const std::string& d) {
         write_file(d + "/real.sh", morvia_extra, 0700);
         ASSERT_EQ(::symlink((d + "/real.sh").c_str(), e.c_str()), 0);
       }},
      {"mode 0755",
       [](const std::string& e, const std::string&) { write_file(e, morvia_extra, 0755); }},
      {"altered",
       [](const std::string& e, const std::string&) { write_file(e, "#!/bin/sh\n", 0700); }},
      {"the right text of another owner",
       [](const std::string& e, const std::string&) {
         write_file(e, morvia_extra, 0700);
         ASSERT_EQ(::chown(e.c_str(), geteuid() + 1, getegid()), 0);
       }},
      {"directory",
       [](const std::string& e, const std::string&) { ASSERT_EQ(::mkdir(e.c_str(), 0700), 0); }},
  };
  for (const foreign_case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(entry.c_str());
    ::rmdir(entry.c_str());
    // The lambdas capture nothing, which lets them convert to the plain function pointer, so the
    // directory is passed in as an argument.
    c.make(entry, dir_.path());
    for (registration_op op : kOps) {
      EXPECT_EQ(extra(op), -1);
      EXPECT_EQ(message_, kExtraUnsafe);
      EXPECT_TRUE(stat_of(entry).exists);
    }
  }
}

// A group-writable top directory is reported as extra_unsafe for check and create, and inst_error
// keeps "previous".
TEST_F(Extra, UnsafeDirectoriesSetNoMessage) {
  ASSERT_EQ(::mkdir((dir_ / "oppo-dv-mkv-extras").c_str(), 0700), 0);
  // Set after mkdir so the umask cannot remove the group bits.
  ASSERT_EQ(::chmod((dir_ / "oppo-dv-mkv-extras").c_str(), 0770), 0);
  EXPECT_EQ(extra(registration_op::check), extra_unsafe);
  EXPECT_EQ(message_, "previous");
  EXPECT_EQ(extra(registration_op::create), extra_unsafe);
  EXPECT_EQ(message_, "previous");
}

TEST(ExtrasOnly, Records) {
  const std::string empty = extras_only_hash;
  // Only a lone original_script holding exactly extras_only_hash counts; installed=false does not
  // change that, while a duplicate key, another digest, one extra character, a number, a missing
  // key or an array root all give 0.
  const std::pair<std::string, int> cases[] = {
      {"{\"original_script\":\"" + empty + "\"}", 1},
      {"{\"installed\":false,\"original_script\":\"" + empty + "\"}", 1},
      {"{\"original_script\":\"" + empty + "\",\"original_script\":\"" + empty + "\"}", 0},
      {"{\"original_script\":\"" + digest_of("#!/bin/sh\n") + "\"}", 0},
      {"{\"original_script\":\"" + empty + "0\"}", 0},
      {"{\"original_script\":1}", 0},
      {"{}", 0},
      {"[\"" + empty + "\"]", 0},
  };
  for (const auto& [json, expected] : cases) {
    parsed record(json);
    EXPECT_EQ(inst_extras_only(record.root()), expected) << json;
  }
  EXPECT_EQ(inst_extras_only(nullptr), 0);
}

// The record counts only while it exists, is mode 0600 and parses whole: mode 0644 or trailing
// text after the object gives 0.
TEST(ExtrasOnly, FromTheRecordFile) {
  temp_dir root;
  unique_fd fd = root.open();
  EXPECT_EQ(inst_record_extras_only(fd.get()), 0);
  const std::string record = "{\"original_script\":\"" + std::string(extras_only_hash) + "\"}";
  write_file(root / "install.json", record, 0600);
  EXPECT_EQ(inst_record_extras_only(fd.get()), 1);
  write_file(root / "install.json", record, 0644);
  EXPECT_EQ(inst_record_extras_only(fd.get()), 0);
  write_file(root / "install.json", record + " x", 0600);
  EXPECT_EQ(inst_record_extras_only(fd.get()), 0);
}

TEST(KeepUsesExtras, DigestSlotsAndSharedByte) {
  // A keep-settings record in the Extras form: every digest slot the empty
  // input's digest, shared-registrations byte 0.
  std::string rec(kPurgeLimit, '\0');
  memcpy(rec.data(), "OPPO_MORVIA_KEEP_SETTINGS_V1", 28);
  for (size_t slot : {30u, 95u, 160u, 225u, 290u, 355u}) {
    memcpy(rec.data() + slot, extras_only_hash, 64);
  }
  EXPECT_EQ(inst_keep_uses_extras(rec.data(), rec.size()), 1);
  // The record-before slot is not part of the test.
  std::string other_record = rec;
  memcpy(other_record.data() + 290, digest_of("{}").c_str(), 64);
  EXPECT_EQ(inst_keep_uses_extras(other_record.data(), other_record.size()), 1);

  // Changing the first character of any of the other five slots gives 0.
  for (size_t slot : {30u, 95u, 160u, 225u, 355u}) {
    std::string changed = rec;
    changed[slot] = 'f';
    EXPECT_EQ(inst_keep_uses_extras(changed.data(), changed.size()), 0) << slot;
  }
  std::string shared = rec;
  shared[29] = 1;
  EXPECT_EQ(inst_keep_uses_extras(shared.data(), shared.size()), 0);
  // One byte short of kPurgeLimit gives 0: the record must have exactly that length.
  EXPECT_EQ(inst_keep_uses_extras(rec.data(), rec.size() - 1), 0);
}

// Present members are copied: original_script into autostart_digest, managed_script into out,
// script_mode 493 (decimal), which is 0755 octal, uid 12 and gid 34; usb 1.5 is not an integer and
// becomes 0, and autostart stays empty.
TEST(ExtrasBoot, FromRecordOrDefaults) {
  const std::string managed = digest_of("managed");
  const std::string original = digest_of("original");
  parsed record("{\"original_script\":\"" + original + "\",\"managed_script\":\"" + managed +
                "\",\"script_mode\":493,\"script_uid\":12,\"script_gid\":34,"
                "\"network\":1,\"usb\":1.5}");
  boot_files env;
  char out[kDigestText] = {};
  ASSERT_EQ(inst_extras_boot(&env, record.root(), out), 1);
  EXPECT_EQ(env.autostart_digest, original);
  EXPECT_EQ(out, managed);
  EXPECT_EQ(env.autostart_status.st_mode & 07777, 0755u);
  EXPECT_EQ(env.autostart_status.st_uid, 12u);
  EXPECT_EQ(env.autostart_status.st_gid, 34u);
  EXPECT_EQ(env.network, 1u);
  EXPECT_EQ(env.usb, 0u);
  EXPECT_TRUE(env.autostart.empty());

  // Members of the wrong form fall back: the non-digest "ABC" gives extras_only_hash for both
  // digests, while -1, a quoted "12", 3.0 and a duplicated script_mode each give 0.
  parsed sparse(
      "{\"original_script\":\"ABC\",\"network\":-1,\"script_uid\":\"12\","
      "\"script_gid\":3.0,\"script_mode\":7,\"script_mode\":8}");
  ASSERT_EQ(inst_extras_boot(&env, sparse.root(), out), 1);
  EXPECT_STREQ(env.autostart_digest, extras_only_hash);
  EXPECT_STREQ(out, extras_only_hash);
  EXPECT_EQ(env.autostart_status.st_mode & 07777, 0u);
  EXPECT_EQ(env.autostart_status.st_uid, 0u);
  EXPECT_EQ(env.autostart_status.st_gid, 0u);
  EXPECT_EQ(env.network, 0u);

  // Only with no record at all do the defaults become mode 0700 with the process's effective uid
  // and gid.
  ASSERT_EQ(inst_extras_boot(&env, nullptr, out), 1);
  EXPECT_STREQ(env.autostart_digest, extras_only_hash);
  EXPECT_STREQ(out, extras_only_hash);
  EXPECT_EQ(env.autostart_status.st_mode & 07777, 0700u);
  EXPECT_EQ(env.autostart_status.st_uid, geteuid());
  EXPECT_EQ(env.autostart_status.st_gid, getegid());
  EXPECT_EQ(env.network, 0u);
  EXPECT_EQ(env.usb, 0u);
}

// A mode, owner or group the record holds as an integer is kept, or the
// record is refused with nothing changed: an owner of 2^32 (or -1) never
// becomes 0, which is root.
TEST(ExtrasBoot, IntegersOutOfRangeRefuseTheRecord) {
  const std::string original = digest_of("original");
  struct range_case {
    const char* members;
    int result;
  };
  // 4294967295 (2^32 - 1) and mode 511 (0777) are accepted; 2^32, 2^32 + 1, -1, -0, mode 512
  // (01000) and a mode of 2^32 each refuse the record.
  const range_case cases[] = {
      {"\"script_uid\":4294967295,\"script_gid\":4294967295,\"script_mode\":511", 1},
      {"\"script_uid\":4294967296", 0},
      {"\"script_gid\":4294967297", 0},
      {"\"script_uid\":-1", 0},
      {"\"script_gid\":-0", 0},
      {"\"script_mode\":512", 0},
      {"\"script_mode\":4294967296", 0},
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(c.members);
    parsed record("{\"original_script\":\"" + original + "\"," + c.members + "}");
    boot_files env;
    // Uid 77, gid 88 and "untouched" are preset so a refusal can be shown to have written nothing.
    env.autostart_status.st_uid = 77;
    env.autostart_status.st_gid = 88;
    char out[kDigestText] = "untouched";
    EXPECT_EQ(inst_extras_boot(&env, record.root(), out), c.result);
    if (c.result == 0) {
      EXPECT_EQ(env.autostart_status.st_uid, 77u);
      EXPECT_EQ(env.autostart_status.st_gid, 88u);
      EXPECT_STREQ(out, "untouched");
      EXPECT_STREQ(env.autostart_digest, "");
    } else {
      EXPECT_NE(env.autostart_status.st_uid, 0u);
    }
  }
}

// Extras mode is on only when the Extras registration exists and the overlay has none; passing -1
// for the overlay leaves the Extras registration alone to decide.
TEST(ExtrasMode, RegistrationsDecide) {
  struct mode_case {
    const char* what;
    bool extra;
    bool overlay_registration;
    bool overlay_open;
    extras_mode expected;
  };
  const mode_case cases[] = {
      {"no registration", false, false, true, extras_off},
      {"overlay registration only", false, true, true, extras_off},
      {"Extras registration only", true, false, true, extras_on},
      {"both", true, true, true, extras_off},
      {"Extras registration, no overlay", true, false, false, extras_on},
      {"nothing, no overlay", false, false, false, extras_off},
  };
  for (const mode_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir boot;
    ASSERT_EQ(::mkdir((boot / "jb_overlay").c_str(), 0755), 0);
    unique_fd boot_fd = boot.open();
    // The overlay is opened in every case so a registration can be created in it, even when the
    // mode query is then given -1.
    unique_fd overlay(::open((boot / "jb_overlay").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (c.extra) {
      ASSERT_EQ(inst_extra(boot_fd.get(), registration_op::create), extra_ours);
    }
    if (c.overlay_registration) {
      ASSERT_EQ(inst_morvia_registration(overlay.get(), registration_op::create, nullptr), 1);
    }
    EXPECT_EQ(inst_extras_mode(boot_fd.get(), c.overlay_open ? overlay.get() : -1), c.expected);
  }
}

// With an Extras registration present, a foreign overlay registration fails the decision with
// kChanged; an unsafe Extras one fails with kExtraUnsafe even without an overlay.
TEST(ExtrasMode, UnsafeRegistrationsFailWithTheirMessage) {
  temp_dir boot;
  ASSERT_EQ(::mkdir((boot / "jb_overlay").c_str(), 0755), 0);
  unique_fd boot_fd = boot.open();
  unique_fd overlay(::open((boot / "jb_overlay").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  ASSERT_EQ(inst_extra(boot_fd.get(), registration_op::create), extra_ours);
  ::mkdir((boot / "jb_overlay/oppo-apps.d").c_str(), 0755);
  ::mkdir((boot / "jb_overlay/oppo-apps.d/morvia").c_str(), 0700);
  write_file(boot / "jb_overlay/oppo-apps.d/morvia/start.sh", "#!/bin/sh\n", 0700);
  inst_error = "previous";
  EXPECT_EQ(inst_extras_mode(boot_fd.get(), overlay.get()), extras_unsafe);
  EXPECT_STREQ(inst_error, kChanged);

  // An unsafe Extras registration fails even without an overlay.
  write_file(boot / "oppo-dv-mkv-extras/morvia/start.sh", "#!/bin/sh\n", 0700);
  inst_error = "previous";
  EXPECT_EQ(inst_extras_mode(boot_fd.get(), -1), extras_unsafe);
  EXPECT_STREQ(inst_error, kExtraUnsafe);

  // A foreign overlay registration does not matter while there is no Extras one.
  ASSERT_EQ(::unlink((boot / "oppo-dv-mkv-extras/morvia/start.sh").c_str()), 0);
  // With the Extras registration gone, the foreign overlay entry is not examined at all and the
  // mode is extras_off.
  EXPECT_EQ(inst_extras_mode(boot_fd.get(), overlay.get()), extras_off);
}

}  // namespace
