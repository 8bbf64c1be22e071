// The structural index's AVX-512 kernel: each block one vector of 64 bytes compared straight
// into bit masks, the strings found by carry-less multiplication and the entries written
// sixteen at a time. Compiled for AVX-512 (F, BW, VL) with BMI1, BMI2, POPCNT and PCLMUL and run
// only where HasIndexKernel finds them all.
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

  // Each quarter of the block's 64 offsets, flags set, is packed down to the tokens' and
  // written whole: no branch on how many tokens there are.
  static void Flatten(KernelOutput& out, std::uint32_t base, std::uint64_t tokens,
                      std::uint64_t slow) {
    const __m512i offsets = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i slowFlag = _mm512_set1_epi32(static_cast<int>(kSlowString));
    std::uint32_t* entries = out.Entries + out.Count;
    for (unsigned quarter = 0; quarter < 64; quarter += 16) {
      const auto picked = static_cast<__mmask16>(tokens >> quarter);
      const auto flagged = static_cast<__mmask16>(slow >> quarter);
      __m512i words =
          _mm512_add_epi32(offsets, _mm512_set1_epi32(static_cast<int>(base + quarter)));
      words = _mm512_mask_or_epi32(words, flagged, words, slowFlag);
      _mm512_storeu_si512(entries, _mm512_maskz_compress_epi32(picked, words));
      entries += _mm_popcnt_u32(picked);
    }
    out.Count = static_cast<std::size_t>(entries - out.Entries);
  }
};

}  // namespace
}  // namespace avx512

void IndexBytesAvx512(const unsigned char* bytes, std::size_t size, std::uint32_t base,
                      IndexCarry& carry, KernelOutput& out) {
  IndexBytes<avx512::Layer>(bytes, size, base, carry, out);
}

}  // namespace vault2csv::structural
