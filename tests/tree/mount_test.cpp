/*
 * Checks the mount-table helpers against hand-written tables and against real mounts. text_fd puts
 * a table into an anonymous memory file, and line wraps one mount point in an otherwise constant
 * mountinfo line. The fixed cases feed fs_path_inside and fs_mounts_clear, and read_line is held
 * to fgets's rule for an eight-byte buffer. The last test mounts tmpfs instances in a private
 * namespace from run_isolated and reads the live table through inst_tree_unmounted.
 */
#include "fs/mount.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/tmpdir.h"
#include "tree/private_ns.h"

namespace {

// An anonymous file holding text, positioned at its start.
unique_fd text_fd(const std::string& text) {
  unique_fd fd(::memfd_create("mountinfo", MFD_CLOEXEC));
  EXPECT_TRUE(fd.ok());
  EXPECT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // The write leaves the offset at the end, so without this rewind a reader starting from the
  // current offset would see an empty table.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  return fd;
}

std::string line(const std::string& point) {
  // The point is the fifth space-separated field and every other field is fixed, so the cases
  // differ only in where the mount sits.
  return "36 35 98:0 / " + point + " rw,noatime master:1 - ext3 /dev/root rw\n";
}

}  // namespace

TEST(PathInside, PrefixRule) {
  struct row {
    const char* p;
    int inside;
  };
  const char* tree = "/mnt/ubi_boot/oppo-morvia";
  const row rows[] = {
      {"/mnt/ubi_boot/oppo-morvia", 1},
      {"/mnt/ubi_boot/oppo-morvia/releases/x", 1},
      {"/mnt/ubi_boot/oppo-morvia/", 1},
      {"/mnt/ubi_boot/oppo-morvia (deleted)", 1},
      {"/mnt/ubi_boot/oppo-morvia2", 0},
      {"/mnt/ubi_boot/oppo-morvia-old/x", 0},
      {"/mnt/ubi_boot/oppo-morvia (deleted) x", 0},
      {"/mnt/ubi_boot/oppo-morvi", 0},
      {"/mnt/ubi_boot", 0},
      {"", 0},
  };
  // A path counts when it equals the tree, continues it after a slash, or adds exactly "
  // (deleted)". A name that only shares the prefix, or one with text after that suffix, does not
  // count, and neither does the empty path.
  for (const row& r : rows) EXPECT_EQ(fs_path_inside(r.p, tree), r.inside) << r.p;
}

TEST(MountsClear, TableOfMountTables) {
  const std::string root = line("/") + line("/mnt/ubi_boot");
  // 8203 characters, far past the 4096-byte field bound of the last two rows, so this line is
  // refused even when it comes first.
  const std::string long_point = "/x/" + std::string(8200, 'a');
  struct row {
    const char* what;
    std::string table;
    int clear;
  };
  const row rows[] = {
      {"only parents", root, 1},
      {"empty table", "", 1},
      {"mount below the root", root + line("/mnt/ubi_boot/oppo-morvia/releases/abc"), 0},
      {"mount on the root itself", root + line("/mnt/ubi_boot/oppo-morvia"), 0},
      {"sibling sharing the prefix", root + line("/mnt/ubi_boot/oppo-morvia2"), 1},
      {"escape of a plain character", root + line("/mnt/ubi_boot/oppo\\055morvia/x"), 0},
      {"escaped space in a sibling", root + line("/mnt/ubi_boot/oppo-morvia\\040x"), 1},
      {"last line without newline", root + "36 35 98:0 / /srv rw", 1},
      {"escape of byte 0", root + line("/srv/a\\000b"), 0},
      {"escape beyond a byte", root + line("/srv/a\\400b"), 0},
      {"too few fields", root + "36 35 98:0 /\n", 0},
      {"overlong line", line(long_point) + root, 0},
      {"field longer than a path", root + line("/" + std::string(4096, 'b')), 0},
      {"field of exactly a path", root + line(std::string(4096, '/')), 1},
  };
  // 1 means no mount point lies in the tree. Octal escapes are decoded first: \055 is '-', so it
  // names a path inside the tree, while \040 is a space and leaves a sibling. A decoded NUL, a
  // value above 255, too few fields, an overlong line or a field over 4096 bytes gives 0, and
  // exactly 4096 bytes is accepted.
  for (const row& r : rows) {
    unique_fd fd = text_fd(r.table);
    EXPECT_EQ(fs_mounts_clear(fd.get(), "/mnt/ubi_boot/oppo-morvia"), r.clear) << r.what;
  }
  // The escape decodes to the space the path really holds.
  unique_fd fd = text_fd(root + line("/srv/with\\040space/inner"));
  EXPECT_EQ(fs_mounts_clear(fd.get(), "/srv/with space"), 0);
}

TEST(ProcLineReader, BehavesLikeFgetsWithTheBufferSize) {
  char out[8];
  size_t length = 0;
  {
    unique_fd fd = text_fd("abcdef\nxyz");
    line_reader r;
    r.fd = fd.get();
    // Like fgets with size 8, at most seven bytes fit before the terminator: "abcdef\n" is exactly
    // seven, the unterminated "xyz" at the end is still a line, and 0 marks end of file.
    EXPECT_EQ(read_line(r, out, sizeof out, &length), 1);
    EXPECT_EQ(std::string(out, length), "abcdef\n");
    EXPECT_EQ(read_line(r, out, sizeof out, &length), 1);
    EXPECT_EQ(std::string(out, length), "xyz");
    EXPECT_EQ(read_line(r, out, sizeof out, &length), 0);
  }
  {
    // Seven bytes and a newline do not fit in eight; seven bytes at the end do.
    unique_fd fd = text_fd("abcdefg\n");
    line_reader r;
    r.fd = fd.get();
    // -1 reports a line that does not fit the buffer.
    EXPECT_EQ(read_line(r, out, sizeof out, &length), -1);
    unique_fd last = text_fd("abcdefg");
    line_reader r2;
    r2.fd = last.get();
    EXPECT_EQ(read_line(r2, out, sizeof out, &length), 1);
    EXPECT_EQ(length, 7u);
  }
}

// Real mounts in a private namespace, read back from /proc/self/mountinfo.
TEST(TreeUnmounted, SeesMountsBelowTheRootOnly) {
  temp_dir t;
  for (const char* d : {"/root", "/root/releases", "/root/releases/r1", "/root2", "/with space",
                        "/with space/inner"}) {
    ASSERT_EQ(::mkdir((t.path() + d).c_str(), 0700), 0) << d;
  }
  const std::string root = t / "root";
  auto unmounted = [](const std::string& path) {
    return std::to_string(inst_tree_unmounted(path.c_str()));
  };
  // The mounts exist only in the private namespace. A failed mount returns early with a marker, so
  // the final comparison shows where the body stopped.
  auto out = run_isolated("", [&] {
    auto mount_at = [&](const char* d) {
      return ::mount("tmpfs", (t.path() + d).c_str(), "tmpfs", 0, "mode=0700") == 0;
    };
    std::string s = unmounted(root);
    // A sibling whose name merely starts with the root's name does not count.
    if (!mount_at("/root2")) return s + "mount";
    s += unmounted(root) + unmounted(t / "root2");
    // The table writes the space as \040.
    if (!mount_at("/with space/inner")) return s + "mount";
    s += unmounted(t / "with space") + unmounted(t / "with");
    if (!mount_at("/root/releases/r1")) return s + "mount";
    return s + unmounted(root) + unmounted(t / "root/releases") + unmounted(t / "root/releases/r");
  });
  // Root before any mount is 1. After /root2, root stays 1 and root2 is 0. After the inner mount,
  // "with space" is 0 and "with" is 1. After r1, root and releases are 0 and "releases/r" is 1.
  EXPECT_EQ(out.value_or("no namespace"), "11001001");
}
