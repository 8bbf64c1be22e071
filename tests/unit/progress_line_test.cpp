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

TEST(ProgressLine, ADrawingIsCutToTheWidthLessOneAndTakesThePlaceOfTheOneBefore) {
  const std::string hundred(100, 'x');
  const RedrawCase cases[] = {
      {"abc", 0, 80, "\rabc", 3},
      {"ab", 5, 80, "\rab   ", 2},
      {"abcdef", 0, 5, "\rabcd", 4},
      {"abcdef", 4, 80, "\rabcdef", 6},  // the window grew
      {"ab", 30, 5, "\rab  ", 5},  // it shrank: blanks within the new width, the last column kept
      {hundred, 0, std::nullopt, "\r" + hundred.substr(0, 79), 79},  // a width not told
      {"abc", 2, 1, "\r", 1},
      {"abc", 2, 0, "\r", 1},
  };
  for (const RedrawCase& c : cases) {
    LineDrawing drawing = Redraw(c.Text, c.Covered, c.Columns);
    EXPECT_EQ(drawing.Bytes, c.Bytes) << c.Text << " over " << c.Covered;
    EXPECT_EQ(drawing.Covered, c.NowCovered) << c.Text << " over " << c.Covered;
  }
  // With control sequences, everything from the line's start on is erased first, whatever the
  // drawing before covered, and the cursor goes back to the start.
  const RedrawCase erasing[] = {
      {"abc", 0, 80, "\r\x1b[Jabc\r", 3},
      {"ab", 30, 5, "\r\x1b[Jab\r", 2},
      {"abcdef", 0, 5, "\r\x1b[Jabcd\r", 4},
      {"abc", 2, 1, "\r\x1b[J\r", 0},
  };
  for (const RedrawCase& c : erasing) {
    LineDrawing drawing = Redraw(c.Text, c.Covered, c.Columns, LineErasing::Sequences);
    EXPECT_EQ(drawing.Bytes, c.Bytes) << c.Text << " over " << c.Covered;
    EXPECT_EQ(drawing.Covered, c.NowCovered) << c.Text << " over " << c.Covered;
  }
}

TEST(ProgressLine, AnErasureTakesAwayWhatWasDrawn) {
  EXPECT_EQ(Erase(5, 80), "\r     \r");
  EXPECT_EQ(Erase(30, 5), "\r    \r");
  EXPECT_EQ(Erase(100, std::nullopt), "\r" + std::string(79, ' ') + "\r");
  EXPECT_EQ(Erase(0, 80), "");
  EXPECT_EQ(Erase(30, 5, LineErasing::Sequences), "\r\x1b[J");
  EXPECT_EQ(Erase(0, 80, LineErasing::Sequences), "");
}

// A terminal whose window is resized between drawings. Its screen holds lines of text as they
// were written, each shown in rows of the window's width, and the cursor is a place in a line.
// One that cuts keeps one row a line and loses what passes a narrower window; one that rewraps
// cuts each line into as many rows as it needs at each width, keeps the cursor where it was in
// its line, and takes a carriage return to the start of the cursor's row, not of its line.
// Writing into a row's last column would move the cursor on to the next row in some consoles,
// so the line never writes there (after a shrink, that column of a cut row may keep a character
// of an earlier drawing, and it is not looked at).
struct Terminal {
  bool Rewraps = false;
  std::size_t Columns = 80;
  std::vector<std::string> Lines{""};
  std::size_t Line = 0, At = 0;  // the cursor
  bool Wrapped = false;

  void Resize(std::size_t columns) {
    Columns = columns;
    if (Rewraps) return;
    for (std::string& line : Lines) line.resize(std::min(line.size(), columns));
    At = std::min(At, columns);
  }
  void Write(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\r') {
        At = Rewraps ? At - At % Columns : 0;
      } else if (bytes.substr(i, 3) == "\x1b[J") {  // erase from the cursor on
        Lines[Line].resize(std::min(At, Lines[Line].size()));
        Lines.resize(Line + 1);
        i += 2;
      } else if (At % Columns + 1 >= Columns || (!Rewraps && At + 1 >= Columns)) {
        Wrapped = true;
      } else {
        if (Lines[Line].size() <= At) Lines[Line].resize(At + 1, ' ');
        Lines[Line][At++] = bytes[i];
      }
    }
  }
  // The rows on the screen, each less its last column.
  std::vector<std::string> Seen() const {
    std::vector<std::string> rows;
    for (const std::string& line : Lines) {
      for (std::size_t from = 0; from == 0 || from < line.size(); from += Columns) {
        std::string row = line.substr(from, Columns);
        row.resize(Columns - 1, ' ');
        rows.push_back(row);
        if (!Rewraps) break;
      }
    }
    return rows;
  }
  bool AtRowStart() const { return At % Columns == 0; }
};

// Through windows that grow and shrink, the terminal shows the last drawing alone, on one row,
// and after the erasure a blank row with the cursor at its start: with blanks on a terminal
// that cuts its rows, and with control sequences on either kind.
TEST(ProgressLine, TheTerminalShowsTheLastDrawingAloneThroughResizesAndEndsBlank) {
  const std::string longText = "vault2csv: 1.2 GB of 20.0 GB (6%), 800.0 MB/s, 24 s left";
  const std::string shortText = "vault2csv: 20.0 GB of 20.0 GB (100%), 9 B/s, finishing";
  // Each step: the window's width, then the text drawn.
  const std::vector<std::pair<unsigned, std::string>> steps = {
      {80, longText}, {80, "vault2csv: 1 B"}, {30, longText},  {100, longText}, {20, shortText},
      {20, "x"},      {60, longText},         {60, shortText}, {15, longText},  {7, longText},
  };
  const struct {
    bool Rewraps;
    LineErasing Erasing;
  } terminals[] = {
      {false, LineErasing::Blanks},
      {false, LineErasing::Sequences},
      {true, LineErasing::Sequences},
  };
  for (const auto& t : terminals) {
    const std::string kind = std::string(t.Rewraps ? "rewraps" : "cuts") +
                             (t.Erasing == LineErasing::Sequences ? ", sequences" : ", blanks");
    Terminal terminal{.Rewraps = t.Rewraps};
    std::size_t covered = 0;
    for (const auto& [columns, text] : steps) {
      terminal.Resize(columns);
      LineDrawing drawing = Redraw(text, covered, columns, t.Erasing);
      covered = drawing.Covered;
      terminal.Write(drawing.Bytes);
      std::string shown = text.substr(0, columns - 1);
      shown.resize(columns - 1, ' ');
      EXPECT_EQ(terminal.Seen(), std::vector<std::string>{shown})
          << kind << ", " << columns << " columns: " << text;
      EXPECT_FALSE(terminal.Wrapped) << kind << ", " << columns << " columns: " << text;
    }
    for (unsigned columns : {60u, 100u, 10u, 3u}) {
      Terminal erased = terminal;
      erased.Resize(columns);
      erased.Write(Erase(covered, columns, t.Erasing));
      EXPECT_EQ(erased.Seen(), std::vector<std::string>{std::string(columns - 1, ' ')})
          << kind << ", " << columns << " columns";
      EXPECT_TRUE(erased.AtRowStart()) << kind << ", " << columns << " columns";
      EXPECT_FALSE(erased.Wrapped) << kind << ", " << columns << " columns";
    }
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
