#pragma once
// Data of a build, not run-time configuration. Each executable links exactly one
// profile: the device profile (src/profile/device.cpp, placeholders that can
// never match unless a maintainer supplies the real values) or the simulator
// profile (generated from the simulator's fixtures at build time).
//
// Digests are 64 lowercase hexadecimal characters. A placeholder is a text that
// no digest computation can produce (it is not lowercase hex), so it never matches.

// Name of the profile, for diagnostics ("device" or "simulator").
extern const char* const profile_name;
