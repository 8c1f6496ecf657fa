// morvia-web-peer: plays the application's web service for the web uninstall
// reply. It puts a connection of the given kind on descriptor 3, runs PROGRAM
// with it (every other descriptor, among them a lease on descriptor 4, is
// passed through as the caller's shell set it up), then reads everything the
// program sent to the far end until the program has exited and the
// connection is closed, and writes those bytes to RESPONSE.
//
//   morvia-web-peer KIND RESPONSE PROGRAM [ARG...]
//
// KIND:
//   tcp         an accepted IPv4 TCP connection on loopback (the real case)
//   tcp6        the same over IPv6 loopback
//   unix        one end of a connected Unix-domain stream socket pair
//   udp         a connected IPv4 datagram socket
//   unconnected an IPv4 stream socket that was never connected
//   file        RESPONSE itself, opened for appending
//
// Exit status: PROGRAM's; 100 and a line on standard error when the peer
// itself failed, 101 when the connection stayed open after PROGRAM ended.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kConnection = 3;
constexpr int kDrainMs = 10000;

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "morvia-web-peer: %s: %s\n", what, strerror(errno));
  exit(100);
}

// A listening socket on the loopback address of family, and a client
// connected to it; returns the accepted end and leaves the client in *client.
int loopback_pair(int family, int* client) {
  sockaddr_storage addr{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    length = sizeof *in6;
  }
  const int listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) die("socket");
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), length) != 0) die("bind");
  if (listen(listener, 1) != 0) die("listen");
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) die("getsockname");
  *client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*client < 0) die("socket");
  if (connect(*client, reinterpret_cast<sockaddr*>(&addr), length) != 0) die("connect");
  const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) die("accept");
  close(listener);
  return accepted;
}

// Two IPv4 datagram sockets on loopback connected to each other.
int datagram_pair(int* client) {
  int fds[2];
  sockaddr_in addr[2]{};
  for (int i = 0; i < 2; ++i) {
    fds[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fds[i] < 0) die("socket");
    addr[i].sin_family = AF_INET;
    addr[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr[i];
    if (bind(fds[i], reinterpret_cast<sockaddr*>(&addr[i]), length) != 0) die("bind");
    if (getsockname(fds[i], reinterpret_cast<sockaddr*>(&addr[i]), &length) != 0) {
      die("getsockname");
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (connect(fds[i], reinterpret_cast<sockaddr*>(&addr[1 - i]), sizeof addr[0]) != 0) {
      die("connect");
    }
  }
  *client = fds[0];
  return fds[1];
}

// The descriptor to hand over, and the far end to read from (-1: none).
int make_connection(const char* kind, const char* response, int* client) {
  *client = -1;
  if (strcmp(kind, "tcp") == 0) return loopback_pair(AF_INET, client);
  if (strcmp(kind, "tcp6") == 0) return loopback_pair(AF_INET6, client);
  if (strcmp(kind, "udp") == 0) return datagram_pair(client);
  if (strcmp(kind, "unix") == 0) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("socketpair");
    *client = fds[0];
    return fds[1];
  }
  if (strcmp(kind, "unconnected") == 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    return fd;
  }
  if (strcmp(kind, "file") == 0) {
    const int fd = open(response, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) die("open response");
    return fd;
  }
  errno = EINVAL;
  die(kind);
}

// Everything the far end received. A stream must reach end of file once the
// program is gone; a datagram socket has nothing more to say once it is empty.
bool drain(int client, bool stream, std::string* out) {
  for (;;) {
    pollfd p{client, POLLIN, 0};
    const int ready = poll(&p, 1, stream ? kDrainMs : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) die("poll");
    if (ready == 0) return !stream;
    char buf[4096];
    const ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 && errno == ECONNRESET) return true;
    if (n < 0) die("recv");
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: morvia-web-peer KIND RESPONSE PROGRAM [ARG...]\n");
    return 100;
  }
  const char* kind = argv[1];
  const char* response = argv[2];
  {
    // Start RESPONSE empty: the file kind appends to it.
    const int fd = open(response, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("create response");
    close(fd);
  }
  int client = -1;
  const int connection = make_connection(kind, response, &client);
  // dup2 clears close-on-exec on the copy; the program must set it itself.
  if (dup2(connection, kConnection) != kConnection) die("dup2");
  close(connection);

  const pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    execvp(argv[3], argv + 3);
    fprintf(stderr, "morvia-web-peer: exec %s: %s\n", argv[3], strerror(errno));
    _exit(100);
  }
  close(kConnection);

  int wstatus = 0;
  while (waitpid(child, &wstatus, 0) < 0) {
    if (errno != EINTR) die("waitpid");
  }
  std::string received;
  bool closed = true;
  if (client >= 0) {
    closed = drain(client, strcmp(kind, "udp") != 0, &received);
    close(client);
  }
  if (strcmp(kind, "file") != 0) {
    FILE* f = fopen(response, "wb");
    if (f == nullptr || fwrite(received.data(), 1, received.size(), f) != received.size() ||
        fclose(f) != 0) {
      die("write response");
    }
  }
  if (!closed) {
    fprintf(stderr, "morvia-web-peer: the connection stayed open after the program ended\n");
    return 101;
  }
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  fprintf(stderr, "morvia-web-peer: the program died by signal %d\n", WTERMSIG(wstatus));
  return 100;
}
