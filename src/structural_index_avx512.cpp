// The structural index's AVX-512 kernel: each block one vector of 64 bytes compared straight
// into bit masks, the strings found by carry-less multiplication and the tokens' offsets packed
// in one compress. Compiled for AVX-512 (F, BW, VL, VBMI2) with BMI1, BMI2, POPCNT and PCLMUL and
// run only where HasIndexKernel finds them all.
#include <immintrin.h>

#include "structural_index_blocks.h"

namespace vault2csv::structural {
namespace avx512 {
namespace {

struct Layer {
  using Block = __m512i;

  static Block Load(const unsigned char* p) { return _mm512_loadu_si512(p); }

  static Block SetBit5(const Block& block) {
    return _mm512_or_si512(block, _mm512_set1_epi8(0x20));
  }

  static std::uint64_t Equal(const Block& block, unsigned char c) {
    return _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8(static_cast<char>(c)));
  }

  static Block Lookup(const Block& block, const unsigned char (&table)[16]) {
    // The masked broadcast: GCC 12 takes the plain one's unset source for uninitialised.
    const __m512i lanes = _mm512_maskz_broadcast_i32x4(
        0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
    return _mm512_shuffle_epi8(lanes, block);
  }

  static std::uint64_t EqualBytes(const Block& a, const Block& b) {
    return _mm512_cmpeq_epi8_mask(a, b);
  }

  static std::uint64_t ControlBytes(const Block& block) {
    return _mm512_cmple_epu8_mask(block, _mm512_set1_epi8(0x1F));
  }

  static std::uint64_t HighBytes(const Block& block) { return _mm512_movepi8_mask(block); }

  static std::uint64_t PrefixXor(std::uint64_t x) {
    const __m128i product =
        _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)), _mm_set1_epi8(-1), 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
  }

  static unsigned PopCount(std::uint64_t x) { return static_cast<unsigned>(_mm_popcnt_u64(x)); }
  static unsigned TrailingZeros(std::uint64_t x) { return static_cast<unsigned>(_tzcnt_u64(x)); }

  // The block's 64 offsets, a string end's with bit 7 set, are packed down to the tokens' in
  // one byte-wide compress, and then widened into entries sixteen at a time: two groups always,
  // since most blocks hold fewer than 33 tokens, and four where they are needed.
  static void Flatten(KernelOutput& out, std::uint32_t base, std::uint64_t tokens,
                      std::uint64_t slow) {
    const __m512i offsets = _mm512_setr_epi64(
        0x0706050403020100, 0x0F0E0D0C0B0A0908, 0x1716151413121110, 0x1F1E1D1C1B1A1918,
        0x2726252423222120, 0x2F2E2D2C2B2A2928, 0x3736353433323130, 0x3F3E3D3C3B3A3938);
    const __m512i flagged = _mm512_or_si512(offsets, _mm512_set1_epi8(-128));
    __m512i packed =
        _mm512_maskz_compress_epi8(tokens, _mm512_mask_blend_epi8(slow, offsets, flagged));
    const __m512i low = _mm512_set1_epi32(0x3F),
                  high = _mm512_set1_epi32(static_cast<int>(kSlowString));
    const __m512i at = _mm512_set1_epi32(static_cast<int>(base));
    std::uint32_t* entries = out.Entries + out.Count;
    const unsigned count = static_cast<unsigned>(_mm_popcnt_u64(tokens));
    // The masked forms: GCC 12 takes the plain ones' unset sources for uninitialised.
    for (unsigned group = 0; group < (count > 32 ? 4u : 2u); ++group) {
      const __m512i bytes =
          _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm512_maskz_extracti32x4_epi32(0xF, packed, 0));
      // (bytes & 0x3F) + base, and bit 7 moved to bit 31.
      const __m512i word = _mm512_add_epi32(_mm512_and_si512(bytes, low), at);
      _mm512_storeu_si512(
          entries + 16 * group,
          _mm512_ternarylogic_epi32(word, _mm512_maskz_slli_epi32(0xFFFF, bytes, 24), high, 0xF8));
      packed = _mm512_maskz_alignr_epi32(0xFFFF, _mm512_setzero_si512(), packed, 4);
    }
    out.Count += count;
  }
};

}  // namespace
}  // namespace avx512

void IndexBytesAvx512(const unsigned char* bytes, std::size_t size, std::uint32_t base,
                      IndexCarry& carry, KernelOutput& out) {
  IndexBytes<avx512::Layer>(bytes, size, base, carry, out);
}

void ScanBytesAvx512(const unsigned char* bytes, std::size_t size, IndexCarry& carry,
                     ScanTally& tally) {
  ScanBytes<avx512::Layer>(bytes, size, carry, tally);
}

}  // namespace vault2csv::structural
