// The line that tells a person at a terminal where the document's fault lies, and how a vault ID
// taken from the document is shown on it.
#include "fault_location.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vault2csv {
namespace {

// A place as the conversion notes it: the fault's offset (none for a value of the wrong kind),
// its line and column, and the entry.
FaultPlace Place(std::optional<std::uint64_t> offset, std::optional<std::uint64_t> line,
                 std::uint64_t entry, bool after = false,
                 std::optional<std::string> vaultId = std::nullopt) {
  FaultPlace place;
  place.Offset = offset;
  if (line) {
    place.Line = line;
    place.Column = *line == 5 ? 7 : 1;
  }
  place.Entry = entry;
  place.After = after;
  place.VaultID = std::move(vaultId);
  return place;
}

TEST(FaultPlace, OneLineForEachKindOfPlace) {
  FaultPlace atEnd = Place(5000, std::nullopt, 37, true);
  atEnd.AtEnd = true;
  const std::vector<std::pair<FaultPlace, std::string>> cases = {
      {Place(1234, 5, 12, false, "C-12"),
       R"(vault2csv: the fault is at offset 1234 (line 5, column 7), in customer entry 12 (vault ID "C-12"))"},
      {Place(1234, std::nullopt, 12),
       "vault2csv: the fault is at offset 1234, in customer entry 12"},
      {Place(99, 3, 4, true),
       "vault2csv: the fault is at offset 99 (line 3, column 1), after customer entry 4"},
      {Place(0, 1, 0), "vault2csv: the fault is at offset 0 (line 1, column 1)"},
      {atEnd,
       "vault2csv: the fault is at offset 5000, at the end of the input, after customer entry 37"},
      {Place(std::nullopt, std::nullopt, 3, false, "B"),
       R"(vault2csv: the value is in customer entry 3 (vault ID "B"))"},
      {Place(std::nullopt, std::nullopt, 3), "vault2csv: the value is in customer entry 3"},
      {FaultPlace{}, ""},
  };
  for (const auto& [place, line] : cases) EXPECT_EQ(DescribeFaultPlace(place), line);
}

// No byte of the document reaches the terminal as a control: escapes and control characters,
// C1 controls in UTF-8 among them, are written out; other characters pass whole, and a long ID
// is cut at a character's edge.
TEST(FaultPlace, AVaultIDCannotSteerTheTerminal) {
  const std::pair<std::string, std::string> cases[] = {
      {"C-1", R"("C-1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\x1b[2J\x07\t\x7f", R"("\x1b[2J\x07\x09\x7f")"},
      {"\xc2\x9b"
       "31m\xc2\x85",
       R"("\u009b31m\u0085")"},
      {"Zo\xc3\xab \xc2\xa0\xe2\x82\xac", "\"Zo\xc3\xab \xc2\xa0\xe2\x82\xac\""},
      {std::string(63, 'x') + "\xe2\x82\xac" + "tail",
       "\"" + std::string(63, 'x') + "\xe2\x82\xac...\""},
      {std::string(64, 'x'), "\"" + std::string(64, 'x') + "\""},
      {std::string(65, 'x'), "\"" + std::string(64, 'x') + "...\""},
  };
  for (const auto& [id, shown] : cases) EXPECT_EQ(ShowVaultID(id), shown);
}

}  // namespace
}  // namespace vault2csv
