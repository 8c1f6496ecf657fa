// morvia-pack verify, info and keygen on the host, and reproducible output
// of package and update: run as programs on real files.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "fixture.h"
#include "package/manifest.h"
#include "support/tmpdir.h"
#include "update/container.h"

namespace {

// Path of the morvia-pack program, built from the MORVIA_BIN_DIR macro given at compile time;
// every test here runs this program.
const std::string kPack = std::string(MORVIA_BIN_DIR) + "/morvia-pack";
constexpr char kVersion[] = "3.1.4-beta.2";

// Outcome of one morvia-pack run. status stays -1 unless run() stores a result; out and err hold
// standard output and error separately, so tests can require one stream to be empty and the other
// to carry the message.
struct split_result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs morvia-pack with standard output and error apart.
split_result pack(const std::vector<std::string>& args) {
  temp_dir t;
  // The shell execs morvia-pack as $0 with the test's arguments as "$@", so no argument is
  // re-parsed. It redirects only descriptor 2 into the file named by ERRFILE. Passing that path
  // through the environment keeps it out of the script text, so no quoting is needed.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$ERRFILE\"", kPack};
  argv.insert(argv.end(), args.begin(), args.end());
  ::setenv("ERRFILE", (t / "err").c_str(), 1);
  // run() collects standard output into r.out. ERRFILE must be set before this call so the shell
  // inherits it. It is removed afterwards so later runs do not see it.
  split_result r;
  r.status = run(argv, &r.out);
  ::unsetenv("ERRFILE");
  // Read after the child has exited. The temp_dir holding the file is still alive here and is
  // removed when the function returns.
  r.err = read_file(t / "err");
  return r;
}

// Lets EXPECT_* messages print the whole result, with status, stdout and stderr, when an assertion
// fails.
std::ostream& operator<<(std::ostream& os, const split_result& r) {
  return os << "status " << r.status << "\nstdout:\n" << r.out << "stderr:\n" << r.err;
}

// Expected stdout of a successful verify. Revision 9 and both strings match the arguments
// shipped_set passes to morvia-pack package.
std::string identity_line() {
  return std::string("{\"version\":\"") + kVersion + "\",\"release\":\"" + kRelease +
         "\",\"revision\":9}\n";
}

// "sha256:" and the digest of the DER form of a public key, computed with
// openssl itself.
std::string openssl_fingerprint(const std::string& public_pem) {
  temp_dir t;
  std::string out;
  // Converts the PEM public key to DER in a scratch file, then digests those bytes. EXPECT is used
  // instead of ASSERT because ASSERT_* only works in functions that return void.
  EXPECT_EQ(run({"/usr/bin/openssl", "pkey", "-pubin", "-in", public_pem, "-outform", "DER", "-out",
                 t / "der"},
                &out),
            0)
      << out;
  return "sha256:" + digest_of(read_file(t / "der"));
}

// A package made by morvia-pack package, its update files in both forms,
// all signed with key (the simulator's when empty).
struct shipped_set {
  // Declared first because members are initialised in declaration order, and src, pkg, stream and
  // zip are all built from root.
  temp_dir root;
  fixture_package p = standard_package();
  std::string src = root / "src";
  std::string pkg = root / "pkg";
  std::string stream = root / "u.upd";
  std::string zip = root / "u.zip";

  // Writes every fixture entry into src with mode 0755. It then builds the package directory from
  // src and both update forms from that package. Each step's output is printed if its exit status
  // is not 0.
  explicit shipped_set(const std::string& key = "") {
    ::mkdir(src.c_str(), 0755);
    for (const fixture_entry& e : p.entries) write_file(src + "/" + e.name, e.content, 0755);
    std::vector<std::string> k;
    if (!key.empty()) k = {"--key", key};
    auto with_key = [&](std::vector<std::string> a) {
      // Puts the key options right after the program and subcommand. For example, {kPack,
      // "update", ...} becomes {kPack, "update", "--key", key, ...}. With an empty key, k is empty
      // and the arguments stay as they were.
      a.insert(a.begin() + 2, k.begin(), k.end());
      return a;
    };
    std::string out;
    EXPECT_EQ(run(with_key({kPack, "package", "--release", kRelease, "--revision", "9", "--version",
                            kVersion, src, pkg}),
                  &out),
              0)
        << out;
    EXPECT_EQ(run(with_key({kPack, "update", "--format", "stream", pkg, stream}), &out), 0) << out;
    EXPECT_EQ(run(with_key({kPack, "update", "--format", "zip", pkg, zip}), &out), 0) << out;
  }
};

// The installer's own update reader (simulator profile) on a copy of file.
int installer_reads(const std::string& file) {
  // The copy goes into a fresh directory under /dev/shm. The reader is handed that directory, with
  // the file named "package", as its input.
  temp_dir rt("/dev/shm");
  ::chmod(rt.path().c_str(), 0700);
  write_file(rt / "package", read_file(file));
  unique_fd dir = rt.open();
  package_record record{};
  ota_update_info info{};
  // Returns ota_read_update's result as is. The refusal test expects 0 for every update file that
  // verify refuses.
  return ota_read_update(dir.get(), &record, &info);
}

void overwrite_byte(const std::string& path, size_t at) {
  std::string bytes = read_file(path);
  ASSERT_LT(at, bytes.size());
  // XOR with the nonzero 0x5A always changes the byte. A file rewritten this way therefore never
  // keeps its original content.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
  write_file(path, bytes, 0644);
}

// substr clamps to the file's length, so asking for a size at or past the end leaves the content
// unchanged.
void truncate_to(const std::string& path, size_t size) {
  write_file(path, read_file(path).substr(0, size), 0644);
}

TEST(PackVerify, AcceptsWhatPackageAndUpdateWriteWithTheInspectLine) {
  shipped_set s;
  for (const std::string& path : {s.pkg, s.stream, s.zip}) {
    SCOPED_TRACE(path);
    // Each of the package directory, the stream file and the ZIP file must exit 0, print only the
    // identity line and write nothing to stderr.
    split_result r = pack({"verify", path});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, identity_line()) << r;
    EXPECT_EQ(r.err, "") << r;
  }
  // The package directory is only read: nothing is added to it.
  std::string listing;
  // ls -A also lists hidden entries. Verify must not leave a public.pem in the package it checked.
  run({"/bin/ls", "-A", s.pkg}, &listing);
  EXPECT_EQ(listing.find("public.pem"), std::string::npos) << listing;
}

// Every refusal: exit 3, the installer's own words first (what --install
// prints, or the status document --ota-apply leaves), then what to change.
// For update files the installer's reader refuses the same file.
TEST(PackVerify, RefusalsNameTheInstallersVerdictAndWhatToChange) {
  // s is signed with the simulator's key and other with OTHER_KEY. The case table builds its
  // inputs from both.
  shipped_set s;
  shipped_set other(OTHER_KEY);
  const std::string rejected = "{\"status\":\"rejected\"}\n";
  const std::string rejected_known = std::string("{\"status\":\"rejected\",\"version\":\"") +
                                     kVersion + "\",\"release\":\"" + kRelease + "\"}\n";
  const std::string install_error = "INSTALL_ERROR package version, file set or digest rejected\n";
  const std::string head = read_file(s.stream).substr(0, 12);
  // Offset where the stream's release files start: the 12-byte head, plus 256, plus a big-endian
  // 16-bit length in head bytes 10 and 11. If those bytes are 0x01 and 0x20, the offset is 12 +
  // 256 + 288 = 556.
  const size_t stream_files =
      12 + 256 +
      ((static_cast<unsigned char>(head[10]) << 8) | static_cast<unsigned char>(head[11]));
  // One refusal: make builds the input inside the case's temp_dir, verdict must equal stderr's
  // first line, and why must appear somewhere in stderr.
  struct refusal {
    const char* what;
    std::function<std::string(const temp_dir&)> make;  // returns PATH
    std::string verdict;                               // first line of stderr
    std::string why;                                   // in the explanation
    bool update_file;
  };
  const std::vector<refusal> cases = {
      {"a text file",
       [](const temp_dir& t) {
         write_file(t / "notes.txt", "release notes\n");
         return t / "notes.txt";
       },
       rejected, "notes.txt is neither a package directory nor an update file", true},
      {"an empty file",
       [](const temp_dir& t) {
         write_file(t / "empty", "");
         return t / "empty";
       },
       rejected, "the file is empty", true},
      {"a stream file cut inside its head",
       [&](const temp_dir& t) {
         write_file(t / "f", read_file(s.stream).substr(0, 100));
         return t / "f";
       },
       rejected, "the file ends inside its head", true},
      {"a stream file cut inside its files",
       [&](const temp_dir& t) {
         // Keeps the head and 40 bytes of release file data, so the manifest can be read. That is
         // why the verdict then carries version and release.
         write_file(t / "f", read_file(s.stream).substr(0, stream_files + 40));
         return t / "f";
       },
       rejected_known, "the file ends before its release files do", true},
      {"a ZIP file cut short",
       [&](const temp_dir& t) {
         const std::string z = read_file(s.zip);
         write_file(t / "f", z.substr(0, z.size() - 10));
         return t / "f";
       },
       rejected, "the ZIP archive has no end record", true},
      {"a stream file with a byte after its files",
       [&](const temp_dir& t) {
         write_file(t / "f", read_file(s.stream) + "x");
         return t / "f";
       },
       rejected_known, "1 byte follows the last release file", true},
      {"a tampered stream file",
       [&](const temp_dir& t) {
         write_file(t / "f", read_file(s.stream));
         // Changes the second byte after the first entry's content length, counted from where the
         // release files start.
         overwrite_byte(t / "f", stream_files + s.p.entries[0].content.size() + 1);
         return t / "f";
       },
       rejected_known,
       "release file morvia-playback does not match its sha256 in the signed manifest", true},
      {"a tampered ZIP file",
       [&](const temp_dir& t) {
         write_file(t / "f", read_file(s.zip));
         const std::string z = read_file(s.zip);
         // Finds entry 3's content in the ZIP bytes and changes its first byte. If the content is
         // not found, find returns npos and the ASSERT_LT in overwrite_byte fails.
         overwrite_byte(t / "f", z.find(s.p.entries[3].content));
         return t / "f";
       },
       rejected_known, "release file emby-client does not match its sha256", true},
      {"a tampered manifest in a stream file",
       [&](const temp_dir& t) {
         std::string bytes = read_file(s.stream);
         const size_t at = bytes.find("\"revision\":9");
         // Offset 11 in "\"revision\":9" is the digit 9. Changing it to 8 edits the signed
         // manifest text, so the signature no longer matches.
         bytes[at + 11] = '8';
         write_file(t / "f", bytes);
         return t / "f";
       },
       rejected, "manifest.sig does not verify with the key", true},
      {"an update file signed with another key", [&](const temp_dir&) { return other.zip; },
       rejected, "manifest.sig does not verify with the key", true},
      {"a tampered package file",
       [&](const temp_dir& t) {
         const std::string dir = t / "pkg";
         run({"/bin/cp", "-a", s.pkg, dir});
         overwrite_byte(dir + "/oppo-osd", 3);
         return dir;
       },
       install_error, "oppo-osd does not match its sha256 in the manifest", false},
      {"a package file that grew",
       [&](const temp_dir& t) {
         const std::string dir = t / "pkg";
         run({"/bin/cp", "-a", s.pkg, dir});
         write_file(dir + "/start.sh", read_file(dir + "/start.sh") + "\n", 0755);
         return dir;
       },
       install_error,
       "start.sh is " + std::to_string(s.p.entries[9].content.size() + 1) +
           " bytes, the manifest says",
       false},
      {"a package without a component",
       [&](const temp_dir& t) {
         const std::string dir = t / "pkg";
         run({"/bin/cp", "-a", s.pkg, dir});
         ::unlink((dir + "/logo.png").c_str());
         return dir;
       },
       install_error, "logo.png is missing from the package", false},
      {"a package whose manifest was edited",
       [&](const temp_dir& t) {
         const std::string dir = t / "pkg";
         run({"/bin/cp", "-a", s.pkg, dir});
         std::string m = read_file(dir + "/manifest.json");
         // Same offset as in the stream case: the digit 9 becomes 7.
         m[m.find("\"revision\":9") + 11] = '7';
         write_file(dir + "/manifest.json", m);
         return dir;
       },
       rejected, "manifest.sig does not verify with the key", false},
      {"a package signed with another key", [&](const temp_dir&) { return other.pkg; }, rejected,
       "manifest.sig does not verify with the key", false},
      {"a package without its signature",
       [&](const temp_dir& t) {
         const std::string dir = t / "pkg";
         run({"/bin/cp", "-a", s.pkg, dir});
         ::unlink((dir + "/manifest.sig").c_str());
         return dir;
       },
       rejected, "manifest.sig is missing", false},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own temp_dir, so cases that copy the package to t / "pkg" do not collide.
    temp_dir t;
    const std::string path = c.make(t);
    split_result r = pack({"verify", path});
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.out, "") << r;
    // Takes stderr up to and including its first newline. With no newline, find gives npos, npos +
    // 1 wraps to 0, and the compared text is empty.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.verdict) << r;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r;
    // Every explanation ends by saying what to change.
    const std::string last = r.err.substr(r.err.rfind("morvia-pack: "));
    EXPECT_TRUE(last.find("build") != std::string::npos || last.find("give") != std::string::npos ||
                last.find("sign") != std::string::npos)
        << r;
    if (c.update_file) {
      // Only update files are read by the installer here. Package directories are checked by
      // verify alone.
      EXPECT_EQ(installer_reads(path), 0);
    }
  }
}

TEST(PackVerify, KeysAndCommandLine) {
  shipped_set other(OTHER_KEY);
  temp_dir t;
  std::string out;
  // Derives the public half of OTHER_KEY, which several checks below pass as --key.
  ASSERT_EQ(
      run({"/usr/bin/openssl", "pkey", "-in", OTHER_KEY, "-pubout", "-out", t / "other.pem"}, &out),
      0)
      << out;
  // The signer's public key accepts what the simulator's refuses, and the
  // refusal names the key it tried.
  split_result r = pack({"verify", "--key", t / "other.pem", other.stream});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, identity_line());
  r = pack({"verify", other.stream});
  EXPECT_EQ(r.status, 3) << r;
  // Without --key, verify uses the simulator's key, and stderr must name it by the same
  // fingerprint openssl computes.
  EXPECT_NE(r.err.find(openssl_fingerprint(SIM_PUBLIC_KEY)), std::string::npos) << r;

  // Valid PEM armour around four base64 characters, far too short to be a 2048-bit RSA key.
  write_file(t / "short.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  struct usage {
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<usage> usages = {
      {{"verify", "--key", OTHER_KEY, other.zip}, "is a private key: give its public half"},
      {{"verify", "--key", t / "short.pem", other.zip}, "is not a PEM RSA 2048-bit public key"},
      {{"verify", "--key", t / "absent.pem", other.zip}, "cannot read the public key"},
      {{"verify", t / "absent"}, "cannot open"},
      {{"verify"}, "verify needs exactly one PATH"},
      {{"verify", "--sig", "x", other.zip}, "unknown option '--sig'"},
      {{"info", other.zip, other.pkg}, "info needs exactly one PATH"},
      {{"keygen"}, "keygen needs exactly one OUT_DIR"},
  };
  // Each usage error exits 2, unlike refusals of content, which exit 3.
  for (const usage& u : usages) {
    r = pack(u.args);
    EXPECT_EQ(r.status, 2) << u.message << "\n" << r;
    EXPECT_NE(r.err.find(u.message), std::string::npos) << r;
  }
  // /dev/null exists but is neither a directory nor a regular file, so it is refused with status
  // 3.
  r = pack({"verify", "/dev/null"});
  EXPECT_EQ(r.status, 3) << r;
  EXPECT_NE(r.err.find("not a directory or regular file"), std::string::npos) << r;
}

TEST(PackInfo, TableAndJson) {
  shipped_set s;
  const std::string fingerprint = openssl_fingerprint(SIM_PUBLIC_KEY);
  // Sum of all fixture content sizes. It appears in the files line and in the first-install
  // figure.
  uint64_t total = 0;
  for (const fixture_entry& e : s.p.entries) total += e.content.size();

  split_result r = pack({"info", s.stream});
  ASSERT_EQ(r.status, 0) << r;
  std::string expected = std::string("form:      update file, stream form\n") +
                         "release:   " + kRelease + "\nrevision:  9\nversion:   " + kVersion +
                         "\nproduct:   oppo-morvia-app\nsignature: verifies with key " +
                         fingerprint + " (" + SIM_PUBLIC_KEY + ")\nfiles:     12, " +
                         std::to_string(total) + " bytes\n";
  for (const fixture_entry& e : s.p.entries) {
    // Each file line is the name left-aligned in 16 columns, the size right-aligned in 9, two
    // spaces, then the digest.
    char line[160];
    snprintf(line, sizeof line, "  %-16s %9zu  %s\n", e.name.c_str(), e.content.size(),
             digest_of(e.content).c_str());
    expected += line;
  }
  // The first-install figure is the file total plus a fixed 2097152-byte margin. For example, 1000
  // bytes of files give 2098152.
  expected += "first install: " + std::to_string(total + 2097152) +
              " bytes free needed on the boot partition (" + std::to_string(total) +
              " of files, 2097152 margin)\n";
  EXPECT_EQ(r.out, expected);

  struct json_case {
    std::string path;
    const char* form;
    const char* key;
    bool verified;
  };
  temp_dir t;
  std::string out;
  ASSERT_EQ(
      run({"/usr/bin/openssl", "pkey", "-in", OTHER_KEY, "-pubout", "-out", t / "other.pem"}, &out),
      0);
  // Kept alive for the loop below, because the case table stores its c_str() pointer.
  const std::string other_pem = t / "other.pem";
  const json_case cases[] = {{s.zip, "zip", SIM_PUBLIC_KEY, true},
                             {s.pkg, "package", SIM_PUBLIC_KEY, true},
                             {s.stream, "stream", other_pem.c_str(), false}};
  for (const json_case& c : cases) {
    SCOPED_TRACE(c.form);
    r = pack({"info", "--json", "--key", c.key, c.path});
    ASSERT_EQ(r.status, 0) << r;
    rapidjson::Document d;
    ASSERT_FALSE(d.Parse(r.out.c_str()).HasParseError()) << r.out;
    EXPECT_STREQ(d["form"].GetString(), c.form);
    EXPECT_STREQ(d["release"].GetString(), kRelease);
    EXPECT_EQ(d["revision"].GetUint(), 9u);
    EXPECT_STREQ(d["version"].GetString(), kVersion);
    ASSERT_EQ(d["files"].Size(), s.p.entries.size());
    for (size_t i = 0; i < s.p.entries.size(); ++i) {
      const auto& f = d["files"][static_cast<rapidjson::SizeType>(i)];
      EXPECT_EQ(f["name"].GetString(), s.p.entries[i].name);
      EXPECT_EQ(f["size"].GetUint64(), s.p.entries[i].content.size());
      EXPECT_EQ(f["sha256"].GetString(), digest_of(s.p.entries[i].content));
    }
    EXPECT_EQ(d["signature"]["verified"].GetBool(), c.verified);
    EXPECT_EQ(d["signature"]["key_fingerprint"].GetString(), openssl_fingerprint(c.key));
    EXPECT_EQ(d["first_install_required_bytes"].GetUint64(), total + 2097152);
  }

  // What cannot be read says why, like verify.
  truncate_to(s.zip, 500);
  r = pack({"info", s.zip});
  EXPECT_EQ(r.status, 3) << r;
  EXPECT_NE(r.err.find("no end record"), std::string::npos) << r;
}

TEST(PackKeygen, WritesAPairThatSignsAndVerifies) {
  temp_dir t;
  const std::string dir = t / "keys";
  split_result r = pack({"keygen", dir});
  ASSERT_EQ(r.status, 0) << r;
  const std::string priv = dir + "/publisher-key.pem";
  const std::string pub = dir + "/publisher-public.pem";
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // keygen creates the directory as 0700 and the private key as 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(pub.c_str(), &st), 0);
  // The form a device build's configuration checks.
  EXPECT_EQ(st.st_size, 451);
  std::string text;
  ASSERT_EQ(run({"/usr/bin/openssl", "pkey", "-pubin", "-in", pub, "-noout", "-text"}, &text), 0);
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
  // stdout must give the fingerprint of the written public key and the build option that names its
  // path.
  EXPECT_NE(r.out.find("fingerprint: " + openssl_fingerprint(pub) + "\n"), std::string::npos) << r;
  EXPECT_NE(r.out.find("  -DMORVIA_DEVICE_PUBLIC_KEY=" + pub + "\n"), std::string::npos) << r;

  // A package and update files signed with the new private key must verify with its public half
  // and be refused with the default key.
  shipped_set s(priv);
  EXPECT_EQ(pack({"verify", "--key", pub, s.zip}).status, 0);
  EXPECT_EQ(pack({"verify", "--key", pub, s.pkg}).status, 0);
  EXPECT_EQ(pack({"verify", s.zip}).status, 3) << "the simulator's key is another";

  // A directory that holds anything is refused and left alone.
  const std::string before = read_file(priv) + read_file(pub);
  // A second keygen into the now non-empty directory exits 2, and both key files keep their bytes.
  r = pack({"keygen", dir});
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_NE(r.err.find("exists and is not empty"), std::string::npos) << r;
  EXPECT_EQ(read_file(priv) + read_file(pub), before);
}

// The same inputs and key give the same bytes: a package directory and both
// update forms, built twice from sources whose times differ.
TEST(PackReproducible, SameInputsSameBytes) {
  shipped_set first;
  // Changes the modification times of two source files. The second build must still give identical
  // bytes, so file times must not affect the output.
  ASSERT_EQ(run({"/usr/bin/touch", "-d", "2001-02-03 04:05:06", first.src + "/logo.png",
                 first.src + "/morvia-manager"}),
            0);
  const std::string again = first.root / "again";
  std::string out;
  ASSERT_EQ(run({kPack, "package", "--release", kRelease, "--revision", "9", "--version", kVersion,
                 first.src, again},
                &out),
            0)
      << out;
  for (const std::string& name :
       {std::string("manifest.json"), std::string("manifest.sig"), std::string("logo.png"),
        std::string("morvia-manager"), std::string("start.sh")}) {
    // Each listed file must match in content and in st_mode, which covers both file type and
    // permission bits.
    EXPECT_EQ(read_file(first.pkg + "/" + name), read_file(again + "/" + name)) << name;
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat((first.pkg + "/" + name).c_str(), &a), 0);
    ASSERT_EQ(::stat((again + "/" + name).c_str(), &b), 0);
    EXPECT_EQ(a.st_mode, b.st_mode) << name;
  }
  std::string listing_a, listing_b;
  run({"/bin/ls", "-A", first.pkg}, &listing_a);
  run({"/bin/ls", "-A", again}, &listing_b);
  // Equal listings show that neither build wrote an extra file.
  EXPECT_EQ(listing_a, listing_b);
  for (const char* format : {"stream", "zip"}) {
    SCOPED_TRACE(format);
    const std::string file = first.root / (std::string("again.") + format);
    ASSERT_EQ(run({kPack, "update", "--format", format, again, file}, &out), 0) << out;
    // Updates built from the second package must equal, byte for byte, those shipped_set built
    // from the first.
    EXPECT_EQ(read_file(file), read_file(std::string(format) == "zip" ? first.zip : first.stream));
  }
}

}  // namespace
