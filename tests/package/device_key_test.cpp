// Linked with the device profile: a build without the publisher's key must
// refuse every signature, here one made with the simulator's key.
#include <gtest/gtest.h>

#include "fixture.h"
#include "package/profile_key.h"
#include "package/signature.h"

namespace {

TEST(DeviceKey, RefusesTheSimulatorsSignature) {
  temp_dir dir;
  standard_package().write(dir.path(), true);
  sign_manifest(dir.path(), SIM_KEY);
  unique_fd fd = dir.open();
  EXPECT_EQ(morvia_verify_signature(fd.get()), 0);
  if (morvia_public_key_size == 0) {
    // Unconfigured: nothing is even written.
    EXPECT_FALSE(exists(dir / "public.pem"));
  }
}

}  // namespace
