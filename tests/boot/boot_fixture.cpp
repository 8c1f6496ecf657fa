/*
 * Helpers shared by the boot tests: simulator fixture files, digest text, in-memory boot_files
 * records, rendered hooks, the managed autostart.sh text and overlays written into temporary
 * directories. They report trouble through gtest assertions, so a bad input fails the calling test
 * rather than returning an error.
 */
#include "boot_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "boot/hook.h"
#include "digest/sha256.h"

std::string sim_fixture(const std::string& rel) {
  return read_file(std::string(MORVIA_SOURCE_DIR) + "/tools/morvia-sim/" + rel);
}

std::string digest_of(const std::string& bytes) {
  char d[kDigestText];
  inst_hash(bytes.data(), bytes.size(), d);
  return d;
}

void env_with_autostart(boot_files* env, const std::string& text, mode_t mode) {
  inst_boot_clear(env);
  ASSERT_TRUE(env->autostart.allocate(text.size()));
  memcpy(env->autostart.data(), text.data(), text.size());
  env->autostart_status.st_mode = S_IFREG | mode;
  // The status describes a regular file with one link, owned by the test process's effective user
  // and group; its size and digest come from text.
  env->autostart_status.st_uid = geteuid();
  env->autostart_status.st_gid = getegid();
  env->autostart_status.st_nlink = 1;
  env->autostart_status.st_size = static_cast<off_t>(text.size());
  inst_hash(text.data(), text.size(), env->autostart_digest);
}

std::string rendered_hook(int network, int usb, bool loader_form) {
  wiped_buffer out;
  EXPECT_EQ(inst_hook(network, usb, loader_form, out), 1);
  return std::string(out.data(), out.size());
}

std::string managed_script(int network, int usb, const std::string& fenra) {
  std::string hook = rendered_hook(network, usb, true);
  // The first 12 bytes are the "#!/bin/bash\n" line, so the loader and the Fenra text land right
  // after it and ahead of the marker.
  return hook.substr(0, 12) + shared_apps_loader + fenra + hook.substr(12);
}

parsed::parsed(const std::string& text) {
  EXPECT_EQ(json_read(text.data(), text.size(), h), 1) << text;
}

void copy_overlay_fixture(const temp_dir& dir) {
  ASSERT_EQ(::mkdir((dir / "etc").c_str(), 0755), 0);
  write_file(dir / "etc/autostart_wrap.sh", sim_fixture("overlay/jb_overlay/etc/autostart_wrap.sh"),
             0755);
  write_file(dir / "config.ini", sim_fixture("overlay/jb_overlay/config.ini"), 0644);
  write_file(dir / "autostart.sh", sim_fixture("overlay/jb_overlay/autostart.sh"), 0755);
}
