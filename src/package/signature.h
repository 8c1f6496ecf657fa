#pragma once
// The manifest signature: an RSA PKCS #1 v1.5 SHA-256 signature of the exact
// bytes of manifest.json, checked with the public key built into the profile.
#include <cstddef>

// Writes the built-in key as public.pem into dir (cfg_atomic; a present
// public.pem that is not a private file fails). manifest.json and
// manifest.sig must be private regular files with one link (ours, no group or
// other bits); anything else, a link or a FIFO included, is refused before
// openssl runs. Then runs
//   /usr/bin/openssl dgst -sha256 -verify <key> -signature <signature>
// with the manifest as its standard input and the signature and key as
// descriptors this process opened and checked, /dev/null as its other
// standard streams, no other descriptor, a fixed environment of its own, and
// the request to be killed when this process dies. 1 only when openssl
// exited normally with status 0. public.pem and manifest.sig are left for the
// caller to remove. A profile without a key verifies nothing and writes
// nothing.
int morvia_verify_signature(int dir);

// The same check with another PEM public key in place of the built-in one
// (the publisher's workstation tool checks files for the key a device build
// will carry). key_size 0 verifies nothing and writes nothing.
int morvia_verify_signature_with(int dir, const unsigned char* key, size_t key_size);
