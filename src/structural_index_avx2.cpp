// The structural index's AVX2 kernel: each block as two vectors of 32 bytes, the strings found
// by carry-less multiplication. Compiled for AVX2, BMI1, POPCNT and PCLMUL and run only where
// HasIndexKernel finds them all.
#include <immintrin.h>

#include "structural_index_blocks.h"

namespace vault2csv::structural {
namespace avx2 {
namespace {

// For each set of bits of a byte, the places of those bits in order, one byte each.
constexpr struct PackTable {
  std::uint64_t Places[256];
} kPack = [] {
  PackTable table{};
  for (unsigned bits = 0; bits < 256; ++bits) {
    unsigned n = 0;
    for (unsigned place = 0; place < 8; ++place)
      if ((bits >> place) & 1) table.Places[bits] |= std::uint64_t{place} << (8 * n++);
  }
  return table;
}();

struct Layer {
  struct Block {
    __m256i Low, High;
  };

  static Block Load(const unsigned char* p) {
    const auto* v = reinterpret_cast<const __m256i*>(p);
    return {_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1)};
  }

  static std::uint64_t Mask(__m256i low, __m256i high) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(low))) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
  }

  static Block SetBit5(const Block& block) {
    const __m256i bit5 = _mm256_set1_epi8(0x20);
    return {_mm256_or_si256(block.Low, bit5), _mm256_or_si256(block.High, bit5)};
  }

  static std::uint64_t Equal(const Block& block, unsigned char c) {
    const __m256i byte = _mm256_set1_epi8(static_cast<char>(c));
    return Mask(_mm256_cmpeq_epi8(block.Low, byte), _mm256_cmpeq_epi8(block.High, byte));
  }

  static Block Lookup(const Block& block, const unsigned char (&table)[16]) {
    const __m256i lanes =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
    return {_mm256_shuffle_epi8(lanes, block.Low), _mm256_shuffle_epi8(lanes, block.High)};
  }

  static std::uint64_t EqualBytes(const Block& a, const Block& b) {
    return Mask(_mm256_cmpeq_epi8(a.Low, b.Low), _mm256_cmpeq_epi8(a.High, b.High));
  }

  static std::uint64_t ControlBytes(const Block& block) {
    const __m256i top = _mm256_set1_epi8(0x1F);
    return Mask(_mm256_cmpeq_epi8(_mm256_min_epu8(block.Low, top), block.Low),
                _mm256_cmpeq_epi8(_mm256_min_epu8(block.High, top), block.High));
  }

  static std::uint64_t HighBytes(const Block& block) { return Mask(block.Low, block.High); }

  static std::uint64_t PrefixXor(std::uint64_t x) {
    const __m128i product =
        _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)), _mm_set1_epi8(-1), 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
  }

  static unsigned PopCount(std::uint64_t x) { return static_cast<unsigned>(_mm_popcnt_u64(x)); }
  static unsigned TrailingZeros(std::uint64_t x) { return static_cast<unsigned>(_tzcnt_u64(x)); }

  // Each eighth of the block's 64 offsets is packed down to the tokens' from a table of their
  // places and written whole: no branch on how many tokens there are.
  static void Flatten(KernelOutput& out, std::uint32_t base, std::uint64_t tokens,
                      std::uint64_t slow) {
    std::uint32_t* const first = out.Entries + out.Count;
    std::uint32_t* entries = first;
    __m256i at = _mm256_set1_epi32(static_cast<int>(base));
    for (unsigned eighth = 0; eighth < 64; eighth += 8) {
      const unsigned picked = (tokens >> eighth) & 0xFF;
      const __m256i places = _mm256_cvtepu8_epi32(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kPack.Places[picked])));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(entries), _mm256_add_epi32(places, at));
      at = _mm256_add_epi32(at, _mm256_set1_epi32(8));
      entries += _mm_popcnt_u32(picked);
    }
    MarkSlowEnds<Layer>(first, tokens, slow);
    out.Count = static_cast<std::size_t>(entries - out.Entries);
  }
};

}  // namespace
}  // namespace avx2

void IndexBytesAvx2(const unsigned char* bytes, std::size_t size, std::uint32_t base,
                    IndexCarry& carry, KernelOutput& out) {
  IndexBytes<avx2::Layer>(bytes, size, base, carry, out);
}

void ScanBytesAvx2(const unsigned char* bytes, std::size_t size, IndexCarry& carry,
                   ScanTally& tally) {
  ScanBytes<avx2::Layer>(bytes, size, carry, tally);
}

}  // namespace vault2csv::structural
