#pragma once
// The per-run state of an install-family command, local to one inst_run call.
// Every handle is owned here and released on every path when the frame goes
// out of scope; closing the boot handle releases the boot-partition lock.
#include "base/unique_fd.h"
#include "boot/env.h"
#include "package/manifest.h"

enum class inst_action {
  plan,
  install,
  rollback,
  uninstall,
  uninstall_keep_settings,
  start,
  stop,
  restart_services,
};

struct inst_frame {
  inst_action action = inst_action::plan;
  const char* source = nullptr;  // --source, or null
  bool start = true;             // cleared by --no-start
  bool uninstall = false;
  bool keep_settings = false;
  bool extras = false;       // registered only through the Extras registration
  bool extras_only = false;  // the record says the install used Extras only
  bool resume_keep = false;  // an interrupted keep-settings uninstall to finish
  unique_fd boot;            // /mnt/ubi_boot, flock held for the whole run
  unique_fd overlay;         // /mnt/ubi_boot/jb_overlay, or invalid
  unique_fd package;         // the --source directory, or invalid
  boot_files env;            // the boot overlay as read once per run; wiped at exit
  package_record pkg{};      // the verified package of --plan, --install, --rollback
};

// The option text of an action, with its leading "--".
const char* inst_action_option(inst_action action);
