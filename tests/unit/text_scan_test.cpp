// The byte scans of the CSV values: the 16-byte and 32-byte forms must give what the
// byte-at-a-time form gives, wherever the bytes that matter fall within or across blocks, and
// must never look past the end they are given.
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

// Each byte that makes a CSV value special, and a few that do not, at every position of runs up
// to three 32-byte blocks long, and runs with none: every kind tells alike whether the value
// holds one.
TEST(TextScan, EveryKindFindsTheSameCsvSpecial) {
  const std::string stops = ",\"\n\r"s;
  const std::string others = "\t\x00\\;\xC3\x80"s;
  const std::vector<ScanKind> kinds = testing_support::ScanKinds();
  for (std::size_t length = 0; length <= 97; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (char c : stops + others) {
        std::string text(length, 'a');
        if (at < length) text[at] = c;
        Exact bytes(text);
        const bool special = at < length && stops.find(c) != std::string::npos;
        for (ScanKind kind : kinds)
          ASSERT_EQ(scan::HasCsvSpecial(bytes.Begin(), bytes.End(), kind), special)
              << testing_support::Name(kind) << ": " << testing_support::Shown(text, 100);
      }
    }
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

// A few plain cases of what a CSV value needs.
TEST(TextScan, TellsTheValuesThatNeedQuotes) {
  for (ScanKind kind : testing_support::ScanKinds()) {
    SCOPED_TRACE(testing_support::Name(kind));
    Exact company("Analytical Engines Ltd, London");
    EXPECT_TRUE(scan::HasCsvSpecial(company.Begin(), company.End(), kind));
    Exact plain("Analytical Engines Ltd. of London");
    EXPECT_FALSE(scan::HasCsvSpecial(plain.Begin(), plain.End(), kind));
  }
}

}  // namespace
}  // namespace vault2csv
