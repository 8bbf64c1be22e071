// The byte scans of the reader: the 16-byte and 32-byte forms must stop exactly where the
// byte-at-a-time form stops, wherever the stopping byte falls within or across blocks, and must
// never look past the end they are given.
#include "text_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "printing.h"

namespace vault2csv {
namespace {

using namespace std::string_literals;
using scan::Byte;

// `text` copied into a block of exactly its size, so that AddressSanitizer sees any read past it.
struct Exact {
  explicit Exact(const std::string& text) : Data(new Byte[text.size() + 1]), Size(text.size()) {
    for (std::size_t i = 0; i < text.size(); ++i) Data[i] = static_cast<Byte>(text[i]);
  }
  const Byte* Begin() const { return Data.get(); }
  const Byte* End() const { return Data.get() + Size; }
  std::unique_ptr<Byte[]> Data;
  std::size_t Size;
};

struct ScanCase {
  char Filler;        // the byte that the scan passes over
  std::string Stops;  // bytes that each end the scan
};

// What each scan gives for one text, the same for every kind.
struct ScanResults {
  std::size_t White, Run, Quote, Stop, Digits;
  bool High = false, StopHigh = false, Special;
  bool operator==(const ScanResults&) const = default;
};

// Each stopping byte at every position of runs up to three 32-byte blocks long, and runs with
// none.
TEST(TextScan, EveryKindStopsAtTheSameByte) {
  const ScanCase cases[] = {{' ', "x\x0c\x00\x0b\x80,"s},
                            {'a', "\"\\\x1f\x00\n"s},
                            {'\xC3', "\"\\"s},
                            {'7', "/:.e\xB0"s}};
  const std::vector<ScanKind> kinds = testing_support::ScanKinds();
  for (std::size_t length = 0; length <= 97; ++length) {
    for (std::size_t stopAt = 0; stopAt <= length; ++stopAt) {
      for (const ScanCase& c : cases) {
        for (std::size_t k = 0; k < (stopAt == length ? 1 : c.Stops.size() + 1); ++k) {
          std::string text(length, c.Filler);
          if (stopAt < length) text[stopAt] = k < c.Stops.size() ? c.Stops[k] : '\t';
          Exact bytes(text);
          auto results = [&](ScanKind kind) {
            ScanResults r;
            r.White = scan::SkipWhitespace(bytes.Begin(), bytes.End(), kind) - bytes.Begin();
            r.Run = scan::SkipStringRun(bytes.Begin(), bytes.End(), kind) - bytes.Begin();
            r.Quote = scan::FindQuoteOrBackslash(bytes.Begin(), bytes.End(), r.High, kind) -
                      bytes.Begin();
            r.Stop =
                scan::FindStringStop(bytes.Begin(), bytes.End(), r.StopHigh, kind) - bytes.Begin();
            r.Digits = scan::SkipDigits(bytes.Begin(), bytes.End(), kind) - bytes.Begin();
            r.Special = scan::HasCsvSpecial(bytes.Begin(), bytes.End(), kind);
            return r;
          };
          ScanResults scalar = results(ScanKind::Scalar);
          for (ScanKind kind : kinds)
            ASSERT_TRUE(results(kind) == scalar)
                << testing_support::Name(kind) << ": " << testing_support::Shown(text, 100);
        }
      }
    }
  }
}

// Strings of quotation marks, backslashes, high bytes, control bytes and letters, mixed, some
// after a plain start long enough to pass the first blocks: the end of the string, its first
// stop, and whether escapes and high bytes came before them, are the same for every kind,
// whatever runs of backslashes stand where across 16-byte and 32-byte blocks.
TEST(TextScan, EveryKindFindsTheSameStringEnd) {
  const char alphabet[] = {'a', 'a', 'a', 'a', 'a', '\\', '\\', '"', '\xC3', '\xC3', '\x01'};
  const std::vector<ScanKind> kinds = testing_support::ScanKinds();
  std::uint32_t random = 1;
  auto next = [&random] { return (random = random * 1103515245u + 12345u) >> 16; };
  for (int round = 0; round < 30000; ++round) {
    std::string text(next() % 150, 'a');
    for (char& c : text) c = alphabet[next() % sizeof alphabet];
    if (round % 2 == 0)  // a run of backslashes just before a quotation mark, anywhere
      text.insert(next() % (text.size() + 1), std::string(next() % 6, '\\') + '"');
    if (round % 3 == 0) text.insert(0, std::string(next() % 70, 'p'));
    Exact bytes(text);
    auto end = [&](ScanKind kind) {
      bool high = false, escapes = false, stopHigh = false, quoteHigh = false;
      std::size_t stringEnd =
          scan::FindStringEnd(bytes.Begin(), bytes.End(), high, escapes, kind) - bytes.Begin();
      std::size_t stop =
          scan::FindStringStop(bytes.Begin(), bytes.End(), stopHigh, kind) - bytes.Begin();
      std::size_t quote =
          scan::FindQuoteOrBackslash(bytes.Begin(), bytes.End(), quoteHigh, kind) - bytes.Begin();
      return std::tuple(stringEnd, high, escapes, stop, stopHigh, quote, quoteHigh);
    };
    auto scalar = end(ScanKind::Scalar);
    for (ScanKind kind : kinds)
      ASSERT_EQ(end(kind), scalar)
          << testing_support::Name(kind) << ": " << testing_support::Shown(text, 100);
  }
}

// Values with quotation marks anywhere: each kind counts them alike and copies the value with
// each of them doubled into room of exactly that size, long runs of them included.
TEST(TextScan, EveryKindDoublesQuotationMarksAlike) {
  const char alphabet[] = {'a', 'a', '"', ',', '\xC3'};
  std::uint32_t random = 7;
  auto next = [&random] { return (random = random * 1103515245u + 12345u) >> 16; };
  std::vector<std::string> values = {std::string(5000, '"'), std::string(4100, 'a') + '"',
                                     std::string(9000, '"') + 'a'};
  for (int round = 0; round < 3000; ++round) {
    std::string value(next() % 200, 'a');
    for (char& c : value) c = alphabet[next() % sizeof alphabet];
    values.push_back(value);
  }
  for (const std::string& value : values) {
    SCOPED_TRACE(testing_support::Shown(value, 60));
    std::string doubled;
    for (char c : value) doubled += c == '"' ? "\"\"" : std::string(1, c);
    Exact bytes(value);
    for (ScanKind kind : testing_support::ScanKinds()) {
      ASSERT_EQ(scan::CountQuotes(bytes.Begin(), bytes.End(), kind), doubled.size() - value.size());
      std::unique_ptr<Byte[]> out(new Byte[doubled.size()]);
      Byte* written = scan::CopyDoublingQuotes(out.get(), bytes.Begin(), bytes.End(), kind);
      ASSERT_EQ(std::string(reinterpret_cast<char*>(out.get()), written - out.get()), doubled);
    }
  }
}

// Blocks of 32 bytes of brackets, quotation marks, backslashes and letters, from every kind of
// state: a block passed whole leaves the state that a walk byte by byte leaves, and the brackets
// never all closed on the way; a block refused is one where they did, or with a backslash
// outside a string.
TEST(TextScan, NestedBlocksAreFollowedAsByteByByte) {
  const char alphabet[] = {'a', 'a', '"', '"', '\\', '\\', '{', '}', '[', ']', ' ', '\xC3'};
  std::uint32_t random = 3;
  auto next = [&random] { return (random = random * 1103515245u + 12345u) >> 16; };
  for (int round = 0; round < 40000; ++round) {
    std::string block(32, 'a');
    for (char& c : block) c = alphabet[next() % sizeof alphabet];
    scan::NestState start{1 + next() % 4, next() % 2 == 0, false};
    start.Escaped = start.InString && next() % 4 == 0;
    // The walk byte by byte.
    scan::NestState walked = start;
    bool closedAll = false, strayBackslash = false;
    for (char c : block) {
      if (walked.InString) {
        if (walked.Escaped) {
          walked.Escaped = false;
        } else if (c == '\\') {
          walked.Escaped = true;
        } else if (c == '"') {
          walked.InString = false;
        }
      } else if (c == '"') {
        walked.InString = true;
      } else if (c == '{' || c == '[') {
        ++walked.Depth;
      } else if (c == '}' || c == ']') {
        if (--walked.Depth == 0) closedAll = true;
      } else if (c == '\\') {
        strayBackslash = true;
      }
      if (closedAll) break;
    }
    Exact bytes(block);
    for (ScanKind kind : testing_support::ScanKinds()) {
      if (kind == ScanKind::Scalar) continue;  // it passes no block whole
      scan::NestState state = start;
      const Byte* at = scan::PassNestedBlocks(bytes.Begin(), bytes.End(), state, kind);
      SCOPED_TRACE(testing_support::Name(kind) + (": " + testing_support::Shown(block, 40)));
      if (at == bytes.End()) {
        ASSERT_FALSE(closedAll || strayBackslash);
        ASSERT_EQ(state.Depth, walked.Depth);
        ASSERT_EQ(state.InString, walked.InString);
        ASSERT_EQ(state.Escaped, walked.Escaped);
      } else {
        ASSERT_EQ(at, bytes.Begin());
        ASSERT_TRUE(closedAll || strayBackslash);
        ASSERT_EQ(state.Depth, start.Depth);
      }
    }
  }
}

// Where the processor lacks AVX2 its forms go untested; this says so in the test report.
TEST(TextScan, Avx2FormsAreTestedHere) {
  if (!HasAvx2()) GTEST_SKIP() << "this processor lacks AVX2: only the scalar and SSE2 scans ran";
  EXPECT_EQ(BestScan(), ScanKind::Avx2);
}

// What each scan stops at, in a few plain cases.
TEST(TextScan, StopsAtTheBytesItIsFor) {
  for (ScanKind kind : testing_support::ScanKinds()) {
    SCOPED_TRACE(testing_support::Name(kind));
    Exact pretty(" \t\r\n                   \"next\"");
    EXPECT_EQ(*scan::SkipWhitespace(pretty.Begin(), pretty.End(), kind), '"');
    Exact body("a string with caf\xC3\xA9 and more text\\n\"");
    EXPECT_EQ(*scan::SkipStringRun(body.Begin(), body.End(), kind), '\\');
    bool high = false;
    EXPECT_EQ(*scan::FindQuoteOrBackslash(body.Begin(), body.End(), high, kind), '\\');
    EXPECT_TRUE(high);
    high = false;
    Exact ascii("plain ascii text that is long enough\"\xC3\xA9");
    EXPECT_EQ(*scan::FindQuoteOrBackslash(ascii.Begin(), ascii.End(), high, kind), '"');
    EXPECT_FALSE(high) << "a byte after the quotation mark counted";
    Exact escaped("an escaped \\\" and an escaped \\\\\", then \xC3\xA9\"");
    bool escapes = false;
    high = false;
    EXPECT_EQ(scan::FindStringEnd(escaped.Begin(), escaped.End(), high, escapes, kind),
              escaped.Begin() + 31);
    EXPECT_TRUE(escapes);
    EXPECT_FALSE(high);
    Exact control("a long string with a raw tab\there");
    EXPECT_EQ(*scan::SkipStringRun(control.Begin(), control.End(), kind), '\t');
    high = false;
    Exact accented("caf\xC3\xA9 au lait, with a raw tab\there\"");
    EXPECT_EQ(*scan::FindStringStop(accented.Begin(), accented.End(), high, kind), '\t');
    EXPECT_TRUE(high);
    Exact company("Analytical Engines Ltd, London");
    EXPECT_TRUE(scan::HasCsvSpecial(company.Begin(), company.End(), kind));
    Exact plain("Analytical Engines Ltd. of London");
    EXPECT_FALSE(scan::HasCsvSpecial(plain.Begin(), plain.End(), kind));
  }
}

}  // namespace
}  // namespace vault2csv
