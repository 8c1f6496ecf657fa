/*
 * Decides whether the application is ready by reading small private documents and a binary
 * heartbeat that its processes write, and checking every process they name against /proc.
 * service_ready_process is the shared check that a process number, a start time and a release
 * component belong together. Each waiting function captures the native process identity once, then
 * loops until its deadline: it checks readiness, drains the directory watch, checks the deadline
 * and pauses. ota_ready runs inst_entry_ready first and only then waits for the web document, with
 * a separate deadline.
 */
#include "service/ready.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/buffer.h"
#include "base/clock.h"
#include "base/paths.h"
#include "base/report.h"
#include "base/unique_fd.h"
#include "base/why.h"
#include "fs/dir.h"
#include "fs/private.h"
#include "fs/read.h"
#include "fs/watch.h"
#include "json/json.h"
#include "service/control.h"

namespace {

// Used by both inst_entry_ready and inst_restarted_entry; ota_ready adds kWebDeadlineMs after the
// entry wait ends, so it can run up to about 125 seconds.
constexpr int64_t kEntryDeadlineMs = 120000;
constexpr int64_t kWebDeadlineMs = 5000;
constexpr int kReadyPollMs = 100;
constexpr size_t kDocumentLimit = 65536;
constexpr size_t kBundleLimit = 4096;

// An integer member; anything else (absent, duplicated, another type, a
// number with a fraction) counts as absent.
bool int_member(const json_val* object, const char* name, int64_t* out) {
  return json_int(field(object, name), out) == 1;
}

// A process number, or 0 when the member is absent or out of range.
int32_t pid_member(const json_val* object, const char* name) {
  int64_t v = 0;
  // Example: 4294967296 gives 0, and service_ready_process rejects 0 because it requires pid > 1.
  if (!int_member(object, name, &v) || v < INT32_MIN || v > INT32_MAX) return 0;
  return static_cast<int32_t>(v);
}

// A start time, or 0 when the member is absent or negative.
uint64_t start_member(const json_val* object, const char* name) {
  int64_t v = 0;
  // Returning 0 makes service_ready_process reject the claim, since it requires a start time other
  // than 0.
  if (!int_member(object, name, &v) || v < 0) return 0;
  return static_cast<uint64_t>(v);
}

bool bundle_is(const json_val* object, const char* release_dir) {
  const char* bundle = text(field(object, "bundle"), kBundleLimit);
  // Exact comparison: a bundle path with a trailing slash or another spelling of the same
  // directory does not match.
  return bundle != nullptr && strcmp(bundle, release_dir) == 0;
}

// Reads and parses a private document of a runtime directory; the bytes are
// wiped once parsed. 1 with a document whose root is a non-empty object.
int read_document(const char* runtime_dir, const char* name, json_handle& doc) {
  // Polled until the application has written it: absence is an answer.
  const why_expect absent(ENOENT);
  unique_fd dir = runtime_directory(runtime_dir, false);
  if (!dir.ok()) return 0;
  wiped_buffer bytes;
  if (cfg_read_private_limit(dir.get(), name, bytes, kDocumentLimit) != private_read::read) {
    return 0;
  }
  if (!json_read(bytes.data(), bytes.size(), doc)) return 0;
  const json_val* root = doc.root();
  // An empty object {} is rejected just like a non-object root.
  return root != nullptr && root->IsObject() && root->MemberCount() > 0 ? 1 : 0;
}

uint64_t le(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  // Little-endian: the loop starts at the highest index, so bytes {0x10, 0x27} with bytes = 2 give
  // 0x2710 = 10000.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The heartbeat path of a restart: a fresh services.v1 naming a manager
// process of the release.
int heartbeat_ready(const char* release_dir, int mode) {
  const why_expect absent(ENOENT);
  unique_fd dir = runtime_directory(kServiceDir, false);
  if (!dir.ok()) return 0;
  wiped_buffer bytes;
  if (cfg_read_private_limit(dir.get(), kHeartbeatFile, bytes, kHeartbeatSize) !=
      private_read::read) {
    return 0;
  }
  int32_t manager = 0;
  if (!service_heartbeat(bytes.bytes(), bytes.size(), mono_ms(), mode, &manager)) return 0;
  // The start time is read from the manager process itself, so the comparison in
  // service_ready_process only requires it to be known (not 0) and unchanged between the two
  // reads.
  return service_ready_process(manager, osd_started(manager), release_dir, "morvia-manager");
}

int web_ready(const char* release_dir) {
  json_handle doc;
  // Unlike entry-ready.json and services.v1, this document is read from kRuntimeDir.
  if (!read_document(kRuntimeDir, kWebReadyFile, doc)) return 0;
  const json_val* root = doc.root();
  if (!bundle_is(root, release_dir)) return 0;
  return service_ready_process(pid_member(root, "pid"), start_member(root, "started"), release_dir,
                               "morvia-config");
}

// The launched runtime entry, looked at once: 1 still running, already
// reaped or ended with status 0; 0 when it failed or cannot be waited for.
int launched_entry_healthy() {
  int st = 0;
  switch (service_reap_start(&st)) {
    case start_reap::nothing:
      return 1;
    case start_reap::lost:
      return 0;
    case start_reap::ended:
      break;
  }
  // A child killed by a signal fails WIFEXITED and counts as unhealthy, as does any nonzero exit
  // status.
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 1 : 0;
}

}  // namespace

int service_release_dir(const char* release, char* out, size_t size) {
  if (release == nullptr || release[0] == '\0') return 0;
  int n = snprintf(out, size, "%s/releases/%s", kAppRoot, release);
  // n > 0 rejects an snprintf error, n < size rejects truncation, and the last test enforces
  // kPathMax even when out is larger.
  return n > 0 && static_cast<size_t>(n) < size && static_cast<size_t>(n) <= kPathMax ? 1 : 0;
}

int service_ready_process(int32_t pid, uint64_t start_time, const char* release_dir,
                          const char* component) {
  // pid <= 1 excludes 0 (absent or out of range), negatives and init.
  if (pid <= 1 || start_time == 0 || osd_started(pid) != start_time) return 0;

  unique_fd proc = inst_directory("/proc");
  if (!proc.ok()) return 0;
  char name[16];
  snprintf(name, sizeof name, "%d", static_cast<int>(pid));
  unique_fd pid_dir(openat(proc.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat running {};
  // Following exe gives the status of the file the process executes.
  if (!pid_dir.ok() || fstatat(pid_dir.get(), "exe", &running, 0) != 0) return 0;

  unique_fd release = inst_directory(release_dir);
  struct stat file {};
  // AT_SYMLINK_NOFOLLOW makes a symlinked component fail the S_ISREG test below instead of
  // resolving to its target.
  if (!release.ok() || fstatat(release.get(), component, &file, AT_SYMLINK_NOFOLLOW) != 0) {
    return 0;
  }
  return S_ISREG(file.st_mode) && fs_private(file) && file.st_dev == running.st_dev &&
                 file.st_ino == running.st_ino
             ? 1
             : 0;
}

int service_ready_matches(const char* release_dir, const np_runtime* runtime) {
  json_handle doc;
  if (!read_document(kServiceDir, kEntryReadyFile, doc)) return 0;
  const json_val* root = doc.root();

  int64_t entry = 0;
  if (!int_member(root, "entry", &entry)) return 0;
  // "entry": 0 means the document makes no claim about an entry process, so that check is skipped.
  if (entry != 0) {
    if (entry < INT32_MIN || entry > INT32_MAX) return 0;
    if (!service_ready_process(static_cast<int32_t>(entry), start_member(root, "entry_started"),
                               release_dir, "morvia-entry")) {
      return 0;
    }
  }

  int64_t schema = 0;
  if (!int_member(root, "schema", &schema) || schema != 1) return 0;
  if (!bundle_is(root, release_dir)) return 0;

  int64_t native = 0;
  int64_t native_started = 0;
  // Compared exactly against the identity captured before waiting, so a document from an earlier
  // native process does not match.
  if (!int_member(root, "native", &native) || native != runtime->pid) return 0;
  if (!int_member(root, "native_started", &native_started) || native_started < 0 ||
      static_cast<uint64_t>(native_started) != runtime->started) {
    return 0;
  }
  // Checked again after reading the document, so a native process that changed while the document
  // was being read still fails.
  if (!np_runtime_same(runtime)) return 0;

  return service_ready_process(pid_member(root, "manager"), start_member(root, "manager_started"),
                               release_dir, "morvia-manager");
}

int service_access_mode(int config) {
  wiped_buffer content;
  const private_read got =
      cfg_read_private_limit(config, kEntryAccessFile, content, kEntryAccessLimit);
  if (got == private_read::absent) return kAccessDefault;
  // Example: "on\n" is three bytes and gives kAccessOther.
  if (got == private_read::read && content.size() == 2 && memcmp(content.data(), "on", 2) == 0) {
    return kAccessDefault;
  }
  return kAccessOther;
}

int service_heartbeat(const unsigned char* bytes, size_t length, int64_t now, int mode,
                      int32_t* manager) {
  // Requiring now >= 0 makes the later casts of now to unsigned well defined.
  if (bytes == nullptr || length != kHeartbeatSize || now < 0) return 0;
  const uint64_t beat = le(bytes, 8);
  if (beat > static_cast<uint64_t>(now)) return 0;
  // Example: at now = 10000, a beat of 5001 is 4999 ms old and passes; a beat of 5000 is 5000 ms
  // old and fails.
  if (static_cast<uint64_t>(now) - beat > static_cast<uint64_t>(kHeartbeatMaxAgeMs)) return 0;
  if (le(bytes + 8, 4) != 1 || bytes[19] != 13 || bytes[18] != mode) return 0;
  *manager = static_cast<int32_t>(static_cast<uint32_t>(le(bytes + 12, 4)));
  return 1;
}

namespace {

// The directories the application writes its ready documents and heartbeat
// into; one that does not exist yet is simply not watched.
void watch_ready_documents(dir_watch* watch) {
  dir_watch_add_path(watch, kServiceDir, watch_for::writes);
  dir_watch_add_path(watch, kRuntimeDir, watch_for::writes);
}

}  // namespace

int inst_entry_ready(const char* release) {
  np_runtime runtime{};
  // The identity is captured once; each round compares against it, so a restart of the native
  // process ends the wait.
  if (!np_runtime_open_identity(&runtime, nullptr, nullptr)) return 0;
  char release_dir[kPathMax + 1];
  if (!service_release_dir(release, release_dir, sizeof release_dir)) return 0;

  const int64_t deadline = mono_ms() + kEntryDeadlineMs;
  dir_watch watch;
  watch_ready_documents(&watch);
  for (;;) {
    // Health is checked before readiness, so a runtime entry that has already failed ends the wait
    // even if a ready document is present.
    if (!launched_entry_healthy()) return 0;
    if (service_ready_matches(release_dir, &runtime)) {
      inst_report("INSTALL_ENTRY_READY native_callback_confirmed=1\n");
      return 1;
    }
    dir_watch_drain(&watch);
    if (!np_runtime_same(&runtime)) return 0;
    // The deadline is tested only after a full round, so a document that arrives just before it is
    // still accepted.
    if (mono_ms() >= deadline) return 0;
    dir_watch_pause(&watch, kReadyPollMs);
  }
}

int inst_restarted_entry(const char* release, int config) {
  np_runtime runtime{};
  if (!np_runtime_open_identity(&runtime, nullptr, nullptr)) return 0;
  char release_dir[kPathMax + 1];
  if (!service_release_dir(release, release_dir, sizeof release_dir)) return 0;
  // Read once before waiting; a change to entry-access during the wait is not seen.
  const int mode = service_access_mode(config);

  const int64_t deadline = mono_ms() + kEntryDeadlineMs;
  dir_watch watch;
  watch_ready_documents(&watch);
  for (;;) {
    if (!np_runtime_same(&runtime)) return 0;
    if (service_ready_matches(release_dir, &runtime)) return 1;
    // Tried only after entry-ready.json fails, as a second route to readiness for the same
    // release.
    if (heartbeat_ready(release_dir, mode)) return 1;
    dir_watch_drain(&watch);
    if (mono_ms() >= deadline) return 0;
    dir_watch_pause(&watch, kReadyPollMs);
  }
}

int ota_ready(const char* release) {
  if (!inst_entry_ready(release)) return 0;
  char release_dir[kPathMax + 1];
  if (!service_release_dir(release, release_dir, sizeof release_dir)) return 0;
  // This deadline starts only after inst_entry_ready has succeeded, so the entry wait does not use
  // up the web wait.
  const int64_t deadline = mono_ms() + kWebDeadlineMs;
  dir_watch watch;
  watch_ready_documents(&watch);
  for (;;) {
    if (web_ready(release_dir)) return 1;
    dir_watch_drain(&watch);
    if (mono_ms() >= deadline) return 0;
    dir_watch_pause(&watch, kReadyPollMs);
  }
}
