// Source paths, share folders and path clean-up.
#include "settings/source.h"

#include <string>
#include <vector>

#include "base/error.h"
#include "gtest/gtest.h"
#include "reasons_expected.h"

namespace {

const std::string kKept = "previous reason";

// One row of the table. ok is the expected return value, and origin and path are checked only when
// ok is true.
struct source_case {
  std::string text;
  bool ok;
  std::string origin;  // when ok
  std::string path;    // when ok
  std::string reason;  // cfg_error afterwards
};

TEST(SettingsSource, Table) {
  // Server names just under and just over each limit. A UNC name of 255 bytes passes and 256 gives
  // UncParts; a share-address host of 312 passes and 313 gives UrlParts.
  const std::string server255(255, 's');
  const std::string server256(256, 's');
  const std::string server312(312, 's');
  const std::string server313(313, 's');
  // A path of 4096 bytes is accepted unchanged, and one more byte is refused with SourceInvalid.
  const std::string long_path = "/" + std::string(4095, 'a');  // 4096 bytes
  // Drive letters and hosts are lowercased, but folder names keep their case. Backslashes turn
  // into slashes, repeated slashes collapse, and a trailing slash is dropped unless the path is
  // only "/". Percent codes are decoded only in share addresses, so "E:\\50%off" and "/mnt/100%25"
  // stay as they are. "." and ".." segments are refused, even when they arrive as "%2e%2e", while
  // "..x" is an ordinary name.
  const std::vector<source_case> cases = {
      // Linux paths.
      {"/mnt/media/", true, "", "/mnt/media", kKept},
      {"/mnt//media///films", true, "", "/mnt/media/films", kKept},
      {"/", true, "", "/", kKept},
      {"///", true, "", "/", kKept},
      {"/mnt/Films \xE7\x94\xB5\xE5\xBD\xB1", true, "", "/mnt/Films \xE7\x94\xB5\xE5\xBD\xB1",
       kKept},
      {long_path, true, "", long_path, kKept},
      {"/mnt/a\\b", false, "", "", kKept},
      {"/mnt/../etc", false, "", "", want::SourcePath},
      {"/mnt/./x", false, "", "", want::SourcePath},
      {"/mnt/..x", true, "", "/mnt/..x", kKept},
      {"/mnt/100%25", true, "", "/mnt/100%25", kKept},
      {"/mnt/\x01x", false, "", "", want::SourceInvalid},
      {"/mnt/\x7Fx", false, "", "", want::SourceInvalid},
      // Drive paths.
      {"C:\\Movies\\HD\\", true, "windows:c", "/Movies/HD", kKept},
      {"c:/movies//hd/", true, "windows:c", "/movies/hd", kKept},
      {"D:\\", true, "windows:d", "/", kKept},
      {"E:\\50%off", true, "windows:e", "/50%off", kKept},
      {"C:\\..\\x", false, "", "", want::SourcePath},
      {"C:", false, "", "", want::SourceForm},
      {"1:/x", false, "", "", want::SourceForm},
      // UNC paths.
      {"\\\\NAS-01\\Share\\Films", true, "smb://nas-01", "/Share/Films", kKept},
      {"\\\\nas.local/share/", true, "smb://nas.local", "/share", kKept},
      {"\\\\NAS", false, "", "", want::UncParts},
      {"\\\\NAS\\", false, "", "", want::UncParts},
      {"\\\\\\share", false, "", "", want::UncParts},
      {"\\\\" + server256 + "\\share", false, "", "", want::UncParts},
      {"\\\\" + server255 + "\\share", true, "smb://" + server255, "/share", kKept},
      {"\\\\Nas_1\\share", true, "smb://nas_1", "/share", kKept},
      {"\\\\user@nas\\share", false, "", "", want::SourceServer},
      {"\\\\nas\\\\", false, "", "", want::SourcePath},
      // Share addresses.
      {"SMB://NAS.Local/Share/Films%20HD", true, "smb://nas.local", "/Share/Films HD", kKept},
      {"nfs://10.0.0.2:2049/export//tv/", true, "nfs://10.0.0.2:2049", "/export/tv", kKept},
      {"smb://[FE80::1]/share", true, "smb://[fe80::1]", "/share", kKept},
      {"smb://nas/", true, "smb://nas", "/", kKept},
      {"smb://Nas_1/share", true, "smb://nas_1", "/share", kKept},
      {"smb://nas/%E7%94%B5", true, "smb://nas", "/\xE7\x94\xB5", kKept},
      {"smb://" + server312 + "/x", true, "smb://" + server312, "/x", kKept},
      {"smb://" + server313 + "/x", false, "", "", want::UrlParts},
      {"smb:///share", false, "", "", want::UrlParts},
      {"smb://nas", false, "", "", want::UrlParts},
      {"smb://user:pw@nas/share", false, "", "", want::SourceServer},
      {"nfs://nas/share?x=1", false, "", "", want::UrlQuery},
      {"nfs://nas/share#top", false, "", "", want::UrlQuery},
      {"smb://nas/share%2", false, "", "", want::Percent},
      {"smb://nas/share%zz", false, "", "", want::Percent},
      {"smb://nas/a%2Fb", false, "", "", kKept},
      {"smb://nas/a%5cb", false, "", "", kKept},
      {"smb://nas/a\\b", false, "", "", kKept},
      {"smb://nas/a%00b", false, "", "", want::SourceInvalid},
      {"smb://nas/a%0Ab", false, "", "", want::SourceInvalid},
      {"smb://nas/%2e%2e/x", false, "", "", want::SourcePath},
      // Neither.
      {"", false, "", "", want::SourceInvalid},
      {long_path + "a", false, "", "", want::SourceInvalid},
      {"movies", false, "", "", want::SourceForm},
      {"ftp://nas/x", false, "", "", want::SourceForm},
      {"smb:/nas/x", false, "", "", want::SourceForm},
  };
  for (const source_case& c : cases) {
    SCOPED_TRACE(c.text.size() > 80 ? c.text.substr(0, 80) + "..." : c.text);
    // Both buffers are filled with "untouched" beforehand. For a refused case this proves that
    // cfg_source wrote to neither output.
    char origin[kCfgOriginSize] = "untouched";
    char path[kCfgSourceSize] = "untouched";
    cfg_error = kKept.c_str();
    EXPECT_EQ(cfg_source(c.text.c_str(), origin, path), c.ok ? 1 : 0);
    // The reason is checked on every case, accepted ones included, so success must not touch
    // cfg_error.
    EXPECT_EQ(std::string(cfg_error), c.reason);
    if (c.ok) {
      EXPECT_EQ(std::string(origin), c.origin);
      EXPECT_EQ(std::string(path), c.path);
    } else {
      EXPECT_STREQ(origin, "untouched");
      EXPECT_STREQ(path, "untouched");
    }
  }
}

// cfg_clean_path edits the string in place. It collapses runs of slashes and drops a trailing one,
// but a lone "/" stays and an empty string stays empty. It does not remove dot segments, so "./"
// becomes ".".
TEST(SettingsSource, CleanPath) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},        {"/", "/"},  {"//", "/"},           {"a//b/", "a/b"},
      {"/x///", "/x"}, {"a", "a"},  {"///a//b//", "/a/b"}, {"a/b", "a/b"},
      {"HD/", "HD"},   {"./", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string buf = c.in;
    buf.push_back('\0');
    cfg_clean_path(buf.data());
    EXPECT_STREQ(buf.c_str(), c.out);
  }
}

// cfg_path checks a folder inside a share. Empty, "/" and relative names pass. A leading slash on
// a name, "//", backslashes, "." or ".." segments, tabs and DEL are refused, while "..." counts as
// an ordinary name.
TEST(SettingsSource, RelativeFolder) {
  const struct {
    const char* text;
    int ok;
  } cases[] = {
      {"", 1},      {"/", 1},    {"HD", 1},   {"HD/2160p", 1}, {"a//b/", 1}, {"...", 1},
      {"/HD", 0},   {"//", 0},   {"a\\b", 0}, {".", 0},        {"..", 0},    {"a/../b", 0},
      {"a/./b", 0}, {"a/..", 0}, {"a\tb", 0}, {"a\x7F", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cfg_path(c.text), c.ok);
  }
}

}  // namespace
