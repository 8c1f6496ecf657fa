#pragma once
// The manifest signature: an RSA PKCS #1 v1.5 SHA-256 signature of the exact
// bytes of manifest.json, checked with the public key built into the profile.

// Writes the built-in key as public.pem into dir (cfg_atomic; a present
// public.pem that is not a private file fails), then runs
//   /usr/bin/openssl dgst -sha256 -verify public.pem -signature manifest.sig manifest.json
// in dir with /dev/null as its standard streams. 1 only when openssl exited
// normally with status 0. public.pem and manifest.sig are left for the caller
// to remove. A profile without a key verifies nothing and writes nothing.
int morvia_verify_signature(int dir);
