// The native HTTP client against a local server on 127.0.0.1:436. Each test
// runs in a network namespace of its own (the port is fixed), so tests can run
// in parallel with each other and with the simulated players.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "native/http.h"

namespace {

const std::string kOk = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n";

std::string expected_request(const std::string& target) {
  return "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:436\r\nConnection: close\r\n\r\n";
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Every wait of the test servers ends after this long, so a client that never
// connects or never sends makes its test fail instead of hanging it.
constexpr int kServerWaitMs = 10000;

// Waits for fd to become readable (or hung up) within kServerWaitMs.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, kServerWaitMs);
  } while (r < 0 && errno == EINTR);
  return r == 1;
}

// The native API's port, with a thread that gives each connection the next
// prepared answer after reading its whole request.
class api_server {
 public:
  api_server() {
    fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(kNativeApiPort);
    int one = 1;
    // The previous server's connections may linger in TIME_WAIT.
    ok_ = fd_.ok() && setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
          bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          listen(fd_.get(), 16) == 0;
  }
  ~api_server() {
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }

  void answer(std::vector<std::string> answers) {
    thread_ = std::thread([this, answers = std::move(answers)] {
      for (const std::string& a : answers) {
        unique_fd c = accept_one();
        if (!c.ok()) return;
        requests_.push_back(read_request(c.get()));
        send_all(c.get(), a);
      }
    });
  }
  // The next connection, once it arrived (invalid after kServerWaitMs).
  unique_fd accept_one() {
    if (!readable(fd_.get())) return unique_fd();
    return unique_fd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  // Waits for the answering thread; the requests it read, in order.
  const std::vector<std::string>& requests() {
    if (thread_.joinable()) thread_.join();
    return requests_;
  }
  // 1 when a connection reached the port and was not taken yet.
  bool connection_waiting() {
    pollfd p{fd_.get(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  static std::string read_request(int fd) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && readable(fd)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    return req;
  }
  static void send_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // the client gave up (an oversize answer)
      off += static_cast<size_t>(n);
    }
  }

  unique_fd fd_;
  bool ok_ = false;
  std::thread thread_;
  std::vector<std::string> requests_;
};

class NativeHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // A client that ignored its deadline would otherwise hang the test; the
    // default action of the alarm ends the process, and so fails the test.
    alarm(60);
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "needs root: " << strerror(errno);
    unique_fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(s.get(), SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ASSERT_EQ(ioctl(s.get(), SIOCSIFFLAGS, &ifr), 0);
  }
  void TearDown() override { alarm(0); }

  // One request answered with answer; the body on success.
  int fetch(const std::string& answer, std::string* body = nullptr) {
    api_server server;
    EXPECT_TRUE(server.ok());
    server.answer({answer});
    wiped_buffer out;
    size_t len = 99;
    int ok = np_http("getglobalinfo", nullptr, 3000, &out, &len);
    server.requests();
    if (ok) {
      EXPECT_EQ(len, out.size());
      EXPECT_EQ(out.data()[len], '\0');
      if (body != nullptr) body->assign(out.data(), len);
    } else {
      EXPECT_EQ(len, 0u);
      EXPECT_TRUE(out.empty());
    }
    return ok;
  }
};

TEST_F(NativeHttp, SendsTheExactRequestWithTheEncodedQuery) {
  struct {
    const char* endpoint;
    const char* query;
    std::string target;
  } cases[] = {
      {"getglobalinfo", nullptr, "/getglobalinfo"},
      {"sendremotekey", "{\"key\":\"HOM\"}", "/sendremotekey?%7B%22key%22%3A%22HOM%22%7D"},
      {"x", "", "/x?"},
      {"x", "az-AZ_09.~ /%+\xff", "/x?az-AZ_09.~%20%2F%25%2B%FF"},
  };
  for (const auto& c : cases) {
    api_server server;
    ASSERT_TRUE(server.ok());
    server.answer({kOk + "{}"});
    EXPECT_EQ(np_http(c.endpoint, c.query, 3000, nullptr, nullptr), 1) << c.target;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], expected_request(c.target));
  }
}

TEST_F(NativeHttp, RefusesBadEndpointsAndQueriesWithoutConnecting) {
  api_server server;
  ASSERT_TRUE(server.ok());
  const std::string long_query(kNativeQueryMax + 1, 'a');
  const std::string long_endpoint(kNativeEndpointMax + 1, 'a');
  struct {
    const char* endpoint;
    const char* query;
  } cases[] = {
      {nullptr, nullptr},        {"", nullptr},         {long_endpoint.c_str(), nullptr},
      {"get_info", nullptr},     {"getinfo2", nullptr}, {"get info", nullptr},
      {"x", long_query.c_str()},
  };
  for (const auto& c : cases) {
    wiped_buffer body;
    size_t len = 7;
    EXPECT_EQ(np_http(c.endpoint, c.query, 1000, &body, &len), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(server.connection_waiting()) << (c.endpoint ? c.endpoint : "(null)");
  }
}

TEST_F(NativeHttp, AcceptsTheLongestEndpointAndQuery) {
  api_server server;
  ASSERT_TRUE(server.ok());
  server.answer({kOk + "{}", kOk + "{}", kOk + "{}"});
  const std::string endpoint(kNativeEndpointMax, 'Q');
  const std::string query(kNativeQueryMax, '~');
  // Every byte encoded: the request is three times the query and more.
  const std::string wide(kNativeQueryMax, '\xff');
  std::string wide_encoded;
  for (size_t i = 0; i < wide.size(); ++i) wide_encoded += "%FF";
  EXPECT_EQ(np_http(endpoint.c_str(), nullptr, 3000, nullptr, nullptr), 1);
  EXPECT_EQ(np_http("x", query.c_str(), 3000, nullptr, nullptr), 1);
  EXPECT_EQ(np_http("x", wide.c_str(), 3000, nullptr, nullptr), 1);
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[0], expected_request("/" + endpoint));
  EXPECT_EQ(server.requests()[1], expected_request("/x?" + query));
  EXPECT_EQ(server.requests()[2], expected_request("/x?" + wide_encoded));
}

TEST_F(NativeHttp, AppliesTheAcceptanceRules) {
  const std::string header_pad(kNativeHeaderMax - std::string("HTTP/1.0 200 OK\r\nX: ").size(),
                               'p');
  struct {
    std::string answer;
    bool accepted;
    std::string body;
  } cases[] = {
      {kOk + "{\"a\":1}", true, "{\"a\":1}"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 999\r\n\r\nabc", true, "abc"},
      {"HTTP/1.0 200\r\n\r\n", true, ""},
      {"HTTP/1.0 200 OK\r\n\r\nbody\r\n\r\nmore", true, "body\r\n\r\nmore"},
      {"HTTP/1.0 200 OK\r\nX-Location: /y\r\n\r\n{}", true, "{}"},
      // Only the header block is searched: the same lines in the body are data.
      {"HTTP/1.0 200 OK\r\n\r\n{}\r\nLocation: /y\r\nTransfer-Encoding: chunked\r\n", true,
       "{}\r\nLocation: /y\r\nTransfer-Encoding: chunked\r\n"},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, ""},
      {"HTTP/2 200\r\n\r\n{}", false, ""},
      {"HTTP/1.0 404 Not Found\r\n\r\n{}", false, ""},
      {"HTTP/1.0 200 OK\r\n{}", false, ""},
      {"HTTP/1.0 200 OK\r\n\r", false, ""},
      {"", false, ""},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", false, ""},
      {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: identity\r\n\r\n{}", false, ""},
      {"HTTP/1.0 200 OK\r\nlocation: http://127.0.0.1/\r\n\r\n{}", false, ""},
      {"HTTP/1.0 200 OK\nLocation: /y\r\n\r\n{}", false, ""},
      // Header block of exactly 16384 bytes, then one more.
      {"HTTP/1.0 200 OK\r\nX: " + header_pad + "\r\n\r\n{}", true, "{}"},
      {"HTTP/1.0 200 OK\r\nX: " + header_pad + "p\r\n\r\n{}", false, ""},
  };
  for (const auto& c : cases) {
    std::string body;
    EXPECT_EQ(fetch(c.answer, &body), c.accepted ? 1 : 0) << c.answer.substr(0, 80);
    if (c.accepted) {
      EXPECT_EQ(body, c.body);
    }
  }
}

TEST_F(NativeHttp, RefusesAnAnswerThatFillsTheWholeBuffer) {
  std::string just_under = kOk;
  just_under.resize(kNativeAnswerMax - 1, ' ');
  std::string body;
  EXPECT_EQ(fetch(just_under, &body), 1);
  EXPECT_EQ(body.size(), kNativeAnswerMax - 1 - kOk.size());

  std::string full = kOk;
  full.resize(kNativeAnswerMax, ' ');
  EXPECT_EQ(fetch(full), 0);
}

// The answer is received into a buffer that grows while it arrives: every
// byte must come through at the sizes where it grows.
TEST_F(NativeHttp, LongAnswersArriveWhole) {
  for (size_t total : {size_t{65535}, size_t{65536}, size_t{65537}, size_t{262144}, size_t{262145},
                       size_t{1048577}, kNativeAnswerMax - 1}) {
    std::string answer = kOk;
    for (size_t i = answer.size(); i < total; ++i) answer += static_cast<char>('a' + i * 7 % 26);
    std::string body;
    ASSERT_EQ(fetch(answer, &body), 1) << total;
    EXPECT_TRUE(body == answer.substr(kOk.size())) << total;
  }
}

TEST_F(NativeHttp, FailsAtTheDeadlineWhenThePeerNeverAnswers) {
  // The kernel completes the connection from the listen queue; nobody reads
  // or answers.
  api_server server;
  ASSERT_TRUE(server.ok());
  const int64_t start = mono_ms();
  EXPECT_EQ(np_http("getglobalinfo", nullptr, 1500, nullptr, nullptr), 0);
  const int64_t took = mono_ms() - start;
  EXPECT_GE(took, 1500);
  EXPECT_LT(took, 2500);
}

TEST_F(NativeHttp, OneDeadlineBoundsAnAnswerThatTrickles) {
  // A byte every 200 ms keeps every single wait short; only a deadline for the
  // whole exchange ends it.
  api_server server;
  ASSERT_TRUE(server.ok());
  std::thread peer([&server] {
    unique_fd c = server.accept_one();
    if (!c.ok()) return;
    const std::string answer = kOk + std::string(40, ' ');
    const int64_t until = mono_ms() + 4000;
    for (size_t i = 0; i < answer.size() && mono_ms() < until; ++i) {
      if (send(c.get(), answer.data() + i, 1, MSG_NOSIGNAL) != 1) return;  // the client left
      poll(nullptr, 0, 200);
    }
  });
  const int64_t start = mono_ms();
  EXPECT_EQ(np_http("getglobalinfo", nullptr, 1000, nullptr, nullptr), 0);
  const int64_t took = mono_ms() - start;
  peer.join();
  EXPECT_GE(took, 1000);
  EXPECT_LT(took, 2500);
}

TEST_F(NativeHttp, FailsWhenNothingListens) {
  EXPECT_EQ(np_http("getglobalinfo", nullptr, 1500, nullptr, nullptr), 0);
}

TEST_F(NativeHttp, SendsTheLoginNoticeAsOneDatagram) {
  unique_fd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(kNativeLoginPort);
  ASSERT_EQ(bind(udp.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(np_login_notice(), 1);
  char buf[64];
  ssize_t n = recv(udp.get(), buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_EQ(n, 20);
  EXPECT_EQ(std::string(buf, 20), "NOTIFY OREMOTE LOGIN");
  EXPECT_LT(recv(udp.get(), buf, sizeof buf, MSG_DONTWAIT), 0);
}

}  // namespace
