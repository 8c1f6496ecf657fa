// The web uninstall reply. Steps:
//   1  descriptor 3 must be a connected IPv4 stream socket; mark it close-on-exec
//   2-3 descriptor 4 must be the update lease of the update runtime directory
//   4  run the keep-settings uninstall through the dispatcher
//   5  choose the answer from the uninstall's status and error message
//   6-7 format it at once and write it whole
//   8  close both descriptors; the status is the uninstall's
// Until step 4 every refusal leaves both descriptors open and unanswered: the
// web service still owns the connection and answers it itself.
#include "cli/web_reply.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/error.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "cli/run.h"
#include "fs/dir.h"
#include "locks/locks.h"

namespace {

constexpr int kMalformed = 2;
constexpr int kConnection = 3;
constexpr int kLease = 4;
constexpr const char kLeaseToken[] = "4";
constexpr size_t kResponseSize = 512;

constexpr const char kConflict[] = "409 Conflict";

// Rows in the order they are tried: a message that names both playback and a
// busy lock is about playback, which the user can act on directly.
struct answer_row {
  const char* words[3];  // any one of them selects the row; unused slots null
  const char* body;
};

constexpr answer_row kAnswers[] = {
    {{"playback", "playing", nullptr}, "{\"error\":\"请停止播放并回到 OPPO 首页后重试。\"}"},
    {{"installation lease", "busy", "update transaction"},
     "{\"error\":\"另一项应用维护正在进行，请稍后重试。\"}"},
    {{"changed", "ownership", "user startup"},
     "{\"error\":\"安装文件或启动配置已变化，无法安全完成卸载。\"}"},
    {{"private settings", "retain", nullptr},
     "{\"error\":\"无法确认授权和设置已保留，请检查播放器存储。\"}"},
};

constexpr web_answer kSucceeded = {"200 OK", "{\"ok\":true,\"settings_retained\":true}"};
constexpr web_answer kOtherFailure = {kConflict,
                                      "{\"error\":\"卸载未完成，请查看播放器诊断并重试。\"}"};

// Step 1. Nothing is closed or written on failure.
bool connection_acceptable(int fd) {
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return false;
  if (peer.ss_family != AF_INET) return false;
  int type = 0;
  socklen_t type_length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0) return false;
  if (type_length != sizeof type || type != SOCK_STREAM) return false;
  // The uninstall starts and stops programs; none of them may inherit the
  // user's connection and keep it open after we have answered.
  return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// Steps 2-3. ota_lease marks the lease close-on-exec too.
bool lease_acceptable() {
  unique_fd dir = runtime_directory(kUpdateRuntimeDir, false);
  if (!dir.ok()) return false;
  return ota_lease(dir.get(), kLeaseToken) == kLease;
}

}  // namespace

web_answer web_reply_answer(int status, const char* error) {
  if (status == 0) return kSucceeded;
  if (error == nullptr) return kOtherFailure;
  for (const answer_row& row : kAnswers) {
    for (const char* word : row.words) {
      if (word != nullptr && strstr(error, word) != nullptr) return {kConflict, row.body};
    }
  }
  return kOtherFailure;
}

size_t web_reply_format(const web_answer& answer, char* buf, size_t size) {
  const int n = snprintf(buf, size,
                         "HTTP/1.1 %s\r\n"
                         "Content-Type: application/json; charset=utf-8\r\n"
                         "Cache-Control: no-store\r\n"
                         "X-Content-Type-Options: nosniff\r\n"
                         "Connection: close\r\n"
                         "Content-Length: %zu\r\n"
                         "\r\n"
                         "%s",
                         answer.status, strlen(answer.body), answer.body);
  if (n <= 0 || static_cast<size_t>(n) >= size) return 0;
  return static_cast<size_t>(n);
}

size_t web_reply_write(int fd, const char* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

int inst_web_reply(int argc, char** argv) {
  if (argc != 3) return kMalformed;
  if (!connection_acceptable(kConnection)) return kMalformed;
  if (!lease_acceptable()) return kMalformed;

  // A client that hung up must not turn the uninstall's status into a death
  // by SIGPIPE; the dispatcher ignores it too, but only once it runs.
  signal(SIGPIPE, SIG_IGN);

  char uninstall[] = "--uninstall-keep-settings";
  char* run_argv[] = {argv[0], uninstall, nullptr};
  const int status = inst_run(2, run_argv);

  char response[kResponseSize];
  const size_t length =
      web_reply_format(web_reply_answer(status, inst_error), response, sizeof response);
  // A failed write is not reported: the uninstall's outcome stands either way.
  if (length > 0) web_reply_write(kConnection, response, length);

  close(kConnection);
  close(kLease);
  return status;
}
