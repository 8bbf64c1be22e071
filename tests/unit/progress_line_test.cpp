// The progress line: its text (amounts in decimal units, the share of a known size, the rate
// and an honest time left), and its drawings cut to the terminal's width, each blanking over the
// one before, on a terminal whose window is resized between them.
#include "progress_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"

namespace vault2csv {
namespace {

struct TextCase {
  std::uint64_t Reached;
  std::optional<std::uint64_t> Size;
  double Seconds;
  std::string Expected;
  ReadingPass Pass = ReadingPass::Only;
};

TEST(ProgressText, SaysHowFarHowFastAndHowLongIsLeft) {
  const TextCase cases[] = {
      {1'200'000'000, 20'000'000'000, 1.5,
       "vault2csv: 1.2 GB of 20.0 GB (6%), 800.0 MB/s, 24 s left"},
      {50'000'000, 10'000'000'000, 1,
       "vault2csv: 50.0 MB of 10.0 GB (0%), 50.0 MB/s, 3 min 19 s left"},
      // The time left is rounded up, to the second or, past an hour, to the minute.
      {1000, 2200, 1, "vault2csv: 1.0 kB of 2.2 kB (45%), 1.0 kB/s, 2 s left"},
      {1000, 60'500, 1, "vault2csv: 1.0 kB of 60.5 kB (1%), 1.0 kB/s, 1 min 0 s left"},
      {1000, 3'601'000, 1, "vault2csv: 1.0 kB of 3.6 MB (0%), 1.0 kB/s, 1 h 0 min left"},
      {1'000'000, 10'000'000'000, 1,
       "vault2csv: 1.0 MB of 10.0 GB (0%), 1.0 MB/s, 2 h 47 min left"},
      // Near the end: less than a second is said so, never "0 s"; once the whole input is read,
      // the conversion still has the entries read last to convert.
      {999, 1000, 1, "vault2csv: 999 B of 1.0 kB (99%), 999 B/s, under 1 s left"},
      {850'000'000, 1'000'000'000, 1,
       "vault2csv: 850.0 MB of 1.0 GB (85%), 850.0 MB/s, under 1 s left"},
      {1000, 1000, 2, "vault2csv: 1.0 kB of 1.0 kB (100%), 500 B/s, finishing"},
      // No size known (a pipe), or one that the input outgrew: what was read, and how fast.
      {1'200'000'000, std::nullopt, 2, "vault2csv: 1.2 GB read, 600.0 MB/s"},
      {5000, 0, 2, "vault2csv: 5.0 kB read, 2.5 kB/s"},
      {5000, 4000, 2, "vault2csv: 5.0 kB read, 2.5 kB/s"},
      {0, 100, 0, "vault2csv: 0 B of 100 B (0%), 0 B/s"},
      // An input read twice, checked through and then converted: each reading says which it is,
      // counted from 0, and the check's time left says that it is the check's.
      {1'200'000'000, 1'500'000'000, 0.5,
       "vault2csv: checking, 1.2 GB of 1.5 GB (80%), 2.4 GB/s, under 1 s left to check",
       ReadingPass::Check},
      {1'500'000'000, 1'500'000'000, 0.6,
       "vault2csv: checking, 1.5 GB of 1.5 GB (100%), 2.5 GB/s, finishing the check",
       ReadingPass::Check},
      {300'000'000, 1'500'000'000, 1,
       "vault2csv: converting, 300.0 MB of 1.5 GB (20%), 300.0 MB/s, 4 s left",
       ReadingPass::Convert},
      {1'500'000'000, 1'500'000'000, 5,
       "vault2csv: converting, 1.5 GB of 1.5 GB (100%), 300.0 MB/s, finishing",
       ReadingPass::Convert},
      {5000, 0, 2, "vault2csv: checking, 5.0 kB read, 2.5 kB/s", ReadingPass::Check},
  };
  for (const TextCase& c : cases)
    EXPECT_EQ(ProgressText(c.Reached, c.Size, c.Seconds, c.Pass), c.Expected) << c.Expected;
}

struct RedrawCase {
  std::string Text;
  std::size_t Covered;  // by the drawing before
  std::optional<unsigned> Columns;
  std::string Bytes;
  std::size_t NowCovered;
};

TEST(ProgressLine, ADrawingIsCutToTheWidthLessOneAndBlanksOverTheOneBefore) {
  const std::string hundred(100, 'x');
  const RedrawCase cases[] = {
      {"abc", 0, 80, "\rabc", 3},
      {"ab", 5, 80, "\rab   ", 2},
      {"abcdef", 0, 5, "\rabcd", 4},
      {"abcdef", 4, 80, "\rabcdef", 6},  // the window grew
      {"ab", 30, 5, "\rab  ", 2},        // it shrank: blanks within the new width only
      {hundred, 0, std::nullopt, "\r" + hundred.substr(0, 79), 79},  // a width not told
      {"abc", 2, 1, "\r", 0},
      {"abc", 2, 0, "\r", 0},
  };
  for (const RedrawCase& c : cases) {
    LineDrawing drawing = Redraw(c.Text, c.Covered, c.Columns);
    EXPECT_EQ(drawing.Bytes, c.Bytes) << c.Text << " over " << c.Covered;
    EXPECT_EQ(drawing.Covered, c.NowCovered) << c.Text << " over " << c.Covered;
  }
}

TEST(ProgressLine, AnErasureBlanksWhatWasDrawnWithinTheWidth) {
  EXPECT_EQ(Erase(5, 80), "\r     \r");
  EXPECT_EQ(Erase(30, 5), "\r    \r");
  EXPECT_EQ(Erase(100, std::nullopt), "\r" + std::string(79, ' ') + "\r");
  EXPECT_EQ(Erase(0, 80), "");
}

// A terminal row that is cut, not rewrapped, when its window shrinks; writing into its last
// column would move the cursor on to the next row, so the line never writes there (after a
// shrink, that column may keep a character of an earlier drawing).
struct TerminalRow {
  std::string Cells;
  std::size_t Cursor = 0;
  bool Wrapped = false;

  void Resize(unsigned columns) {
    Cells.resize(columns, ' ');
    Cursor = std::min<std::size_t>(Cursor, columns);
  }
  void Write(const std::string& bytes) {
    for (char c : bytes) {
      if (c == '\r') {
        Cursor = 0;
      } else if (Cursor + 1 >= Cells.size()) {
        Wrapped = true;
      } else {
        Cells[Cursor++] = c;
      }
    }
  }
  std::string Seen() const { return Cells.substr(0, Cells.size() - 1); }
};

TEST(ProgressLine, TheTerminalShowsTheLastDrawingAloneThroughResizesAndEndsBlank) {
  const std::string longText = "vault2csv: 1.2 GB of 20.0 GB (6%), 800.0 MB/s, 24 s left";
  const std::string shortText = "vault2csv: 20.0 GB of 20.0 GB (100%), 9 B/s, finishing";
  // Each step: the window's width, then the text drawn.
  const std::vector<std::pair<unsigned, std::string>> steps = {
      {80, longText}, {80, "vault2csv: 1 B"}, {30, longText},  {100, longText}, {20, shortText},
      {20, "x"},      {60, longText},         {60, shortText},
  };
  TerminalRow row;
  std::size_t covered = 0;
  for (const auto& [columns, text] : steps) {
    row.Resize(columns);
    LineDrawing drawing = Redraw(text, covered, columns);
    covered = drawing.Covered;
    row.Write(drawing.Bytes);
    std::string shown = text.substr(0, columns - 1);
    shown.resize(columns - 1, ' ');
    EXPECT_EQ(row.Seen(), shown) << columns << " columns: " << text;
    EXPECT_FALSE(row.Wrapped) << columns << " columns: " << text;
  }
  for (unsigned columns : {60u, 100u, 10u}) {
    TerminalRow erased = row;
    erased.Resize(columns);
    erased.Write(Erase(covered, columns));
    EXPECT_EQ(erased.Seen(), std::string(columns - 1, ' ')) << columns << " columns";
    EXPECT_EQ(erased.Cursor, 0u);
    EXPECT_FALSE(erased.Wrapped);
  }
}

TEST(ProgressLine, WritesNothingWhenStandardErrorIsNoTerminal) {
  if (platform::StandardErrorIsTerminal()) GTEST_SKIP() << "standard error is a terminal here";
  ProgressLine line;
  StartProgressLine(line, 100);
  EXPECT_FALSE(line.Drawer.joinable());
  EndProgressLine(line);
}

}  // namespace
}  // namespace vault2csv
