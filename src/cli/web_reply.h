#pragma once
// The web uninstall reply: the application's web service runs
// `--uninstall-keep-settings --web-reply` with the accepted HTTP connection of
// the user's request on descriptor 3 and its update lease on descriptor 4.
// The keep-settings uninstall runs as the plain command would (same result
// lines, same status) and the web client gets one complete HTTP/1.1 answer
// whose JSON body tells the user, in Chinese, what to do next.
#include <sys/types.h>

#include <cstddef>

// Exact arguments: the two words above. Returns the uninstall's status (0 or
// 3), or 2 without running it when descriptor 3 is not a connected IPv4
// stream socket that accepts close-on-exec, or descriptor 4 is not the update
// lease. A refused run writes nothing to descriptor 3 and closes neither
// descriptor: the connection stays the caller's to answer.
int inst_web_reply(int argc, char** argv);

// The status text and body for the uninstall's status and the error message
// it left. Status 0 always answers success; otherwise the first row of the
// message table whose words occur in the message decides. Never null.
struct web_answer {
  const char* status;  // "200 OK" or "409 Conflict"
  const char* body;    // compact JSON, UTF-8
};
web_answer web_reply_answer(int status, const char* error);

// The whole response for answer in buf. Returns its length, or 0 when it
// does not fit in size - 1 bytes (then nothing may be sent).
size_t web_reply_format(const web_answer& answer, char* buf, size_t size);

// Writes all of data to fd: retries EINTR, continues after a short write,
// stops at any other failure or a write of 0 bytes. Returns the number of
// bytes written.
size_t web_reply_write(int fd, const char* data, size_t length);
