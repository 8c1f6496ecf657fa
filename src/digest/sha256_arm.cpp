// The compression function on the ARMv8 SHA-2 instructions in 32-bit mode.
// The device build targets ARMv7, so only this function is compiled for
// ARMv8 with the cryptographic extension (a target attribute), and it is
// chosen only when the kernel reports the instructions (HWCAP2_SHA2).
//
// sha256h and sha256h2 run four rounds on the state halves ABCD and EFGH;
// sha256su0 and sha256su1 compute the schedule four words at a time.
#include "digest/sha256_engine.h"

#if defined(__arm__)

#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>

namespace {

#define SHA256_ARM __attribute__((target("arch=armv8-a+crypto"), always_inline)) inline

// Four rounds on the schedule words in msg with the constants of group.
SHA256_ARM void four_rounds(uint32x4_t* abcd, uint32x4_t* efgh, uint32x4_t msg, unsigned group) {
  const uint32x4_t wk = vaddq_u32(msg, vld1q_u32(sha256_round_constants + 4 * group));
  const uint32x4_t abcd_before = *abcd;
  *abcd = vsha256hq_u32(*abcd, *efgh, wk);
  *efgh = vsha256h2q_u32(*efgh, abcd_before, wk);
}

// Big-endian words from any alignment.
SHA256_ARM uint32x4_t load_words(const uint8_t* p) {
  return vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p)));
}

}  // namespace

int sha256_arm_supported() {
  return (getauxval(AT_HWCAP2) & HWCAP2_SHA2) != 0 ? 1 : 0;
}

__attribute__((target("arch=armv8-a+crypto"))) void sha256_blocks_arm(uint32_t state[8],
                                                                      const uint8_t* data,
                                                                      size_t count) {
  uint32x4_t abcd = vld1q_u32(state);
  uint32x4_t efgh = vld1q_u32(state + 4);

  for (; count > 0; --count, data += 64) {
    const uint32x4_t abcd_before = abcd;
    const uint32x4_t efgh_before = efgh;
    uint32x4_t m[4] = {load_words(data), load_words(data + 16), load_words(data + 32),
                       load_words(data + 48)};
    // Group g covers rounds 4g..4g+3 with the words of m[g % 4]; while
    // g < 12 the same register then becomes the words of group g+4, from
    // w[4g..4g+15].
#pragma GCC unroll 16
    for (unsigned g = 0; g < 16; ++g) {
      uint32x4_t& w = m[g % 4];
      const uint32x4_t current = w;
      if (g < 12) w = vsha256su0q_u32(w, m[(g + 1) % 4]);
      four_rounds(&abcd, &efgh, current, g);
      if (g < 12) w = vsha256su1q_u32(w, m[(g + 2) % 4], m[(g + 3) % 4]);
    }
    abcd = vaddq_u32(abcd, abcd_before);
    efgh = vaddq_u32(efgh, efgh_before);
  }

  vst1q_u32(state, abcd);
  vst1q_u32(state + 4, efgh);
}

#undef SHA256_ARM

#endif
