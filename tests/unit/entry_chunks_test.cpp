// The cut between entries: just after the last comma that separates two entries of the
// top-level array, wherever brackets, commas and quotation marks stand inside strings and
// values, and whatever kernel built the index.
#include "entry_chunks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vault2csv {
namespace {

struct CutCase {
  std::string Window;
  std::size_t Depth;  // containers open at its first byte, the top-level array counted
  // The cut, marked by '^' under the byte after the comma; none when empty.
  std::string Mark;
  std::size_t DepthAfter;
  bool Closed;
};

TEST(EntriesCut, JustAfterTheLastCommaBetweenEntries) {
  const CutCase cases[] = {
      {R"({"a":1},{"b":[1,2]},{"c":"x)", 1, "                    ^", 2, false},
      {R"({"a":"],[{,"},{"b":"\",\""},)", 1, "                            ^", 1, false},
      {R"({"a":[1,2,{"b":3}]})", 1, "", 1, false},
      {R"(1,2]},{"a":1},{"b")", 3, "              ^", 2, false},
      // the array closes: the last chunk, walked to its end
      {R"({"a":1},{}],[1,2])", 1, "", 0, true},
      // a malformed document may be cut after its fault, never before it
      {R"({}],[{},{})", 1, "        ^", 1, false},
      {R"(  ]  ,)", 1, "", 0, true},
      {"", 1, "", 1, false},
      {R"(null , 5,)", 1, "         ^", 1, false},
      // the last entry longer than a stride of the quick look: the cut is strides back
      {R"({"a":1},{"b":")" + std::string(300, ',') + R"(","c":[1,{}]})", 1, "        ^", 1, false},
  };
  for (IndexKernel kernel : kIndexKernels) {
    if (!HasIndexKernel(kernel)) continue;
    for (const CutCase& c : cases) {
      WindowScan look;
      StartScan(look, c.Window.size());
      ScanPiece(look, c.Window, kernel);
      WindowIndex index;
      CutScan scan{.Depth = c.Depth};
      std::optional<std::size_t> cut = FindEntriesCut(c.Window, look, scan, index, kernel);
      std::optional<std::size_t> expected;
      if (!c.Mark.empty()) expected = c.Mark.find('^');
      EXPECT_EQ(cut, expected) << IndexKernelName(kernel) << ": " << c.Window;
      EXPECT_EQ(scan.Depth, c.DepthAfter) << c.Window;
      EXPECT_EQ(scan.Closed, c.Closed) << c.Window;
    }
  }
}

}  // namespace
}  // namespace vault2csv
