// The structural index's SSE2 kernel: each block as four vectors of 16 bytes. SSE2 is part of
// every x86-64 processor, so this file is compiled for the baseline; it has no carry-less
// multiplication or bit-count instruction to lean on.
#include <emmintrin.h>

#include "structural_index_blocks.h"

namespace vault2csv::structural {
namespace sse2 {
namespace {

// The operations that the shared IndexBytes template is instantiated with here; in each mask, bit
// i stands for byte i of the block.
struct Layer {
  struct Block {
    __m128i V[4];
  };

  // Reads all 64 bytes from `p`, which needs no alignment.
  static Block Load(const unsigned char* p) {
    const auto* v = reinterpret_cast<const __m128i*>(p);
    return {{_mm_loadu_si128(v), _mm_loadu_si128(v + 1), _mm_loadu_si128(v + 2),
             _mm_loadu_si128(v + 3)}};
  }

  template <class Operation>
  static Block Map(const Block& block, Operation operation) {
    return {{operation(block.V[0]), operation(block.V[1]), operation(block.V[2]),
             operation(block.V[3])}};
  }

  // Each movemask fills the low 16 bits of an int, widened to 64 bits before shifting because a
  // shift by 32 or 48 would overflow an int. Byte 0 of V[2] lands in bit 32.
  static std::uint64_t Mask(const Block& block) {
    return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(block.V[0]))) |
           static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(block.V[1])))
               << 16 |
           static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(block.V[2])))
               << 32 |
           static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(block.V[3])))
               << 48;
  }

  // Folds [ (0x5B) onto { (0x7B) and ] (0x5D) onto }, so one comparison finds both.
  static Block SetBit5(const Block& block) {
    const __m128i bit5 = _mm_set1_epi8(0x20);
    return Map(block, [&](__m128i v) { return _mm_or_si128(v, bit5); });
  }

  static std::uint64_t Equal(const Block& block, unsigned char c) {
    const __m128i byte = _mm_set1_epi8(static_cast<char>(c));
    return Mask(Map(block, [&](__m128i v) { return _mm_cmpeq_epi8(v, byte); }));
  }

  // SSE2 compares bytes for order only as signed, which would put 0x80 below 0x20; the unsigned
  // minimum with 0x1F leaves just 0 to 0x1F unchanged.
  static std::uint64_t ControlBytes(const Block& block) {
    const __m128i top = _mm_set1_epi8(0x1F);
    return Mask(Map(block, [&](__m128i v) { return _mm_cmpeq_epi8(_mm_min_epu8(v, top), v); }));
  }

  // The movemask takes each byte's top bit, so no comparison is needed.
  static std::uint64_t HighBytes(const Block& block) { return Mask(block); }

  static std::uint64_t PrefixXor(std::uint64_t x) { return PrefixXorByShifts<Layer>(x); }
  static unsigned PopCount(std::uint64_t x) { return CountBits<Layer>(x); }
  // Setting bit 63 keeps the builtin defined for zero, which gives 63, and changes no other
  // result.
  static unsigned TrailingZeros(std::uint64_t x) {
    return static_cast<unsigned>(__builtin_ctzll(x | 1ull << 63));
  }
};

}  // namespace
}  // namespace sse2

void IndexBytesSse2(const unsigned char* bytes, std::size_t size, std::uint32_t base,
                    IndexCarry& carry, KernelOutput& out) {
  IndexBytes<sse2::Layer>(bytes, size, base, carry, out);
}

}  // namespace vault2csv::structural
