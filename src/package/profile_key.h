#pragma once
// The publisher's public key, data of the build (src/profile/package_*.cpp.in):
// a PEM SubjectPublicKeyInfo block of an RSA 2048-bit key. The simulator
// profile carries the key generated at configure time; the device profile an
// empty key until a maintainer supplies -DMORVIA_DEVICE_PUBLIC_KEY, and an
// empty key makes every signature check fail.
#include <cstddef>

extern const unsigned char morvia_public_key[];
extern const size_t morvia_public_key_size;
