// The line that tells a person at a terminal where the document's fault lies, and how a vault ID
// taken from the document is shown on it.
#include "fault_location.h"

#include <gtest/gtest.h>

#include <string>

namespace vault2csv {
namespace {

TEST(FaultPlace, OneLineForEachKindOfPlace) {
  struct Case {
    FaultPlace Place;
    std::string Line;
  };
  const Case cases[] = {
      {{.Offset = 1234, .Line = 5, .Column = 7, .Entry = 12, .VaultID = "C-12"},
       R"(vault2csv: the fault is at offset 1234 (line 5, column 7), in customer entry 12 (vault ID "C-12"))"},
      {{.Offset = 1234, .Entry = 12},
       "vault2csv: the fault is at offset 1234, in customer entry 12"},
      {{.Offset = 99, .Line = 3, .Column = 1, .Entry = 4, .After = true},
       "vault2csv: the fault is at offset 99 (line 3, column 1), after customer entry 4"},
      {{.Offset = 0, .Line = 1, .Column = 1},
       "vault2csv: the fault is at offset 0 (line 1, column 1)"},
      {{.Offset = 5000, .AtEnd = true, .Entry = 37, .After = true},
       "vault2csv: the fault is at offset 5000, at the end of the input, after customer entry 37"},
      {{.Entry = 3, .VaultID = "B"},
       R"(vault2csv: the value is in customer entry 3 (vault ID "B"))"},
      {{.Entry = 3}, "vault2csv: the value is in customer entry 3"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribeFaultPlace(c.Place), c.Line);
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
