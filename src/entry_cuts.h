// Where a run of entries of the top-level array can be cut off, so that the entries before the
// cut are converted on their own: a look at the document's structure 64 bytes at a time, which
// follows strings (and the escapes in them) and brackets without a branch per byte.
#pragma once

#include <cstddef>
#include <string_view>

#include "text_scan.h"

namespace vault2csv {

/// For `text`, which begins where an entry of the top-level array may begin (after the opening
/// bracket or after a comma between entries): the offset just past the last comma in it that
/// stands between two entries, or 0 when there is none. Judged by brackets and strings alone:
/// in a well-formed document the cut falls between entries; in a malformed one, converting the
/// entries before it finds the fault before the cut.
std::size_t LastEntryCut(std::string_view text, ScanKind scan = kBestScan);

}  // namespace vault2csv
