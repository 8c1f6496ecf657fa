#pragma once
// Shared inputs of the boot tests: the simulator's fixture files, boot_files
// records built in memory, overlays built in temporary directories, and the
// managed autostart.sh the install writes.
#include <sys/stat.h>

#include <string>

#include "boot/env.h"
#include "json/json.h"
#include "support/tmpdir.h"

// A file of tools/morvia-sim (for example "fixtures/starter-1.sh" or
// "overlay/jb_overlay/etc/autostart_wrap.sh").
std::string sim_fixture(const std::string& rel);

// Digest text of bytes.
std::string digest_of(const std::string& bytes);

// A boot_files record whose autostart.sh is text: regular, owned by the
// effective user and group, with these permission bits, and its digest.
void env_with_autostart(boot_files* env, const std::string& text, mode_t mode = 0700);

std::string rendered_hook(int network, int usb, bool loader_form);
// autostart.sh as the install writes it: "#!/bin/bash", the shared apps
// loader, the carried Fenra block, the loader-form marker, the body, "exit 0".
std::string managed_script(int network, int usb, const std::string& fenra = "");

// A parsed document of text (the test fails when it does not parse).
struct parsed {
  json_handle h;
  explicit parsed(const std::string& text);
  const json_val* root() const { return h.root(); }
};

// Fills dir with the overlay fixture's etc/autostart_wrap.sh, config.ini and
// autostart.sh (modes 0755, 0644, 0755).
void copy_overlay_fixture(const temp_dir& dir);
