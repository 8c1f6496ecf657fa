#include "package/signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "fixture.h"
#include "package/profile_key.h"

namespace {

std::string profile_key() {
  return std::string(reinterpret_cast<const char*>(morvia_public_key), morvia_public_key_size);
}

// A package signed with the simulator's key; each case breaks one thing.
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
  };
  ASSERT_EQ(profile_key().size(), 451u);
  for (const sig_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    standard_package().write(dir.path());
    sign_manifest(dir.path(), SIM_KEY);
    if (c.change) c.change(dir);
    unique_fd fd = dir.open();
    EXPECT_EQ(morvia_verify_signature(fd.get()), c.result);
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

TEST(Signature, ProfileKeyIsTheSimulatorsPublicHalf) {
  EXPECT_EQ(profile_key(), read_file(SIM_PUBLIC_KEY));
}

TEST(Signature, NegativeHandle) {
  EXPECT_EQ(morvia_verify_signature(-1), 0);
}

}  // namespace
