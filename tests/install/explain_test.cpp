// MORVIA_EXPLAIN=1: a failed run adds INSTALL_WHY lines right after its
// INSTALL_ERROR line (the update forms, which print no error line, write them
// alone) naming the failed call or refused check, the file by its full path,
// the errno text and the settings reason; without the variable every stream
// and the exit status stay exactly as they were. Each case runs the same
// command twice in one player, without and with the variable, from the same
// state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install/install_fixture.h"
#include "support/tmpdir.h"

namespace {

struct outcome {
  int status = -1;
  std::string out;
  std::string err;
};

struct explain_case {
  const char* name;
  std::string before;   // shell, in the player, before each run
  std::string command;  // shell, run twice
  std::string after;    // shell, in the same player, after both runs
  std::string error;    // the INSTALL_ERROR line (with its line feed); "" for the update forms
  std::vector<std::string> why;
  // The runs write where free space and the number of calls vary, so their
  // other lines are not compared.
  bool volatile_lines = false;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

class Explain : public install_player {
 protected:
  // Runs the case's command without and with MORVIA_EXPLAIN=1 in one player
  // and checks both runs against the case.
  void expect_case(const explain_case& c) {
    SCOPED_TRACE(c.name);
    const std::string dir = sim_path(scratch());
    std::string script;
    for (const char* run : {"plain", "explained"}) {
      script += c.before + "\n";
      const std::string base = dir + "/" + run;
      const std::string env =
          std::string(run) == "explained" ? "MORVIA_EXPLAIN=1" : "MORVIA_EXPLAIN=";
      script += "(export " + env + "; " + c.command + ") >" + base + ".out 2>" + base +
                ".err; echo $? >" + base + ".status\n";
    }
    script += c.after + "\n";
    const sim_result r = player(script);
    ASSERT_EQ(r.status, 0) << r;

    const outcome plain = read_outcome("plain");
    const outcome explained = read_outcome("explained");
    // Unset, nothing changes: the failure's own output and status only.
    EXPECT_EQ(plain.status, 3);
    EXPECT_EQ(plain.err.find("INSTALL_WHY"), std::string::npos) << plain.err;
    EXPECT_EQ(explained.status, plain.status);
    if (c.volatile_lines) {
      ASSERT_EQ(plain.err.rfind(c.error, 0), 0u) << plain.err;
      EXPECT_EQ(explained.err.rfind(c.error + joined(c.why), 0), 0u) << explained.err;
      return;
    }
    EXPECT_EQ(explained.out, plain.out);
    // Set, the explanation follows the error line on the same stream, and
    // everything else is byte for byte the same.
    std::string expected = plain.err;
    if (c.error.empty()) {
      expected = joined(c.why) + plain.err;
    } else {
      const size_t at = plain.err.find(c.error);
      ASSERT_NE(at, std::string::npos) << plain.err;
      expected.insert(at + c.error.size(), joined(c.why));
    }
    EXPECT_EQ(explained.err, expected);
  }

  outcome read_outcome(const std::string& run) const {
    const std::string base = scratch() + "/" + run;
    outcome o;
    o.status = std::stoi(read_file(base + ".status"));
    o.out = read_file(base + ".out");
    o.err = read_file(base + ".err");
    return o;
  }
};

const std::string kInstallError = "INSTALL_ERROR ";
const std::string kSettings = "/mnt/ubi_boot/oppo-morvia/config/active.json";
const std::string kRuntime = "/tmp/oppo-morvia-runtime/app-update";

TEST_F(Explain, FailuresBeforeAnInstallation) {
  const std::string pkg = package(kR1);
  // A copy of the package whose start.sh is not the one its manifest lists.
  const std::string tampered = scratch() + "/tampered";
  ASSERT_EQ(system(("cp -a '" + pkg + "' '" + tampered + "'").c_str()), 0);
  const std::string entry = read_file(tampered + "/start.sh") + "echo edited\n";
  write_file(tampered + "/start.sh", entry, 0700);
  // One byte is no update file, and one open to others is refused before it
  // is read.
  const std::string place = "mkdir -p " + kRuntime + "; chmod 700 " + kRuntime + "; printf x >" +
                            kRuntime + "/package; chmod 644 " + kRuntime + "/package";
  const std::string unsafe_update = "INSTALL_WHY check=private-file-within-limit file=" + kRuntime +
                                    "/package found=regular file, owner 0, mode 0644, 1 link, "
                                    "1 bytes";

  std::vector<explain_case> cases = {
      {"no source: no call failed, the message is the whole reason",
       "",
       "morvia-install --install",
       "",
       kInstallError + "installation rejected\n",
       {"INSTALL_WHY none recorded"}},
      {"a component that is not the manifest's",
       "",
       "morvia-install --install --source " + sim_path(tampered),
       "",
       kInstallError + "package version, file set or digest rejected\n",
       {"INSTALL_WHY check=manifest-size-and-digest file=" + sim_path(tampered) +
        "/start.sh found=" + std::to_string(entry.size()) + " bytes, sha256 " + sha(entry)}},
      {"an update file open to others (inspect)",
       place,
       "morvia-install --ota-inspect --source " + kRuntime,
       "",
       "",
       {unsafe_update}},
      {"an update file open to others (apply)",
       place,
       "morvia-install --ota-apply --source " + kRuntime,
       "",
       "",
       {unsafe_update}},
  };
#ifdef MORVIA_HAVE_CRASHPOINT
  // A full partition while start.sh is written: the install ends in the
  // generic message, and only the explanation says which write failed. A
  // first run stages the release, so that both compared runs start alike.
  const std::string failing_write = sim_path(sim_bin("morvia-crashpoint")) +
                                    " --from 'write:/mnt/ubi_boot/oppo-morvia/.morvia-*' "
                                    "--fail 1:ENOSPC -- morvia-install --install --source " +
                                    sim_path(pkg);
  cases.push_back({"a write that fails with ENOSPC",
                   failing_write + " >/dev/null 2>&1",
                   failing_write,
                   "",
                   kInstallError + "installation rejected\n",
                   {"INSTALL_WHY call=write file=/mnt/ubi_boot/oppo-morvia/start.sh "
                    "error=ENOSPC No space left on device"},
                   true});
#endif
  for (const explain_case& c : cases) expect_case(c);
}

TEST_F(Explain, FailuresOfAnInstallation) {
  const std::string pkg = package(kR1);
  installed(pkg);
  const std::string reinstall = "morvia-install --install --source " + sim_path(pkg);
  const std::string unsafe_lease =
      "INSTALL_WHY check=private-file file=/mnt/ubi_boot/oppo-morvia/install.lock "
      "found=regular file, owner 0, mode 0644, 1 link, 0 bytes";
  const std::string lease_error =
      kInstallError + "another installer or unsafe installation lease\n";
  const std::string settings_error =
      kInstallError + "existing private configuration rejected; it was preserved\n";
  const std::string secret = "pa55-never-printed";
  const std::string account_without_user =
      R"({"schema_version":1,"generation":"0123456789abcdef0123456789abcdef",)"
      R"("server":"http://media.local","server_id":"s1","user_id":"u1",)"
      R"("token":"abcdefghijklmnopqrstuvwxyz","username":"viewer","shares":[{"id":1,)"
      R"("name":"films","protocol":"smb","server":"10.0.0.2","root":"films",)"
      R"("directory":"","prefix":"","guest":false,"password":")" +
      secret + R"("}],"interface":{"language":"en","motion":"standard"}})";
  const std::string settings =
      "printf '%s' '" + account_without_user + "' >" + kSettings + "; chmod 600 " + kSettings;

  const explain_case cases[] = {
      {"install with a lease file open to others",
       "chmod 644 $ROOT/install.lock",
       reinstall,
       "chmod 600 $ROOT/install.lock",
       lease_error,
       {unsafe_lease}},
      {"uninstall with a lease file open to others",
       "chmod 644 $ROOT/install.lock",
       "morvia-install --uninstall",
       "chmod 600 $ROOT/install.lock",
       lease_error,
       {unsafe_lease}},
      {"stop with a lease file open to others",
       "chmod 644 $ROOT/install.lock",
       "morvia-install --stop",
       "chmod 600 $ROOT/install.lock",
       lease_error,
       {unsafe_lease}},
      {"settings open to others",
       "printf '{}' >" + kSettings + "; chmod 644 " + kSettings,
       reinstall,
       "rm " + kSettings,
       settings_error,
       {"INSTALL_WHY check=private-file-within-limit file=" + kSettings +
            " found=regular file, owner 0, mode 0644, 1 link, 2 bytes",
        "INSTALL_WHY settings=" + kSettings +
            " refused=unsafe-or-unreadable-file member=- reason=none recorded"}},
      {"settings that are not JSON",
       "printf '{]' >" + kSettings + "; chmod 600 " + kSettings,
       reinstall,
       "rm " + kSettings,
       settings_error,
       {"INSTALL_WHY settings=" + kSettings +
        " refused=not-strict-json member=- reason=none recorded"}},
      // The reason and the member's key, never a value: the password must not
      // appear.
      {"settings with an SMB share without its account",
       settings,
       reinstall,
       "rm " + kSettings,
       settings_error,
       {"INSTALL_WHY settings=" + kSettings +
        " refused=values member=shares reason=请输入 SMB 账号。"}},
  };
  for (const explain_case& c : cases) {
    expect_case(c);
    EXPECT_EQ(read_file(scratch() + "/explained.err").find(secret), std::string::npos);
    EXPECT_EQ(read_file(scratch() + "/explained.out").find(secret), std::string::npos);
  }
}

}  // namespace
