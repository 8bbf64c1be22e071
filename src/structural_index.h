// The structural index of a window of the document: one pass over its bytes, 64 at a time,
// that finds where every token begins, so that the grammar that follows walks the entries and
// looks only at the bytes it needs. The window is handed over in pieces as it is read; what the
// index knows about the bytes so far (inside a string or not, an escaping backslash, a run of
// other bytes under way) is carried in an IndexCarry from one piece to the next and from one
// window to the next, so that strings, numbers and containers may span them.
//
// The layout of the index: Entries[0 .. Count) are 32-bit words in the order of their bytes,
// one for each
//   - structural character outside strings: { } [ ] : ,
//   - quotation mark that no backslash escapes: a string's opening one, then its closing one.
//     No other entry falls between the two, so the entry after an opening quotation mark is
//     always its closing one, or the end entry when the string is not closed yet (a pending
//     string). A string opened in an earlier window has no opening entry here: its closing one
//     is the first entry of the window where it closes, and it has no entry at all in a window
//     that it spans whole;
//   - first byte of a run of other bytes outside strings: numbers, true/false/null, and also
//     anything out of place (a byte-order mark, a stray letter, a byte of 0x80 or above, a form
//     feed, a backslash outside a string). A run ends where a blank (space, tab, line feed,
//     carriage return), a structural character or a quotation mark that no backslash escapes
//     begins. A run carried over from the window before has no entry again.
// Each word is the byte's offset from the window's start (bits 0-29: a window is shorter than
// kMaxWindowBytes) and two flags:
//   - kSlowString (bit 31), on a closing quotation mark only: the string, wherever it began,
//     holds a backslash, a control byte (0x00-0x1F) or a byte of 0x80 or above between its
//     quotation marks, and must be decoded the exact way. A string without it is copied as it
//     stands;
//   - kIndexEnd (bit 30), on Entries[Count] only, which is always written: the offset of the
//     end of the bytes indexed so far.
// So the entry after an opening quotation mark, `close`, tells the common case with one test:
// `close < kIndexEnd` is a closed plain string whose text is [open + 1, close); otherwise the
// string needs the exact decoding, or is pending (close & kIndexEnd).
// The quick look's Balance counts the opening brackets and braces outside strings less the
// closing ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "structural_index_kernels.h"

namespace vault2csv {

/// The ways of building the index: the same entries, from one byte at a time to 64 at once.
enum class IndexKernel : unsigned char {
  Scalar,  // portable, on every processor
  Avx2,    // x86-64 with AVX2, BMI1, POPCNT and carry-less multiplication
  Avx512,  // x86-64 with AVX-512 (F, BW, VL, VBMI2) besides those
};

inline constexpr IndexKernel kIndexKernels[] = {IndexKernel::Scalar, IndexKernel::Avx2,
                                                IndexKernel::Avx512};

/// Whether this build has the kernel and this processor can run it.
bool HasIndexKernel(IndexKernel kernel);

/// The fastest kernel this processor runs. Asked once, where a conversion starts.
IndexKernel BestIndexKernel();

/// "scalar", "avx2" or "avx512".
std::string_view IndexKernelName(IndexKernel kernel);

// kSlowString and kIndexEnd come from structural_index_kernels.h.
inline constexpr std::uint32_t kOffsetBits = kIndexEnd - 1;
/// A window is shorter than this, so that every offset and the end fit in bits 0-29.
inline constexpr std::size_t kMaxWindowBytes = kIndexEnd;

/// The index of one window, kept and reused from window to window.
struct WindowIndex {
  /// Count entries and the end entry after them; room for more past those.
  std::unique_ptr<std::uint32_t[]> Entries;
  std::size_t Capacity = 0;
  std::size_t Count = 0;
  /// Bytes of the window indexed so far: the offset of the next piece.
  std::size_t Size = 0;
};

/// Empties `index` for a new window of about `expectedBytes` (room is made for that many at
/// once; more is made as pieces come). The carry goes on from the window before unchanged.
void StartWindow(WindowIndex& index, std::size_t expectedBytes);

/// Indexes the next piece of the window, which follows the bytes indexed so far; the window
/// stays shorter than kMaxWindowBytes. Reads nothing outside `piece`.
void IndexPiece(WindowIndex& index, IndexCarry& carry, std::string_view piece, IndexKernel kernel);

/// How the index would stand at one point of a window: enough for the window's bytes from there
/// on to be indexed alone with the same brackets, braces, commas and strings as the whole
/// window's index gives them (their runs of other bytes and kSlowString may differ).
struct ScanPoint {
  std::size_t Offset = 0;
  IndexCarry Carry;           // InString and NextEscaped; the rest 0
  std::int64_t Balance = 0;   // the window's balance before Offset
  std::int64_t Brackets = 0;  // as Balance, but inside strings too (WindowScan tells from where)
};

/// The quick look at a window that begins outside strings, several times faster than its
/// index: only its strings and the brackets and braces outside them are followed. It notes a
/// point every Stride bytes, at most kPoints of them: when the window outgrows them, every
/// other point goes and the stride doubles.
/// Bytes looked at alone, not knowing whether they begin inside a string, are looked at as if
/// they began outside one: had they begun inside, every byte would lie on the other side of a
/// string, and their balance would be Brackets - Balance.
struct WindowScan {
  static constexpr std::size_t kPoints = 32;
  ScanPoint Points[kPoints];
  std::size_t Count = 0, Stride = 64;
  IndexCarry Carry;          // at the end of the bytes looked at so far
  std::int64_t Balance = 0;  // of those bytes
  // Of those bytes too, inside strings as well; from where JoinScan joined, for a joined scan.
  std::int64_t Brackets = 0;
  std::size_t Size = 0;
};

/// Empties `scan` for a new window of about `expectedBytes`.
void StartScan(WindowScan& scan, std::size_t expectedBytes);

/// Looks at the next piece of the window, which follows the bytes looked at so far.
void ScanPiece(WindowScan& scan, std::string_view piece, IndexKernel kernel);

/// Makes `scan` the quick look at a window whose first `head.Offset` bytes stand as `head` at
/// their end, from `ahead`, the quick look at the bytes that follow them taken alone: its points
/// moved on by the head, and turned over where the head ends inside a string. False, and `scan`
/// unchanged, where the head ends on a backslash that escapes the next byte: the bytes after it
/// must be looked at again.
bool JoinScan(WindowScan& scan, const ScanPoint& head, const WindowScan& ahead);

}  // namespace vault2csv
