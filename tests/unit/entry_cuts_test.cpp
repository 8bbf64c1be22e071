// The cut after the last whole entry, found 64 bytes at a time, is where a byte-by-byte walk
// of the same strings and brackets puts it, wherever the blocks' edges fall and however the
// text arrives.
#include "entry_cuts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "printing.h"

namespace vault2csv {
namespace {

// One byte at a time: a backslash escapes the next byte (wherever it stands: outside strings
// only a malformed document has one, and the cut need only be consistent there); an unescaped
// quotation mark opens or closes a string; outside strings, brackets nest, a comma at depth 0
// stands between entries, and a closing bracket at depth 0 ends them.
std::size_t WalkedCut(const std::string& text) {
  std::size_t depth = 0, cut = 0;
  bool inString = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool isEscaped = escaped;
    escaped = c == '\\' && !isEscaped;
    if (c == '"' && !isEscaped) {
      inString = !inString;
    } else if (inString) {
      continue;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) {
      cut = i + 1;
    }
  }
  return cut;
}

void ExpectCutAsWalked(const std::string& text) {
  for (std::size_t pad = 0; pad < 70; ++pad) {
    std::string shifted = std::string(pad, ' ') + text;
    for (ScanKind scan : testing_support::ScanKinds()) {
      std::size_t walked = WalkedCut(shifted);
      ASSERT_EQ(LastEntryCut(shifted, scan), walked)
          << testing_support::Name(scan) << " pad " << pad << ": " << text;
      // The same text arriving a few bytes at a time.
      for (std::size_t step : {1, 7, 100}) {
        EntryCutScan cut;
        for (std::size_t size = step; size < shifted.size(); size += step)
          ScanForCut(cut, std::string_view(shifted).substr(0, size), false, scan);
        ScanForCut(cut, shifted, true, scan);
        ASSERT_EQ(cut.LastComma, walked)
            << testing_support::Name(scan) << " pad " << pad << " step " << step << ": " << text;
      }
    }
  }
}

TEST(EntryCutsTest, StringsEscapesAndBracketsAcrossBlockEdges) {
  for (
      const std::string& text : {
          std::string(R"({"a": 1}, {"b": [1, 2]}, 3)"),
          std::string(R"({"a": ",]}"}, "x,y", [",", {"q": "}"}], 4)"),
          std::string(R"("a\"b,", "c\\", "d\\\"e,\\\\", 5, 6)"),
          std::string(
              R"("\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\", 1, 2)"),
          std::string(
              R"("\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\", 1, 2)"),
          std::string(
              R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[,]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]], 1)"),
          std::string(R"(1, 2] , 3, 4)"),
          std::string(R"(1, } , 3)"),
          std::string(R"({"no": "comma at depth 0"})"),
          std::string(R"("unclosed, string, ,,)"),
          std::string(""),
      })
    ExpectCutAsWalked(text);
}

TEST(EntryCutsTest, AnyMixOfTheBytesThatMatter) {
  const std::string alphabet = "\"\\,[]{}a \"\\\"";
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::string text(std::uniform_int_distribution<int>(1, 200)(random), ' ');
    for (char& c : text)
      c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    ExpectCutAsWalked(text);
  }
}

// A guessed cut stands before the last object that opens with the first entry's member name
// after a comma (or the last empty entry like the first one); nothing else that looks like one
// counts, and a name that is not plain gives no guess.
TEST(EntryCutsTest, GuessedCuts) {
  const std::string pretty = "{\n  \"id\": \"a\"\n},\n{\n  \"id\": \"b\"\n} ,\r\n\t{ \"id\" :1}";
  const std::string farBack = R"({"id":1},{"id":2},)" + std::string(70000, ' ') + "{\"x\":3}";
  struct Case {
    std::string Text;
    std::size_t Cut;  // the offset past the guessed comma, 0 for none
  };
  const Case cases[] = {
      {R"({"id":"a","b":[{"id":"x"}]},{"id":"b"},{"id":"c")", 39},
      {pretty, pretty.find(" ,") + 2},
      // The same shape nested in an entry: a wrong guess, which converting the entries finds.
      {R"({"id":"a","m":[{"id":1},{"id":2}]})", 24},
      // Not followed by a colon (cut off, or a value), not after a brace, not after a comma,
      // escaped inside a string: the earlier one is taken.
      {R"({"id":1},{"id":2},{"id")", 9},
      {R"({"id":1},{"id":2},["id"])", 9},
      {R"({"id":1},{"id":2}{"id":3})", 9},
      {R"({"id":1},{"id":2,"s":",{\"id\":3"})", 9},
      {R"({"id":1}, [{"id":2}])", 0},
      {farBack, 0},
      {R"({"i\u0064":1},{"i\u0064":2})", 0},
      {R"({"n\u00e9":1},{"n\u00e9":2})", 0},
      {R"({"":1},{"":2})", 0},
      {R"(["id"],{"id":2})", 0},
      {"", 0},
      // A first entry that sets nothing: the cut stands before the last one like it, where the
      // text ends in a run of them (cut off or not), and nowhere else.
      {"{},{},{}", 6},
      {"null, null ,\r\nnull", 12},
      {"{},{},{", 3},
      {R"({},{"a":1},{})", 11},
      {"{},[{},{}]", 0},
      {"{},{}x", 0},
      {"{ },{ }", 0},
      {"null", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(GuessEntryCut(c.Text), c.Cut) << c.Text;
}

}  // namespace
}  // namespace vault2csv
