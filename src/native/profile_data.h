#pragma once
// Identification data of the native program's builds that belong to a build of
// this program, not to its code: values about an outside party's executable.
// Defined by the linked profile (src/profile/native_device.cpp.in with
// placeholders that never match, or native_sim.cpp.in generated from the fake
// native program). Hexadecimal texts are lowercase; a placeholder is a text
// that is not, so it can never match.
#include "native/identity.h"

inline constexpr int kNativeRuCodeChecks = 19;

// SHA-256 digest text of the whole executable of each row of native_identities.
extern const char* const native_identity_digests[kNativeStockRows];
// The machine-code checks common to every region build, after the stated ones
// (exactly this many; the list has no terminating row).
extern const native_check native_ru_code_checks[kNativeRuCodeChecks];
// The two accepted program-header tables: 256 bytes at offset 52, as 512
// hexadecimal characters.
extern const char* const native_phdr_table_a;
extern const char* const native_phdr_table_b;
