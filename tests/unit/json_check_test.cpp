// The well-formedness check, as tables of documents and the first fault each one gives.
#include "json_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "conversion_support.h"
#include "json_model.h"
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

// The program's check and the model's both give the table's fault; the conversion, which checks
// on its way, gives what the model's conversion gives: the fault and the header alone, or, for a
// well-formed document, its rows and mapping fault.
TEST_P(CheckTest, GivesTheFirstFault) {
  EXPECT_EQ(model::CheckDocument(GetParam().Document).Fault.value_or(""), GetParam().Expected)
      << "model, document: " << GetParam().Document.substr(0, 80);
  const model::Conversion expected = model::ConvertDocument(GetParam().Document);
  for (ScanKind scan : testing_support::ScanKinds()) {
    Fault fault = CheckDocument(GetParam().Document, scan);
    EXPECT_EQ(fault.value_or(""), GetParam().Expected)
        << testing_support::Name(scan) << " document: " << GetParam().Document.substr(0, 80);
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
                                         CheckCase{"\r[1]\r", ""},
                                         CheckCase{"[{},{},[],[],{}, {} ,[],{}]", ""},
                                         CheckCase{"{\"a\":[{},{},{}],\"b\":[[],[]]}", ""}));

INSTANTIATE_TEST_SUITE_P(
    ContextPhrases, CheckTest,
    testing::Values(CheckCase{"x", Bad("x", "looking for beginning of value")},
                    CheckCase{"{]", Bad("]", "looking for beginning of object key string")},
                    CheckCase{"{\"a\",}", Bad(",", "after object key")},
                    CheckCase{"{\"a\"1}", Bad("1", "after object key")},
                    CheckCase{"{\"a\":1x}", Bad("x", "after object key:value pair")},
                    CheckCase{"{\"a\":1,}", Bad("}", "looking for beginning of object key string")},
                    CheckCase{"[1 2]", Bad("2", "after array element")},
                    // runs of empty objects and arrays, and what may break one
                    CheckCase{"[{},{},{]", Bad("]", "looking for beginning of object key string")},
                    CheckCase{"[{},{},[]}", Bad("}", "after array element")},
                    CheckCase{"{\"a\":{},{}}",
                              Bad("{", "looking for beginning of object key string")},
                    CheckCase{"{},{}", Bad(",", "after top-level value")},
                    CheckCase{"[{},{},{}", kEnd},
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

// Escapes, sequences and faults at every place across 16-byte blocks: every kind gives the
// model's verdict, and the same text for the content (the model's, when the document is
// well-formed), whether more bytes follow the piece or none.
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
        Fault modelled = model::CheckDocument(document).Fault;
        EXPECT_EQ(CheckDocument(document, ScanKind::Simd), modelled);
        EXPECT_EQ(CheckDocument(document, ScanKind::Scalar), modelled);
        TextStorage storage;
        std::string text(DecodeString(content, storage, ScanKind::Simd));
        EXPECT_EQ(std::string(DecodeString(content, storage, ScanKind::Scalar)), text);
        if (!modelled) {
          EXPECT_EQ(text, model::DecodeString(content));
        }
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

// What a check given `text` in pieces ending at `ends` (rising, the last one text.size()) says:
// the value's length (kMalformed at a fault), the fault, and the place of the byte where the fault
// arose (npos for a fault of the input's end). Each piece is copied into a buffer that is gone
// before the next piece comes, and an empty piece follows each.
struct PiecewiseVerdict {
  std::size_t Length = kMalformed;
  vault2csv::Fault Fault;
  std::size_t FaultAt = std::string::npos;
};

PiecewiseVerdict CheckInPieces(JsonCheck check, std::string_view text,
                               const std::vector<std::size_t>& ends, ScanKind scan) {
  PiecewiseVerdict verdict;
  std::size_t start = 0;
  for (std::size_t end : ends) {
    CheckStep step;
    {
      std::string piece(text.substr(start, end - start));
      step = CheckPiece(check, piece, scan);
    }
    if (step.Fault || step.Complete) {
      EXPECT_TRUE(step.Fault ? step.Taken < end - start : step.Taken <= end - start);
      if (step.Fault) verdict.FaultAt = start + step.Taken;
      verdict.Fault = step.Fault;
      verdict.Length = step.Fault ? kMalformed : start + step.Taken;
      // Once the check has stopped, what comes after changes nothing.
      CheckStep again = CheckPiece(check, "[1", scan);
      EXPECT_EQ(again.Taken, 0u);
      EXPECT_EQ(again.Fault, step.Fault);
      EXPECT_EQ(FinishCheck(check).Fault, step.Fault);
      return verdict;
    }
    EXPECT_EQ(step.Taken, end - start);
    EXPECT_EQ(CheckPiece(check, {}, scan).Taken, 0u);
    start = end;
  }
  CheckStep last = FinishCheck(check);
  EXPECT_EQ(last.Taken, 0u);
  EXPECT_NE(last.Complete, last.Fault.has_value());
  verdict.Fault = last.Fault;
  verdict.Length = last.Complete ? text.size() : kMalformed;
  EXPECT_EQ(FinishCheck(check).Fault, last.Fault);
  return verdict;
}

// Ways to cut a text of `size` bytes: in two at every place (at some hundred places of a long
// text: near both ends and spread between), and into pieces of one byte.
std::vector<std::vector<std::size_t>> Cuttings(std::size_t size) {
  std::vector<std::vector<std::size_t>> cuttings;
  for (std::size_t at = 0; at <= size; ++at) {
    bool near = at <= 40 || size - at <= 40 || size <= 300;
    if (near || at % (size / 20 + 1) == 0) cuttings.push_back({at, size});
  }
  std::vector<std::size_t> bytes;
  for (std::size_t end = 1; end <= size; ++end) bytes.push_back(end);
  cuttings.push_back(bytes.empty() ? std::vector<std::size_t>{0} : bytes);
  return cuttings;
}

std::string Described(const std::vector<std::size_t>& ends) {
  return ends.size() > 3 ? "one byte at a time" : "cut at " + std::to_string(ends[0]);
}

// Where the model places a fault: the offset of its byte, or npos for a fault of the input's end,
// as a check given pieces tells it.
std::size_t ModelFaultAt(std::string_view document) {
  model::CheckVerdict verdict = model::CheckDocument(document);
  return verdict.FaultAt == document.size() ? std::string::npos : verdict.FaultAt;
}

// A document given a piece at a time gives the fault it gives whole, and gives it with the piece
// that holds the byte where it arose, the byte where the model places it; at the end of the
// input, only once the check is told so.
TEST_P(CheckTest, GivesTheSameInPieces) {
  const std::string& document = GetParam().Document;
  const std::size_t modelFaultAt = ModelFaultAt(document);
  for (ScanKind scan : testing_support::ScanKinds()) {
    SCOPED_TRACE(testing_support::Name(scan));
    Fault whole = CheckDocument(document, scan);
    PiecewiseVerdict one = CheckInPieces(StartDocumentCheck(), document, {document.size()}, scan);
    ASSERT_EQ(one.Fault, whole);
    if (whole) {
      EXPECT_EQ(one.FaultAt, modelFaultAt);
    }
    if (one.FaultAt != std::string::npos) {
      // The fault names that byte, and is certain once it has come.
      EXPECT_EQ(whole->rfind("invalid character '" + ShowByte(document[one.FaultAt]) + "' ", 0), 0u)
          << *whole;
      EXPECT_EQ(CheckDocument(document.substr(0, one.FaultAt + 1), scan), whole);
    }
    for (const std::vector<std::size_t>& ends : Cuttings(document.size())) {
      PiecewiseVerdict pieces = CheckInPieces(StartDocumentCheck(), document, ends, scan);
      EXPECT_EQ(pieces.Fault, whole) << Described(ends);
      EXPECT_EQ(pieces.FaultAt, one.FaultAt) << Described(ends);
    }
  }
}

// The same texts as values that begin at their first byte, at the top and deep inside a document:
// in pieces, the length or refusal that CheckValue gives.
TEST_P(CheckTest, ValueCheckGivesTheSameInPieces) {
  const std::string& text = GetParam().Document;
  for (ScanKind scan : testing_support::ScanKinds()) {
    for (std::size_t depthAround : {std::size_t{0}, std::size_t{9998}}) {
      SCOPED_TRACE(testing_support::Name(scan) + (" depth " + std::to_string(depthAround)));
      std::size_t whole = CheckValue(text, depthAround, scan);
      for (const std::vector<std::size_t>& ends : Cuttings(text.size()))
        EXPECT_EQ(CheckInPieces(StartValueCheck(depthAround), text, ends, scan).Length, whole)
            << Described(ends);
    }
  }
}

// Inputs far longer than any piece pass piece after piece through one buffer, which is written
// anew for each piece: the check keeps only its own bounded state between pieces.
class EndlessInput : public testing::TestWithParam<ScanKind> {};

TEST_P(EndlessInput, OpenBracketsStopAtTheFirstBeyondTheDepthBound) {
  JsonCheck check = StartDocumentCheck();
  std::string piece(4096, '[');
  std::size_t passed = 0;
  CheckStep step;
  for (int i = 0; i < 100 && !(step = CheckPiece(check, piece, GetParam())).Fault; ++i)
    passed += step.Taken;
  EXPECT_EQ(step.Fault, Bad("[", "exceeded max depth"));
  EXPECT_EQ(passed + step.Taken, kMaxDepth);
}

TEST_P(EndlessInput, ZeroBytesStopAtTheFirst) {
  JsonCheck check = StartDocumentCheck();
  CheckStep step = CheckPiece(check, std::string(4096, '\0'), GetParam());
  EXPECT_EQ(step.Fault, Bad("\\x00", "looking for beginning of value"));
  EXPECT_EQ(step.Taken, 0u);
}

// `before`, then `size` bytes that repeat `unit`, then `after`, in pieces of 4 KiB (and 4 KiB
// and one for the repeated bytes, so that the pieces' ends fall at every place in the unit).
CheckStep CheckRepeated(JsonCheck& check, const std::string& before, const std::string& unit,
                        std::size_t size, const std::string& after, ScanKind scan) {
  CheckStep step = CheckPiece(check, before, scan);
  std::string piece;
  for (std::size_t at = 0; at < size && !step.Fault; at += piece.size()) {
    piece.resize(std::min<std::size_t>(4097, size - at));
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = unit[(at + i) % unit.size()];
    step = CheckPiece(check, piece, scan);
    EXPECT_EQ(step.Taken, piece.size());
  }
  if (!step.Fault) step = CheckPiece(check, after, scan);
  return step.Fault ? step : FinishCheck(check);
}

TEST_P(EndlessInput, LongStringsAndNumbersPassPieceAfterPiece) {
  constexpr std::size_t kTenMegabytes = 10 << 20;
  const std::string escapes = "\\u00e9\\\"\\\\abc";  // 13 bytes
  JsonCheck check = StartDocumentCheck();
  CheckStep step = CheckRepeated(
      check, "[\"", escapes, kTenMegabytes / escapes.size() * escapes.size(), "\"]", GetParam());
  EXPECT_TRUE(step.Complete) << step.Fault.value_or("");
  check = StartDocumentCheck();
  step = CheckRepeated(check, "[-1", "2", kTenMegabytes, ".5e+7]", GetParam());
  EXPECT_TRUE(step.Complete) << step.Fault.value_or("");
  // A number that runs to the end of the input ends there.
  check = StartValueCheck(1);
  step = CheckRepeated(check, "-1", "0123456789", kTenMegabytes, ".5", GetParam());
  EXPECT_TRUE(step.Complete) << step.Fault.value_or("");
}

INSTANTIATE_TEST_SUITE_P(EveryScan, EndlessInput, testing::ValuesIn(testing_support::ScanKinds()),
                         [](const testing::TestParamInfo<ScanKind>& info) {
                           return std::string(testing_support::Name(info.param));
                         });

// The numbers of a value go to the sink as they pass, a number that ends the text too; given in
// pieces, only those that lie whole in a piece with a byte after them.
TEST(NumberSink, ReceivesEachNumberOnce) {
  std::vector<std::string> numbers;
  NumberSink sink{[](void* context, std::string_view number) {
                    static_cast<std::vector<std::string>*>(context)->emplace_back(number);
                  },
                  &numbers};
  for (ScanKind scan : testing_support::ScanKinds()) {
    numbers.clear();
    EXPECT_EQ(CheckValue("[1,-2.5e3,{\"a\":7}] 8", 0, scan, &sink), 18u);
    EXPECT_EQ(CheckValue("-0.5E-7", 0, scan, &sink), 7u);
    EXPECT_EQ(numbers, (std::vector<std::string>{"1", "-2.5e3", "7", "-0.5E-7"}));
    numbers.clear();
    JsonCheck check = StartValueCheck(0);
    EXPECT_FALSE(CheckPiece(check, "[1,23", scan, &sink).Fault);
    EXPECT_TRUE(CheckPiece(check, "4,5]", scan, &sink).Complete);
    EXPECT_EQ(numbers, (std::vector<std::string>{"1", "5"}));
  }
}

// The public conformance corpus, when the environment names its folder: the model gives the
// verdict recorded beside each file, and the program gives the model's verdict, fault line and
// fault's place.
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
    const Fault modelled = model::CheckDocument(document).Fault;
    const std::size_t modelFaultAt = ModelFaultAt(document);
    EXPECT_EQ(modelled ? "reject" : "accept", verdict) << name << ": " << modelled.value_or("");
    for (ScanKind scan : testing_support::ScanKinds()) {
      EXPECT_EQ(CheckDocument(document, scan), modelled)
          << testing_support::Name(scan) << " " << name;
      PiecewiseVerdict one = CheckInPieces(StartDocumentCheck(), document, {document.size()}, scan);
      EXPECT_EQ(one.FaultAt, modelFaultAt) << testing_support::Name(scan) << " " << name;
    }
    ++files;
  }
  EXPECT_EQ(files, 318);
}

}  // namespace
}  // namespace vault2csv
