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
};

}  // namespace
}  // namespace avx512

void IndexBytesAvx512(const unsigned char* bytes, std::size_t size, std::uint32_t base,
                      IndexCarry& carry, KernelOutput& out) {
  IndexBytes<avx512::Layer>(bytes, size, base, carry, out);
}

}  // namespace vault2csv::structural
