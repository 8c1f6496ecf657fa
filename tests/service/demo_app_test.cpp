// morvia-pack demo-app, run as a program on real directories: the component
// files of the demo application, and what it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "package/manifest.h"
#include "service/demo_install.h"
#include "support/sim.h"
#include "support/tmpdir.h"

namespace {

// Runs the built morvia-pack with "demo-app" followed by args, and returns its exit status with
// standard output and errors captured together in output.
int demo_app(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv{sim_bin("morvia-pack"), "demo-app"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_host(argv, output);
}

// lstat reports the entry itself, so a link would show its own mode rather than its target's; -1
// when absent.
int mode_of(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(DemoApp, WritesOneProgramUnderEveryExecutableName) {
  temp_dir dir;
  const std::string out = dir / "out";
  std::string output;
  ASSERT_EQ(demo_app({out}, &output), 0) << output;
  EXPECT_EQ(output, "");

  const std::string program = read_file(out + "/morvia-entry");
  // The size check comes first, so the four-byte comparison below is made against a whole prefix.
  ASSERT_GT(program.size(), 4u);
  // The literal is split because a hex escape takes every following hex digit, and 'E' is one;
  // "\x7fELF" would not be the byte 0x7f followed by "ELF".
  EXPECT_EQ(program.substr(0, 4),
            "\x7f"
            "ELF");
  // Outside the logo and start.sh, every component name must hold the same bytes as morvia-entry,
  // with mode 0755.
  for (uint32_t i = 0; i < 12; ++i) {
    const std::string name = inst_component_name(i, false, true);
    SCOPED_TRACE(name);
    const std::string path = out + "/" + name;
    if (name == kLogoName) {
      // Bytes 1 to 3 of a PNG signature spell "PNG".
      EXPECT_EQ(read_file(path).substr(1, 3), "PNG");
      EXPECT_EQ(mode_of(path), 0644);
    } else if (name == "start.sh") {
      // Hands over to the entry component of the current release, passing
      // --ota-trial on.
      EXPECT_NE(read_file(path).find("exec \"$root/releases/$release/morvia-entry\" \"$@\"\n"),
                std::string::npos);
      EXPECT_EQ(mode_of(path), 0755);
    } else {
      EXPECT_EQ(read_file(path), program);
      EXPECT_EQ(mode_of(path), 0755);
    }
  }
}

TEST(DemoApp, TakesTheGivenStartScript) {
  temp_dir dir;
  write_file(dir / "start.sh", "#!/bin/sh\nexit 0\n", 0600);
  std::string output;
  ASSERT_EQ(demo_app({"--start-script", dir / "start.sh", dir / "out"}, &output), 0) << output;
  EXPECT_EQ(read_file(dir / "out/start.sh"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(mode_of(dir / "out/start.sh"), 0755);
}

// Each refusal must exit with status 2 and name its problem. No out directory may appear, and the
// non-empty "full" directory must keep its old file and gain no component.
TEST(DemoApp, RefusalsWriteNothing) {
  struct refusal {
    const char* what;
    std::vector<std::string> args;  // "D" is replaced by the test's directory
    const char* message;
  };
  const refusal cases[] = {
      {"output not empty", {"D/full"}, "morvia-pack: D/full exists and is not empty"},
      {"empty start script", {"--start-script", "D/empty.sh", "D/out"}, "must be a regular file"},
      {"missing start script", {"--start-script", "D/none.sh", "D/out"}, "cannot open"},
      {"start script without a value", {"D/out", "--start-script"}, "needs a value"},
      {"unknown option", {"--force", "D/out"}, "unknown option '--force'"},
      {"two outputs", {"D/out", "D/other"}, "one OUT_DIR expected"},
      {"no output", {}, "OUT_DIR expected"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "full").c_str(), 0755), 0);
    write_file(dir / "full/old", "x");
    write_file(dir / "empty.sh", "", 0600);
    std::vector<std::string> args;
    // The argument is taken by value, so rewriting it leaves the table as it is; "D/out" becomes
    // the test directory followed by "/out".
    for (std::string a : c.args) {
      if (a.compare(0, 2, "D/") == 0) a = dir / a.substr(2);
      args.push_back(a);
    }
    std::string output;
    EXPECT_EQ(demo_app(args, &output), 2);
    std::string message = c.message;
    const size_t d = message.find("D/");
    // Only the one character 'D' is replaced and the slash is kept, so "D/full exists" becomes
    // "<dir>/full exists".
    if (d != std::string::npos) message.replace(d, 1, dir.path());
    EXPECT_NE(output.find(message), std::string::npos) << output;
    EXPECT_FALSE(exists(dir / "out"));
    EXPECT_EQ(read_file(dir / "full/old"), "x");
    EXPECT_FALSE(exists(dir / "full/morvia-entry"));
  }
}

}  // namespace
