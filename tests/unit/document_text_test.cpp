// The document's text rules, as tables of documents and the first fault each gives: the model
// gives the table's line, and the program gives the model's, whole and in windows of every size
// (the fault at the model's byte, and as soon as that byte has come), converted on one thread and
// on several; strings decode alike whatever scanning; inputs without end stop at their first
// fault, or pass window after window in the walk's own memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include "conversion_support.h"
#include "document_walk.h"
#include "json_model.h"
#include "json_strings.h"
#include "printing.h"
#include "sample_documents.h"
#include "structural_index.h"
#include "vault_model.h"

namespace vault2csv {
namespace {

using testing_support::Nested;

using namespace std::string_literals;

// One document and the fault line that the text rules alone give it; faults of mapping its values
// are not entered here.
struct CheckCase {
  std::string Document;
  std::string Expected;  // empty: the document passes
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << testing_support::Shown(c.Document); }

// What walking `document` in windows of `window` bytes (0: whole) gives: the step that ends it.
// Each window is copied into a buffer of its own that is gone once walked. With `stopAt`, the
// document is given only up to that offset and not finished: what the walk says before it
// knows whether more comes.
WalkStep WalkInWindows(std::string_view document, std::size_t window,
                       std::size_t stopAt = std::string::npos) {
  DocumentWalk walk = StartDocumentWalk(BestScan());
  WindowIndex index;
  IndexCarry carry;
  auto onEntry = [](const CustomerEntry&, std::uint64_t) { return true; };
  const std::string_view given = document.substr(0, stopAt);
  WalkStep step;
  for (std::size_t at = 0; at < given.size() && step.State == WalkState::Going;) {
    const std::size_t size = window == 0 ? given.size() : std::min(window, given.size() - at);
    auto bytes = std::make_unique<char[]>(size);
    std::copy_n(given.data() + at, size, bytes.get());
    StartWindow(index, size);
    IndexPiece(index, carry, {bytes.get(), size}, BestIndexKernel());
    step = WalkWindow(walk, {bytes.get(), size}, index, at, EntryCallback(onEntry));
    at += size;
  }
  if (step.State == WalkState::Going && stopAt == std::string::npos) step = FinishWalk(walk);
  return step;
}

class TextTest : public testing::TestWithParam<CheckCase> {};

TEST_P(TextTest, GivesTheFirstFault) {
  const std::string& document = GetParam().Document;
  // The model is held against the table first, then serves as the reference for fault offsets,
  // which the table does not list.
  const model::CheckVerdict verdict = model::CheckDocument(document);
  EXPECT_EQ(verdict.Fault.value_or(""), GetParam().Expected)
      << "model, document: " << document.substr(0, 80);
  // Windows of one byte put an edge inside every token longer than a byte; 2 and 7 move the edges
  // to other places, and 0 has none.
  for (std::size_t window : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
    WalkStep step = WalkInWindows(document, window);
    EXPECT_EQ(step.Fault.value_or(""), GetParam().Expected) << "windows of " << window;
    if (step.Fault) {
      EXPECT_EQ(step.FaultAt, verdict.FaultAt) << "windows of " << window;
    }
  }
  // A fault that a byte raises is certain once that byte has come, whatever may follow.
  if (verdict.Fault && verdict.FaultAt < document.size()) {
    // For "[1 2]" the fault is at offset 3, so four bytes are given, as windows of 3 and 1. Faults
    // raised by the end of the document are left out above because no byte raises them.
    EXPECT_EQ(WalkInWindows(document, 3, verdict.FaultAt + 1).Fault, verdict.Fault);
  }
  // Expected cannot serve here: a document that passes the text rules may still have a mapping
  // fault, which the conversion reports and the walk does not.
  const model::Conversion expected = model::ConvertDocument(document);
  // The defaults, then chunks of one byte, then small chunks on two threads with DenseRecords at
  // 0, so that neither the splitting nor the threads may change the result.
  for (StreamSizes sizes : {StreamSizes{}, StreamSizes{.Chunk = 1},
                            StreamSizes{.Chunk = 7, .DenseRecords = 0, .Threads = 2}}) {
    testing_support::FileConversion converted = testing_support::ConvertFile(document, sizes);
    EXPECT_EQ(converted.Faults, testing_support::FaultLines(expected.Fault.value_or("")))
        << "chunks of " << sizes.Chunk;
    // Checked for faulty documents too: a malformed one must leave the header alone, with no rows
    // from the part before its fault.
    EXPECT_EQ(converted.Csv, expected.Csv) << "chunks of " << sizes.Chunk;
  }
}

const std::string kEnd = "unexpected end of JSON input";
// The caller passes the byte as the fault line displays it, already escaped: a tab is given as a
// backslash and a t, not as the tab itself.
std::string Bad(const std::string& shown, const std::string& context) {
  return "invalid character '" + shown + "' " + context;
}

// Only the form is judged, not the value: 1E400 passes although it is beyond a double's range, as
// do lone surrogate escapes and, inside a string, the raw bytes \x7f and \xff.
INSTANTIATE_TEST_SUITE_P(Accepted, TextTest,
                         testing::Values(CheckCase{"[]", ""}, CheckCase{" \t\r\n[ ]\r\n", ""},
                                         CheckCase{"5", ""}, CheckCase{"-0.5e+10", ""},
                                         CheckCase{"\"a\\u0000\x7f\xff\"", ""},
                                         CheckCase{"{\"a\":[true,false,null,{}]}", ""},
                                         CheckCase{"[" + std::string(100, '9') + ",1E400]", ""},
                                         CheckCase{"[\"\\ud800\",\"\\udc00\\uDBFF\"]", ""},
                                         CheckCase{"\r[1]\r", ""},
                                         CheckCase{"[{},{},[],[],{}, {} ,[],{}]", ""},
                                         CheckCase{"{\"a\":[{},{},{}],\"b\":[[],[]]}", ""}));

// The phrase depends on what the walk was waiting for when the byte came. In "[01]" the zero is
// already a whole number, so the 1 is faulted as following an array element, not as part of a
// number.
INSTANTIATE_TEST_SUITE_P(
    ContextPhrases, TextTest,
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
    ByteDisplay, TextTest,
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

// The end acts as a space after the last byte. Inside an escape, a literal or a number that still
// needs a digit, that space is the invalid character; elsewhere, as in an open string or after
// "[1", the line is the plain unexpected end.
INSTANTIATE_TEST_SUITE_P(
    EndOfInput, TextTest,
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
  // The spaces after the closing quote keep the string well away from the end of the document, so
  // even its last bytes have a full block after them.
  return "[\"" + content + "\"" + std::string(40, ' ') + "]";
}

INSTANTIATE_TEST_SUITE_P(
    BlockEdges, TextTest,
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

// Escapes, sequences and faults at every place across 16- and 64-byte blocks: every scanning
// decodes them alike, and as the model does where the document is well-formed.
TEST(StringBlocks, EveryKindDecodesAlikeWhereverABlockFalls) {
  const std::string pieces[] = {
      "\\\"", "\\\\", "\\\\\\\"", "\\/\\b\\f\\n\\r\\t", "\\u00e9", "\\u4E2d", "\\ud83d\\ude00",
      "\\udc00\\ud800", "\\ud800\\u0041", "\xC3\xA9", "\xE2\x82", "\xF4\x90\x80\x80", "\\u12G4",
      "\\u12\"", "\\x", "\x01", "\\\x01", "\\", "\"",
      // escape codes and digits a block before a fault
      "\\n" + std::string(20, 'b') + "\\x", "\\n" + std::string(20, 'b') + "\\u0G00"};
  for (const std::string& piece : pieces) {
    // 140 places run past two 64-byte blocks, so each piece starts at every offset within a block
    // and also crosses the edges at 64 and 128.
    for (std::size_t at = 0; at < 140; ++at) {
      // With nothing after it the piece ends the string, which changes what some pieces mean: a
      // lone backslash forms \b with the b's, but without them it escapes the closing quote and
      // the string stays open.
      for (const std::string& after : {std::string(20, 'b'), std::string()}) {
        std::string content = std::string(at, 'a') + piece + after;
        SCOPED_TRACE(testing_support::Shown(content, 80));
        std::string document = InBlocks(content);
        Fault modelled = model::CheckDocument(document).Fault;
        EXPECT_EQ(WalkInWindows(document, 0).Fault, modelled);
        TextStorage storage;
        // Copied into a string of its own because the calls below reuse storage. Where decoding
        // gives no value the text is empty, so malformed content is compared between the scan
        // kinds as well.
        std::string text(DecodeCheckedString(content, storage, ScanKind::Scalar).value_or(Text{}));
        for (ScanKind scan : testing_support::ScanKinds()) {
          EXPECT_EQ(std::string(DecodeCheckedString(content, storage, scan).value_or(Text{})), text)
              << testing_support::Name(scan);
        }
        // The model's decoding is compared only for content that its own check accepts; for the
        // rest the kinds need only agree with each other.
        if (!modelled) {
          EXPECT_EQ(text, model::DecodeString(content));
        }
      }
    }
  }
}

// The 10000th level is the last allowed, and objects and arrays count alike: 9999 levels around
// "[{}]" put the object at level 10001, where its opening brace is the fault.
INSTANTIATE_TEST_SUITE_P(
    Depth, TextTest,
    testing::Values(CheckCase{Nested(10000), ""},
                    CheckCase{std::string(10000, '[') + std::string(10000, ']'), ""},
                    CheckCase{std::string(10001, '['), Bad("[", "exceeded max depth")},
                    CheckCase{Nested(10000, "{}"), Bad("{", "exceeded max depth")},
                    CheckCase{Nested(9999, "[{}]"), Bad("{", "exceeded max depth")},
                    CheckCase{[] {  // the bound is on depth, not on the number of containers
                                // The text opens 40002 arrays, but never more than three at once,
                                // so a counter that is not lowered at each closing bracket would
                                // fail here.
                                std::string many = "[";
                                for (int i = 0; i < 20000; ++i) many += "[[]],";
                                return many + "[]]";
                              }(),
                              ""}));

// Inputs far longer than any window pass window after window through one buffer, which is
// written anew for each window: the walk keeps only its own bounded state between windows.
WalkStep WalkRepeated(const std::string& before, const std::string& unit, std::size_t size,
                      const std::string& after) {
  DocumentWalk walk = StartDocumentWalk(BestScan());
  WindowIndex index;
  IndexCarry carry;
  auto onEntry = [](const CustomerEntry&, std::uint64_t) { return true; };
  std::uint64_t origin = 0;
  std::string window;
  auto give = [&](const std::string& bytes) {
    StartWindow(index, bytes.size());
    IndexPiece(index, carry, bytes, BestIndexKernel());
    WalkStep step = WalkWindow(walk, bytes, index, origin, EntryCallback(onEntry));
    origin += bytes.size();
    return step;
  };
  WalkStep step = give(before);
  for (std::size_t at = 0; at < size && step.State == WalkState::Going; at += window.size()) {
    window.resize(std::min<std::size_t>(4097, size - at));
    for (std::size_t i = 0; i < window.size(); ++i) window[i] = unit[(at + i) % unit.size()];
    step = give(window);
    EXPECT_LT(walk.Grammar.Pending.size(), 256u) << "what is only checked is not gathered";
  }
  if (step.State == WalkState::Going) step = give(after);
  return step.State == WalkState::Going ? FinishWalk(walk) : step;
}

TEST(EndlessInput, OpenBracketsStopAtTheFirstBeyondTheDepthBound) {
  WalkStep step = WalkRepeated("", "[", 1 << 20, "");
  EXPECT_EQ(step.Fault, Bad("[", "exceeded max depth"));
  // Offsets count from zero, so this is the 10001st bracket. It lies in the third window, 1806
  // bytes after the 8194 of the first two, which shows that offsets are counted across windows.
  EXPECT_EQ(step.FaultAt, 10000u);
}

TEST(EndlessInput, ZeroBytesStopAtTheFirst) {
  WalkStep step = WalkRepeated("", std::string(1, '\0'), 1 << 20, "");
  EXPECT_EQ(step.Fault, Bad("\\x00", "looking for beginning of value"));
  EXPECT_EQ(step.FaultAt, 0u);
}

TEST(EndlessInput, LongStringsAndNumbersPassWindowAfterWindow) {
  constexpr std::size_t kTenMegabytes = 10 << 20;
  const std::string escapes = "\\u00e9\\\"\\\\abc";  // 13 bytes
  // The size is rounded down to whole units, 806596 of them, so that the closing quote does not
  // arrive in the middle of an escape.
  EXPECT_EQ(
      WalkRepeated("[[\"", escapes, kTenMegabytes / escapes.size() * escapes.size(), "\"]]").State,
      WalkState::Complete);
  EXPECT_EQ(WalkRepeated("[[-1", "2", kTenMegabytes, ".5e+7]]").State, WalkState::Complete);
  // A number that runs to the end of the input ends there.
  EXPECT_EQ(WalkRepeated("-1", "0123456789", kTenMegabytes, ".5").State, WalkState::Complete);
}

// The public conformance corpus, when the environment names its folder: the model gives the
// verdict recorded beside each file, and the walk gives the model's fault line at the model's
// byte.
TEST(ConformanceCorpus, EveryVerdictMatches) {
  const char* folder = std::getenv("VAULT2CSV_JSON_CORPUS");
  if (folder == nullptr || *folder == '\0')
    GTEST_SKIP() << "VAULT2CSV_JSON_CORPUS is not set: the JSON conformance corpus is not run";
  std::filesystem::path root(folder);
  // For a folder named corpus this is corpus-verdicts.tsv next to it. The variable must not end in
  // a slash, since filename() would then be empty and the path would point inside the folder.
  std::ifstream verdicts(root.parent_path() / (root.filename().string() + "-verdicts.tsv"));
  ASSERT_TRUE(verdicts) << "no verdict file beside " << folder;
  std::string line;
  int files = 0;
  while (std::getline(verdicts, line)) {
    std::istringstream fields(line);
    std::string name, verdict;
    std::getline(fields, name, '\t');
    // Reading stops at the next tab, so further columns on the line are ignored.
    std::getline(fields, verdict, '\t');
    // Binary mode keeps line ends and other control bytes as they are; a translated byte could
    // change a verdict or shift FaultAt.
    std::ifstream in(root / name, std::ios::binary);
    ASSERT_TRUE(in) << name;
    std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const model::CheckVerdict modelled = model::CheckDocument(document);
    // The verdict column must read exactly accept or reject.
    EXPECT_EQ(modelled.Fault ? "reject" : "accept", verdict)
        << name << ": " << modelled.Fault.value_or("");
    for (std::size_t window : {std::size_t{0}, std::size_t{5}}) {
      WalkStep step = WalkInWindows(document, window);
      EXPECT_EQ(step.Fault, modelled.Fault) << name;
      if (step.Fault) {
        EXPECT_EQ(step.FaultAt, modelled.FaultAt) << name;
      }
    }
    ++files;
  }
  // Guards against a verdict file that is empty or cut short, with which the loop would check
  // little or nothing and still pass.
  EXPECT_EQ(files, 318);
}

}  // namespace
}  // namespace vault2csv
