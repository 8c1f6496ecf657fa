#pragma once
// The SHA-256 compression function in the forms this build carries: the
// portable one, and those that use the processor's own SHA-256 instructions
// where the target has them. sha256_update and sha256_transform run whichever
// is chosen; every engine gives the same state for the same blocks.
#include <cstddef>
#include <cstdint>

// Compresses count consecutive 64-byte blocks at data (any alignment) into
// state. count may be 0.
using sha256_blocks_fn = void (*)(uint32_t state[8], const uint8_t* data, size_t count);

struct sha256_engine {
  const char* name;    // "portable", "x86-sha", "arm-sha2"
  int (*supported)();  // 1 when this processor can run it
  sha256_blocks_fn blocks;
};

// The engines built into this program, the portable one first; sets *count.
const sha256_engine* sha256_engines(size_t* count);
// The engine in use: the one given to sha256_engine_use, else the last engine
// of the table that this processor supports.
const sha256_engine* sha256_engine_active();
// Makes engine the one in use, so tests can compare them; null returns to the
// automatic choice. Returns 0 and changes nothing when the processor cannot
// run engine.
int sha256_engine_use(const sha256_engine* engine);

// The FIPS 180-4 round constants, in order.
extern const uint32_t sha256_round_constants[64];

// The engines themselves, each in its own file.
void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, size_t count);
#if defined(__x86_64__) || defined(__i386__)
int sha256_x86_supported();
void sha256_blocks_x86(uint32_t state[8], const uint8_t* data, size_t count);
#endif
#if defined(__arm__)
int sha256_arm_supported();
void sha256_blocks_arm(uint32_t state[8], const uint8_t* data, size_t count);
#endif
