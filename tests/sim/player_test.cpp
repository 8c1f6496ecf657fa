// The simulated player itself: what a player is made of, what it passes
// through, what it keeps and what it ends.
#include <dirent.h>
#include <gtest/gtest-spi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "support/sim.h"

namespace {

const std::string kFixture = std::string(MORVIA_SOURCE_DIR) + "/tools/morvia-sim/overlay";

sim_options script(const std::string& text) {
  sim_options o;
  o.script = text;
  return o;
}

std::string host_link(const std::string& path) {
  char buf[256];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Host processes whose command line contains `marker`.
int host_processes_with(const std::string& marker) {
  int found = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return -1;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string cmdline = read_file(std::string("/proc/") + e->d_name + "/cmdline");
    if (cmdline.find(marker) != std::string::npos) ++found;
  }
  ::closedir(d);
  return found;
}

// cp -R of a host directory's contents; cp keeps the padded copies sparse.
void copy_dir(const std::string& from, const std::string& to) {
  ASSERT_EQ(std::system(("mkdir -p '" + to + "' && cp -R '" + from + "/.' '" + to + "/'").c_str()),
            0)
      << from << " -> " << to;
}

std::string unique_name(const char* what) {
  static int counter = 0;
  return std::string("morvia-sim-test-") + what + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(++counter);
}

}  // namespace

// COMMAND is the first child of the player's own init, in namespaces of its
// own, as root.
TEST(SimPlayer, CommandRunsUnderOwnInitInNewNamespaces) {
  sim_result r = sim_sh(
      "echo \"$$ $PPID $(id -u)\"\n"
      "cat /proc/1/comm\n"
      "echo /proc/[0-9]*\n"  // expanded by the shell itself: no helper process
      "for n in mnt pid net ipc; do readlink /proc/self/ns/$n; done\n");
  ASSERT_EQ(r.status, 0) << r;
  std::vector<std::string> out = sim_lines(r.out);
  ASSERT_EQ(out.size(), 7u) << r;
  EXPECT_EQ(out[0], "2 1 0");
  EXPECT_EQ(out[1], "morvia-sim");
  EXPECT_EQ(out[2], "/proc/1 /proc/2");
  const char* kinds[] = {"mnt", "pid", "net", "ipc"};
  for (int i = 0; i < 4; ++i) {
    std::string host = host_link(std::string("/proc/self/ns/") + kinds[i]);
    ASSERT_FALSE(host.empty());
    EXPECT_NE(out[3 + i], host) << kinds[i] << " namespace is the host's";
  }
}

// The player's own file systems: fresh memory file systems with the modes of
// a device, a proc of its own, nothing in them but what the player puts there.
TEST(SimPlayer, MemoryFileSystemsAreFresh) {
  sim_result r = sim_sh(
      "stat -f -c '%T %n' /mnt /tmp /dev/shm /usr/local/bin /mnt/ubi_boot /proc\n"
      "stat -c '%a %n' /mnt /tmp /dev/shm /usr/local/bin /mnt/ubi_boot /tmp/morvia-sim\n"
      "echo /mnt/* /tmp/* /dev/shm/* /usr/local/bin/*\n");
  ASSERT_EQ(r.status, 0) << r;
  std::string tools = "/usr/local/bin/morvia-install";
  if (exists(sim_bin("morvia-pack"))) tools += " /usr/local/bin/morvia-pack";
  tools += " /usr/local/bin/morvia-sim";
  EXPECT_EQ(sim_hide_checkout(r.out),
            "tmpfs /mnt\ntmpfs /tmp\ntmpfs /dev/shm\ntmpfs /usr/local/bin\ntmpfs /mnt/ubi_boot\n"
            "proc /proc\n"
            "755 /mnt\n1777 /tmp\n1777 /dev/shm\n755 /usr/local/bin\n755 /mnt/ubi_boot\n"
            "755 /tmp/morvia-sim\n"
            "/mnt/ubi_boot /tmp/morvia-sim /dev/shm/* " +
                tools + "\n");
}

TEST(SimPlayer, LoopbackIsTheOnlyInterfaceAndUp) {
  sim_result r = sim_sh("ip -o link show; ip -o -4 addr show dev lo");
  ASSERT_EQ(r.status, 0) << r;
  std::vector<std::string> out = sim_lines(r.out);
  ASSERT_EQ(out.size(), 2u) << r;
  EXPECT_NE(out[0].find(": lo: <LOOPBACK,UP,LOWER_UP>"), std::string::npos) << r;
  EXPECT_NE(out[1].find("inet 127.0.0.1/8"), std::string::npos) << r;
}

// morvia-install on PATH is a private copy of this build's simulator build,
// and morvia-sim a copy of this build's.
TEST(SimPlayer, ToolsOnPathAreCopiesOfThisBuild) {
  sim_result r = sim_run(  // $1 and $2: the two builds as the player sees them
      {sim_path(sim_bin("morvia-install-sim")), sim_path(sim_bin())},
      script(
          "case $PATH in /usr/local/bin:*) echo path-ok ;; esac\n"
          "command -v morvia-install\n"
          "for t in morvia-install morvia-sim; do\n"
          "  p=/usr/local/bin/$t; [ -f \"$p\" ] && [ ! -L \"$p\" ] && stat -c '%a %h %n' \"$p\"\n"
          "done\n"
          "cmp /usr/local/bin/morvia-install \"$1\" && cmp /usr/local/bin/morvia-sim \"$2\" && "
          "echo same\n"));
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "path-ok\n/usr/local/bin/morvia-install\n755 1 /usr/local/bin/morvia-install\n"
            "755 1 /usr/local/bin/morvia-sim\nsame\n");
}

// A fresh boot partition is the overlay fixture, byte for byte, with the
// modes of a device.
TEST(SimPlayer, BootPartitionHoldsTheOverlayFixture) {
  temp_dir fixture;  // the source tree need not be visible in the player
  copy_dir(kFixture, fixture.path());
  sim_result r = sim_run(
      {sim_path(fixture.path())},
      script("cd /mnt/ubi_boot && stat -c '%a %F %n' . jb_overlay jb_overlay/etc "
             "jb_overlay/etc/autostart_wrap.sh jb_overlay/config.ini jb_overlay/autostart.sh "
             "jb_overlay/bin jb_overlay/bin/df\n"
             "diff -r /mnt/ubi_boot \"$1\" && echo same-content\n"
             "grep -E '^AUTOSTART_WAIT_(NETWORK|USB)=' jb_overlay/config.ini\n"));
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "755 directory .\n"
            "755 directory jb_overlay\n"
            "755 directory jb_overlay/etc\n"
            "755 regular file jb_overlay/etc/autostart_wrap.sh\n"
            "644 regular file jb_overlay/config.ini\n"
            "755 regular file jb_overlay/autostart.sh\n"
            "755 directory jb_overlay/bin\n"
            "755 regular file jb_overlay/bin/df\n"
            "same-content\n"
            "AUTOSTART_WAIT_NETWORK=1\n"
            "AUTOSTART_WAIT_USB=0\n");
}

// The command's status, streams and input pass through unchanged; output
// larger than a pipe on both streams at once does not stall.
TEST(SimPlayer, StatusAndStreamsPassThrough) {
  struct row {
    const char* script;
    const char* input;
    int status;
    const char* out;
    const char* err;
  };
  const row rows[] = {
      {"echo out; echo err >&2", "", 0, "out\n", "err\n"},
      {"exit 3", "", 3, "", ""},
      {"printf partial; exit 255", "", 255, "partial", ""},
      {"cat", "line 1\nline 2 without newline", 0, "line 1\nline 2 without newline", ""},
      {"kill -TERM $$", "", 128 + 15, "", ""},
      {"kill -KILL $$", "", 128 + 9, "", ""},
  };
  for (const row& c : rows) {
    sim_options o = script(c.script);
    o.stdin_text = c.input;
    sim_result r = sim_run({}, o);
    EXPECT_EQ(r.status, c.status) << c.script << "\n" << r;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
  }

  sim_result big = sim_sh("yes e | head -c 300000 >&2 & yes o | head -c 200000; wait");
  ASSERT_EQ(big.status, 0);
  EXPECT_EQ(big.out.size(), 200000u);
  EXPECT_EQ(big.err.size(), 300000u);
  EXPECT_EQ(big.out.find_first_not_of("o\n"), std::string::npos);
  EXPECT_EQ(big.err.find_first_not_of("e\n"), std::string::npos);
}

// morvia-sim's own failures are 125 (126 and 127 for a command that cannot
// run), each with a message of its own; nothing runs.
TEST(SimPlayer, OwnErrorsHaveTheirOwnStatuses) {
  temp_dir dir;
  struct row {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const row rows[] = {
      {{}, 125, "no command given"},
      {{"--bogus", "true"}, 125, "unknown option: --bogus"},
      {{"--state"}, 125, "--state needs a directory"},
      {{"--state=", "true"}, 125, "--state needs a directory"},
      {{"--state", dir.path(), "--state", dir.path(), "true"}, 125, "--state given twice"},
      {{"--state", dir / "missing/boot", "true"}, 125, "cannot create the state directory"},
      {{"--native", "home", "--native", "home", "--native", "home", "true"},
       125,
       "--native given more than twice"},
      {{"native", "status"}, 125, "no fake native program runs here"},
      {{"native"}, 125, "native needs exactly one word"},
      {{"shell", "-c", "true"}, 125, "shell takes no arguments"},
      {{"--", "/nonexistent/program"}, 127, "/nonexistent/program: No such file or directory"},
      {{"--", "no-such-program-on-path"}, 127, "no-such-program-on-path: No such file"},
      {{"--", "shell"}, 127, "shell: No such file"},
      {{"--", "/mnt/ubi_boot/jb_overlay/config.ini"}, 126, "Permission denied"},
      {{"--bind"}, 125, "--bind needs a directory"},
      {{"--bind", "/usr/share:/var/x", "true"}, 125, "PATH must lie below /mnt, /tmp"},
      {{"--bind", "/usr/share:/tmp", "true"}, 125, "PATH must lie below /mnt, /tmp"},
      {{"--bind", "/usr/share:/mnt/ubi_boot/x", "true"}, 125, "may not lie in the boot partition"},
      {{"--bind", "/usr/share:/tmp/morvia-sim/share/x", "true"}, 125, "the simulator's own"},
      {{"--bind", "/usr/share:/tmp/a/../b", "true"}, 125, "an absolute path without"},
      {{"--bind", "/usr/share:/tmp/a", "--bind", "/usr/share:/tmp/a/b", "true"},
       125,
       "overlaps an earlier --bind"},
      {{"--bind", dir / "missing:/tmp/a", "true"}, 125, "--bind: cannot open the directory"},
  };
  for (const row& c : rows) {
    sim_result r = sim_invoke(c.args);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("morvia-sim: ", 0), 0u) << r;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r;
  }
  EXPECT_FALSE(exists(dir / "missing"));
}

// --help tells every form, option and in-player command, with examples, on
// standard output.
TEST(SimPlayer, HelpDescribesEveryFormWithExamples) {
  for (const char* word : {"--help", "-h"}) {
    sim_result help = sim_invoke({word});
    EXPECT_EQ(help.status, 0) << help;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Usage: morvia-sim [OPTION]... [--] COMMAND [ARG...]\n", 0), 0u)
        << help;
    for (const char* part :
         {"morvia-sim [OPTION]... shell", "morvia-sim native MODE|WORD", "--state DIR",
          "--native MODE", "--bind DIR[:PATH]", "morvia-sim native status",
          "morvia-sim app INSTRUCTION [RELEASE]", "morvia-sim app clear", "morvia-sim app status",
          "never-ready", "keep-lock NAME", "silent-until-login", "must run as root",
          "\nExamples:\n  sudo morvia-sim --native home shell\n", "Exit status:"}) {
      EXPECT_NE(help.out.find(part), std::string::npos) << part;
    }
  }
}

// Without root, or without namespaces, morvia-sim says why and what to do,
// and exits 125 without starting anything.
TEST(SimPlayer, NotRootOrNoNamespacesIsExplained) {
  const std::string setpriv = "/usr/bin/setpriv";
  ASSERT_TRUE(exists(setpriv));
  sim_result user = sim_invoke_at(
      setpriv, {"--reuid=nobody", "--regid=nogroup", "--clear-groups", sim_bin(), "--", "true"});
  EXPECT_EQ(user.status, 125) << user;
  EXPECT_EQ(user.out, "");
  EXPECT_EQ(user.err.rfind("morvia-sim: must run as root: ", 0), 0u) << user;
  EXPECT_NE(user.err.find("sudo morvia-sim"), std::string::npos) << user;

  // Root without CAP_SYS_ADMIN stands for a container that forbids namespaces.
  sim_result capless =
      sim_invoke_at(setpriv, {"--bounding-set=-sys_admin", sim_bin(), "--", "true"});
  EXPECT_EQ(capless.status, 125) << capless;
  EXPECT_EQ(capless.out, "");
  EXPECT_EQ(capless.err.rfind("morvia-sim: cannot create the player's namespaces: Operation "
                              "not permitted\n",
                              0),
            0u)
      << capless;
  EXPECT_NE(capless.err.find("CAP_SYS_ADMIN"), std::string::npos) << capless;
  EXPECT_NE(capless.err.find("--privileged"), std::string::npos) << capless;
}

// --bind shows a host directory inside the player, read-write, at its own path
// even where the player overlays that path, or at another path below the
// player's memory file systems.
TEST(SimPlayer, BindShowsAHostDirectory) {
  temp_dir hidden("/tmp");
  temp_dir other;
  write_file(hidden / "from-host", "host\n", 0644);
  sim_result r = sim_invoke(
      {"--bind", hidden.path() + "/", "--bind", other.path() + ":/mnt/elsewhere/deep", "--", "sh",
       "-c",
       "cat \"$1/from-host\" && echo player > \"$1/from-player\" &&\n"
       "echo deep > /mnt/elsewhere/deep/file && stat -c %a /mnt/elsewhere && echo /mnt/*",
       "sh", hidden.path()});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "host\n755\n/mnt/elsewhere /mnt/ubi_boot\n");
  EXPECT_EQ(read_file(hidden / "from-player"), "player\n");
  EXPECT_EQ(read_file(other / "file"), "deep\n");
}

// A build tree under a path the player overlays with a memory file system (a
// checkout under /tmp): the player still brings in what its programs need,
// the tools, the overlay fixture, the fake native program and the publisher
// key, which morvia-pack finds at the player's fixed place.
TEST(SimPlayer, WorksFromABuildTreeUnderAnOverlaidPath) {
  temp_dir tree("/tmp");
  const std::string bin = tree / "bin";
  const std::string share = tree / "share/morvia-sim";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  for (const char* program : {"morvia-sim", "morvia-install-sim", "morvia-pack"}) {
    ASSERT_EQ(std::system(("cp '" + sim_bin(program) + "' '" + bin + "/'").c_str()), 0);
  }
  const std::string built = std::string(MORVIA_BUILD_DIR) + "/share/morvia-sim";
  copy_dir(built + "/overlay", share + "/overlay");
  copy_dir(built + "/native", share + "/native");
  for (const char* key : {"publisher-key.pem", "publisher-public.pem"}) {
    write_file(share + "/" + key, read_file(built + "/" + key), 0600);
  }

  // $1: the copied tree, hidden in the player by its /tmp. $2: the build tree
  // whose key morvia-pack was built to use, hidden here on purpose.
  const std::string script =
      "[ -e \"$1\" ] && echo the tree is visible\n"
      "if [ -e \"$2\" ]; then mount -t tmpfs hidden \"$2\" || exit 99; fi\n"
      "morvia-pack demo-app /tmp/app &&\n"
      "morvia-pack package --release 0123456789abcdef0123456789abcdef /tmp/app /tmp/pkg &&\n"
      "openssl dgst -sha256 -verify /tmp/morvia-sim/share/publisher-public.pem \\\n"
      "  -signature /tmp/pkg/manifest.sig /tmp/pkg/manifest.json &&\n"
      "morvia-install --service-home && echo at home &&\n"
      "ls /mnt/ubi_boot/jb_overlay/etc\n";
  sim_result r = sim_invoke_at(bin + "/morvia-sim", {"--native", "home", "--", "sh", "-c", script,
                                                     "sh", tree.path(), MORVIA_BUILD_DIR});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "Verified OK\nat home\nautostart_wrap.sh\n") << r;
}

// `morvia-sim shell` reads commands from its input when that is not a terminal.
// Its prompt says it runs in a player (bash reads PS1 from its environment).
TEST(SimPlayer, ShellRunsInThePlayer) {
  sim_result r = sim_invoke({"shell"},
                            "echo \"$$\"; tr '\\0' '\\n' < /proc/$$/environ | grep '^PS1='\n"
                            "test -d /mnt/ubi_boot/jb_overlay && exit 7\n");
  EXPECT_EQ(r.status, 7) << r;
  EXPECT_EQ(r.out, "2\nPS1=(simulated player) \\w# \n");
  EXPECT_EQ(r.err, "");
}

// `morvia-sim app` writes the demo application's behaviour file, one checked
// instruction per call; `clear` makes it well-behaved again. Outside a player
// it, like `native`, refuses.
TEST(SimPlayer, AppInstructionsReachTheBehaviourFile) {
  const std::string release = "0123456789abcdef0123456789abcdef";
  sim_result r = sim_sh(
      "f=/tmp/morvia-sim/app-behaviour\n"
      "morvia-sim app status; test -e $f || echo absent\n"
      "morvia-sim app never-ready && morvia-sim app keep-lock web-supervisor.lock &&\n"
      "morvia-sim app access-mode 7 " +
      release +
      " && morvia-sim app entry-exit-1 && cat $f && echo -- &&\n"
      "morvia-sim app status && morvia-sim app clear && test ! -e $f && morvia-sim app clear &&\n"
      "echo cleared\n");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "absent\nnever-ready\nkeep-lock web-supervisor.lock\naccess-mode 7 " + release +
                       "\nentry-exit-1\n--\nnever-ready\nkeep-lock web-supervisor.lock\n"
                       "access-mode 7 " +
                       release + "\nentry-exit-1\ncleared\n");

  struct refusal {
    std::vector<std::string> words;
    const char* message;
  };
  const refusal refusals[] = {
      {{"never-ready-now"}, "unknown instruction 'never-ready-now'; known: never-ready,"},
      {{"keep-lock"}, "keep-lock needs NAME"},
      {{"keep-lock", "../x"}, "is not a file name in the application's config directory"},
      {{"access-mode", "256"}, "'256' is not a whole number 0..255"},
      {{"playing", "0123"}, "'0123' is not a release identifier"},
      {{"playing", release, "x"}, "one instruction at a time"},
      {{"clear", "now"}, "clear takes no arguments"},
  };
  for (const refusal& c : refusals) {
    std::vector<std::string> argv = {"morvia-sim", "app"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    sim_options o;
    o.script = "\"$@\"; s=$?; test -e /tmp/morvia-sim/app-behaviour && echo written; exit $s";
    sim_result bad = sim_run(argv, o);
    EXPECT_EQ(bad.status, 125) << bad;
    EXPECT_EQ(bad.out, "") << bad;
    EXPECT_EQ(bad.err.rfind("morvia-sim: app: ", 0), 0u) << bad;
    EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad;
  }

  for (const std::vector<std::string>& outside :
       {std::vector<std::string>{"app", "never-ready"}, std::vector<std::string>{"app", "status"},
        std::vector<std::string>{"native", "status"}}) {
    sim_result host = sim_invoke(outside);
    EXPECT_EQ(host.status, 125) << host;
    EXPECT_NE(host.err.find("not inside a simulated player"), std::string::npos) << host;
  }
}

// Whatever COMMAND leaves running ends with it, even a process in a session
// of its own that ignores the usual signals; sim_run returning at all shows
// that nothing kept the output pipes open.
TEST(SimPlayer, ProcessesLeftBehindEndWithTheCommand) {
  const std::string marker = unique_name("orphan");
  sim_result r = sim_run(
      {marker}, script("setsid sh -c 'trap \"\" HUP INT TERM; while :; do sleep 1; done' \"$1\" &\n"
                       "sleep 0.2; kill -0 $! && echo alive\n"));
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "alive\n");
  EXPECT_EQ(host_processes_with(marker), 0);
}

// A player that outlives its deadline is killed with everything in it, and
// the test that ran it fails instead of hanging. The deadline leaves a loaded
// machine time to start the player and print the first line.
TEST(SimPlayer, DeadlineKillsThePlayerAndFailsTheTest) {
  static std::string marker;
  static sim_result r;
  marker = unique_name("stuck");
  EXPECT_NONFATAL_FAILURE(
      r = sim_invoke({"--", "sh", "-c", "echo started; sleep 100; exit 0", marker}, "", 3000),
      "did not finish within 3000 ms");
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "started\n");
  // The player dies with morvia-sim, but not in the same instant.
  const int64_t deadline = mono_ms() + 10000;
  while (host_processes_with(marker) != 0 && mono_ms() < deadline) sleep_ms(20);
  EXPECT_EQ(host_processes_with(marker), 0);
}

// Players without a state directory share nothing with each other or with
// the host.
TEST(SimPlayer, FreshPlayersShareNothing) {
  const std::string name = unique_name("file");
  for (int run = 0; run < 2; ++run) {
    sim_result r =
        sim_run({name}, script("for d in /mnt/ubi_boot /mnt /tmp /dev/shm /usr/local/bin; do\n"
                               "  [ -e \"$d/$1\" ] && echo \"seen $d\"; echo x > \"$d/$1\"\n"
                               "done; echo done\n"));
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "done\n") << "run " << run;
  }
  for (const char* d : {"/mnt", "/tmp", "/dev/shm", "/usr/local/bin"}) {
    EXPECT_FALSE(exists(std::string(d) + "/" + name)) << d;
  }
}

// The fixture class: one boot partition for all runs of a test, kept between
// them and reachable from the host; everything else is fresh in each run.
class SimBootPartition : public sim_test {};

TEST_F(SimBootPartition, BootPartitionPersistsAndNothingElse) {
  EXPECT_EQ(boot_mode("jb_overlay/config.ini"), 0644);
  EXPECT_EQ(boot_mode("jb_overlay/etc/autostart_wrap.sh"), 0755);
  EXPECT_EQ(read_boot("jb_overlay/config.ini"), read_file(kFixture + "/jb_overlay/config.ini"));

  sim_result first = sh(
      "echo kept > /mnt/ubi_boot/kept; echo lost > /tmp/lost; echo lost > /dev/shm/lost\n"
      "sed -i s/AUTOSTART_WAIT_USB=0/AUTOSTART_WAIT_USB=1/ /mnt/ubi_boot/jb_overlay/config.ini\n");
  ASSERT_EQ(first.status, 0) << first;
  EXPECT_EQ(read_boot("kept"), "kept\n");
  write_boot("from-host", "host\n", 0600);

  // A non-empty state directory is never refilled: the edited config.ini stays.
  sim_result second =
      sh("cat /mnt/ubi_boot/kept /mnt/ubi_boot/from-host\n"
         "stat -c %a /mnt/ubi_boot/from-host\n"
         "echo /tmp/* /dev/shm/*\n"
         "grep AUTOSTART_WAIT_USB= /mnt/ubi_boot/jb_overlay/config.ini\n");
  ASSERT_EQ(second.status, 0) << second;
  EXPECT_EQ(sim_hide_checkout(second.out),
            "kept\nhost\n600\n/tmp/morvia-sim /dev/shm/*\nAUTOSTART_WAIT_USB=1\n");

  // A player without the state directory sees none of it.
  sim_result fresh =
      sim_sh("ls /mnt/ubi_boot; grep AUTOSTART_WAIT_USB= /mnt/ubi_boot/jb_overlay/config.ini");
  ASSERT_EQ(fresh.status, 0) << fresh;
  EXPECT_EQ(fresh.out, "jb_overlay\nAUTOSTART_WAIT_USB=0\n");
}

// A state directory keeps the boot partition wherever it lives, also under a
// path the player overlays with its own memory file system, and by a relative
// name.
TEST(SimStateDir, StateDirectoryUnderAnOverlaidPath) {
  temp_dir host("/tmp");
  const std::string state = host / "boot";
  sim_result first = sim_invoke({"--state", state, "--", "sh", "-c",
                                 "echo kept > /mnt/ubi_boot/kept && echo lost > /tmp/lost"});
  ASSERT_EQ(first.status, 0) << first;
  EXPECT_EQ(read_file(state + "/kept"), "kept\n");
  EXPECT_TRUE(exists(state + "/jb_overlay/etc/autostart_wrap.sh"));

  ASSERT_EQ(::chdir(host.path().c_str()), 0);
  sim_result second =
      sim_invoke({"--state", "boot", "--", "sh", "-c", "cat /mnt/ubi_boot/kept; ls /tmp"});
  ASSERT_EQ(::chdir(MORVIA_BUILD_DIR), 0);
  ASSERT_EQ(second.status, 0) << second;
  EXPECT_EQ(second.out, "kept\nmorvia-sim\n");
}

TEST(SimStateDir, NonEmptyStateDirectoryIsUsedAsItIs) {
  temp_dir dir;
  write_file(dir / "other", "other\n", 0644);
  sim_options o = script("ls -A /mnt/ubi_boot");
  o.state_dir = dir.path();
  sim_result r = sim_run({}, o);
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "other\n");
  EXPECT_FALSE(exists(dir / "jb_overlay"));
}

// The overlay's wrapper honours config.ini's switches and runs autostart.sh;
// its df lists a USB disk the way the boot scripts look for one.
TEST_F(SimBootPartition, OverlayWrapperAndDfBehaveLikeTheDevice) {
  write_boot("jb_overlay/autostart.sh", "#!/bin/sh\necho autostart ran\n", 0755);
  const char* kWrap = "/mnt/ubi_boot/jb_overlay/etc/autostart_wrap.sh";

  write_boot("jb_overlay/config.ini", "AUTOSTART_WAIT_NETWORK=0\nAUTOSTART_WAIT_USB=0\n");
  sim_result no_wait = sh(std::string("sh ") + kWrap + " && cat /tmp/autostart.log");
  ASSERT_EQ(no_wait.status, 0) << no_wait;
  EXPECT_EQ(no_wait.out, "autostart ran\n");

  // Switched on and nothing to wait for: autostart.sh has not run 1.5 s later.
  write_boot("jb_overlay/config.ini",
             "AUTOSTART_WAIT_NETWORK = '1'  # wait\nAUTOSTART_WAIT_USB=0\n");
  sim_result waiting =
      sh(std::string("sh ") + kWrap + " & sleep 1.5; cat /tmp/autostart.log 2>/dev/null; echo end");
  ASSERT_EQ(waiting.status, 0) << waiting;
  EXPECT_EQ(waiting.out, "end\n");

  // Both switched on, with a default route and a USB disk present: no delay.
  write_boot("jb_overlay/config.ini", "AUTOSTART_WAIT_NETWORK = '1'\nAUTOSTART_WAIT_USB=\"1\"\n");
  sim_result present =
      sh("df=/mnt/ubi_boot/jb_overlay/bin/df\n"
         "$df | grep -c /dev/sda1\n"
         "ip route add default dev lo && mkdir /mnt/sda1 &&\n"
         "mount -t tmpfs -o size=1024k /dev/sda1 /mnt/sda1 || exit 1\n"
         "$df | sed -n '1p; /^\\/dev\\/sda1 /p'\n" +
         std::string("sh ") + kWrap + " && cat /tmp/autostart.log\n");
  ASSERT_EQ(present.status, 0) << present;
  EXPECT_EQ(present.out,
            "0\n"
            "Filesystem           1K-blocks      Used Available Use% Mounted on\n"
            "/dev/sda1                 1024         0      1024   0% /mnt/sda1\n"
            "autostart ran\n");
}
