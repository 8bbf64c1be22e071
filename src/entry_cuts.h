// Where a run of entries of the top-level array can be cut off, so that the entries before the
// cut are converted on their own: a look at the document's structure 64 bytes at a time, which
// follows strings (and the escapes in them) and brackets without a branch per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text_scan.h"

namespace vault2csv {

/// For `text`, which begins where an entry of the top-level array may begin (after the opening
/// bracket or after a comma between entries): the offset just past the last comma in it that
/// stands between two entries, or 0 when there is none. Judged by brackets and strings alone:
/// in a well-formed document the cut falls between entries; in a malformed one, converting the
/// entries before it finds the fault before the cut.
std::size_t LastEntryCut(std::string_view text, ScanKind scan = BestScan());

/// A cut guessed without looking at the whole text: for `text`, which begins with an entry of
/// the top-level array, the offset just past the last comma in its final 64 KiB that is followed
/// by an object whose first member has the same name as the first entry's (a plain name of
/// ASCII letters, digits and underscores), or 0 when there is none. In a well-formed document
/// such a comma stands before an object outside any string, most likely the next entry; but an
/// object of that shape nested deeper in an entry gives a wrong cut, which converting the
/// entries before it finds. When the first entry sets nothing (`{}` or null), the text must end
/// in a run of entries written as it is, and the cut stands before the last of them.
std::size_t GuessEntryCut(std::string_view text);

/// The same scan made as the text arrives: where it stands between blocks of 64 bytes, and the
/// cut found so far.
struct EntryCutScan {
  std::size_t Scanned = 0;     // the bytes looked at, a multiple of 64 until the last
  std::uint64_t Escaped = 0;   // 1 when the next block's first byte is escaped
  std::uint64_t InString = 0;  // all ones when the next block begins inside a string
  std::size_t Depth = 0;       // brackets open inside the current entry
  std::size_t LastComma = 0;   // the offset past the last comma between entries, or 0
  bool Done = false;           // a bracket closed the array (or one too many): no cut after it
};

/// Looks on at `text` (the same text as before, grown) from where `s` stands: its whole blocks
/// of 64 bytes, and with `last` the bytes after them too.
void ScanForCut(EntryCutScan& s, std::string_view text, bool last, ScanKind scan = BestScan());

}  // namespace vault2csv
