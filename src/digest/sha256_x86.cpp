// The compression function on the x86 SHA extensions. Only this function is
// compiled for them (a target attribute, not a flag for the whole build), and
// it is chosen only when cpuid reports them, so the program still runs on
// processors without them.
//
// The instructions keep the state as two vectors ABEF and CDGH; each
// sha256rnds2 runs two rounds on the two words in the low half of its
// message operand. sha256msg1 and sha256msg2 compute the schedule four words
// at a time, the middle term w[i-7] added in between with palignr.
#include "digest/sha256_engine.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

namespace {

constexpr unsigned kLeaf1Ssse3 = 1u << 9;   // ecx
constexpr unsigned kLeaf1Sse41 = 1u << 19;  // ecx
constexpr unsigned kLeaf7Sha = 1u << 29;    // ebx, subleaf 0

#define SHA256_X86 __attribute__((target("sha,ssse3,sse4.1"), always_inline)) inline

// Four rounds on the schedule words in msg (already in the order of the
// rounds) with their constants.
SHA256_X86 void four_rounds(__m128i* abef, __m128i* cdgh, __m128i msg, unsigned group) {
  const __m128i wk = _mm_add_epi32(
      msg, _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_round_constants + 4 * group)));
  *cdgh = _mm_sha256rnds2_epu32(*cdgh, *abef, wk);
  *abef = _mm_sha256rnds2_epu32(*abef, *cdgh, _mm_shuffle_epi32(wk, 0x0e));
}

// The next four schedule words w[i..i+3]: m0 holds w[i-16..i-13] after
// sha256msg1, m2 and m3 hold w[i-8..i-1].
SHA256_X86 __m128i schedule(__m128i m0, __m128i m2, __m128i m3) {
  return _mm_sha256msg2_epu32(_mm_add_epi32(m0, _mm_alignr_epi8(m3, m2, 4)), m3);
}

}  // namespace

int sha256_x86_supported() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
  if ((ecx & kLeaf1Ssse3) == 0 || (ecx & kLeaf1Sse41) == 0) return 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return 0;
  return (ebx & kLeaf7Sha) != 0 ? 1 : 0;
}

__attribute__((target("sha,ssse3,sse4.1"))) void sha256_blocks_x86(uint32_t state[8],
                                                                   const uint8_t* data,
                                                                   size_t count) {
  // Bytes of each word reversed: the message is big-endian.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);

  // From the state words a..h to the ABEF / CDGH layout.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);

  for (; count > 0; --count, data += 64) {
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    const __m128i* in = reinterpret_cast<const __m128i*>(data);
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), swap);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), swap);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), swap);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), swap);

    // Group g covers rounds 4g..4g+3 with the words of m[g % 4]. Once they
    // are consumed, the words of group g+1 are finished (sha256msg2, which
    // needs w[4g-7..4g-4] from m[(g-1) % 4] before that register is reused)
    // and the schedule of group g+3 is started in m[(g-1) % 4] (sha256msg1).
    four_rounds(&abef, &cdgh, m0, 0);
    four_rounds(&abef, &cdgh, m1, 1);
    m0 = _mm_sha256msg1_epu32(m0, m1);
    four_rounds(&abef, &cdgh, m2, 2);
    m1 = _mm_sha256msg1_epu32(m1, m2);
    four_rounds(&abef, &cdgh, m3, 3);
    m0 = schedule(m0, m2, m3);
    m2 = _mm_sha256msg1_epu32(m2, m3);
#pragma GCC unroll 3
    for (unsigned g = 4; g < 16; g += 4) {
      four_rounds(&abef, &cdgh, m0, g);
      m1 = schedule(m1, m3, m0);
      if (g < 13) m3 = _mm_sha256msg1_epu32(m3, m0);
      four_rounds(&abef, &cdgh, m1, g + 1);
      m2 = schedule(m2, m0, m1);
      if (g + 1 < 13) m0 = _mm_sha256msg1_epu32(m0, m1);
      four_rounds(&abef, &cdgh, m2, g + 2);
      m3 = schedule(m3, m1, m2);
      if (g + 2 < 13) m1 = _mm_sha256msg1_epu32(m1, m2);
      four_rounds(&abef, &cdgh, m3, g + 3);
      if (g + 4 < 16) m0 = schedule(m0, m2, m3);
      if (g + 3 < 13) m2 = _mm_sha256msg1_epu32(m2, m3);
    }

    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }

  // Back to a..h.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  dcba = _mm_blend_epi16(feba, dchg, 0xf0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

#undef SHA256_X86

#endif
