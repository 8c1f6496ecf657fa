#include "package/signature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "fixture.h"
#include "package/profile_key.h"
#include "support/exec_probe.h"
#include "tree/private_ns.h"

namespace {

std::string profile_key() {
  return std::string(reinterpret_cast<const char*>(morvia_public_key), morvia_public_key_size);
}

// A package signed with the simulator's key, its manifest and signature
// private as an update file's payload holds them.
void signed_package(const temp_dir& dir) {
  standard_package().write(dir.path(), true);
  sign_manifest(dir.path(), SIM_KEY);
}

// morvia_verify_signature in a child of its own, given at most 20 seconds: a
// check that hangs is a failure of the test, not a stuck suite. -1 when it
// did not finish (the child is then killed).
int verify_within_deadline(const temp_dir& dir) {
  pid_t child = ::fork();
  if (child == 0) {
    unique_fd fd = dir.open();
    ::_exit(morvia_verify_signature(fd.get()));
  }
  if (child < 0) return -1;
  for (int waited_ms = 0; waited_ms < 20000; waited_ms += 50) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::poll(nullptr, 0, 50);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

TEST(Signature, Table) {
  struct sig_case {
    const char* what;
    std::function<void(const temp_dir&)> change;  // after signing; may be empty
    int result;
  };
  const sig_case cases[] = {
      {"valid", {}, 1},
      {"manifest changed after signing",
       [](const temp_dir& d) {
         write_file(d / "manifest.json", read_file(d / "manifest.json") + " ");
       },
       0},
      {"signature absent", [](const temp_dir& d) { ::unlink((d / "manifest.sig").c_str()); }, 0},
      {"signature truncated",
       [](const temp_dir& d) {
         write_file(d / "manifest.sig", read_file(d / "manifest.sig").substr(0, 255));
       },
       0},
      {"signed with another key", [](const temp_dir& d) { sign_manifest(d.path(), OTHER_KEY); }, 0},
      {"manifest absent", [](const temp_dir& d) { ::unlink((d / "manifest.json").c_str()); }, 0},
      {"public.pem present but not private",
       [](const temp_dir& d) { write_file(d / "public.pem", "old", 0644); }, 0},
      {"stale private public.pem is replaced",
       [](const temp_dir& d) { write_file(d / "public.pem", "stale", 0600); }, 1},
      // The files openssl reads must be private regular files with one link;
      // each of these holds the valid bytes and is still refused.
      {"signature is a link to the valid signature",
       [](const temp_dir& d) {
         ::rename((d / "manifest.sig").c_str(), (d / "real.sig").c_str());
         ASSERT_EQ(::symlink("real.sig", (d / "manifest.sig").c_str()), 0);
       },
       0},
      {"manifest is a link to the signed manifest",
       [](const temp_dir& d) {
         ::rename((d / "manifest.json").c_str(), (d / "real.json").c_str());
         ASSERT_EQ(::symlink("real.json", (d / "manifest.json").c_str()), 0);
       },
       0},
      {"signature has a second link",
       [](const temp_dir& d) {
         ASSERT_EQ(::link((d / "manifest.sig").c_str(), (d / "copy.sig").c_str()), 0);
       },
       0},
      {"manifest has a second link",
       [](const temp_dir& d) {
         ASSERT_EQ(::link((d / "manifest.json").c_str(), (d / "copy.json").c_str()), 0);
       },
       0},
      {"signature readable by others",
       [](const temp_dir& d) { ::chmod((d / "manifest.sig").c_str(), 0644); }, 0},
      {"manifest writable by the group",
       [](const temp_dir& d) { ::chmod((d / "manifest.json").c_str(), 0620); }, 0},
      {"signature owned by another user",
       [](const temp_dir& d) { ASSERT_EQ(::chown((d / "manifest.sig").c_str(), 1234, 1234), 0); },
       0},
      {"signature is a directory",
       [](const temp_dir& d) {
         ::unlink((d / "manifest.sig").c_str());
         ::mkdir((d / "manifest.sig").c_str(), 0700);
       },
       0},
      // A FIFO would hold openssl (and this program) until somebody writes it.
      {"signature is a FIFO",
       [](const temp_dir& d) {
         ::unlink((d / "manifest.sig").c_str());
         ASSERT_EQ(::mkfifo((d / "manifest.sig").c_str(), 0600), 0);
       },
       0},
      {"manifest is a FIFO",
       [](const temp_dir& d) {
         ::unlink((d / "manifest.json").c_str());
         ASSERT_EQ(::mkfifo((d / "manifest.json").c_str(), 0600), 0);
       },
       0},
  };
  ASSERT_EQ(profile_key().size(), 451u);
  for (const sig_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    signed_package(dir);
    if (c.change) c.change(dir);
    EXPECT_EQ(verify_within_deadline(dir), c.result);
    if (c.result) {
      // The key stays for the caller to remove, as a private file.
      struct stat st {};
      ASSERT_EQ(::lstat((dir / "public.pem").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(read_file(dir / "public.pem"), profile_key());
      EXPECT_TRUE(exists(dir / "manifest.sig"));
    }
  }
}

// The caller's environment does not reach openssl: a configuration named by
// OPENSSL_CONF that loads no usable provider would make every valid signature
// fail (and another could load modules into the verifier).
TEST(Signature, CallersOpensslConfigurationIsIgnored) {
  temp_dir dir;
  signed_package(dir);
  const std::string conf = dir / "null-provider.cnf";
  write_file(conf,
             "openssl_conf = init\n[init]\nproviders = providers\n"
             "[providers]\nnull = null\n[null]\nactivate = 1\n");
  ::setenv("OPENSSL_CONF", conf.c_str(), 1);
  int result = verify_within_deadline(dir);
  ::unsetenv("OPENSSL_CONF");
  EXPECT_EQ(result, 1);
}

// A stand-in for /usr/bin/openssl in a private mount namespace reports what
// it was started with. block makes it wait until it is killed.
struct fake_run {
  std::string report;  // the stand-in's report; empty when it never ran
  bool outlived = false;
};

std::string report_of_fake() {
  unique_fd fd(::open("/mnt/openssl-report", O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return "";
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

pid_t pid_in(const std::string& report) {
  return report.rfind("pid ", 0) == 0 ? static_cast<pid_t>(std::atoi(report.c_str() + 4)) : 0;
}

// Reaps what the namespace's first process inherited until pid is gone or
// the time is up; true when it went.
bool reaped_within(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    int status = 0;
    pid_t got = ::waitpid(-1, &status, WNOHANG);
    if (got == pid) return true;
    if (got <= 0) ::poll(nullptr, 0, 20);
  }
  return false;
}

std::optional<fake_run> run_with_fake(const temp_dir& package, bool block) {
  temp_dir mnt;
  auto out = run_isolated(mnt.path(), [&]() -> std::string {
    if (::mount(FAKE_OPENSSL, "/usr/bin/openssl", nullptr, MS_BIND, nullptr) != 0) return "";
    if (block) write_file("/mnt/openssl-block", "");
    if (!block) {
      unique_fd fd = package.open();
      morvia_verify_signature(fd.get());
      return "R" + report_of_fake();
    }
    // The installer is killed while openssl runs.
    pid_t installer = ::fork();
    if (installer == 0) {
      unique_fd fd = package.open();
      ::_exit(morvia_verify_signature(fd.get()));
    }
    std::string report;
    for (int waited = 0; waited < 20000 && pid_in(report) == 0; waited += 20) {
      ::poll(nullptr, 0, 20);
      report = report_of_fake();
    }
    ::kill(installer, SIGKILL);
    ::waitpid(installer, nullptr, 0);
    pid_t fake = pid_in(report);
    if (fake == 0) return "";
    bool gone = reaped_within(fake, 5000);
    if (!gone) {
      ::kill(fake, SIGKILL);
      reaped_within(fake, 5000);
    }
    return std::string(gone ? "R" : "O") + report;
  });
  if (!out || out->empty()) return std::nullopt;
  return fake_run{out->substr(1), (*out)[0] == 'O'};
}

// The fake is built for the test program's machine and started by the
// verifier's exec.
constexpr char kNoFakeUnderEmulator[] =
    "qemu-user cannot start the fake openssl: it hands the verifier's exec to the host kernel, "
    "which has no binfmt_misc handler for this machine";

std::vector<std::string> lines_with(const std::string& report, const std::string& tag) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < report.size()) {
    size_t end = report.find('\n', at);
    if (end == std::string::npos) end = report.size();
    std::string line = report.substr(at, end - at);
    if (line.rfind(tag + " ", 0) == 0) out.push_back(line.substr(tag.size() + 1));
    at = end + 1;
  }
  return out;
}

// openssl gets a fixed environment and exactly its five descriptors: the
// manifest as standard input, /dev/null as output and error, the checked
// signature and key; nothing the caller inherited or left open.
TEST(Signature, OpensslGetsOnlyItsEnvironmentAndDescriptors) {
  if (!starts_own_machine_programs()) GTEST_SKIP() << kNoFakeUnderEmulator;
  temp_dir dir;
  signed_package(dir);
  // What a careless caller could hand down: a descriptor without
  // close-on-exec, and its own variables.
  int leaked = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(leaked, 0);
  ::setenv("OPENSSL_CONF", "/nonexistent.cnf", 1);
  ::setenv("MORVIA_TEST_MARKER", "1", 1);
  std::optional<fake_run> run = run_with_fake(dir, false);
  ::unsetenv("OPENSSL_CONF");
  ::unsetenv("MORVIA_TEST_MARKER");
  ::close(leaked);
  ASSERT_TRUE(run.has_value());
  ASSERT_FALSE(run->report.empty());

  EXPECT_EQ(lines_with(run->report, "env"),
            (std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C"}));
  const std::vector<std::string> fds = lines_with(run->report, "fd");
  ASSERT_EQ(fds.size(), 5u) << run->report;
  EXPECT_EQ(fds[0], "0 " + dir / "manifest.json");
  EXPECT_EQ(fds[1], "1 /dev/null");
  EXPECT_EQ(fds[2], "2 /dev/null");
  EXPECT_EQ(fds[3], "3 " + dir / "manifest.sig");
  EXPECT_EQ(fds[4], "4 " + dir / "public.pem");
  EXPECT_EQ(lines_with(run->report, "arg"),
            (std::vector<std::string>{"dgst", "-sha256", "-verify", "/proc/self/fd/4", "-signature",
                                      "/proc/self/fd/3"}));
}

// A verifier never outlives the program that started it.
TEST(Signature, OpensslDiesWithAKilledProgram) {
  if (!starts_own_machine_programs()) GTEST_SKIP() << kNoFakeUnderEmulator;
  temp_dir dir;
  signed_package(dir);
  std::optional<fake_run> run = run_with_fake(dir, true);
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->outlived) << run->report;
}

TEST(Signature, ProfileKeyIsTheSimulatorsPublicHalf) {
  EXPECT_EQ(profile_key(), read_file(SIM_PUBLIC_KEY));
}

TEST(Signature, NegativeHandle) {
  EXPECT_EQ(morvia_verify_signature(-1), 0);
}

}  // namespace
