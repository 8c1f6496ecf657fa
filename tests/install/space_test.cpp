// Free space on a boot partition of limited size: a memory file system
// mounted over /mnt/ubi_boot inside the player, filled so that exactly the
// required bytes, or one byte less, are free. Memory file systems count in
// pages, so the packages are padded to make the requirement a whole number
// of pages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "install/install_fixture.h"
#include "package/manifest.h"

namespace {

constexpr uint64_t kMargin = 2097152;
constexpr uint64_t kPage = 4096;

uint64_t payload_of(const std::string& pkg) {
  uint64_t total = 0;
  for (const char* name : inst_names) {
    struct stat st {};
    if (stat((pkg + "/" + name).c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

class Space : public install_player {
 protected:
  // The packages of this test: R0 and R1 as they come; R2 padded so that its
  // requirement is a whole number of pages; R3 one byte larger than R2.
  void SetUp() override {
    install_player::SetUp();
    p0_ = package(kR0);
    p1_ = package(kR1);
    const uint64_t plain = payload_of(p1_);
    pkg_options o;
    o.release = kR2;
    o.revision = 2;
    o.pad = (kPage - (plain + kMargin) % kPage) % kPage;
    p2_ = package(o);
    o.release = kR3;
    o.revision = 3;
    o.pad += 1;
    p3_ = package(o);
    fit_ = payload_of(p2_) + kMargin;
    ASSERT_EQ(fit_ % kPage, 0u);
  }

  // A player whose boot partition is a 32 MiB memory file system holding a
  // copy of this test's, with release 1 installed (not started). `fill N`
  // leaves exactly N bytes free.
  sim_result tight(const std::string& script) const {
    return player(
        "cp -a /mnt/ubi_boot /tmp/boot && mount -t tmpfs -o size=32m,mode=0755 tight "
        "/mnt/ubi_boot && cp -a /tmp/boot/. /mnt/ubi_boot/ || exit 100\n"
        "fill() {\n"
        "  rm -f /mnt/ubi_boot/filler\n"
        "  free=$(( $(stat -f -c '%a * %S' /mnt/ubi_boot) ))\n"
        "  head -c $((free - $1)) /dev/zero > /mnt/ubi_boot/filler || exit 101\n"
        "  [ $(( $(stat -f -c '%a * %S' /mnt/ubi_boot) )) = $1 ] || exit 102\n"
        "}\n"
        "state() { cat $ROOT/current $ROOT/install.json | md5sum; }\n"
        "morvia-install --install --no-start --source " +
        p1_ + " >/dev/null || exit 103\n" + script);
  }

  std::string p0_, p1_, p2_, p3_;
  uint64_t fit_ = 0;
};

TEST_F(Space, ExactlyTheRequiredBytesAreEnough) {
  const std::string fit = std::to_string(fit_);
  sim_result r = tight("fill " + fit + "\nmorvia-install --install --no-start --source " + p2_ +
                       "; echo status $?\ncat $ROOT/current\n");
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "INSTALL_STORAGE free_bytes=" + fit + " required_bytes=" + fit + " read_only=0\n")
      << r;
  EXPECT_EQ(count_of(r.out, "status 0\n" + kR2 + "\n"), 1u) << r;
}

TEST_F(Space, OneByteShortFailsWhenNothingIsReclaimable) {
  const std::string fit = std::to_string(fit_);
  sim_result r = tight("before=$(state)\nfill " + fit +
                       "\nmorvia-install --install --no-start --source " + p3_ +
                       "; echo status $?\n"
                       "[ \"$(state)\" = \"$before\" ] && echo unchanged\n");
  EXPECT_EQ(r.status, 0) << r;
  // The safe cleanup ran and found nothing it may remove.
  EXPECT_EQ(r.out,
            "INSTALL_CLEANUP removed=0 preserved=0 verified_bytes=0 current_preserved=1\n"
            "INSTALL_STORAGE free_bytes=" +
                fit + " required_bytes=" + std::to_string(fit_ + 1) +
                " read_only=0\nstatus 3\nunchanged\n")
      << r;
  EXPECT_EQ(r.err,
            "INSTALL_ERROR insufficient writable space after safe cleanup; current installation "
            "and settings preserved\n")
      << r;
}

TEST_F(Space, OneByteShortCollectsOldReleasesFirst) {
  // Release 0 left in the store beside the installed release 1: the plan
  // counts it, the install removes it, and the current release stays.
  const std::string fit = std::to_string(fit_);
  sim_result r = tight("morvia-install --install --no-start --source " + p0_ +
                       " >/dev/null && cp -a $ROOT/releases/" + kR0 +
                       " /tmp/r0 && morvia-install --install --no-start --source " + p1_ +
                       " >/dev/null && cp -a /tmp/r0 $ROOT/releases/" + kR0 +
                       " || exit 104\n"
                       "size=$(( $(cat $ROOT/releases/" +
                       kR0 +
                       "/* | wc -c) ))\n"
                       "fill " +
                       fit +
                       "\n"
                       "morvia-install --plan --source " +
                       p3_ +
                       " | grep -c \" reclaimable_bytes=$size \"\n"
                       "morvia-install --install --no-start --source " +
                       p3_ +
                       "; echo status $?\n"
                       "ls $ROOT/releases\n"
                       "echo size=$size\n");
  EXPECT_EQ(r.status, 0) << r;
  const std::string size = r.out.substr(r.out.rfind("size=") + 5);
  EXPECT_EQ(r.out.substr(0, r.out.find("INSTALL_CLEANUP")), "1\n") << r;
  EXPECT_EQ(count_of(r.out, "INSTALL_CLEANUP removed=1 preserved=0 verified_bytes=" +
                                size.substr(0, size.size() - 1) + " current_preserved=1\n"),
            1u)
      << r;
  EXPECT_EQ(count_of(r.out, "INSTALL_HISTORY removed=1 remaining=0\n"), 1u) << r;
  EXPECT_EQ(count_of(r.out, "status 0\n" + kR3 + "\n"), 1u) << r;
}

}  // namespace
