// morvia-pack package, run as a program on real directories.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "fixture.h"
#include "package/manifest.h"
#include "package/signature.h"
#include "support/sim.h"

namespace {

// morvia-pack as built in this tree; MORVIA_BIN_DIR comes from the build.
const std::string kPack = std::string(MORVIA_BIN_DIR) + "/morvia-pack";

// The signature check takes only private files, so a package must verify
// exactly as morvia-pack wrote it.
int verify_as_payload(const std::string& dir) {
  unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return morvia_verify_signature(fd.get());
}

// SRC holding the components of a file set, and where OUT goes.
struct pack_fixture {
  temp_dir root;
  // root is declared first, so it is built before src and out are formed from it.
  std::string src = root / "src";
  std::string out = root / "out";
  fixture_package p;

  // Defaults to the 12-file logo form. Components go into src with mode 0755, and out is left
  // uncreated.
  explicit pack_fixture(const std::vector<std::string>& names = component_names(12, false, true))
      : p(make_package(names)) {
    ::mkdir(src.c_str(), 0755);
    for (const fixture_entry& e : p.entries) write_file(src + "/" + e.name, e.content, 0755);
  }
  int pack(const std::vector<std::string>& options, std::string* output = nullptr) {
    std::vector<std::string> argv = {kPack, "package"};
    argv.insert(argv.end(), options.begin(), options.end());
    // SRC and OUT always follow the options, as the last two arguments.
    argv.push_back(src);
    argv.push_back(out);
    return run(argv, output);
  }
};

TEST(Pack, WritesTheManifestTheReaderAccepts) {
  pack_fixture f;
  std::string output;
  ASSERT_EQ(f.pack({"--release", kRelease, "--revision", "42", "--version", "2.1.0-rc.3"}, &output),
            0)
      << output;
  // The exact form: header members in this order, entries in list order.
  f.p.revision = "42";
  f.p.version = "2.1.0-rc.3";
  EXPECT_EQ(read_file(f.out + "/manifest.json"), f.p.manifest());
  for (const fixture_entry& e : f.p.entries) EXPECT_EQ(read_file(f.out + "/" + e.name), e.content);

  unique_fd out = unique_fd(::open(f.out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  package_record r{};
  // Output from morvia-pack must pass the same reader as a hand-built package.
  ASSERT_EQ(inst_package_read(out.get(), &r, false), 1) << inst_error;
  EXPECT_EQ(r.revision, 42u);
  EXPECT_EQ(r.count, 12u);
  // Signed with the simulator's key by default: the simulator build accepts it.
  EXPECT_EQ(verify_as_payload(f.out), 1);
}

TEST(Pack, DefaultsAndTheOtherForms) {
  struct form_case {
    const char* what;
    std::vector<std::string> names;
    int install, rollback;
  };
  const form_case cases[] = {
      {"11 files", component_names(11, false, false), 1, 1},
      {"13 files home-watch", component_names(13, true, true), 0, 1},
      {"12 files home-watch", component_names(12, true, true), 1, 1},
      {"11 files home-watch", component_names(11, true, true), 0, 1},
  };
  for (const form_case& c : cases) {
    SCOPED_TRACE(c.what);
    pack_fixture f(c.names);
    std::string output;
    ASSERT_EQ(f.pack({"--release", kRelease}, &output), 0) << output;
    // The values morvia-pack uses when --revision and --version are omitted.
    f.p.revision = "1";
    f.p.version = "1.0.0";
    EXPECT_EQ(read_file(f.out + "/manifest.json"), f.p.manifest());
    unique_fd out = unique_fd(::open(f.out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    package_record r{};
    // Install and rollback verdicts match the file-set table for each form.
    EXPECT_EQ(inst_package_read(out.get(), &r, false), c.install);
    EXPECT_EQ(inst_package_read(out.get(), &r, true), c.rollback);
    EXPECT_EQ(r.count, c.names.size());
  }
}

TEST(Pack, AnotherKeyDoesNotVerify) {
  pack_fixture f;
  std::string output;
  ASSERT_EQ(f.pack({"--key", OTHER_KEY, "--release", kRelease}, &output), 0) << output;
  unique_fd out = unique_fd(::open(f.out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  package_record r{};
  // The manifest still reads, but the signature made with the other key does not verify.
  EXPECT_EQ(inst_package_read(out.get(), &r, false), 1);
  EXPECT_EQ(verify_as_payload(f.out), 0);
}

TEST(Pack, OutputMayBeAnEmptyDirectory) {
  pack_fixture f;
  // An existing empty OUT is accepted; the refusal table shows a non-empty one is not.
  ASSERT_EQ(::mkdir(f.out.c_str(), 0755), 0);
  std::string output;
  EXPECT_EQ(f.pack({"--release", kRelease}, &output), 0) << output;
  EXPECT_TRUE(exists(f.out + "/manifest.sig"));
}

// Refusals: status 2, a message naming the problem, no OUT_DIR and nothing
// left beside it.
TEST(Pack, RefusalTable) {
  struct refusal_case {
    const char* what;
    std::vector<std::string> options;
    std::function<void(pack_fixture&)> setup;  // may be empty
    const char* message;
  };
  const std::vector<std::string> release = {"--release", kRelease};
  // Prepends the --release option, so each case changes only what it adds.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = release;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const refusal_case cases[] = {
      {"missing component", release,
       [](pack_fixture& f) { ::unlink((f.src + "/oppo-osd").c_str()); },
       "missing component 'oppo-osd': put it in "},
      {"extra file", release, [](pack_fixture& f) { write_file(f.src + "/notes.txt", "x"); },
       "unexpected file 'notes.txt'"},
      {"a directory among the components", release,
       [](pack_fixture& f) {
         ::unlink((f.src + "/oppo-osd").c_str());
         ASSERT_EQ(::mkdir((f.src + "/oppo-osd").c_str(), 0755), 0);
       },
       "'oppo-osd' is not a regular file: put the file itself there"},
      {"misnamed component", release,
       [](pack_fixture& f) {
         ::rename((f.src + "/morvia-config").c_str(), (f.src + "/morvia_config").c_str());
       },
       "missing component 'morvia-config'"},
      {"home-watch beside morvia-entry", release,
       [](pack_fixture& f) { write_file(f.src + "/home-watch", "x"); },
       "unexpected file 'home-watch'"},
      {"component is a link", release,
       [](pack_fixture& f) {
         ::unlink((f.src + "/start.sh").c_str());
         ASSERT_EQ(::symlink("morvia-install", (f.src + "/start.sh").c_str()), 0);
       },
       "'start.sh' is not a regular file"},
      {"empty component", release, [](pack_fixture& f) { write_file(f.src + "/start.sh", ""); },
       "'start.sh' is empty"},
      {"file over 16 MiB", release,
       [](pack_fixture& f) { sparse_file(f.src + "/morvia-browser", 16777217); },
       "'morvia-browser' is larger than 16 MiB"},
      {"total over 64 MiB", release,
       [](pack_fixture& f) {
         for (const char* n : {"morvia-manager", "morvia-playback", "morvia-browser", "emby-client",
                               "scene-builder"}) {
           // Five files of 14 MiB make 70 MiB, each under the 16 MiB limit, so only the 64 MiB
           // total can refuse them.
           sparse_file(f.src + "/" + n, 14 * 1048576);
         }
       },
       "more than 64 MiB"},
      {"no release", {}, {}, "--release ID is required"},
      {"release too short",
       {"--release", "0123456789abcdef0123456789abcde"},
       {},
       "bad release identifier"},
      {"release in upper case",
       {"--release", "0123456789ABCDEF0123456789ABCDEF"},
       {},
       "bad release identifier"},
      {"revision 0", with({"--revision", "0"}), {}, "bad revision '0'"},
      {"revision -1", with({"--revision", "-1"}), {}, "bad revision '-1'"},
      {"revision 1.0", with({"--revision", "1.0"}), {}, "bad revision '1.0'"},
      {"revision 2^31", with({"--revision", "2147483648"}), {}, "bad revision '2147483648'"},
      {"revision +5", with({"--revision", "+5"}), {}, "bad revision '+5'"},
      {"version with leading zero", with({"--version", "01.2.3"}), {}, "bad version '01.2.3'"},
      {"version of two numbers", with({"--version", "1.2"}), {}, "bad version '1.2'"},
      {"version outside the alphabet", with({"--version", "1.2.3+b"}), {}, "bad version"},
      {"unknown option",
       with({"--force"}),
       {},
       "unknown option '--force': package takes --key, --release, --revision and --version"},
      {"missing key file",
       with({"--key", "/nonexistent/key.pem"}),
       {},
       "cannot read the private key /nonexistent/key.pem: No such file or directory; give a "
       "readable PEM private key with --key"},
      {"output not empty", release,
       [](pack_fixture& f) {
         ::mkdir(f.out.c_str(), 0755);
         write_file(f.out + "/old", "x");
       },
       "exists and is not empty: choose a new directory or empty it"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.what);
    pack_fixture f;
    if (c.setup) c.setup(f);
    // Recorded before packing: a pre-existing OUT must survive a refusal, and it changes the
    // expected count of entries in root.
    bool out_existed = exists(f.out);
    std::string output;
    EXPECT_EQ(f.pack(c.options, &output), 2);
    // Substring match: the message may carry more text, such as a path.
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    EXPECT_EQ(exists(f.out + "/manifest.json"), false);
    if (!out_existed) {
      EXPECT_FALSE(exists(f.out));
    }
    // Only src (and a pre-existing out) remain beside it.
    size_t entries = 0;
    DIR* d = opendir(f.root.path().c_str());
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      entries += n != "." && n != ".." ? 1 : 0;
    }
    closedir(d);
    // Any other entry in root would be a temporary left behind by the refused run.
    EXPECT_EQ(entries, out_existed ? 2u : 1u);
  }
}

// Inside a simulated player morvia-pack is a copy in /usr/local/bin; without
// --key it still finds the simulator's key of this build tree, even where the
// tree's own path is hidden in the player (a checkout under /tmp): here it is
// hidden on purpose.
TEST(Pack, InsideThePlayerSignsWithTheSimulatorsKey) {
  pack_fixture f;
  sim_options o;
  // The first argument is the build tree's path. If it exists inside the simulated player, a tmpfs
  // is mounted over it (status 99 if that fails). The rest then runs as morvia-pack.
  o.script =
      "if [ -e \"$1\" ]; then mount -t tmpfs hidden \"$1\" || exit 99; fi\n"
      "shift && exec morvia-pack \"$@\"";
  sim_result r = sim_run(
      {MORVIA_BUILD_DIR, "package", "--release", kRelease, sim_path(f.src), sim_path(f.out)}, o);
  // Status 0 shows morvia-pack found a key without the tree's path, and a verdict of 1 shows it
  // was the simulator's key.
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(verify_as_payload(f.out), 1);
}

TEST(Pack, UsageErrors) {
  std::string output;
  // No command: status 2 and this exact text.
  EXPECT_EQ(run({kPack}, &output), 2);
  EXPECT_EQ(output,
            "morvia-pack: no command given; commands: package, update, verify, info, keygen, "
            "demo-app\n"
            "Try 'morvia-pack --help'.\n");
  EXPECT_EQ(run({kPack, "frobnicate"}, &output), 2);
  EXPECT_NE(output.find("unknown command 'frobnicate'; commands: package, update, verify, info, "
                        "keygen, demo-app\nTry 'morvia-pack --help'.\n"),
            std::string::npos)
      << output;
  temp_dir dir;
  // demo-app needs exactly one OUT_DIR, with none or two refused.
  EXPECT_EQ(run({kPack, "demo-app"}, &output), 2);
  EXPECT_NE(output.find("OUT_DIR expected (see morvia-pack --help)"), std::string::npos) << output;
  EXPECT_EQ(run({kPack, "demo-app", dir / "a", dir / "b"}, &output), 2);
  EXPECT_NE(output.find("one OUT_DIR expected, and '" + dir / "b" + "' is a second"),
            std::string::npos)
      << output;
  // package with only one path after the options is refused with the count it got.
  EXPECT_EQ(run({kPack, "package", "--release", kRelease, dir.path()}, &output), 2);
  EXPECT_NE(output.find("SRC_DIR and OUT_DIR expected after the options, got 1"), std::string::npos)
      << output;
}

// --help, also after a command, prints the whole help with examples on
// standard output and exits 0.
TEST(Pack, HelpDescribesEveryCommandWithExamples) {
  // Help wins even after a command, and even with a release "x" that would be refused.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{kPack, "--help"}, std::vector<std::string>{kPack, "-h"},
        std::vector<std::string>{kPack, "help"},
        std::vector<std::string>{kPack, "package", "--release", "x", "--help"},
        std::vector<std::string>{kPack, "demo-app", "--help"}}) {
    std::string output;
    EXPECT_EQ(run(argv, &output), 0) << argv.back();
    // rfind from position 0 checks that the output starts with the package usage line.
    EXPECT_EQ(output.rfind("Usage: morvia-pack package [--key PRIVATE.pem] --release ID", 0), 0u)
        << output;
    for (const char* part :
         {"morvia-pack demo-app [--start-script FILE] OUT_DIR", "--revision N", "--version V",
          "morvia-pack verify [--key PUBLIC.pem] PATH",
          "morvia-pack info [--key PUBLIC.pem] [--json] PATH", "morvia-pack keygen OUT_DIR",
          "inside a simulated player", "morvia-sim app INSTRUCTION",
          "\nExamples:\n  morvia-pack demo-app /tmp/demo-app\n", "Exit status: 0 written"}) {
      EXPECT_NE(output.find(part), std::string::npos) << part;
    }
  }
}

}  // namespace
