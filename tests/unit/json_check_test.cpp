// The well-formedness check, as tables of documents and the first fault each one gives.
#include "json_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "conversion_support.h"
#include "csv_export.h"
#include "json_strings.h"
#include "printing.h"
#include "vault_model.h"

namespace vault2csv {
namespace {

using namespace std::string_literals;

struct CheckCase {
  std::string Document;
  std::string Expected;  // empty: the document passes
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << testing_support::Shown(c.Document); }

class CheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckTest, GivesTheFirstFault) {
  for (ScanKind scan : testing_support::ScanKinds()) {
    Fault fault = CheckDocument(GetParam().Document, scan);
    EXPECT_EQ(fault.value_or(""), GetParam().Expected)
        << testing_support::Name(scan) << " document: " << GetParam().Document.substr(0, 80);
    // The conversion, which checks on its way, finds the same: the check's fault and the
    // header alone, or, for a well-formed document, what the model makes of it.
    const model::Conversion expected = fault ? model::Conversion{std::string(kCsvHeader), fault}
                                             : model::ConvertDocument(GetParam().Document);
    testing_support::FileConversion converted =
        testing_support::ConvertFile(GetParam().Document, {}, scan);
    EXPECT_EQ(converted.Faults, testing_support::FaultLines(expected.Fault.value_or("")))
        << testing_support::Name(scan);
    EXPECT_EQ(converted.Csv, expected.Csv) << testing_support::Name(scan);
  }
}

const std::string kEnd = "unexpected end of JSON input";
std::string Bad(const std::string& shown, const std::string& context) {
  return "invalid character '" + shown + "' " + context;
}

INSTANTIATE_TEST_SUITE_P(Accepted, CheckTest,
                         testing::Values(CheckCase{"[]", ""}, CheckCase{" \t\r\n[ ]\r\n", ""},
                                         CheckCase{"5", ""}, CheckCase{"-0.5e+10", ""},
                                         CheckCase{"\"a\\u0000\x7f\xff\"", ""},
                                         CheckCase{"{\"a\":[true,false,null,{}]}", ""},
                                         CheckCase{"[" + std::string(100, '9') + ",1E400]", ""},
                                         CheckCase{"[\"\\ud800\",\"\\udc00\\uDBFF\"]", ""},
                                         CheckCase{"\r[1]\r", ""}));

INSTANTIATE_TEST_SUITE_P(
    ContextPhrases, CheckTest,
    testing::Values(CheckCase{"x", Bad("x", "looking for beginning of value")},
                    CheckCase{"{]", Bad("]", "looking for beginning of object key string")},
                    CheckCase{"{\"a\",}", Bad(",", "after object key")},
                    CheckCase{"{\"a\"1}", Bad("1", "after object key")},
                    CheckCase{"{\"a\":1x}", Bad("x", "after object key:value pair")},
                    CheckCase{"{\"a\":1,}", Bad("}", "looking for beginning of object key string")},
                    CheckCase{"[1 2]", Bad("2", "after array element")},
                    CheckCase{"[1,]", Bad("]", "looking for beginning of value")},
                    CheckCase{"[1][", Bad("[", "after top-level value")},
                    CheckCase{"[]x", Bad("x", "after top-level value")},
                    CheckCase{"[]\0\0"s, Bad("\\x00", "after top-level value")},
                    CheckCase{"[\"a\tb\"]", Bad("\\t", "in string literal")},
                    CheckCase{"[\"a\nb\"]", Bad("\\n", "in string literal")},
                    CheckCase{"[\"\\x\"]", Bad("x", "in string escape code")},
                    CheckCase{"[\"\\'\"]", Bad("\\'", "in string escape code")},
                    CheckCase{"[\"\\u12G4\"]", Bad("G", "in \\u hexadecimal character escape")},
                    CheckCase{"[-a]", Bad("a", "in numeric literal")},
                    CheckCase{"[1.]", Bad("]", "after decimal point in numeric literal")},
                    CheckCase{"[1e]", Bad("]", "in exponent of numeric literal")},
                    CheckCase{"[1e+x]", Bad("x", "in exponent of numeric literal")},
                    CheckCase{"[01]", Bad("1", "after array element")},
                    CheckCase{"[+1]", Bad("+", "looking for beginning of value")},
                    CheckCase{".5", Bad(".", "looking for beginning of value")},
                    CheckCase{"tx", Bad("x", "in literal true (expecting 'r')")},
                    CheckCase{"trx", Bad("x", "in literal true (expecting 'u')")},
                    CheckCase{"trux", Bad("x", "in literal true (expecting 'e')")},
                    CheckCase{"fx", Bad("x", "in literal false (expecting 'a')")},
                    CheckCase{"fax", Bad("x", "in literal false (expecting 'l')")},
                    CheckCase{"falx", Bad("x", "in literal false (expecting 's')")},
                    CheckCase{"falsx", Bad("x", "in literal false (expecting 'e')")},
                    CheckCase{"nx", Bad("x", "in literal null (expecting 'u')")},
                    CheckCase{"[nul]", Bad("]", "in literal null (expecting 'l')")},
                    CheckCase{"nux", Bad("x", "in literal null (expecting 'l')")},
                    CheckCase{"True", Bad("T", "looking for beginning of value")},
                    CheckCase{"'a'", Bad("\\'", "looking for beginning of value")},
                    CheckCase{"/*c*/[]", Bad("/", "looking for beginning of value")},
                    CheckCase{"[1,x] trailing", Bad("x", "looking for beginning of value")}));

INSTANTIATE_TEST_SUITE_P(
    ByteDisplay, CheckTest,
    testing::Values(CheckCase{"\xEF\xBB\xBF[]", Bad("\xC3\xAF", "looking for beginning of value")},
                    CheckCase{"\xFF\xFE[", Bad("\xC3\xBF", "looking for beginning of value")},
                    CheckCase{"[\0"s, Bad("\\x00", "looking for beginning of value")},
                    CheckCase{"\xC2\xA0[]", Bad("\xC3\x82", "looking for beginning of value")},
                    CheckCase{"\x80", Bad("\\u0080", "looking for beginning of value")},
                    CheckCase{"\xA0", Bad("\\u00a0", "looking for beginning of value")},
                    CheckCase{"\xAD", Bad("\\u00ad", "looking for beginning of value")},
                    CheckCase{"\xA1", Bad("\xC2\xA1", "looking for beginning of value")},
                    CheckCase{"\f[]", Bad("\\f", "looking for beginning of value")},
                    CheckCase{"\v", Bad("\\v", "looking for beginning of value")},
                    CheckCase{"\a", Bad("\\a", "looking for beginning of value")},
                    CheckCase{"\b", Bad("\\b", "looking for beginning of value")},
                    CheckCase{"\x1b", Bad("\\x1b", "looking for beginning of value")},
                    CheckCase{"\x7f", Bad("\\x7f", "looking for beginning of value")},
                    CheckCase{"\"", kEnd}, CheckCase{"[1\"", Bad("\"", "after array element")},
                    CheckCase{"\\", Bad("\\\\", "looking for beginning of value")},
                    CheckCase{"[ ", kEnd}));

INSTANTIATE_TEST_SUITE_P(
    EndOfInput, CheckTest,
    testing::Values(CheckCase{"", kEnd}, CheckCase{" \t\r\n", kEnd}, CheckCase{"[", kEnd},
                    CheckCase{"[1,", kEnd}, CheckCase{"{", kEnd}, CheckCase{"{\"a\"", kEnd},
                    CheckCase{"{\"a\":", kEnd}, CheckCase{"{\"a\":1,", kEnd},
                    CheckCase{"[\"abc", kEnd}, CheckCase{"[1", kEnd},
                    CheckCase{"[\"\\", Bad(" ", "in string escape code")},
                    CheckCase{"[\"\\u12", Bad(" ", "in \\u hexadecimal character escape")},
                    CheckCase{"-", Bad(" ", "in numeric literal")},
                    CheckCase{"1.", Bad(" ", "after decimal point in numeric literal")},
                    CheckCase{"1e", Bad(" ", "in exponent of numeric literal")},
                    CheckCase{"1E-", Bad(" ", "in exponent of numeric literal")},
                    CheckCase{"tr", Bad(" ", "in literal true (expecting 'u')")},
                    CheckCase{"[fals", Bad(" ", "in literal false (expecting 'e')")},
                    CheckCase{"nul", Bad(" ", "in literal null (expecting 'l')")}));

// A string at the start of a document long enough to be checked 16 bytes at a time; the
// content's first byte opens a block.
std::string InBlocks(const std::string& content) {
  return "[\"" + content + "\"" + std::string(40, ' ') + "]";
}

INSTANTIATE_TEST_SUITE_P(
    BlockEdges, CheckTest,
    testing::Values(
        CheckCase{InBlocks(std::string(15, 'a') + "\\\"b"), ""},
        CheckCase{InBlocks(std::string(14, 'a') + "\\\\\\\"b"), ""},
        CheckCase{InBlocks(std::string(13, 'a') + "\\u00e9\\ud83d\\uDE00"), ""},
        CheckCase{InBlocks(std::string(13, 'a') + "\\u00G9"),
                  Bad("G", "in \\u hexadecimal character escape")},
        CheckCase{InBlocks(std::string(12, 'a') + "\\u12\"]"),
                  Bad("\"", "in \\u hexadecimal character escape")},
        CheckCase{InBlocks(std::string(15, 'a') + "\\\x01"), Bad("\\x01", "in string escape code")},
        CheckCase{InBlocks(std::string(15, 'a') + "\\\"\x1f"), Bad("\\x1f", "in string literal")},
        CheckCase{InBlocks("\\n\\'" + std::string(20, 'a')), Bad("\\'", "in string escape code")}));

// Escapes, sequences and faults at every place across 16-byte blocks: every kind gives the same
// verdict, and the same text for the content, whether more bytes follow the piece or none.
TEST(StringBlocks, EveryKindAgreesWhereverAPieceFalls) {
  const std::string pieces[] = {
      "\\\"", "\\\\", "\\\\\\\"", "\\/\\b\\f\\n\\r\\t", "\\u00e9", "\\u4E2d", "\\ud83d\\ude00",
      "\\udc00\\ud800", "\\ud800\\u0041", "\xC3\xA9", "\xE2\x82", "\xF4\x90\x80\x80", "\\u12G4",
      "\\u12\"", "\\x", "\x01", "\\\x01", "\\", "\"",
      // escape codes and digits a block before a fault
      "\\n" + std::string(20, 'b') + "\\x", "\\n" + std::string(20, 'b') + "\\u0G00"};
  for (const std::string& piece : pieces) {
    for (std::size_t at = 0; at < 40; ++at) {
      for (const std::string& after : {std::string(20, 'b'), std::string()}) {
        std::string content = std::string(at, 'a') + piece + after;
        SCOPED_TRACE(testing_support::Shown(content, 80));
        std::string document = InBlocks(content);
        EXPECT_EQ(CheckDocument(document, ScanKind::Simd),
                  CheckDocument(document, ScanKind::Scalar));
        TextStorage storage;
        EXPECT_EQ(std::string(DecodeString(content, storage, ScanKind::Simd)),
                  std::string(DecodeString(content, storage, ScanKind::Scalar)));
      }
    }
  }
}

std::string Nested(std::size_t depth, const std::string& innermost = "1") {
  std::string document;
  for (std::size_t i = 0; i < depth; ++i) document += i % 2 == 0 ? "[" : "{\"k\":";
  document += innermost;
  for (std::size_t i = depth; i-- > 0;) document += i % 2 == 0 ? "]" : "}";
  return document;
}

INSTANTIATE_TEST_SUITE_P(
    Depth, CheckTest,
    testing::Values(CheckCase{Nested(10000), ""},
                    CheckCase{std::string(10000, '[') + std::string(10000, ']'), ""},
                    CheckCase{std::string(10001, '['), Bad("[", "exceeded max depth")},
                    CheckCase{Nested(10000, "{}"), Bad("{", "exceeded max depth")},
                    CheckCase{Nested(9999, "[{}]"), Bad("{", "exceeded max depth")},
                    CheckCase{[] {  // the bound is on depth, not on the number of containers
                                std::string many = "[";
                                for (int i = 0; i < 20000; ++i) many += "[[]],";
                                return many + "[]]";
                              }(),
                              ""}));

// The public conformance corpus, when the environment names its folder.
TEST(ConformanceCorpus, EveryVerdictMatches) {
  const char* folder = std::getenv("VAULT2CSV_JSON_CORPUS");
  if (folder == nullptr || *folder == '\0')
    GTEST_SKIP() << "VAULT2CSV_JSON_CORPUS is not set: the JSON conformance corpus is not run";
  std::filesystem::path root(folder);
  std::ifstream verdicts(root.parent_path() / (root.filename().string() + "-verdicts.tsv"));
  ASSERT_TRUE(verdicts) << "no verdict file beside " << folder;
  std::string line;
  int files = 0;
  while (std::getline(verdicts, line)) {
    std::istringstream fields(line);
    std::string name, verdict;
    std::getline(fields, name, '\t');
    std::getline(fields, verdict, '\t');
    std::ifstream in(root / name, std::ios::binary);
    ASSERT_TRUE(in) << name;
    std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (ScanKind scan : testing_support::ScanKinds()) {
      Fault fault = CheckDocument(document, scan);
      EXPECT_EQ(fault ? "reject" : "accept", verdict)
          << testing_support::Name(scan) << " " << name << ": " << fault.value_or("");
    }
    ++files;
  }
  EXPECT_EQ(files, 318);
}

}  // namespace
}  // namespace vault2csv
