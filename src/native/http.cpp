#include "native/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "base/clock.h"
#include "base/unique_fd.h"

namespace {

constexpr size_t kRequestBase = 1024;
// The answer buffer's first size: the program's answers are a few hundred
// bytes; a longer one grows the buffer fourfold, up to kNativeAnswerMax.
constexpr size_t kAnswerStart = 65536;
constexpr char kLoginNotice[] = "NOTIFY OREMOTE LOGIN";

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool valid_endpoint(const char* endpoint) {
  if (endpoint == nullptr) return false;
  size_t len = strnlen(endpoint, kNativeEndpointMax + 1);
  if (len == 0 || len > kNativeEndpointMax) return false;
  for (size_t i = 0; i < len; ++i) {
    char c = endpoint[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Waits until fd reports one of events or a hang-up, never past deadline.
// A poll that times out only loops back to the deadline test, so a peer that
// trickles nothing still ends exactly at the deadline.
bool wait_for(int fd, short events, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - mono_ms();
    if (left <= 0) return false;
    struct pollfd p {};
    p.fd = fd;
    p.events = events;
    int r = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) continue;
    if ((p.revents & (events | POLLHUP)) != 0) return true;
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) return false;
  }
}

bool retry(int err) {
  return err == EINTR || err == EAGAIN || err == EWOULDBLOCK;
}

bool connect_within(int fd, int64_t deadline) {
  sockaddr_in addr = loopback(kNativeApiPort);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    return false;
  }
  if (!wait_for(fd, POLLOUT, deadline)) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool send_all(int fd, const char* data, size_t len, int64_t deadline) {
  size_t sent = 0;
  while (sent < len) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    ssize_t n = send(fd, data + sent, len - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (retry(errno)) continue;
      return false;
    }
    if (n == 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Makes room for more of the answer: four times the size, at most the
// largest answer; false when it is that already or the allocation fails.
bool grow(wiped_buffer& answer, size_t have) {
  if (answer.size() == kNativeAnswerMax) return false;
  wiped_buffer larger;
  const size_t size = answer.size() > kNativeAnswerMax / 4 ? kNativeAnswerMax : answer.size() * 4;
  if (!larger.allocate(size)) return false;
  memcpy(larger.data(), answer.data(), have);
  answer = std::move(larger);  // the smaller one is wiped as it goes
  return true;
}

// Reads until the peer closes. The buffer starts small (the program's answers
// are short) and grows up to kNativeAnswerMax; an answer that fills that
// before the close is refused, so every accepted answer is shorter.
bool receive_all(int fd, wiped_buffer& answer, size_t* got, int64_t deadline) {
  size_t have = 0;
  for (;;) {
    if (have == answer.size() && !grow(answer, have)) return false;
    if (!wait_for(fd, POLLIN, deadline)) return false;
    ssize_t n = recv(fd, answer.data() + have, answer.size() - have, 0);
    if (n < 0) {
      if (retry(errno)) continue;
      return false;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  *got = have;
  return true;
}

// Header lines are taken to start after every line feed, not only after
// CR LF: a bare line feed must not hide a Transfer-Encoding or Location header
// from this check while another reader would honour it.
// A name is compared only where the header block holds all of its bytes: the
// answer is not a C string, and nothing may be read past the block.
bool refused_header(const char* answer, size_t header_len) {
  for (size_t i = 1; i < header_len; ++i) {
    if (answer[i - 1] != '\n') continue;
    const char* line = answer + i;
    const size_t left = header_len - i;
    if (left >= 18 && strncasecmp(line, "Transfer-Encoding:", 18) == 0) return true;
    if (left >= 9 && strncasecmp(line, "Location:", 9) == 0) return true;
  }
  return false;
}

}  // namespace

int np_http_accepted(const char* answer, size_t got, size_t* body_at) {
  if (answer == nullptr || got == 0) return 0;
  const void* end = memmem(answer, got, "\r\n\r\n", 4);
  if (end == nullptr || got < 12) return 0;
  size_t header_len = static_cast<size_t>(static_cast<const char*>(end) - answer);
  if (header_len > kNativeHeaderMax) return 0;
  if (memcmp(answer, "HTTP/1.", 7) != 0 || memcmp(answer + 8, " 200", 4) != 0) return 0;
  if (refused_header(answer, header_len)) return 0;
  *body_at = header_len + 4;
  return 1;
}

size_t np_percent_encode(const char* query, size_t length, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(query[i]);
    bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out[n++] = static_cast<char>(c);
    } else {
      out[n++] = '%';
      out[n++] = kHex[c >> 4];
      out[n++] = kHex[c & 15];
    }
  }
  out[n] = '\0';
  return n;
}

int np_http(const char* endpoint, const char* query, int timeout_ms, wiped_buffer* body,
            size_t* length) {
  if (body != nullptr) body->reset();
  if (length != nullptr) *length = 0;
  if (!valid_endpoint(endpoint)) return 0;
  size_t query_len = 0;
  if (query != nullptr) {
    query_len = strnlen(query, kNativeQueryMax + 1);
    if (query_len > kNativeQueryMax) return 0;
  }

  // Buffers: encoded query 3q + 1, request 1024 + 3q, answer 64 KiB + 1 at
  // first, up to 2 MiB + 1.
  wiped_buffer encoded;
  wiped_buffer request;
  wiped_buffer answer;
  const size_t request_size = kRequestBase + 3 * query_len;
  if (!encoded.allocate(3 * query_len) || !request.allocate(request_size) ||
      !answer.allocate(kAnswerStart)) {
    return 0;
  }
  if (query != nullptr) np_percent_encode(query, query_len, encoded.data());
  int n = snprintf(request.data(), request_size,
                   "GET /%s%s%s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n",
                   endpoint, query != nullptr ? "?" : "", encoded.data(), kNativeApiPort);
  if (n < 0 || static_cast<size_t>(n) >= request_size) return 0;
  encoded.reset();

  unique_fd sock(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.ok()) return 0;
  const int64_t deadline = mono_ms() + timeout_ms;
  size_t got = 0;
  if (!connect_within(sock.get(), deadline) ||
      !send_all(sock.get(), request.data(), static_cast<size_t>(n), deadline) ||
      !receive_all(sock.get(), answer, &got, deadline)) {
    return 0;
  }
  sock.reset();
  request.reset();

  size_t body_at = 0;
  if (!np_http_accepted(answer.data(), got, &body_at)) return 0;
  const size_t body_len = got - body_at;
  memmove(answer.data(), answer.data() + body_at, body_len);
  answer.truncate(body_len);  // wipes the header bytes left behind
  if (body != nullptr) *body = std::move(answer);
  if (length != nullptr) *length = body_len;
  return 1;
}

int np_login_notice() {
  unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.ok()) return 0;
  sockaddr_in addr = loopback(kNativeLoginPort);
  ssize_t n = sendto(sock.get(), kLoginNotice, sizeof kLoginNotice - 1, 0,
                     reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  return n == static_cast<ssize_t>(sizeof kLoginNotice - 1) ? 1 : 0;
}
