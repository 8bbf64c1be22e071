// Finding the cut between entries: a walk over the window's index that follows the brackets.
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

}  // namespace

std::optional<std::size_t> FindEntriesCut(std::string_view window, const WindowIndex& index,
                                          CutScan& scan) {
  if (scan.Closed) return std::nullopt;
  // The depth at the window's end, from the brackets the index counted; the entries are then
  // walked back from the end, so that only the last entry's bytes are looked at. A document
  // whose brackets close the top-level array has no cut from there on.
  const std::int64_t end = static_cast<std::int64_t>(scan.Depth) + index.Balance;
  if (end <= 0) {
    scan.Closed = true;
    scan.Depth = 0;
    return std::nullopt;
  }
  scan.Depth = static_cast<std::size_t>(end);
  const auto* bytes = reinterpret_cast<const unsigned char*>(window.data());
  const std::uint32_t* entries = index.Entries.get();
  std::int64_t depth = end;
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

}  // namespace vault2csv
