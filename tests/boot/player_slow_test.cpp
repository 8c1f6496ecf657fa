// The managed hook's network wait gives up: after 30 polls without eth0 the
// background block ends without running the saved user startup, while the
// application the loader started runs. Waits the 30 seconds out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "boot/registration.h"
#include "boot_fixture.h"
#include "support/sim.h"

namespace {

class BootPlayerSlow : public sim_test {};

TEST_F(BootPlayerSlow, NetworkWaitGivesUpWithoutTheSavedStartup) {
  for (const char* dir :
       {"jb_overlay/oppo-apps.d", "jb_overlay/oppo-apps.d/morvia", "oppo-morvia"}) {
    ASSERT_EQ(::mkdir(boot_path(dir).c_str(), 0700), 0);
  }
  write_boot("jb_overlay/autostart.sh", managed_script(1, 0), 0700);
  write_boot("jb_overlay/.oppo-morvia-autostart.saved", "#!/bin/sh\necho saved-ran >> /tmp/trace\n",
             0600);
  write_boot("jb_overlay/oppo-apps.d/morvia/start.sh", morvia_registration, 0700);
  write_boot("oppo-morvia/start.sh", "#!/bin/sh\necho morvia-ran >> /tmp/trace\n", 0700);

  // `ip route` never shows eth0; every call is counted.
  sim_result r = sh(R"sh(
mkdir -p /tmp/stub
printf '%s\n' '#!/bin/sh' \
  'n=$(cat /tmp/ip-calls 2>/dev/null || echo 0); echo $((n + 1)) > /tmp/ip-calls' \
  'exit 0' > /tmp/stub/ip
chmod 755 /tmp/stub/ip
PATH=/tmp/stub:$PATH bash /mnt/ubi_boot/jb_overlay/autostar[t].sh
i=0
while pgrep -f 'autostar[t].sh' > /dev/null && [ $i -lt 900 ]; do sleep 0.1; i=$((i + 1)); done
pgrep -f 'autostar[t].sh' > /dev/null && echo still-waiting
echo "ip=$(cat /tmp/ip-calls)"
cat /tmp/trace
)sh");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "ip=30\nmorvia-ran\n") << r;
}

}  // namespace
