// Stands in for the name lookup of the test framework's result streaming in
// static cross builds (tests/CMakeLists.txt): streaming is never used, and any
// attempt fails as an unknown host would.
#include <netdb.h>

extern "C" int morvia_no_getaddrinfo(const char*, const char*, const struct addrinfo*,
                                     struct addrinfo** res) {
  *res = nullptr;
  return EAI_FAIL;
}

extern "C" void morvia_no_freeaddrinfo(struct addrinfo*) {}
