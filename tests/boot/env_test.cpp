// The boot environment: the wait switch grammar of config.ini and the one
// read of the overlay's three files, on real directories.
#include "boot/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/error.h"
#include "boot_fixture.h"

namespace {

// One config.ini text, whether inst_waits accepts it, and the network and USB values expected when
// it does.
struct waits_case {
  const char* what;
  std::string text;
  bool ok;
  uint32_t network;
  uint32_t usb;
};

// A switch line starts at column zero with the exact name and an optional blank-padded "=". A
// single digit 0 or 1 follows, optionally in matching quotes, then only blanks, CR or a comment.
// Each switch needs exactly one such line, and a repeat is refused even with the same value.
// Indented, exported, commented or longer-named lines are ignored rather than refused.
TEST(Waits, SwitchLineGrammar) {
  const waits_case cases[] = {
      {"quoted with blanks and comment",
       "AUTOSTART_WAIT_NETWORK = '1'  # wait\nAUTOSTART_WAIT_USB=0\n", true, 1, 0},
      {"double quotes", "AUTOSTART_WAIT_USB=\"1\"\nAUTOSTART_WAIT_NETWORK=\"0\"\n", true, 0, 1},
      {"tabs, CR and comment", "AUTOSTART_WAIT_NETWORK\t=\t1\t\r #x\r\nAUTOSTART_WAIT_USB=1\r\n",
       true, 1, 1},
      {"last line without newline", "AUTOSTART_WAIT_NETWORK=0\nAUTOSTART_WAIT_USB=1", true, 0, 1},
      {"comment right after digit", "AUTOSTART_WAIT_NETWORK=1#on\nAUTOSTART_WAIT_USB=0\n", true, 1,
       0},
      {"other lines ignored",
       "# AUTOSTART_WAIT_USB=1\nAUTOSTART_WAIT_NETWORK_DELAY=5\nexport AUTOSTART_WAIT_USB=1\n"
       " AUTOSTART_WAIT_USB=1\nAUTOSTART_WAIT_USBX=1\nAUTOSTART_WAIT_USB :=1\n"
       "AUTOSTART_WAIT_NETWORK=1\nAUTOSTART_WAIT_USB=0\n",
       true, 1, 0},
      {"value 2", "AUTOSTART_WAIT_NETWORK=1\nAUTOSTART_WAIT_USB=2\n", false, 0, 0},
      {"value 01", "AUTOSTART_WAIT_NETWORK=1\nAUTOSTART_WAIT_USB=01\n", false, 0, 0},
      {"nothing after the sign", "AUTOSTART_WAIT_NETWORK=1\nAUTOSTART_WAIT_USB=\n", false, 0, 0},
      {"only blanks after the sign", "AUTOSTART_WAIT_NETWORK=1\nAUTOSTART_WAIT_USB= \t\n", false, 0,
       0},
      {"quote at end of line", "AUTOSTART_WAIT_NETWORK=1\nAUTOSTART_WAIT_USB='\n", false, 0, 0},
      {"mixed quotes", "AUTOSTART_WAIT_NETWORK=1\nAUTOSTART_WAIT_USB=\"0'\n", false, 0, 0},
      {"unclosed quote", "AUTOSTART_WAIT_NETWORK=1\nAUTOSTART_WAIT_USB='0\n", false, 0, 0},
      {"text after value", "AUTOSTART_WAIT_NETWORK=1 yes\nAUTOSTART_WAIT_USB=0\n", false, 0, 0},
      {"second USB line, same value",
       "AUTOSTART_WAIT_USB=0\nAUTOSTART_WAIT_NETWORK=1\n# later\nAUTOSTART_WAIT_USB=0\n", false, 0,
       0},
      {"second USB line malformed after a good one",
       "AUTOSTART_WAIT_USB=0\nAUTOSTART_WAIT_NETWORK=1\nAUTOSTART_WAIT_USB=x\n", false, 0, 0},
      {"only an export line", "export AUTOSTART_WAIT_NETWORK=1\nAUTOSTART_WAIT_USB=0\n", false, 0,
       0},
      {"only an indented line", "  AUTOSTART_WAIT_NETWORK=1\nAUTOSTART_WAIT_USB=0\n", false, 0, 0},
      {"USB missing", "AUTOSTART_WAIT_NETWORK=1\n", false, 0, 0},
      {"NUL byte", std::string("AUTOSTART_WAIT_NETWORK=1\nAUTOSTART_WAIT_USB=0\n\0#", 47), false, 0,
       0},
      {"empty", "", false, 0, 0},
  };
  for (const waits_case& c : cases) {
    SCOPED_TRACE(c.what);
    // 7777 is no switch value, so a refused text must leave the first slot of each array as set
    // here.
    uint32_t offsets[2] = {7777, 7777};
    uint32_t values[2] = {7777, 7777};
    // ASSERT ends the whole test at the first case whose result differs, and SCOPED_TRACE names
    // that case.
    ASSERT_EQ(inst_waits(c.text.data(), c.text.size(), offsets, values), c.ok ? 1 : 0);
    if (!c.ok) {
      EXPECT_EQ(offsets[0], 7777u);
      EXPECT_EQ(values[0], 7777u);
      continue;
    }
    EXPECT_EQ(values[0], c.network);
    EXPECT_EQ(values[1], c.usb);
    // The offsets are where the install writes the new digits: each must be
    // the value's digit on that switch's own line.
    for (int i = 0; i < 2; ++i) {
      ASSERT_LT(offsets[i], c.text.size());
      // Each offset must point at the digit itself, so writing a new digit there changes only that
      // switch.
      EXPECT_EQ(c.text[offsets[i]], static_cast<char>('0' + values[i]));
      // rfind from the offset finds the newline ending the previous line; npos means the switch
      // sits on the first line, which starts at 0.
      const size_t line = c.text.rfind('\n', offsets[i]);
      const std::string name = i == 0 ? "AUTOSTART_WAIT_NETWORK" : "AUTOSTART_WAIT_USB";
      EXPECT_EQ(c.text.compare(line == std::string::npos ? 0 : line + 1, name.size(), name), 0);
    }
  }
}

// Worked offsets: "AUTOSTART_WAIT_NETWORK" is 22 bytes and " = '" puts its digit at 26. That
// line's newline is at 36, so the USB line starts at 37, and its digit follows the 18-byte name
// and "=" at 37 + 19.
TEST(Waits, OffsetsOfTheQuotedExample) {
  const std::string text = "AUTOSTART_WAIT_NETWORK = '1'  # wait\nAUTOSTART_WAIT_USB=0\n";
  uint32_t offsets[2];
  uint32_t values[2];
  ASSERT_EQ(inst_waits(text.data(), text.size(), offsets, values), 1);
  EXPECT_EQ(offsets[0], 26u);
  EXPECT_EQ(offsets[1], 37u + 19u);
}

// Each test starts from a fresh temporary directory holding the simulator's overlay fixture; env_
// keeps whatever the last read left in it.
class BootRead : public ::testing::Test {
 protected:
  void SetUp() override { copy_overlay_fixture(dir_); }

  // Reads the overlay and returns 1/0 with the message (when it failed).
  int read(std::string* message = nullptr) {
    // A sentinel message shows whether a failing read set a message of its own or left the old
    // one.
    inst_error = "previous";
    unique_fd fd = dir_.open();
    const int r = inst_boot_read(fd.get(), &env_);
    if (message != nullptr) *message = inst_error;
    return r;
  }

  temp_dir dir_;
  boot_files env_;
};

// The fixture overlay reads as it is. Both texts are kept byte for byte with their digests and
// permission bits, and its switches are network 1 and USB 0, at offsets into config.ini.
TEST_F(BootRead, FixtureOverlayIsAccepted) {
  ASSERT_EQ(read(), 1);
  const std::string config = read_file(dir_ / "config.ini");
  const std::string autostart = read_file(dir_ / "autostart.sh");
  EXPECT_EQ(std::string(env_.config.data(), env_.config.size()), config);
  EXPECT_EQ(std::string(env_.autostart.data(), env_.autostart.size()), autostart);
  EXPECT_EQ(env_.config_digest, digest_of(config));
  EXPECT_EQ(env_.autostart_digest, digest_of(autostart));
  EXPECT_EQ(env_.network, 1u);
  EXPECT_EQ(env_.usb, 0u);
  EXPECT_EQ(config[env_.wait_offsets[0]], '1');
  EXPECT_EQ(config[env_.wait_offsets[1]], '0');
  EXPECT_EQ(env_.config_status.st_mode & 07777, 0644u);
  EXPECT_EQ(env_.autostart_status.st_mode & 07777, 0755u);

  // Clearing empties both texts and zeroes the digest text and the recorded file status.
  inst_boot_clear(&env_);
  EXPECT_TRUE(env_.config.empty());
  EXPECT_TRUE(env_.autostart.empty());
  EXPECT_EQ(env_.autostart_digest[0], '\0');
  EXPECT_EQ(env_.autostart_status.st_ino, 0u);
}

TEST_F(BootRead, WrapperOneByteDifferentIsRefusedBeforeConfigIsRead) {
  std::string wrapper = read_file(dir_ / "etc/autostart_wrap.sh");
  // Flipping one bit of the middle byte keeps the size the same, so only a comparison of the
  // content can tell the wrapper apart.
  wrapper[wrapper.size() / 2] ^= 0x20;
  write_file(dir_ / "etc/autostart_wrap.sh", wrapper, 0755);
  // A config.ini that cannot be read would fail with the files' message if
  // it were reached.
  ASSERT_EQ(::unlink((dir_ / "config.ini").c_str()), 0);
  std::string message;
  EXPECT_EQ(read(&message), 0);
  EXPECT_EQ(message, "unsupported overlay wrapper; boot files preserved");
}

// Every way the wrapper can be absent or not a single regular file gives the same message.
TEST_F(BootRead, WrapperUnavailable) {
  const std::string wrapper = read_file(dir_ / "etc/autostart_wrap.sh");
  struct variant {
    const char* what;
    void (*make)(const temp_dir& d, const std::string& w);
  };
  const variant variants[] = {
      {"missing", [](const temp_dir&, const std::string&) {}},
      {"symbolic link",
       [](const temp_dir& d, const std::string& w) {
         write_file(d / "wrap.real", w, 0755);
         ASSERT_EQ(::symlink("../wrap.real", (d / "etc/autostart_wrap.sh").c_str()), 0);
       }},
      {"two links",
       [](const temp_dir& d, const std::string& w) {
         write_file(d / "wrap.real", w, 0755);
         ASSERT_EQ(::link((d / "wrap.real").c_str(), (d / "etc/autostart_wrap.sh").c_str()), 0);
       }},
      {"directory",
       [](const temp_dir& d, const std::string&) {
         ASSERT_EQ(::mkdir((d / "etc/autostart_wrap.sh").c_str(), 0755), 0);
       }},
  };
  for (const variant& v : variants) {
    SCOPED_TRACE(v.what);
    ::unlink((dir_ / "wrap.real").c_str());
    ::unlink((dir_ / "etc/autostart_wrap.sh").c_str());
    ::rmdir((dir_ / "etc/autostart_wrap.sh").c_str());
    // Each variant starts without a wrapper: the lines above removed whatever the last variant
    // made, ignoring failures for paths that do not exist.
    v.make(dir_, wrapper);
    std::string message;
    EXPECT_EQ(read(&message), 0);
    EXPECT_EQ(message, "overlay wrapper unavailable");
  }
}

// Without etc the read fails but sets no message, unlike a wrong or unavailable wrapper.
TEST_F(BootRead, MissingEtcSetsNoMessage) {
  ASSERT_EQ(::unlink((dir_ / "etc/autostart_wrap.sh").c_str()), 0);
  ASSERT_EQ(::rmdir((dir_ / "etc").c_str()), 0);
  std::string message;
  EXPECT_EQ(read(&message), 0);
  EXPECT_EQ(message, "previous");
  // etc as a link to a directory holding the right wrapper is no etc.
  temp_dir other;
  copy_overlay_fixture(other);
  ASSERT_EQ(::symlink((other / "etc").c_str(), (dir_ / "etc").c_str()), 0);
  EXPECT_EQ(read(&message), 0);
  EXPECT_EQ(message, "previous");
}

// autostart.sh may be 0700 or 0755, and config.ini 0600 or 0644. Any group- or other-writable bit
// is refused with the configuration message.
TEST_F(BootRead, PermissionBitsOfTheTwoFiles) {
  struct mode_case {
    const char* file;
    mode_t mode;
    bool ok;
  };
  const mode_case cases[] = {
      {"autostart.sh", 0700, true},  {"autostart.sh", 0755, true}, {"autostart.sh", 0775, false},
      {"autostart.sh", 0757, false}, {"config.ini", 0600, true},   {"config.ini", 0664, false},
      {"config.ini", 0646, false},
  };
  for (const mode_case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.mode));
    ASSERT_EQ(::chmod((dir_ / c.file).c_str(), c.mode), 0);
    std::string message;
    EXPECT_EQ(read(&message), c.ok ? 1 : 0);
    if (!c.ok) {
      EXPECT_EQ(message, "unsupported overlay configuration; boot files preserved");
    }
    // Restores the fixture's mode, so each case differs from the fixture in one file's bits only.
    ASSERT_EQ(::chmod((dir_ / c.file).c_str(), std::string(c.file) == "config.ini" ? 0644 : 0755),
              0);
  }
}

// For each file, being missing, a symbolic link, a second hard link or 65537 bytes long all fail
// with one message. Restoring the saved text makes the read succeed again.
TEST_F(BootRead, FilesUnavailableOrNotRegular) {
  for (const char* file : {"config.ini", "autostart.sh"}) {
    SCOPED_TRACE(file);
    const std::string path = dir_ / file;
    const std::string saved = read_file(path);
    std::string message;

    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(read(&message), 0);
    EXPECT_EQ(message, "overlay files unavailable or not regular");

    write_file(dir_ / "real", saved, 0644);
    ASSERT_EQ(::symlink("real", path.c_str()), 0);
    EXPECT_EQ(read(&message), 0);
    EXPECT_EQ(message, "overlay files unavailable or not regular");
    ASSERT_EQ(::unlink(path.c_str()), 0);

    ASSERT_EQ(::link((dir_ / "real").c_str(), path.c_str()), 0);
    EXPECT_EQ(read(&message), 0);
    EXPECT_EQ(message, "overlay files unavailable or not regular");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::unlink((dir_ / "real").c_str()), 0);

    // One byte over the 65536-byte size that the last test shows is still read.
    write_file(path, std::string(65537, '#'), 0644);
    EXPECT_EQ(read(&message), 0);
    EXPECT_EQ(message, "overlay files unavailable or not regular");

    write_file(path, saved, std::string(file) == "config.ini" ? 0644 : 0755);
    EXPECT_EQ(read(), 1);
  }
}

// A switch given twice is refused as an unsupported configuration, even when both lines agree.
TEST_F(BootRead, SwitchesMustBeUnambiguous) {
  write_file(dir_ / "config.ini",
             "AUTOSTART_WAIT_NETWORK=1\nAUTOSTART_WAIT_USB=0\nAUTOSTART_WAIT_USB=0\n", 0644);
  std::string message;
  EXPECT_EQ(read(&message), 0);
  EXPECT_EQ(message, "unsupported overlay configuration; boot files preserved");

  // An autostart.sh of exactly the limit is read.
  write_file(dir_ / "config.ini", "AUTOSTART_WAIT_NETWORK=0\nAUTOSTART_WAIT_USB=1\n", 0644);
  // The 10 bytes of "#!/bin/sh\n" plus 65526 fill bytes make exactly 65536.
  write_file(dir_ / "autostart.sh", "#!/bin/sh\n" + std::string(65536 - 10, '#'), 0755);
  ASSERT_EQ(read(), 1);
  EXPECT_EQ(env_.autostart.size(), 65536u);
  EXPECT_EQ(env_.network, 0u);
  EXPECT_EQ(env_.usb, 1u);
}

}  // namespace
