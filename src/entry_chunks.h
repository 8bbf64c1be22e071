// The chunks of whole entries that the threads take: a window of the document is cut just after
// the last comma between two entries of the top-level array, so that each chunk holds whole
// entries and the next begins where one begins. The cut is exact, not a guess: the quick look at
// the window follows its strings and brackets, and the part of the window where the cut lies is
// indexed from a point of it, with every bracket and comma outside strings.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "structural_index.h"

namespace vault2csv {

/// Where the brackets of a window stand while it is looked at for a cut: how many arrays and
/// objects are open, counted so that the top-level array is 1, and whether it has closed.
struct CutScan {
  std::size_t Depth = 1;
  bool Closed = false;  // the top-level array has ended: no cut lies after it
};

/// Just after the last comma of `window` that separates two entries of the top-level array
/// (with `cut.Depth` containers open at its first byte), or nothing when it holds none or
/// closes the array. `scan` is the window's quick look, whose Balance gives the depth at the
/// window's end; the window is indexed into `index` from its last point back, a stride at a
/// time, and its entries are looked at from the end back to the cut, so that finding it costs
/// about one entry's bytes. `cut` comes back as it stands at the window's end. A document that
/// is not well-formed may give a cut in the wrong place, but never one before its first fault:
/// the bytes before a cut are always a run of whole entries or hold that fault.
std::optional<std::size_t> FindEntriesCut(std::string_view window, const WindowScan& scan,
                                          CutScan& cut, WindowIndex& index, IndexKernel kernel);

}  // namespace vault2csv
