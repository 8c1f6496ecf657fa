// The dispatcher. An install-family run goes through these steps; the numbers
// are used in the comments below:
//   1-2  special single-word forms and the update forms (--ota-...)
//   3    parse the install family: one action, --source <dir>, --no-start
//   4    ignore SIGPIPE (the install family keeps the file-creation mask)
//   5    open the overlay directory; its absence is not yet an error
//   6    start from an empty frame
//   7-8  open /mnt/ubi_boot and take its exclusive lock for the whole run
//   9    refuse while the Fenra application has maintenance pending; then
//        collect the temporaries killed writers of earlier runs left
//   10   uninstall and keep-settings flags
//   11   decide Extras mode
//   12   read the application root: extras-only, purge record, recovery
//   13   close the application root
//   14   read the boot environment once
//   15   dispatch the action; one that takes a package reads it and checks
//        its source, finishes a pending keep-settings uninstall, needs the
//        player idle at home, then plans, or installs and completes
//   16   print the one result or error line and choose the status
//   17   wipe the boot texts and release everything (the frame's destructors)
#include "cli/run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/error.h"
#include "base/paths.h"
#include "base/report.h"
#include "base/why.h"
#include "base/wipe.h"
#include "boot/env.h"
#include "boot/registration.h"
#include "cli/frame.h"
#include "fs/atomic.h"
#include "fs/dir.h"
#include "install/finish.h"
#include "install/install.h"
#include "install/storage.h"
#include "locks/locks.h"
#include "native/home.h"
#include "native/identity.h"
#include "native/status.h"
#include "package/manifest.h"
#include "package/store.h"
#include "service/manage.h"
#include "uninstall/extras.h"
#include "uninstall/purge_record.h"
#include "uninstall/resume.h"
#include "uninstall/uninstall.h"
#include "update/update.h"

namespace {

constexpr int kMalformed = 2;
constexpr int kFailed = 3;

struct action_word {
  const char* option;
  inst_action action;
};

constexpr action_word kActions[] = {
    {"--plan", inst_action::plan},
    {"--install", inst_action::install},
    {"--rollback", inst_action::rollback},
    {"--uninstall", inst_action::uninstall},
    {"--uninstall-keep-settings", inst_action::uninstall_keep_settings},
    {"--start", inst_action::start},
    {"--stop", inst_action::stop},
    {"--restart-services", inst_action::restart_services},
};

// The Fenra application's pending-maintenance markers, relative to the boot
// directory. Either one present means its transaction owns the boot files.
constexpr const char* const kFenraMarkers[] = {
    "oppo-fenra-maintenance/bootstrap.json",
    "oppo-fenra-maintenance/transaction.json",
};

bool same(const char* a, const char* b) {
  return strcmp(a, b) == 0;
}

const action_word* find_action(const char* word) {
  for (const action_word& a : kActions) {
    if (same(word, a.option)) return &a;
  }
  return nullptr;
}

// Step 2. The update forms have fixed word counts; anything else that begins
// with --ota- is malformed. The update forms create their files private
// whatever mask they inherited, and a peer closing a pipe must not kill them.
int run_update_form(int argc, char** argv) {
  const char* form = argv[1];
  const bool idle = argc == 2 && same(form, "--ota-idle");
  const bool recover = argc == 2 && same(form, "--ota-recover");
  const bool with_source = argc >= 4 && same(argv[2], "--source");
  const bool inspect = argc == 4 && same(form, "--ota-inspect") && with_source;
  const bool apply = same(form, "--ota-apply") && with_source &&
                     (argc == 4 || (argc == 6 && same(argv[4], "--lease")));
  if (!idle && !recover && !inspect && !apply) return kMalformed;

  umask(077);
  signal(SIGPIPE, SIG_IGN);
  if (idle) return ota_native_idle() ? 0 : kFailed;
  // These report through the update service's status files, never on the
  // standard streams: the lines the shared install steps print are dropped,
  // and only the inspection's identity line is written.
  inst_report_mute();
  bool ok = false;
  if (recover) {
    ok = ota_recover() != 0;
  } else if (inspect) {
    ota_identity id{};
    ok = ota_inspect(argv[3], &id) != 0;
    if (ok) {
      printf("{\"version\":\"%s\",\"release\":\"%s\",\"revision\":%u}\n", id.version, id.release,
             id.revision);
    }
  } else {
    ok = ota_apply(argv[3], argc == 6 ? argv[5] : nullptr) != 0;
  }
  if (ok) return 0;
  // An explanation asked for is the only thing these forms write on a
  // standard stream; there is no error line for it to follow.
  if (why_wanted()) why_print();
  return kFailed;
}

// Step 3. Order is free; a later --source replaces an earlier one.
bool parse_install_family(int argc, char** argv, inst_frame* frame) {
  bool have_action = false;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (const action_word* a = find_action(word)) {
      if (have_action) return false;
      have_action = true;
      frame->action = a->action;
    } else if (same(word, "--source")) {
      if (i + 1 >= argc) return false;
      frame->source = argv[++i];
    } else if (same(word, "--no-start")) {
      frame->start = false;
    } else {
      return false;
    }
  }
  return have_action;
}

// Steps 7-8. The boot directory is the parent of the application root. The
// lock is never waited for: a second maintainer fails at once.
int take_boot_lock(inst_frame* frame) {
  char boot[sizeof kAppRoot];
  memcpy(boot, kAppRoot, sizeof kAppRoot);
  *strrchr(boot, '/') = '\0';
  frame->boot = inst_directory(boot);
  if (!frame->boot.ok()) return 0;
  if (flock(frame->boot.get(), LOCK_EX | LOCK_NB) != 0) {
    return inst_fail("shared boot environment busy");
  }
  return 1;
}

// Step 9. A marker that cannot be looked up counts as present: the boot files
// may be in the middle of someone else's transaction.
int fenra_idle(int boot) {
  for (const char* marker : kFenraMarkers) {
    struct stat st {};
    if (fstatat(boot, marker, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      return inst_fail("Fenra installation pending; complete Fenra maintenance first");
    }
  }
  return 1;
}

// The application root, absent before a first install: its absence is no
// failure to explain.
unique_fd application_root() {
  const why_expect absent(ENOENT);
  return inst_directory(kAppRoot);
}

// Step 9: a writer killed before its rename leaves its temporary beside the
// target. A later write is never blocked by one (the names are random), but
// it would outlive an uninstall that is to give the overlay back as it found
// it. With the boot partition locked no writer of ours runs, so what is left
// under our temporary names is residue. Only the directories this program
// alone writes are looked at: config is the running application's too, and
// the application root is left alone while the application's bootstrap runs.
// A residue that cannot be removed stays, as harmless as before.
void collect_temporaries(const inst_frame* frame) {
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const int boot = frame->boot.get();
  const int overlay = frame->overlay.get();
  unique_fd apps = overlay >= 0 ? unique_fd(openat(overlay, kAppsDir, kDirFlags)) : unique_fd();
  unique_fd extras(openat(boot, kExtrasDir, kDirFlags));
  unique_fd root = application_root();
  if (root.ok() && !inst_lock_free(root.get(), "bootstrap.lock")) root.reset();
  const unique_fd dirs[] = {
      apps.ok() ? unique_fd(openat(apps.get(), kMorviaDir, kDirFlags)) : unique_fd(),
      extras.ok() ? unique_fd(openat(extras.get(), kMorviaDir, kDirFlags)) : unique_fd(),
      root.ok() ? unique_fd(openat(root.get(), kBackupDir, kDirFlags)) : unique_fd(),
  };
  for (int dir : {overlay, root.get()}) {
    if (dir >= 0) (void)fs_collect_temporaries(dir);
  }
  for (const unique_fd& dir : dirs) {
    if (dir.ok()) (void)fs_collect_temporaries(dir.get());
  }
}

// Step 12 with the application root open.
int read_application_root(int root, inst_frame* frame) {
  if (frame->uninstall) {
    // An unreadable or foreign record only means "not extras-only" here.
    frame->extras_only = inst_record_extras_only(root) == 1;
    return 1;
  }
  if (frame->action == inst_action::install) {
    // An install may first finish an interrupted keep-settings uninstall; the
    // record then decides how the application was registered. A legacy
    // installation's uninstall keeps nothing: only --uninstall finishes it.
    char record[kKeepSize];
    const bool keep =
        inst_purge_record(root, record) == purge_keep && inst_keep_is_legacy(record) != 1;
    if (keep) {
      frame->resume_keep = true;
      frame->extras = inst_keep_uses_extras(record, sizeof record) == 1;
    }
    secure_wipe(record, sizeof record);
    if (keep) return 1;
  }
  return inst_require_purge_complete(root) ? 1 : 0;
}

// A rollback names the stored previous release by its exact path;
// any other package must not be a legacy one.
int check_package_source(const inst_frame* frame) {
  if (frame->action != inst_action::rollback) {
    if (frame->pkg.legacy) {
      return inst_fail("legacy package is only accepted as the installed previous rollback");
    }
    return 1;
  }
  char expected[4224];
  const int n =
      snprintf(expected, sizeof expected, "%s/%s/%s", kAppRoot, kReleasesDir, frame->pkg.release);
  if (n < 0 || static_cast<size_t>(n) >= sizeof expected || !same(expected, frame->source)) {
    return inst_fail("rollback source must be the verified installed previous package");
  }
  return 1;
}

// The native player must be identified and idle at its home
// menu; a new entry also needs a supported model and firmware.
int native_ready_for(const inst_frame* frame) {
  np_runtime runtime{};
  if (!np_runtime_open_identity(&runtime, nullptr, nullptr)) {
    return inst_fail("unsupported native process identity");
  }
  if (inst_native_menu(&runtime, false) != kMenuHome) {
    return inst_fail("native player is not closed; install was deferred");
  }
  return frame->pkg.legacy || inst_entry_supported();
}

// Finishing a keep-settings uninstall of an Extras-only
// installation re-creates its Extras registration, which a failed install
// takes away again.
int install_package(inst_frame* frame) {
  const bool rollback = frame->action == inst_action::rollback;
  const int overlay = frame->extras ? -1 : frame->overlay.get();
  if (frame->resume_keep && frame->extras) {
    if (inst_extra(frame->boot.get(), registration_op::create) != extra_ours) return 0;
    if (!inst_install(frame->package.get(), -1, &frame->env, &frame->pkg, frame->start, rollback)) {
      inst_extra(frame->boot.get(), registration_op::remove);
      return 0;
    }
    return 1;
  }
  return inst_install(frame->package.get(), overlay, &frame->env, &frame->pkg, frame->start,
                      rollback);
}

// Step 15 for the actions that take a package.
int run_package_action(inst_frame* frame) {
  if (frame->source == nullptr) return 0;
  frame->package = inst_directory(frame->source);
  if (!frame->package.ok()) return 0;
  if (!inst_package_read(frame->package.get(), &frame->pkg,
                         frame->action == inst_action::rollback) ||
      !check_package_source(frame)) {
    return 0;
  }
  if (frame->resume_keep) {
    if (!inst_resume_keep_for_install(frame->boot.get(), frame->overlay.get(), frame->extras)) {
      return 0;
    }
    if (!frame->extras && !inst_boot_read(frame->overlay.get(), &frame->env)) return 0;
  }
  if (!native_ready_for(frame)) return 0;
  if (frame->action == inst_action::plan) {
    if (!inst_storage_plan(frame->extras ? frame->boot.get() : frame->overlay.get(), &frame->pkg)) {
      return 0;
    }
    printf(
        "INSTALL_PLAN release=%s payload_bytes=%zu hook=%s preserve_legacy=1 wait_network=0 "
        "wait_usb=0 firmware_changes=0\n",
        frame->pkg.release, static_cast<size_t>(frame->pkg.total),
        frame->extras ? "extras" : "autostart.sh");
    return 1;
  }
  return install_package(frame) && inst_finish_install(&frame->pkg);
}

// Step 15 for the two uninstall forms. Without a boot overlay, or for an
// installation that never changed it, only the registration and the root
// are removed; otherwise the boot files are given back first. The Extras
// registration goes last, once the application can no longer start.
int run_uninstall(inst_frame* frame) {
  if (!inst_native_closed(true)) return 0;
  if (!frame->overlay.ok() || frame->extras_only) {
    return inst_uninstall_extras(frame->boot.get(), frame->keep_settings);
  }
  if (!inst_uninstall(frame->boot.get(), frame->overlay.get(), &frame->env, frame->keep_settings)) {
    return 0;
  }
  return inst_extra(frame->boot.get(), registration_op::remove) != extra_unsafe ? 1 : 0;
}

// Step 15.
int dispatch(inst_frame* frame) {
  switch (frame->action) {
    case inst_action::plan:
    case inst_action::install:
    case inst_action::rollback:
      return run_package_action(frame);
    case inst_action::restart_services:
      return inst_manage(frame->extras, &frame->env, kManageRestart);
    case inst_action::start:
    case inst_action::stop:
      if (!inst_native_closed(false)) return 0;
      return inst_manage(frame->extras, &frame->env,
                         frame->action == inst_action::start ? kManageStart : kManageStop);
    case inst_action::uninstall:
    case inst_action::uninstall_keep_settings:
      return run_uninstall(frame);
  }
  return 0;
}

// Steps 4-15 on a parsed frame; 1 success, 0 failure with inst_error set.
int run_install_family(inst_frame* frame) {
  signal(SIGPIPE, SIG_IGN);
  frame->overlay = inst_directory(kOverlayDir);
  inst_boot_clear(&frame->env);
  if (!take_boot_lock(frame)) return 0;
  if (!fenra_idle(frame->boot.get())) return 0;
  collect_temporaries(frame);

  frame->uninstall = frame->action == inst_action::uninstall ||
                     frame->action == inst_action::uninstall_keep_settings;
  frame->keep_settings = frame->action == inst_action::uninstall_keep_settings;

  const extras_mode extras = inst_extras_mode(frame->boot.get(), frame->overlay.get());
  if (extras == extras_unsafe) return 0;
  frame->extras = extras == extras_on;

  {
    // An absent root (a first install) skips only these checks; the boot
    // files below are read all the same, since every action relies on them.
    unique_fd root = application_root();
    if (root.ok() && !read_application_root(root.get(), frame)) return 0;
  }

  const bool read_boot = (!frame->extras || frame->uninstall) && !frame->extras_only &&
                         !(frame->uninstall && !frame->overlay.ok()) && !frame->resume_keep;
  if (read_boot && !inst_boot_read(frame->overlay.get(), &frame->env)) return 0;

  return dispatch(frame);
}

}  // namespace

const char* inst_action_option(inst_action action) {
  for (const action_word& a : kActions) {
    if (a.action == action) return a.option;
  }
  return "";
}

int inst_report_failure() {
  fprintf(stderr, "INSTALL_ERROR %s\n", inst_error);
  if (why_wanted()) why_print();
  return kFailed;
}

int inst_run(int argc, char** argv) {
  if (argc < 2) return kMalformed;
  if (argc == 2 && same(argv[1], "--service-home")) return ota_native_idle() ? 0 : kFailed;
  if (strncmp(argv[1], "--ota-", 6) == 0) return run_update_form(argc, argv);

  inst_frame frame;
  if (!parse_install_family(argc, argv, &frame)) return kMalformed;
  int status = 0;
  if (run_install_family(&frame)) {
    printf("INSTALL_DONE action=%s boot_files_verified=1\n", inst_action_option(frame.action) + 2);
  } else {
    status = inst_report_failure();
  }
  // Step 17: the boot texts are wiped before the handles close with the frame.
  inst_boot_clear(&frame.env);
  secure_wipe(&frame.pkg, sizeof frame.pkg);
  return status;
}
