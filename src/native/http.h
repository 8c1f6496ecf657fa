#pragma once
// The one HTTP client for the native program's API on 127.0.0.1:436.
#include <cstddef>

#include "base/buffer.h"

inline constexpr int kNativeApiPort = 436;
inline constexpr int kNativeLoginPort = 7624;
inline constexpr size_t kNativeEndpointMax = 64;
inline constexpr size_t kNativeQueryMax = 16384;
inline constexpr size_t kNativeAnswerMax = 2097152;  // an answer this long is refused
inline constexpr size_t kNativeHeaderMax = 16384;

// One HTTP/1.0 GET of /endpoint (letters only, 1..64) with an optional query
// (null: none; "" still yields "?"), percent-encoded byte by byte. timeout_ms
// bounds the whole exchange: connect, send and receive share one deadline.
//
// 1 when an accepted answer arrived: the peer closed after sending it, it is an
// HTTP/1.x 200 with a header block of at most 16384 bytes and no
// Transfer-Encoding or Location header (any case), and it is shorter than
// 2,097,152 bytes. Then body holds the bytes after the first blank line
// (NUL-terminated) and *length their count. On 0 body is empty and *length 0.
// body and length may be null when the answer is not wanted. Every buffer is
// wiped before it is released.
int np_http(const char* endpoint, const char* query, int timeout_ms, wiped_buffer* body,
            size_t* length);

// The acceptance rules of np_http on a whole answer of got bytes as received
// (the size limit aside): an HTTP/1.x 200 status line, a header block ended
// by the first blank line (CR LF CR LF) of at most 16384 bytes, and no
// Transfer-Encoding or Location header. 1 with *body_at the offset of the
// body (at most got); 0 otherwise (*body_at untouched).
int np_http_accepted(const char* answer, size_t got, size_t* body_at);

// The percent-encoding of the query: digits, letters and "-._~" pass, every
// other byte becomes "%" and two upper-case hexadecimal digits. out must hold
// 3 * length + 1 bytes; returns the encoded length.
size_t np_percent_encode(const char* query, size_t length, char* out);

// Sends the login datagram "NOTIFY OREMOTE LOGIN" to 127.0.0.1:7624.
// 1 when the send reported all 20 bytes.
int np_login_notice();
