// The structural index's portable kernel: the block classification over a layer that looks at
// one byte at a time, for processors without a vector kernel of their own.
#include "structural_index_blocks.h"

namespace vault2csv::structural {
namespace scalar {
namespace {

struct Layer {
  struct Block {
    unsigned char Bytes[64];
  };

  static Block Load(const unsigned char* p) {
    Block block;
    std::memcpy(block.Bytes, p, sizeof block.Bytes);
    return block;
  }

  static Block SetBit5(const Block& block) {
    Block folded;
    for (unsigned i = 0; i < 64; ++i) folded.Bytes[i] = block.Bytes[i] | 0x20;
    return folded;
  }

  static std::uint64_t Equal(const Block& block, unsigned char c) {
    std::uint64_t mask = 0;
    for (unsigned i = 0; i < 64; ++i) mask |= std::uint64_t{block.Bytes[i] == c} << i;
    return mask;
  }

  static std::uint64_t ControlBytes(const Block& block) {
    std::uint64_t mask = 0;
    for (unsigned i = 0; i < 64; ++i) mask |= std::uint64_t{block.Bytes[i] < 0x20} << i;
    return mask;
  }

  static std::uint64_t HighBytes(const Block& block) {
    std::uint64_t mask = 0;
    for (unsigned i = 0; i < 64; ++i) mask |= std::uint64_t{block.Bytes[i] >= 0x80} << i;
    return mask;
  }

  static std::uint64_t PrefixXor(std::uint64_t x) { return PrefixXorByShifts<Layer>(x); }
  static unsigned PopCount(std::uint64_t x) { return CountBits<Layer>(x); }

  static unsigned TrailingZeros(std::uint64_t x) {
    unsigned n = 0;
    for (x |= 1ull << 63; (x & 1) == 0; x >>= 1) ++n;
    return n;
  }
};

}  // namespace
}  // namespace scalar

void IndexBytesScalar(const unsigned char* bytes, std::size_t size, std::uint32_t base,
                      IndexCarry& carry, KernelOutput& out) {
  IndexBytes<scalar::Layer>(bytes, size, base, carry, out);
}

}  // namespace vault2csv::structural
