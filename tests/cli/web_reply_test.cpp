// The web uninstall reply in-process: which answer a status and an error
// message get, the response's exact bytes and its size limit, and the write
// loop against interruptions and partial writes.
#include "cli/web_reply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

const std::string kOk = "{\"ok\":true,\"settings_retained\":true}";
const std::string kPlayback = "{\"error\":\"请停止播放并回到 OPPO 首页后重试。\"}";
const std::string kBusy = "{\"error\":\"另一项应用维护正在进行，请稍后重试。\"}";
const std::string kChanged = "{\"error\":\"安装文件或启动配置已变化，无法安全完成卸载。\"}";
const std::string kRetained = "{\"error\":\"无法确认授权和设置已保留，请检查播放器存储。\"}";
const std::string kGeneric = "{\"error\":\"卸载未完成，请查看播放器诊断并重试。\"}";

TEST(WebReplyAnswer, FirstMatchingRowWins) {
  struct answer_case {
    int status;
    const char* error;
    const char* status_text;
    const std::string& body;
  };
  const answer_case cases[] = {
      // Success whatever the error channel still holds.
      {0, "installation rejected", "200 OK", kOk},
      {0, "native status unavailable; no install during playback", "200 OK", kOk},
      {0, nullptr, "200 OK", kOk},
      // Each word of each row.
      {3, "native status unavailable; no install during playback", "409 Conflict", kPlayback},
      {3, "film playing", "409 Conflict", kPlayback},
      {3, "another installer or unsafe installation lease", "409 Conflict", kBusy},
      {3, "shared boot environment busy", "409 Conflict", kBusy},
      {3, "unfinished update transaction", "409 Conflict", kBusy},
      {3, "boot script changed; preserved", "409 Conflict", kChanged},
      {3, "registration ownership unclear", "409 Conflict", kChanged},
      {3, "saved user startup edited", "409 Conflict", kChanged},
      {3, "private settings unreadable", "409 Conflict", kRetained},
      {3, "could not retain the settings", "409 Conflict", kRetained},
      // Earlier rows win over later ones, wherever the words sit.
      {3, "busy while playing", "409 Conflict", kPlayback},
      {3, "playback lock busy", "409 Conflict", kPlayback},
      {3, "user startup changed while the installation lease was busy", "409 Conflict", kBusy},
      {3, "private settings changed", "409 Conflict", kChanged},
      // Nothing matches: words of no row, other letter case, no message.
      {3, "native player is not closed; install was deferred", "409 Conflict", kGeneric},
      {3, "unsupported native process identity", "409 Conflict", kGeneric},
      {3, "Playback BUSY", "409 Conflict", kGeneric},
      {3, "play back", "409 Conflict", kGeneric},
      {3, "", "409 Conflict", kGeneric},
      {3, nullptr, "409 Conflict", kGeneric},
      {2, "busy", "409 Conflict", kBusy},
  };
  for (const answer_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + (c.error ? c.error : "(null)"));
    const web_answer a = web_reply_answer(c.status, c.error);
    EXPECT_STREQ(a.status, c.status_text);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST(WebReplyFormat, ExactResponseWithTheBodyLengthInBytes) {
  char buf[512];
  const web_answer ok = web_reply_answer(0, nullptr);
  const std::string expected_ok =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: application/json; charset=utf-8\r\n"
      "Cache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n"
      "Content-Length: 36\r\n"
      "\r\n"
      "{\"ok\":true,\"settings_retained\":true}";
  ASSERT_EQ(web_reply_format(ok, buf, sizeof buf), expected_ok.size());
  EXPECT_EQ(std::string(buf, expected_ok.size()), expected_ok);

  // The Chinese bodies count bytes, not characters: three per character.
  const web_answer generic = web_reply_answer(3, nullptr);
  const std::string expected_generic =
      "HTTP/1.1 409 Conflict\r\n"
      "Content-Type: application/json; charset=utf-8\r\n"
      "Cache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n"
      "Content-Length: 66\r\n"
      "\r\n" +
      kGeneric;
  ASSERT_EQ(kGeneric.size(), 66u);
  ASSERT_EQ(web_reply_format(generic, buf, sizeof buf), expected_generic.size());
  EXPECT_EQ(std::string(buf, expected_generic.size()), expected_generic);
}

TEST(WebReplyFormat, EveryAnswerFitsAndAnOversizeOneIsNotFormatted) {
  char buf[512];
  for (const char* error : {"playing", "busy", "changed", "retain", "other"}) {
    SCOPED_TRACE(error);
    const size_t n = web_reply_format(web_reply_answer(3, error), buf, sizeof buf);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, sizeof buf);
    const std::string response(buf, n);
    const size_t blank = response.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos);
    const std::string body = response.substr(blank + 4);
    EXPECT_NE(response.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos)
        << response;
  }

  // A response needs its length plus the terminating NUL; one byte less and
  // it is refused whole rather than sent cut short.
  const web_answer answer = web_reply_answer(3, "busy");
  const size_t n = web_reply_format(answer, buf, sizeof buf);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(web_reply_format(answer, buf, n + 1), n);
  EXPECT_EQ(web_reply_format(answer, buf, n), 0u);
  const std::string long_body(600, 'x');
  const web_answer huge = {"200 OK", long_body.c_str()};
  EXPECT_EQ(web_reply_format(huge, buf, sizeof buf), 0u);
}

volatile sig_atomic_t alarms = 0;
void on_alarm(int) {
  alarms = alarms + 1;
}

TEST(WebReplyWrite, SignalsAndPartialWritesLoseNoByte) {
  // A blocking pipe write of more than the pipe holds is cut short by every
  // signal that arrives while it waits for the slow reader: a partial count
  // when some bytes went in, EINTR when none did. Both must be continued.
  struct sigaction sa {};
  sa.sa_handler = on_alarm;  // no SA_RESTART
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);

  // The reader starts with SIGALRM blocked, so that the signals land in the
  // writer.
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr), 0);
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
      usleep(200);
    }
  });

  EXPECT_EQ(pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr), 0);
  alarms = 0;
  itimerval every{{0, 1000}, {0, 1000}};
  EXPECT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
  const size_t written = web_reply_write(fds[1], data.data(), data.size());
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  sigaction(SIGALRM, &old, nullptr);

  EXPECT_GT(alarms, 0) << "no signal interrupted the write";
  EXPECT_EQ(written, data.size());
  EXPECT_TRUE(received == data) << "received " << received.size() << " bytes";
}

TEST(WebReplyWrite, StopsAtAFailureOtherThanAnInterruption) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  // With SIGPIPE ignored the write fails with EPIPE instead of killing us.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  EXPECT_EQ(web_reply_write(fds[1], "abc", 3), 0u);
  sigaction(SIGPIPE, &old, nullptr);
  close(fds[1]);
  EXPECT_EQ(web_reply_write(-1, "abc", 3), 0u);
}

}  // namespace
