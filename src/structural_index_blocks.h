// The classification of 64-byte blocks into index entries, written once over a small layer of
// vector operations that each kernel's translation unit supplies (structural_index_*.cpp):
//   Block Load(const unsigned char* p)     the 64 bytes at p
//   Block SetBit5(const Block&)            every byte with 0x20 set: [ and ] turn into { and }
//   uint64_t Equal(const Block&, unsigned char c)
//   uint64_t ControlBytes(const Block&)    bytes 0x00-0x1F
//   uint64_t HighBytes(const Block&)       bytes 0x80-0xFF
//   uint64_t PrefixXor(uint64_t)           bit i: the xor of bits 0..i
//   unsigned PopCount(uint64_t)
//   unsigned TrailingZeros(uint64_t)       any value at all for 0
// each mask having bit i for byte i (a layer may instead tell all classes at once:
//   BlockClasses Classify(const Block&)); where the layer can look bytes up in a table of 16,
//   Block Lookup(const Block&, const unsigned char (&table)[16])   by each byte's low 4 bits
//   uint64_t EqualBytes(const Block&, const Block&)
// and, where it has a faster way to write entries,
//   void Flatten(structural::KernelOutput&, uint32_t base, uint64_t tokens, uint64_t slow).
//
// Every function here is a template over the layer, whose type each kernel declares in an
// anonymous namespace: every instantiation then has internal linkage, and code compiled for
// AVX-512 is never shared with a caller compiled for an older processor. For the same reason
// nothing here calls an inline function of the standard library, and the IndexCarry of the
// caller is only copied, never made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "structural_index_kernels.h"

namespace vault2csv::structural {

/// The bytes that a backslash escapes: each one right after an odd run of backslashes.
/// `nextEscaped` is 1 when the block's first byte is escaped by the block before; it is set
/// for the next block from the block's last byte, bit `last` (63 but in a short last block).
/// A run's parity comes from one subtraction: see the comments of simdjson's escape scanner.
template <class Layer>
inline std::uint64_t EscapedBytes(std::uint64_t backslashes, std::uint64_t& nextEscaped,
                                  unsigned last) {
  constexpr std::uint64_t kOddBits = 0xAAAAAAAAAAAAAAAAull;
  if (backslashes == 0) {
    std::uint64_t escaped = nextEscaped;
    nextEscaped = 0;
    return escaped;
  }
  std::uint64_t potential = backslashes & ~nextEscaped;
  std::uint64_t codes = (((potential << 1) | kOddBits) - potential) ^ kOddBits;
  std::uint64_t escaped = codes ^ (backslashes | nextEscaped);
  nextEscaped = ((codes & backslashes) >> last) & 1;
  return escaped;
}

/// For a layer that looks bytes up by their low four bits (bytes of 0x80 and above giving 0):
/// the blanks sit at their own places, every other place holds a byte that cannot sit there.
inline constexpr unsigned char kBlankTable[16] = {' ', 100,  100,  100, 17,  100,  113, 2,
                                                  100, '\t', '\n', 112, 100, '\r', 100, 100};
/// The structural characters at their places, [ and ] as { and }, and 0 elsewhere.
inline constexpr unsigned char kStructuralTable[16] = {0, 0, 0,   0,   0,   0,   0, 0,
                                                       0, 0, ':', '{', ',', '}', 0, 0};

/// The xor of bits 0..i at every bit i, for a layer without carry-less multiplication.
template <class Layer>
inline std::uint64_t PrefixXorByShifts(std::uint64_t x) {
  for (unsigned shift = 1; shift < 64; shift *= 2) x ^= x << shift;
  return x;
}

/// Flags the entries of the string ends in `slow` (rare), each found among the `tokens` before.
template <class Layer>
inline void MarkSlowEnds(std::uint32_t* entries, std::uint64_t tokens, std::uint64_t slow) {
  for (; slow != 0; slow &= slow - 1)
    entries[Layer::PopCount(tokens & ((slow & (0 - slow)) - 1))] |= kSlowString;
}

/// Entries for the bits of `tokens` in order, kSlowString on those also in `slow`: the
/// positions are written eight at a time whatever their number, past the count too.
template <class Layer>
inline void FlattenBits(KernelOutput& out, std::uint32_t base, std::uint64_t tokens,
                        std::uint64_t slow) {
  std::uint32_t* entries = out.Entries + out.Count;
  const unsigned count = Layer::PopCount(tokens);
  std::uint64_t bits = tokens;
  for (unsigned i = 0; i < 8; ++i, bits &= bits - 1) entries[i] = base + Layer::TrailingZeros(bits);
  if (count > 8) {
    for (unsigned i = 8; i < 16; ++i, bits &= bits - 1)
      entries[i] = base + Layer::TrailingZeros(bits);
    for (unsigned i = 16; i < count; ++i, bits &= bits - 1)
      entries[i] = base + Layer::TrailingZeros(bits);
  }
  MarkSlowEnds<Layer>(entries, tokens, slow);
  out.Count += count;
}

/// The bytes of a block that the index tells apart, one mask each.
struct BlockClasses {
  std::uint64_t Quotes, Backslashes, Blanks, Structurals, Controls, Highs;
  std::uint64_t Opens, Closes;  // [ and {, ] and }
};

/// The classes of a block's bytes, from the layer's comparisons (or its own way of telling).
template <class Layer>
inline BlockClasses Classify(const typename Layer::Block& block) {
  if constexpr (requires { Layer::Classify(block); }) {
    return Layer::Classify(block);
  } else {
    BlockClasses c;
    c.Quotes = Layer::Equal(block, '"');
    c.Backslashes = Layer::Equal(block, '\\');
    c.Controls = Layer::ControlBytes(block);
    c.Highs = Layer::HighBytes(block);
    const typename Layer::Block folded = Layer::SetBit5(block);
    c.Opens = Layer::Equal(folded, '{');
    c.Closes = Layer::Equal(folded, '}');
    if constexpr (requires { Layer::Lookup(block, kBlankTable); }) {
      // A byte is a blank when the table holds it at its low half's place; a structural when
      // the table holds it, [ and ] turned into { and }, at that place and it is not one of
      // the two control bytes that turn into : and , too.
      c.Blanks = Layer::EqualBytes(Layer::Lookup(block, kBlankTable), block);
      c.Structurals =
          Layer::EqualBytes(Layer::Lookup(block, kStructuralTable), folded) & ~c.Controls;
    } else {
      c.Blanks = Layer::Equal(block, ' ') | Layer::Equal(block, '\t') | Layer::Equal(block, '\n') |
                 Layer::Equal(block, '\r');
      c.Structurals = Layer::Equal(folded, '{') | Layer::Equal(folded, '}') |
                      Layer::Equal(block, ':') | Layer::Equal(block, ',');
    }
    return c;
  }
}

/// Indexes one block of 64 bytes that lie at `base` in the window, of which bytes 0..last are
/// the document's (the rest, in a short last block, are blanks that change nothing).
template <class Layer>
inline void IndexBlock(const typename Layer::Block& block, std::uint32_t base, unsigned last,
                       IndexCarry& carry, KernelOutput& out) {
  const BlockClasses c = Classify<Layer>(block);
  const std::uint64_t quotes = c.Quotes, backslashes = c.Backslashes, blanks = c.Blanks,
                      structurals = c.Structurals;
  const std::uint64_t slowBytes = backslashes | c.Controls | c.Highs;

  // Quotation marks that no backslash escapes open and close strings; a string's bits run from
  // its opening quotation mark to the byte before its closing one.
  const std::uint64_t realQuotes =
      quotes & ~EscapedBytes<Layer>(backslashes, carry.NextEscaped, last);
  const std::uint64_t inside = Layer::PrefixXor(realQuotes) ^ carry.InString;
  carry.InString = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);

  // Other bytes outside strings: a run's first one begins an entry.
  const std::uint64_t other = ~(inside | realQuotes | blanks | structurals);
  const std::uint64_t scalarStarts = other & ~((other << 1) | carry.InScalar);
  carry.InScalar = (other >> last) & 1;

  // A slow byte inside a string, added to the string's run of bits, carries out of the run onto
  // the byte after it, which is the closing quotation mark (or the next block's first byte).
  const std::uint64_t sum = inside + (slowBytes & inside);
  const std::uint64_t withCarry = sum + carry.SlowString;
  const std::uint64_t slowEnds = withCarry & realQuotes & ~inside;
  carry.SlowString = (sum < inside) | (withCarry < sum);

  // A block without tokens (inside a long string or number) writes no entry; a string's end is
  // among the tokens.
  const std::uint64_t tokens = (structurals & ~inside) | realQuotes | scalarStarts;
  if (tokens != 0) {
    if constexpr (requires { Layer::Flatten(out, base, tokens, slowEnds); })
      Layer::Flatten(out, base, tokens, slowEnds);
    else
      FlattenBits<Layer>(out, base, tokens, slowEnds);
  }
}

/// Follows one block's strings and brackets alone, for the quick look at a window: the carry's
/// InString and NextEscaped (nothing else of it), and the brackets and braces added to `tally`,
/// those outside strings as IndexBlock counts them.
template <class Layer>
inline void ScanBlock(const typename Layer::Block& block, unsigned last, IndexCarry& carry,
                      ScanTally& tally) {
  const BlockClasses c = Classify<Layer>(block);  // the classes left unread cost nothing
  const std::uint64_t realQuotes =
      c.Quotes & ~EscapedBytes<Layer>(c.Backslashes, carry.NextEscaped, last);
  const std::uint64_t inside = Layer::PrefixXor(realQuotes) ^ carry.InString;
  carry.InString = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
  tally.Balance += static_cast<std::int64_t>(Layer::PopCount(c.Opens & ~inside)) -
                   static_cast<std::int64_t>(Layer::PopCount(c.Closes & ~inside));
  tally.Brackets += static_cast<std::int64_t>(Layer::PopCount(c.Opens)) -
                    static_cast<std::int64_t>(Layer::PopCount(c.Closes));
}

/// Hands `step` the blocks of `size` bytes, with each one's offset and last byte: whole blocks
/// in place, and the last few from a copy filled out with blanks, so that nothing outside the
/// bytes is read.
template <class Layer, class Step>
inline void ForEachBlock(const unsigned char* bytes, std::size_t size, Step step) {
  const std::size_t whole = size - size % 64;
  for (std::size_t at = 0; at < whole; at += 64) step(Layer::Load(bytes + at), at, 63u);
  if (whole < size) {
    unsigned char tail[64];
    std::memset(tail, ' ', sizeof tail);
    std::memcpy(tail, bytes + whole, size - whole);
    step(Layer::Load(tail), whole, static_cast<unsigned>(size - whole - 1));
  }
}

/// Indexes `size` bytes.
template <class Layer>
inline void IndexBytes(const unsigned char* bytes, std::size_t size, std::uint32_t base,
                       IndexCarry& carry, KernelOutput& out) {
  IndexCarry c = carry;
  KernelOutput o = out;
  ForEachBlock<Layer>(bytes, size,
                      [&](const typename Layer::Block& block, std::size_t at, unsigned last) {
                        IndexBlock<Layer>(block, base + static_cast<std::uint32_t>(at), last, c, o);
                      });
  carry = c;
  out = o;
}

/// Takes the quick look at `size` bytes.
template <class Layer>
inline void ScanBytes(const unsigned char* bytes, std::size_t size, IndexCarry& carry,
                      ScanTally& tally) {
  IndexCarry c = carry;
  ScanTally t = tally;
  ForEachBlock<Layer>(bytes, size,
                      [&](const typename Layer::Block& block, std::size_t, unsigned last) {
                        ScanBlock<Layer>(block, last, c, t);
                      });
  carry = c;
  tally = t;
}

}  // namespace vault2csv::structural
