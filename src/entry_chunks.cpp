// Finding the cut between entries: a walk back over the index of the window's end that follows
// the brackets.
#include "entry_chunks.h"

#include <array>
#include <cstdint>

namespace vault2csv {
namespace {

// What each byte of an index entry does to the depth: an opening bracket or brace opens one
// container, a closing one closes one, a comma (marked 2) separates; quotation marks and the
// first bytes of numbers and literals do nothing.
constexpr std::array<std::int8_t, 256> kBracketSteps = [] {
  std::array<std::int8_t, 256> steps{};
  steps['['] = steps['{'] = 1;
  steps[']'] = steps['}'] = -1;
  steps[','] = 2;
  return steps;
}();

// Just after the last comma of `window` with `depth` containers open, looked for from the end
// back by the brackets of its index, which `depth` follows back to the window's start.
std::optional<std::size_t> LastEntriesComma(std::string_view window, const WindowIndex& index,
                                            std::int64_t& depth) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(window.data());
  const std::uint32_t* entries = index.Entries.get();
  for (std::size_t i = index.Count; i-- > 0;) {
    const std::uint32_t offset = entries[i] & kOffsetBits;
    const std::int8_t step = kBracketSteps[bytes[offset]];
    if (step == 2) {
      if (depth == 1) return offset + 1;
    } else {
      depth -= step;  // the depth before the bracket
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> FindEntriesCut(std::string_view window, const WindowScan& scan,
                                          CutScan& cut, WindowIndex& index, IndexKernel kernel) {
  if (cut.Closed) return std::nullopt;
  // The depth at the window's end, from the brackets the quick look counted; the window is
  // then indexed and walked back from its end a stride at a time, so that only the last
  // entry's bytes are looked at. A document whose brackets close the top-level array has no
  // cut from there on.
  std::int64_t depth = static_cast<std::int64_t>(cut.Depth) + scan.Balance;
  if (depth <= 0) {
    cut.Closed = true;
    cut.Depth = 0;
    return std::nullopt;
  }
  cut.Depth = static_cast<std::size_t>(depth);
  std::size_t end = window.size();
  for (std::size_t p = scan.Count; p-- > 0;) {
    const ScanPoint& point = scan.Points[p];
    const std::string_view part = window.substr(point.Offset, end - point.Offset);
    IndexCarry carry = point.Carry;
    StartWindow(index, part.size());
    IndexPiece(index, carry, part, kernel);
    if (std::optional<std::size_t> at = LastEntriesComma(part, index, depth))
      return point.Offset + *at;
    end = point.Offset;
  }
  return std::nullopt;
}

}  // namespace vault2csv
