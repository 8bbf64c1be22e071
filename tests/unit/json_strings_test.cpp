// The decoding of JSON strings, as a table of string contents and the text each one gives.
#include "json_strings.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json_model.h"
#include "printing.h"
#include "utf8.h"

namespace vault2csv {
namespace {

using namespace std::string_literals;

struct DecodeCase {
  std::string Content;
  std::string Text;
};

// Whether `text` is a run of well-formed UTF-8 sequences.
bool IsWellFormedUtf8(std::string_view text) {
  for (std::size_t i = 0, length = 0; i < text.size(); i += length)
    if ((length = Utf8SequenceLength(text.substr(i))) == 0) return false;
  return true;
}

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << testing_support::Shown(c.Content); }

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

// The program's decoders give the table's text, and so does the model's for every content that a
// well-formed document can hold.
TEST_P(DecodeTest, GivesWellFormedText) {
  if (!model::CheckDocument("\"" + GetParam().Content + "\"").Fault) {
    EXPECT_EQ(model::DecodeString(GetParam().Content), GetParam().Text) << "model";
  }
  for (ScanKind scan : testing_support::ScanKinds()) {
    SCOPED_TRACE(testing_support::Name(scan));
    TextStorage storage;
    Text text = DecodeCheckedString(GetParam().Content, storage, scan).value_or(Text{});
    EXPECT_EQ(std::string(text), GetParam().Text);
    EXPECT_TRUE(IsWellFormedUtf8(text));
    std::string appended = "x";
    AppendDecodedString(GetParam().Content, appended, scan);
    EXPECT_EQ(appended, "x" + GetParam().Text);
  }
}

const std::string kFFFD = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Strings, DecodeTest,
    testing::Values(
        DecodeCase{"plain text", "plain text"}, DecodeCase{"", ""},
        DecodeCase{"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        DecodeCase{"\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
        DecodeCase{"a\\u0000b", "a\0b"s},
        DecodeCase{"\\u0041\\u00e9\\u20AC", "A\xC3\xA9\xE2\x82\xAC"},
        DecodeCase{"\\ud83d\\ude00", "\xF0\x9F\x98\x80"}, DecodeCase{"\\ud800", kFFFD},
        DecodeCase{"\\udc00x", kFFFD + "x"}, DecodeCase{"\\ud800\\u0041", kFFFD + "A"},
        DecodeCase{"\\ud800\\ud800\\udc00", kFFFD + "\xF0\x90\x80\x80"},
        DecodeCase{"\\udbff\\udfff", "\xF4\x8F\xBF\xBF"}, DecodeCase{"\xE9", kFFFD},
        DecodeCase{"\xC0\xAF", kFFFD + kFFFD}, DecodeCase{"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
        DecodeCase{"\xE2\x82", kFFFD + kFFFD}, DecodeCase{"\xE2\x82x", kFFFD + kFFFD + "x"},
        DecodeCase{"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD}, DecodeCase{kFFFD, kFFFD},
        DecodeCase{"\x7f", "\x7f"}, DecodeCase{"\xE9\\n", kFFFD + "\n"}));

const std::string kA15(15, 'a');

// Content long enough to be decoded 16 bytes at a time, with what is resolved across a block's
// end.
INSTANTIATE_TEST_SUITE_P(
    BlockEdges, DecodeTest,
    testing::Values(DecodeCase{kA15 + "\\u00e9x", kA15 + "\xC3\xA9x"},
                    DecodeCase{kA15 + "\\ud83d\\ude00", kA15 + "\xF0\x9F\x98\x80"},
                    DecodeCase{kA15 + "\\ud83d" + kA15 + "\\ude00", kA15 + kFFFD + kA15 + kFFFD},
                    DecodeCase{kA15 + "\xE2\x82\xAC" + kA15, kA15 + "\xE2\x82\xAC" + kA15},
                    DecodeCase{kA15 + "\xE2\x82", kA15 + kFFFD + kFFFD},
                    DecodeCase{"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u07FF\\u0800\\uFFFF",
                               "\"\\/\b\f\n\r\tA\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"}));

// Escapes with a dozen bytes or more after them, each kind of them, surrogates alone and in
// pairs, where one pair ends and the next escape begins.
INSTANTIATE_TEST_SUITE_P(
    LongEscapes, DecodeTest,
    testing::Values(DecodeCase{"\\ud83d\\ude00" + kA15, "\xF0\x9F\x98\x80" + kA15},
                    DecodeCase{"\\udbff\\udfff\\ud800\\udc00" + kA15,
                               "\xF4\x8F\xBF\xBF\xF0\x90\x80\x80" + kA15},
                    DecodeCase{"\\ud800" + kA15, kFFFD + kA15},
                    DecodeCase{"\\udfff" + kA15, kFFFD + kA15},
                    DecodeCase{"\\ud800\\u0041" + kA15, kFFFD + "A" + kA15},
                    DecodeCase{"\\ud800\\ud800\\udc00" + kA15, kFFFD + "\xF0\x90\x80\x80" + kA15},
                    DecodeCase{"\\udc00\\udc00" + kA15, kFFFD + kFFFD + kA15},
                    DecodeCase{"\\ud800\\n\\udc00" + kA15, kFFFD + "\n" + kFFFD + kA15},
                    DecodeCase{"\\ud800\\\\udc00" + kA15, kFFFD + "\\udc00" + kA15},
                    DecodeCase{"\\ud800\\\\dc00" + kA15, kFFFD + "\\dc00" + kA15},
                    DecodeCase{"\\ud800xudc00" + kA15, kFFFD + "xudc00" + kA15},
                    DecodeCase{"\\u0000\\u007f\\u0080\\u07ff\\u0800\\uffff" + kA15,
                               "\0\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"s + kA15},
                    DecodeCase{"\\\"\\\\\\/\\b\\f\\n\\r\\t" + kA15, "\"\\/\b\f\n\r\t" + kA15}));

// Content that the grammar refuses inside a string, short and across a block's end: the
// checking decoder gives nothing, whatever came before the fault.
TEST(DecodeCheckedString, RefusesWhatTheGrammarRefuses) {
  for (const std::string& content :
       {"a\\"s, "\\x"s, "\\u12G4"s, "\\u12"s, "a\x01b"s, "\t"s, kA15 + "a\\", kA15 + "\\x",
        kA15 + "\\u12G4" + kA15, kA15 + "\\u12", kA15 + "\xC3\xA9\x1F", "\\u00e9\\q" + kA15,
        "\\ud800\\u12G4" + kA15, "\\ud800\\uDC0x" + kA15, "\\uD8\\u0041" + kA15, "\\q" + kA15}) {
    ASSERT_TRUE(model::CheckDocument("\"" + content + "\"").Fault)
        << testing_support::Shown(content);
    for (ScanKind scan : testing_support::ScanKinds()) {
      TextStorage storage;
      EXPECT_FALSE(DecodeCheckedString(content, storage, scan))
          << testing_support::Name(scan) << " " << testing_support::Shown(content);
    }
  }
}

// Contents made of escapes of every kind (good ones, surrogates alone and in pairs, ones the
// grammar refuses), runs of backslashes, control bytes, UTF-8 sequences and plain bytes, at
// random and of every length across several 64-byte blocks: every kind of scanning gives what
// the scalar one gives, and the model's text where the grammar takes the content.
TEST(DecodeCheckedString, EveryKindDecodesRandomContentAlike) {
  const std::vector<std::string> pieces = {
      "a",
      "bc",
      "plain text ",
      "\\n",
      "\\\"",
      "\\\\",
      "\\/",
      "\\b\\f\\r\\t",
      "\\u0041",
      "\\u00e9",
      "\\u07FF",
      "\\u0800",
      "\\uFFFF",
      "\\u0000",
      "\\ud83d\\ude00",
      "\\udbff\\udfff",
      "\\ud800",
      "\\udc00",
      "\\uD800\\u0041",
      "\\u12G4",
      "\\u12",
      "\\x",
      "\\",
      "\\\\\\",
      "\x01",
      "\x1f",
      "\xC3\xA9",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",
      "\xE2\x82",
      "\xFF",
      "u0041",
      "\"",
  };
  std::mt19937 random(2026);
  for (int round = 0; round < 4000; ++round) {
    std::string content;
    const std::size_t wanted = random() % 260;
    while (content.size() < wanted) content += pieces[random() % pieces.size()];
    SCOPED_TRACE(testing_support::Shown(content, 300));
    TextStorage storage;
    const std::optional<Text> scalar = DecodeCheckedString(content, storage, ScanKind::Scalar);
    for (ScanKind scan : testing_support::ScanKinds()) {
      const std::optional<Text> text = DecodeCheckedString(content, storage, scan);
      ASSERT_EQ(text.has_value(), scalar.has_value()) << testing_support::Name(scan);
      if (text) {
        ASSERT_EQ(std::string(*text), std::string(*scalar)) << testing_support::Name(scan);
      }
    }
    if (!model::CheckDocument("\"" + content + "\"").Fault) {
      ASSERT_TRUE(scalar);
      EXPECT_EQ(std::string(*scalar), model::DecodeString(content));
    }
  }
}

// The 64-byte kernel is the one that most processors of today run; where this one lacks it,
// the tests above cover the other kinds alone, and say so here.
TEST(DecodeCheckedString, WideKernelRunsHere) {
  if (!HasScan(ScanKind::Wide)) {
    GTEST_SKIP() << "this processor has no AVX-512 VBMI2: strings are not decoded 64 bytes at a "
                    "time";
  }
  EXPECT_EQ(BestScan(), ScanKind::Wide);
}

TEST(DecodeCheckedString, ViewsContentThatNeedsNoDecoding) {
  TextStorage storage;
  std::string content = "caf\xC3\xA9";
  EXPECT_EQ(DecodeCheckedString(content, storage, BestScan())->data(), content.data());
  EXPECT_TRUE(storage.Blocks.empty());
}

}  // namespace
}  // namespace vault2csv
