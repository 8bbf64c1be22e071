// What the structural index's kernels share with the code that calls them: the state carried
// from one piece of the document to the next, the place the entries go, and one entry point per
// kernel. Each kernel's translation unit (structural_index_*.cpp) is compiled for its own
// instruction set, so this header holds plain types and declarations only: an inline function
// here would be compiled once per instruction set, and the linker could keep the AVX-512 copy
// for a caller running on any processor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vault2csv {

/// The flags of an index entry (structural_index.h tells what they mean).
inline constexpr std::uint32_t kSlowString = 1u << 31;
inline constexpr std::uint32_t kIndexEnd = 1u << 30;

/// Where the index stands after the bytes it has read, carried across 64-byte blocks, pieces
/// and windows alike: small, copied freely, all zero at the start of a document.
struct IndexCarry {
  /// All ones when the next byte is inside a string (after its opening quotation mark and not
  /// yet at its closing one), else 0.
  std::uint64_t InString = 0;
  /// 1 when the last byte read is a backslash that escapes the next byte, else 0.
  std::uint64_t NextEscaped = 0;
  /// 1 when the last byte read belongs to a run of other bytes outside strings (a number, a
  /// literal, garbage), so that the run goes on without a new entry; else 0.
  std::uint64_t InScalar = 0;
  /// 1 when inside a string that so far holds a backslash, a control byte or a byte of 0x80 or
  /// above, else 0.
  std::uint64_t SlowString = 0;
};

namespace structural {

/// Where a kernel writes: entries from Entries[Count] on (it may write up to kEntrySlack
/// entries past the last one it counts).
struct KernelOutput {
  std::uint32_t* Entries;
  std::size_t Count;
};

/// Room that a kernel may write past the entries it counts.
inline constexpr std::size_t kEntrySlack = 64;

/// Each kernel indexes `size` bytes from `bytes`, the first of which lies at `base` in its
/// window, and reads nothing outside them. The scalar one runs everywhere; the others only
/// on a processor that has their instruction set (structural_index.cpp asks).
void IndexBytesScalar(const unsigned char* bytes, std::size_t size, std::uint32_t base,
                      IndexCarry& carry, KernelOutput& out);
void IndexBytesAvx2(const unsigned char* bytes, std::size_t size, std::uint32_t base,
                    IndexCarry& carry, KernelOutput& out);
void IndexBytesAvx512(const unsigned char* bytes, std::size_t size, std::uint32_t base,
                      IndexCarry& carry, KernelOutput& out);

/// What the quick look counts of the brackets and braces it passes, +1 for each opening one and
/// -1 for each closing one: those outside strings, and all of them, inside strings too.
struct ScanTally {
  std::int64_t Balance;
  std::int64_t Brackets;
};

/// Each kernel's quick look at `size` bytes: their strings and their brackets and braces alone,
/// followed in the carry's InString and NextEscaped and added to `tally`.
void ScanBytesScalar(const unsigned char* bytes, std::size_t size, IndexCarry& carry,
                     ScanTally& tally);
void ScanBytesAvx2(const unsigned char* bytes, std::size_t size, IndexCarry& carry,
                   ScanTally& tally);
void ScanBytesAvx512(const unsigned char* bytes, std::size_t size, IndexCarry& carry,
                     ScanTally& tally);

}  // namespace structural
}  // namespace vault2csv
