// The structural index's portable kernel, for processors without a vector kernel of their own:
// each byte's classes looked up in a table, eight bytes to a word, and gathered into the
// block's masks by multiplication.
#include "structural_index_blocks.h"

namespace vault2csv::structural {
namespace scalar {
namespace {

// The classes of each byte value, one bit each in the order of BlockClasses.
constexpr unsigned kQuote = 1, kBackslash = 2, kBlank = 4, kStructural = 8, kControl = 16,
                   kHigh = 32;

constexpr struct ClassTable {
  unsigned char Of[256];
} kClasses = [] {
  ClassTable table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    unsigned bits = 0;
    if (byte == '"') bits |= kQuote;
    if (byte == '\\') bits |= kBackslash;
    if (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r') bits |= kBlank;
    if (byte == '{' || byte == '}' || byte == '[' || byte == ']' || byte == ':' || byte == ',')
      bits |= kStructural;
    if (byte < 0x20) bits |= kControl;
    if (byte >= 0x80) bits |= kHigh;
    table.Of[byte] = static_cast<unsigned char>(bits);
  }
  return table;
}();

struct Layer {
  struct Block {
    const unsigned char* Bytes;
  };

  static Block Load(const unsigned char* p) { return {p}; }

  // The classes of eight bytes sit in the eight bytes of a word; a class's bit is gathered
  // from the eight by one multiplication, which moves bit 8k to bit 56 + k.
  static BlockClasses Classify(const Block& block) {
    std::uint64_t words[8];
    for (unsigned w = 0; w < 8; ++w) {
      std::uint64_t word = 0;
      for (unsigned i = 0; i < 8; ++i)
        word |= std::uint64_t{kClasses.Of[block.Bytes[8 * w + i]]} << (8 * i);
      words[w] = word;
    }
    auto gather = [&](unsigned bit) {
      std::uint64_t mask = 0;
      for (unsigned w = 0; w < 8; ++w)
        mask |= (((words[w] >> bit) & 0x0101010101010101ull) * 0x0102040810204080ull >> 56)
                << (8 * w);
      return mask;
    };
    // Brackets and braces, opening and closing, from a second look at the bytes.
    std::uint64_t opens = 0, closes = 0;
    for (unsigned i = 0; i < 64; ++i) {
      const unsigned char byte = block.Bytes[i] | 0x20;  // [ and ] as { and }
      opens |= std::uint64_t{byte == '{'} << i;
      closes |= std::uint64_t{byte == '}'} << i;
    }
    return {gather(0), gather(1), gather(2), gather(3), gather(4), gather(5), opens, closes};
  }

  static std::uint64_t PrefixXor(std::uint64_t x) { return PrefixXorByShifts<Layer>(x); }
  static unsigned PopCount(std::uint64_t x) {
    return static_cast<unsigned>(__builtin_popcountll(x));
  }
  static unsigned TrailingZeros(std::uint64_t x) {
    return static_cast<unsigned>(__builtin_ctzll(x | 1ull << 63));
  }
};

}  // namespace
}  // namespace scalar

void IndexBytesScalar(const unsigned char* bytes, std::size_t size, std::uint32_t base,
                      IndexCarry& carry, KernelOutput& out) {
  IndexBytes<scalar::Layer>(bytes, size, base, carry, out);
}

void ScanBytesScalar(const unsigned char* bytes, std::size_t size, IndexCarry& carry,
                     ScanTally& tally) {
  ScanBytes<scalar::Layer>(bytes, size, carry, tally);
}

}  // namespace vault2csv::structural
