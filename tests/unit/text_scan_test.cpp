// The byte scans of the reader: the 16-byte form must stop exactly where the byte-at-a-time
// form stops, wherever the stopping byte falls within or across 16-byte blocks, and must never
// look past the end it is given.
#include "text_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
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

// Each stopping byte at every position of runs up to three blocks long, and runs with none.
TEST(TextScan, EveryKindStopsAtTheSameByte) {
  const ScanCase cases[] = {
      {' ', "x\x0c\x00\x0b\x80,"s}, {'a', "\"\\\x1f\x00\n"s}, {'\xC3', "\"\\"s}};
  for (std::size_t length = 0; length <= 49; ++length) {
    for (std::size_t stopAt = 0; stopAt <= length; ++stopAt) {
      for (const ScanCase& c : cases) {
        for (std::size_t k = 0; k < (stopAt == length ? 1 : c.Stops.size() + 1); ++k) {
          std::string text(length, c.Filler);
          if (stopAt < length) text[stopAt] = k < c.Stops.size() ? c.Stops[k] : '\t';
          Exact bytes(text);
          // The same bytes followed by 15 more that would each count as special.
          std::string padded = text + std::string(15, ',');
          Exact room(padded);
          std::size_t white[2], run[2], quote[2], stop[2];
          bool high[2] = {false, false}, stopHigh[2] = {false, false}, special[2], inRoom[2];
          for (int i = 0; i < 2; ++i) {
            ScanKind kind = testing_support::kScanKinds[i];
            white[i] = scan::SkipWhitespace(bytes.Begin(), bytes.End(), kind) - bytes.Begin();
            run[i] = scan::SkipStringRun(bytes.Begin(), bytes.End(), kind) - bytes.Begin();
            quote[i] = scan::FindQuoteOrBackslash(bytes.Begin(), bytes.End(), high[i], kind) -
                       bytes.Begin();
            stop[i] =
                scan::FindStringStop(bytes.Begin(), bytes.End(), stopHigh[i], kind) - bytes.Begin();
            special[i] = scan::HasCsvSpecial(bytes.Begin(), bytes.End(), kind);
            inRoom[i] = scan::HasCsvSpecialInRoom(room.Begin(), text.size(), kind);
          }
          SCOPED_TRACE(testing_support::Shown(text, 60));
          EXPECT_EQ(white[0], white[1]);
          EXPECT_EQ(run[0], run[1]);
          EXPECT_EQ(quote[0], quote[1]);
          EXPECT_EQ(high[0], high[1]);
          EXPECT_EQ(stop[0], stop[1]);
          EXPECT_EQ(stopHigh[0], stopHigh[1]);
          EXPECT_EQ(special[0], special[1]);
          EXPECT_EQ(inRoom[0], special[0]);
          EXPECT_EQ(inRoom[1], special[0]);
        }
      }
    }
  }
}

// Strings of quotation marks, backslashes, high bytes and letters, mixed: the end of the string,
// and whether escapes and high bytes came before it, are the same for every kind, whatever runs
// of backslashes stand where across 16-byte blocks.
TEST(TextScan, EveryKindFindsTheSameStringEnd) {
  const char alphabet[] = {'a', 'a', 'a', '\\', '\\', '"', '\xC3'};
  std::uint32_t random = 1;
  auto next = [&random] { return (random = random * 1103515245u + 12345u) >> 16; };
  for (int round = 0; round < 20000; ++round) {
    std::string text(next() % 80, 'a');
    for (char& c : text) c = alphabet[next() % sizeof alphabet];
    if (round % 2 == 0)  // a run of backslashes just before a quotation mark, anywhere
      text.insert(next() % (text.size() + 1), std::string(next() % 6, '\\') + '"');
    Exact bytes(text);
    std::size_t stop[2];
    bool high[2] = {false, false}, escapes[2] = {false, false};
    for (int i = 0; i < 2; ++i)
      stop[i] = scan::FindStringEnd(bytes.Begin(), bytes.End(), high[i], escapes[i],
                                    testing_support::kScanKinds[i]) -
                bytes.Begin();
    SCOPED_TRACE(testing_support::Shown(text, 60));
    ASSERT_EQ(stop[0], stop[1]);
    ASSERT_EQ(high[0], high[1]);
    ASSERT_EQ(escapes[0], escapes[1]);
  }
}

// Values with quotation marks anywhere: each kind counts them alike and copies the value with
// each of them doubled into room of exactly that size, long runs of them included.
TEST(TextScan, EveryKindDoublesQuotationMarksAlike) {
  const char alphabet[] = {'a', 'a', '"', ',', '\xC3'};
  std::uint32_t random = 7;
  auto next = [&random] { return (random = random * 1103515245u + 12345u) >> 16; };
  std::vector<std::string> values = {std::string(5000, '"'), std::string(4100, 'a') + '"'};
  for (int round = 0; round < 3000; ++round) {
    std::string value(next() % 80, 'a');
    for (char& c : value) c = alphabet[next() % sizeof alphabet];
    values.push_back(value);
  }
  for (const std::string& value : values) {
    SCOPED_TRACE(testing_support::Shown(value, 60));
    std::string doubled;
    for (char c : value) doubled += c == '"' ? "\"\"" : std::string(1, c);
    Exact bytes(value);
    for (ScanKind kind : testing_support::kScanKinds) {
      ASSERT_EQ(scan::CountQuotes(bytes.Begin(), bytes.End(), kind), doubled.size() - value.size());
      std::unique_ptr<Byte[]> out(new Byte[doubled.size()]);
      Byte* written = scan::CopyDoublingQuotes(out.get(), bytes.Begin(), bytes.End(), kind);
      ASSERT_EQ(std::string(reinterpret_cast<char*>(out.get()), written - out.get()), doubled);
    }
  }
}

// What each scan stops at, in a few plain cases.
TEST(TextScan, StopsAtTheBytesItIsFor) {
  for (ScanKind kind : testing_support::kScanKinds) {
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
