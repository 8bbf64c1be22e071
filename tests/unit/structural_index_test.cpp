// The structural index: every kernel must give, window by window, the entries, balance and
// carry that a plain reading one byte at a time gives, wherever escapes, strings and runs of
// other bytes meet the edges of 64-byte blocks, of pieces and of windows. The reference here
// shares no code with the kernels; a table of cases pins it down with the entries written out.
#include "structural_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "printing.h"

namespace vault2csv {

void PrintTo(IndexKernel kernel, std::ostream* out) { *out << IndexKernelName(kernel); }

namespace {

using namespace std::string_literals;
using testing_support::Shown;

/// One window's index as a list: the entries, the end entry last, and the balance.
struct WindowEntries {
  std::vector<std::uint32_t> Entries;
  std::int64_t Balance = 0;  // opening brackets and braces outside strings, less closing ones
};

/// The carry as plain facts, to compare the kernels' with the reference's.
struct Carry {
  bool InString = false, NextEscaped = false, InScalar = false, SlowString = false;
  bool operator==(const Carry&) const = default;
};

Carry Facts(const IndexCarry& carry) {
  return {carry.InString != 0, carry.NextEscaped != 0, carry.InScalar != 0, carry.SlowString != 0};
}

/// The index of one window, one byte at a time, from what the header says it holds.
WindowEntries ReferenceWindow(std::string_view window, Carry& c) {
  WindowEntries w;
  for (std::size_t i = 0; i < window.size(); ++i) {
    const auto byte = static_cast<unsigned char>(window[i]);
    const auto at = static_cast<std::uint32_t>(i);
    const bool escaped = c.NextEscaped;
    c.NextEscaped = byte == '\\' && !escaped;
    if (byte == '"' && !escaped) {
      w.Entries.push_back(c.InString && c.SlowString ? at | kSlowString : at);
      c.InString = !c.InString;
      c.SlowString = false;
      c.InScalar = false;
    } else if (c.InString) {
      if (byte == '\\' || byte < 0x20 || byte >= 0x80) c.SlowString = true;
    } else {
      const bool structural =
          std::string_view("{}[]:,").find(static_cast<char>(byte)) != std::string_view::npos;
      const bool blank = byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
      if (structural || (!blank && !c.InScalar)) w.Entries.push_back(at);
      if (byte == '[' || byte == '{') ++w.Balance;
      if (byte == ']' || byte == '}') --w.Balance;
      c.InScalar = !structural && !blank;
    }
  }
  w.Entries.push_back(static_cast<std::uint32_t>(window.size()) | kIndexEnd);
  return w;
}

/// A document cut into windows, each window handed over in pieces.
using Pieces = std::vector<std::string>;
using Windows = std::vector<Pieces>;

struct Indexed {
  std::vector<WindowEntries> Windows;
  std::vector<Carry> Carries;  // after each window
};

Indexed Reference(const Windows& windows) {
  Indexed out;
  Carry carry;
  for (const Pieces& pieces : windows) {
    std::string window;
    for (const std::string& piece : pieces) window += piece;
    out.Windows.push_back(ReferenceWindow(window, carry));
    out.Carries.push_back(carry);
  }
  return out;
}

Indexed ByKernel(const Windows& windows, IndexKernel kernel) {
  Indexed out;
  IndexCarry carry;
  WindowIndex index;
  for (const Pieces& pieces : windows) {
    StartWindow(index, 16);  // small: the room must grow as pieces come
    for (const std::string& piece : pieces) {
      // Each piece alone in a block of its exact size, for AddressSanitizer to see any read
      // outside it.
      auto bytes = std::make_unique<char[]>(piece.size());
      std::copy(piece.begin(), piece.end(), bytes.get());
      IndexPiece(index, carry, std::string_view(bytes.get(), piece.size()), kernel);
    }
    out.Windows.push_back({{index.Entries.get(), index.Entries.get() + index.Count + 1}});
    out.Carries.push_back(Facts(carry));
  }
  return out;
}

std::string Shown(std::uint32_t entry) {
  std::string shown = std::to_string(entry & kOffsetBits);
  if ((entry & kSlowString) != 0) shown += " slow";
  if ((entry & kIndexEnd) != 0) shown += " end";
  return shown;
}

std::string Shown(const Carry& c) {
  return std::string(c.InString ? " in-string" : "") + (c.NextEscaped ? " escaped" : "") +
         (c.InScalar ? " in-scalar" : "") + (c.SlowString ? " slow" : "");
}

/// Where a kernel's index first differs from the reference's.
testing::AssertionResult SameIndex(const Indexed& kernel, const Indexed& reference) {
  for (std::size_t w = 0; w < reference.Windows.size(); ++w) {
    const WindowEntries &got = kernel.Windows.at(w), &want = reference.Windows[w];
    for (std::size_t e = 0; e < std::max(got.Entries.size(), want.Entries.size()); ++e) {
      if (e >= got.Entries.size() || e >= want.Entries.size() || got.Entries[e] != want.Entries[e])
        return testing::AssertionFailure()
               << "window " << w << ", entry " << e << ": "
               << (e < got.Entries.size() ? Shown(got.Entries[e]) : "none") << " instead of "
               << (e < want.Entries.size() ? Shown(want.Entries[e]) : "none");
    }
    if (kernel.Carries.at(w) != reference.Carries[w])
      return testing::AssertionFailure()
             << "after window " << w << ": carry" << Shown(kernel.Carries[w]) << " instead of"
             << Shown(reference.Carries[w]);
  }
  return testing::AssertionSuccess();
}

/// The entries drawn under the text: ^ for an entry, ! for a closing quotation mark flagged
/// kSlowString, | between windows.
std::string Marks(const Indexed& indexed, const Windows& windows) {
  std::string marks;
  for (std::size_t w = 0; w < windows.size(); ++w) {
    std::size_t size = 0;
    for (const std::string& piece : windows[w]) size += piece.size();
    std::string line(size, ' ');
    const std::vector<std::uint32_t>& entries = indexed.Windows[w].Entries;
    for (std::size_t e = 0; e + 1 < entries.size(); ++e)
      line.at(entries[e] & kOffsetBits) = (entries[e] & kSlowString) != 0 ? '!' : '^';
    if (w != 0) marks += '|';
    marks += line;
  }
  return marks;
}

/// `text` cut into windows at each |, each window one piece.
Windows CutAtBars(const std::string& text) {
  Windows windows(1, Pieces(1));
  for (char c : text) {
    if (c == '|') {
      windows.push_back(Pieces(1));
    } else {
      windows.back()[0] += c;
    }
  }
  return windows;
}

class StructuralIndex : public testing::TestWithParam<IndexKernel> {
 protected:
  void SetUp() override {
    if (!HasIndexKernel(GetParam()))
      GTEST_SKIP() << "this processor or build cannot run the " << IndexKernelName(GetParam())
                   << " kernel: not tested here";
  }
};

struct MarkedCase {
  std::string Name;
  std::size_t Blanks;  // blanks put before text and marks alike, to bring a place to a block edge
  std::string Text;
  std::string Marks;
};

// Windows are cut at |; marks as Marks draws them.
const MarkedCase kMarkedCases[] = {
    {"empty", 0, "", ""},
    {"compact object", 0, R"({"a":1,"b":[true,null]})", "^^ ^^^^^ ^^^^   ^^   ^^"},
    {"pretty object", 0, "[\n  {\"a\": 1},\n  {}\n]", "^   ^^ ^^ ^^^   ^^ ^"},
    {"escaped quotes and backslash runs", 0, R"("a\"b" "c\\" "d\\\"e")", "^    ! ^   ! ^      !"},
    {"control and high bytes make a string slow", 0, "[\"t\tb\",\"caf\xC3\xA9\",\"ok\",\"\x7F\"]",
     "^^   !^^     !^^  ^^^ ^^"},
    {"scalars end at blanks, structurals and quotes", 0, "[1, -2.5e3,true ,x\"y\"]",
     "^^^ ^     ^^    ^^^ ^^"},
    {"garbage outside strings starts runs", 0, "\xEF\xBB\xBF[\f1,\x1A,\x0C]", "^  ^^ ^^^^^"},
    {"a backslash outside a string escapes a quote", 0, R"([\"x",1])", "^^  ^   "},
    {"a string cut by the window", 0, R"(["ab|c"])", "^^  | ^^"},
    {"a string across three windows", 0, R"("ab|cd|ef")", "^  |  |  ^"},
    {"an escape cut by the window", 0, R"("a\|"b")", "^  |  !"},
    {"an even backslash run cut by the window", 0, R"("a\\|")", "^   |!"},
    {"an odd backslash run cut by the window", 0, R"("a\\|\"x")", "^   |   !"},
    {"a slow byte in the second window", 0, "\"abc|d\xC3\xA9\"", "^   |   !"},
    {"a number cut by the window", 0, "[12|34,5]", "^^ |  ^^^"},
    {"a number ending at the window's end", 0, "[12|,3]", "^^ |^^^"},
    {"an escaped quote after the block edge", 61, R"("a\"")", "^   !"},
    {"an even backslash run across the block edge", 61, R"("\\")", "^  !"},
    {"an odd backslash run across the block edge", 60, R"("\\\"")", "^    !"},
    {"an empty string across the block edge", 63, R"("",)", "^^^"},
    {"a number across the block edge", 62, "123 4", "^   ^"},
    {"a number at the block's first byte", 63, ",1", "^^"},
    {"a slow string closed on the next block's first byte", 61, "\"a\xFF\"\"b\"", "^  !^ ^"},
    {"a long plain string", 0, "\"" + std::string(150, 'a') + "\"",
     "^" + std::string(150, ' ') + "^"},
    {"a long string with a high byte early", 0, "\"\xC3\xA9" + std::string(150, 'a') + "\"",
     "^" + std::string(152, ' ') + "!"},
};

TEST_P(StructuralIndex, MarkedCases) {
  for (const MarkedCase& c : kMarkedCases) {
    SCOPED_TRACE(c.Name + ": " + Shown(c.Text, 200));
    const Windows windows = CutAtBars(std::string(c.Blanks, ' ') + c.Text);
    const Indexed expected = Reference(windows);
    EXPECT_EQ(Marks(expected, windows), std::string(c.Blanks, ' ') + c.Marks) << "(reference)";
    EXPECT_TRUE(SameIndex(ByKernel(windows, GetParam()), expected));
  }
}

// Every byte value outside strings, each between blanks and after a letter, and inside a
// string, in one window and in windows of 1 to 64 bytes.
TEST_P(StructuralIndex, EveryByteValue) {
  std::string text;
  for (int byte = 0; byte < 256; ++byte)
    text += " "s + static_cast<char>(byte) + " x" + static_cast<char>(byte);
  text += " \"";
  for (int byte = 0; byte < 256; ++byte)
    if (byte != '"' && byte != '\\') text += static_cast<char>(byte);
  text += "\" \"plain\"";
  const Windows whole = {{text}};
  EXPECT_TRUE(SameIndex(ByKernel(whole, GetParam()), Reference(whole)));
  std::mt19937_64 random(256);
  Windows cut;
  for (std::size_t at = 0; at < text.size(); at += cut.back()[0].size())
    cut.push_back({text.substr(at, 1 + random() % 64)});
  EXPECT_TRUE(SameIndex(ByKernel(cut, GetParam()), Reference(cut)));
}

/// Bytes drawn mostly from those that matter to the index, in runs long enough to span blocks.
std::string Soup(std::mt19937_64& random, std::size_t size) {
  static const std::string kBytes = "\"\"\"\\\\\\{}[]:, \t\n\r1ae\x01\x0c\x1a\x7f\x80\xc3\xff/u"s;
  std::string text;
  while (text.size() < size) {
    if (random() % 8 == 0) {
      text.append(random() % 100, random() % 2 == 0 ? 'x' : ' ');
    } else {
      text += kBytes[random() % kBytes.size()];
    }
  }
  return text;
}

/// A JSON-like document: nested values with strings that hold escapes now and then.
void AppendValue(std::mt19937_64& random, std::string& out, int depth) {
  switch (depth > 4 ? random() % 3 : random() % 5) {
    case 0:
      out += std::to_string(static_cast<std::int64_t>(random() % 200000) - 100000) +
             (random() % 3 == 0 ? ".25e-3" : "");
      break;
    case 1: {
      static const char* const kTexts[] = {"plain text", "caf\xC3\xA9", "tab\\tquote\\\"",
                                           "back\\\\",   "\\u00e9",     ""};
      out += '"';
      for (std::size_t n = random() % 6; n != 0; --n) out += kTexts[random() % 6];
      out += '"';
      break;
    }
    case 2:
      out += random() % 2 == 0 ? "true" : "null";
      break;
    default: {
      const bool object = random() % 2 == 0;
      const char* blank = random() % 2 == 0 ? "" : "\n    ";
      out += object ? '{' : '[';
      for (std::size_t n = random() % 6; n != 0; --n) {
        out += blank;
        if (object) out += "\"name\": ";
        AppendValue(random, out, depth + 1);
        if (n != 1) out += ',';
      }
      out += object ? '}' : ']';
    }
  }
}

/// `text` cut into windows of 1 byte to 4 KiB, each handed over in one to three pieces.
Windows CutAtRandom(std::mt19937_64& random, const std::string& text) {
  Windows windows;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t size =
        std::min<std::size_t>(text.size() - at, 1 + random() % (random() % 2 == 0 ? 64 : 4096));
    Pieces pieces;
    for (std::size_t cut = 0; cut < size;) {
      std::size_t piece = random() % 3 == 0 ? size - cut : 1 + random() % (size - cut);
      pieces.push_back(text.substr(at + cut, piece));
      cut += piece;
    }
    windows.push_back(pieces);
    at += size;
  }
  return windows;
}

TEST_P(StructuralIndex, GeneratedDocumentsInRandomWindows) {
  std::mt19937_64 random(28);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    if (round % 2 == 0) {
      text = Soup(random, random() % 20000);
    } else {
      const std::size_t size = random() % 30000;
      text = "[";
      while (text.size() < size) {
        AppendValue(random, text, 0);
        text += ",\n";
      }
      text += "0]";
    }
    const Windows windows = CutAtRandom(random, text);
    ASSERT_TRUE(SameIndex(ByKernel(windows, GetParam()), Reference(windows)))
        << "round " << round << ": " << Shown(text, 200);
  }
}

/// The entries of `window`'s index from `from` on that a cut is found by: brackets, braces and
/// commas, as offsets from `from`.
std::vector<std::uint32_t> CutEntries(const WindowEntries& index, std::string_view window,
                                      std::size_t from) {
  std::vector<std::uint32_t> entries;
  for (std::uint32_t entry : index.Entries) {
    const std::size_t at = entry & kOffsetBits;
    if ((entry & kIndexEnd) == 0 && at >= from &&
        std::string_view("{}[],").find(window[at]) != std::string_view::npos)
      entries.push_back(static_cast<std::uint32_t>(at - from));
  }
  return entries;
}

// The quick look at a window, handed over in pieces, stands at each of its points as the index
// of the bytes before it does, and the window indexed alone from a point has the brackets,
// braces and commas outside strings of the whole window's index; its points thin out as the
// window outgrows what was expected of it.
TEST_P(StructuralIndex, QuickLookStandsWhereTheIndexStands) {
  std::mt19937_64 random(1280);
  for (int round = 0; round < 200; ++round) {
    std::string text = Soup(random, random() % 6000);
    if (round % 2 == 1) {
      text = "[";
      for (const std::size_t size = random() % 8000; text.size() < size; text += ",\n")
        AppendValue(random, text, 0);
    }
    SCOPED_TRACE("round " + std::to_string(round) + ": " + Shown(text, 200));
    WindowScan scan;
    StartScan(scan, random() % 2 == 0 ? text.size() : random() % 2000);
    for (std::size_t at = 0, size = 0; at < text.size(); at += size) {
      size = std::min<std::size_t>(text.size() - at, 1 + random() % 3000);
      ScanPiece(scan, std::string_view(text).substr(at, size), GetParam());
    }
    ScanPiece(scan, "", GetParam());  // an empty piece changes nothing
    Carry whole;
    const WindowEntries index = ReferenceWindow(text, whole);
    EXPECT_EQ(scan.Size, text.size());
    EXPECT_EQ(scan.Balance, index.Balance);
    EXPECT_EQ(scan.Carry.InString != 0, whole.InString);
    EXPECT_EQ(scan.Carry.NextEscaped != 0, whole.NextEscaped);
    ASSERT_LE(scan.Count, WindowScan::kPoints);
    for (std::size_t p = 0; p < scan.Count; ++p) {
      const ScanPoint& point = scan.Points[p];
      ASSERT_EQ(point.Offset, p * scan.Stride);
      Carry before;
      const WindowEntries prefix = ReferenceWindow(text.substr(0, point.Offset), before);
      EXPECT_EQ(point.Balance, prefix.Balance) << "point " << p;
      EXPECT_EQ(point.Carry.InString != 0, before.InString) << "point " << p;
      EXPECT_EQ(point.Carry.NextEscaped != 0, before.NextEscaped) << "point " << p;
      WindowIndex part;
      IndexCarry carry = point.Carry;
      StartWindow(part, 16);
      IndexPiece(part, carry, std::string_view(text).substr(point.Offset), GetParam());
      const WindowEntries alone{{part.Entries.get(), part.Entries.get() + part.Count + 1}};
      const std::string rest = text.substr(point.Offset);
      EXPECT_EQ(CutEntries(alone, rest, 0), CutEntries(index, text, point.Offset)) << "point " << p;
    }
    EXPECT_LE(text.size(), scan.Count * scan.Stride) << "a point is missing at the end";
  }
}

// The quick look at the bytes after a window's head, taken alone as if they began outside
// strings, joined to how the head ends, stands at each of its points and at its end as the
// reference does at those bytes of the whole window, whether the head ends inside a string or
// not; a head that ends on an escaping backslash is refused.
TEST_P(StructuralIndex, QuickLookTakenAloneJoinsTheHead) {
  std::mt19937_64 random(1281);
  for (int round = 0; round < 300; ++round) {
    const std::string text = Soup(random, random() % 5000);
    const std::size_t headSize = random() % (text.size() + 1);
    SCOPED_TRACE("round " + std::to_string(round) + ", head " + std::to_string(headSize) + ": " +
                 Shown(text, 200));
    Carry headCarry;
    const WindowEntries head = ReferenceWindow(text.substr(0, headSize), headCarry);
    const ScanPoint headEnd{.Offset = headSize,
                            .Carry = {.InString = headCarry.InString ? ~std::uint64_t{0} : 0,
                                      .NextEscaped = headCarry.NextEscaped ? 1u : 0u},
                            .Balance = head.Balance};
    WindowScan ahead;
    StartScan(ahead, random() % 2 == 0 ? text.size() - headSize : random() % 2000);
    for (std::size_t at = headSize, size = 0; at < text.size(); at += size) {
      size = std::min<std::size_t>(text.size() - at, 1 + random() % 3000);
      ScanPiece(ahead, std::string_view(text).substr(at, size), GetParam());
    }
    WindowScan joined;
    StartScan(joined, text.size());
    ASSERT_EQ(JoinScan(joined, headEnd, ahead), !headCarry.NextEscaped);
    if (headCarry.NextEscaped) {
      EXPECT_EQ(joined.Count, 0u);
      continue;
    }
    Carry whole;
    EXPECT_EQ(joined.Balance, ReferenceWindow(text, whole).Balance);
    EXPECT_EQ(joined.Carry.InString != 0, whole.InString);
    EXPECT_EQ(joined.Carry.NextEscaped != 0, whole.NextEscaped);
    EXPECT_EQ(joined.Size, text.size());
    ASSERT_EQ(joined.Count, ahead.Count);
    for (std::size_t p = 0; p < joined.Count; ++p) {
      const ScanPoint& point = joined.Points[p];
      ASSERT_EQ(point.Offset, headSize + ahead.Points[p].Offset);
      Carry before;
      const WindowEntries prefix = ReferenceWindow(text.substr(0, point.Offset), before);
      EXPECT_EQ(point.Balance, prefix.Balance) << "point " << p;
      EXPECT_EQ(point.Carry.InString != 0, before.InString) << "point " << p;
      EXPECT_EQ(point.Carry.NextEscaped != 0, before.NextEscaped) << "point " << p;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, StructuralIndex, testing::ValuesIn(kIndexKernels),
                         [](const testing::TestParamInfo<IndexKernel>& info) {
                           return std::string(IndexKernelName(info.param));
                         });

TEST(StructuralIndexChoice, TheBestKernelIsTheWidestThisProcessorRuns) {
  const IndexKernel best = BestIndexKernel();
  EXPECT_TRUE(HasIndexKernel(best));
  EXPECT_TRUE(HasIndexKernel(IndexKernel::Scalar));
  for (IndexKernel kernel : kIndexKernels) {
    if (HasIndexKernel(kernel)) {
      EXPECT_LE(kernel, best) << IndexKernelName(kernel);
    }
  }
}

}  // namespace
}  // namespace vault2csv
