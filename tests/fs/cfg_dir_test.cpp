// cfg_dir() works on the fixed path of the application root, so it runs in a
// simulated player: a probe program calls it once per step of a script that
// arranges the root in every shape that matters.
#include <gtest/gtest.h>

#include <string>

#include "support/sim.h"

namespace {

TEST(CfgDir, CreatesOrAcceptsOnlyAPrivateApplicationRoot) {
  // Each step prints its name and the probe's line; "after" lines show what
  // the step left behind.
  const std::string script = R"(
probe=$1
root=/mnt/ubi_boot/oppo-morvia
step() { printf '%s: ' "$1"; shift; "$probe"; }
umask 0
step absent; stat -c 'after %a %u' $root
step private
chmod 750 $root; step group-readable; stat -c 'after %a' $root
chmod 701 $root; step other-search; stat -c 'after %a' $root
chmod 700 $root; chown 12345 $root; step foreign; stat -c 'after %u' $root
rmdir $root; mkdir -m 700 /mnt/ubi_boot/elsewhere; ln -s elsewhere $root
step link; test -L $root && echo 'after link'
rm $root; echo x > $root; step file
rm $root; mv /mnt/ubi_boot /mnt/moved; step no-boot-partition; test -e /mnt/ubi_boot || echo 'after absent'
)";
  sim_options opts;
  opts.script = script;
  sim_result r = sim_run({sim_path(sim_bin("fs_cfg_dir_probe"))}, opts);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            "absent: handle 700 0\n"
            "after 700 0\n"
            "private: handle 700 0\n"
            "group-readable: refused\n"
            "after 750\n"
            "other-search: refused\n"
            "after 701\n"
            "foreign: refused\n"
            "after 12345\n"
            "link: refused\n"
            "after link\n"
            "file: refused\n"
            "no-boot-partition: refused\n"
            "after absent\n")
      << r;
}

}  // namespace
