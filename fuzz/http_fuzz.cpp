// Answers of the native program's API from arbitrary bytes: the acceptance
// rules of the HTTP client, then the readers of the three answer bodies the
// program acts on. An accepted answer is an HTTP/1.x 200 whose body starts
// right after the first blank line, with a bounded header block holding no
// Transfer-Encoding or Location line, however the lines end; the body readers
// give only their documented results, and a body they accept gives the same
// result once written again and read back.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "native/http.h"
#include "native/status.h"

namespace {

// Any line of the header block, after a CR LF or a bare LF.
bool has_refused_line(const std::string& header) {
  size_t at = 0;
  while ((at = header.find('\n', at)) != std::string::npos) {
    ++at;
    const char* line = header.c_str() + at;
    if (strncasecmp(line, "transfer-encoding:", 18) == 0 || strncasecmp(line, "location:", 9) == 0)
      return true;
  }
  return false;
}

bool expected_accept(const std::string& answer, size_t* body_at) {
  const size_t blank = answer.find("\r\n\r\n");
  if (blank == std::string::npos || answer.size() < 12 || blank > kNativeHeaderMax) return false;
  if (answer.compare(0, 7, "HTTP/1.") != 0 || answer.compare(8, 4, " 200") != 0) return false;
  if (has_refused_line(answer.substr(0, blank))) return false;
  *body_at = blank + 4;
  return true;
}

// The body's result again after it was written compactly and read back.
template <typename Reader>
void check_stable(const char* body, size_t length, int result, Reader reader) {
  json_handle doc;
  if (!json_read(body, length, doc)) {
    FUZZ_CHECK(result == 0);
    return;
  }
  wiped_buffer written;
  json_handle again;
  FUZZ_CHECK(fuzz_json_again(*doc.root(), written, again) == 1);
  FUZZ_CHECK(reader(written.data(), written.size()) == result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const std::string answer(bytes, size);
  size_t body_at = 12345;
  const int accepted = np_http_accepted(bytes, size, &body_at);
  size_t expected_at = 0;
  FUZZ_CHECK(accepted == (expected_accept(answer, &expected_at) ? 1 : 0));
  if (!accepted) {
    FUZZ_CHECK(body_at == 12345);
    return 0;
  }
  FUZZ_CHECK(body_at == expected_at && body_at <= size);

  // The readers get the body as np_http hands it over: its own buffer.
  const size_t length = size - body_at;
  wiped_buffer body;
  FUZZ_CHECK(body.allocate(length));
  if (length != 0) memcpy(body.data(), bytes + body_at, length);

  const int code = native_global_code(body.data(), length);
  FUZZ_CHECK(code >= kMenuNotIdle && code <= kMenuSaver);
  check_stable(body.data(), length, code, native_global_code);

  const int no_film = native_no_film(body.data(), length);
  FUZZ_CHECK(no_film == 0 || no_film == 1);
  check_stable(body.data(), length, no_film, native_no_film);

  auto firmware = [](const char* b, size_t n) { return native_firmware_supported(nullptr, b, n); };
  const int supported = firmware(body.data(), length);
  FUZZ_CHECK(supported == 0 || supported == 1);
  check_stable(body.data(), length, supported, firmware);
  return 0;
}
