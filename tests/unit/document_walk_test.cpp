// The document walk, held against the model: every document, whole and cut into windows of
// random sizes (each window indexed in random pieces, by every index kernel this processor runs),
// gives the model's verdict (the first fault line and the offset of its byte) and, when it is
// well-formed, the model's CSV text and mapping fault, its rows written as each entry closes.
#include "document_walk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "billing_rebuild.h"
#include "csv_export.h"
#include "json_model.h"
#include "printing.h"
#include "sample_documents.h"
#include "structural_index.h"
#include "vault_model.h"

namespace vault2csv {
namespace {

using testing_support::kFullBillingRecord;
using testing_support::Nested;

using namespace std::string_literals;
using testing_support::Shown;

// What walking a document gave.
struct Walked {
  WalkStep Last;  // FinishWalk's step, or the fault's
  std::string Csv = std::string(kCsvHeader);
  Fault Mapping;
  std::uint64_t MappingEntry = 0;
  std::vector<std::uint64_t> Numbers;  // of the entries handed over, in order
};

// The records of a list not held as records, built again from `document`, read back through
// windows of a random size in reads that each give a random part of what was asked.
void AppendRebuiltRows(platform::ByteBuffer& rows, const CustomerEntry& entry,
                       std::string_view document, Kernels kernels, std::mt19937& random) {
  auto read = [&](std::uint64_t at, char* out, std::size_t size, std::optional<std::string>&) {
    EXPECT_LE(at, document.size());
    const std::size_t n = std::min<std::size_t>(
        std::uniform_int_distribution<std::size_t>(1, size)(random), document.size() - at);
    std::copy_n(document.data() + at, n, out);
    return n;
  };
  std::size_t built = 0;
  auto put = [&](const BillingRecord& record) {
    ++built;
    EXPECT_TRUE(AppendCsvRow(rows, entry.CustomerVaultID, record, kernels.Scan));
    return true;
  };
  // Windows of a byte or two too, so that every token of the arrays falls across an edge.
  const std::size_t sizes[] = {1, 2, 7,
                               std::uniform_int_distribution<std::size_t>(8, 4096)(random)};
  const std::size_t window = sizes[random() % std::size(sizes)];
  EXPECT_EQ(RebuildBillingRecords(entry, kernels, window, BytesFrom(read), RecordCallback(put)),
            std::nullopt);
  EXPECT_EQ(built, entry.BillingLength);
}

struct Cutting {
  std::size_t MaxWindow = 0;  // 0: the document whole in one window, in one piece
  IndexKernel Kernel = BestIndexKernel();
  std::size_t DenseRecords = kDenseBillingRecords;
  unsigned Seed = 1;
  ScanKind Scan = BestScan();  // how strings are decoded and rows written
};

// Walks `document` cut into windows of 1 to MaxWindow bytes, each indexed in pieces, each
// window in a buffer of its own that is gone once walked.
Walked WalkDocument(std::string_view document, const Cutting& cutting) {
  std::mt19937 random(cutting.Seed);
  Walked walked;
  platform::ByteBuffer rows;
  DocumentWalk walk = StartDocumentWalk(cutting.Scan, cutting.DenseRecords);
  auto onEntry = [&](const CustomerEntry& entry, std::uint64_t number) {
    walked.Numbers.push_back(number);
    if (entry.Dense) {
      EXPECT_EQ(entry.BillingRecords.Length, entry.BillingLength);
      for (std::size_t i = 0; i < entry.BillingRecords.Length; ++i)
        EXPECT_TRUE(
            AppendCsvRow(rows, entry.CustomerVaultID, entry.BillingRecords.Store[i], cutting.Scan));
    } else {
      AppendRebuiltRows(rows, entry, document, {.Index = cutting.Kernel, .Scan = cutting.Scan},
                        random);
    }
    return true;
  };
  WindowIndex index;
  IndexCarry carry;
  std::size_t at = 0;
  do {
    std::size_t size = document.size() - at;
    if (cutting.MaxWindow != 0)
      size =
          std::min(size, std::uniform_int_distribution<std::size_t>(1, cutting.MaxWindow)(random));
    auto window = std::make_unique<char[]>(size);
    std::copy_n(document.data() + at, size, window.get());
    StartWindow(index, size);
    for (std::size_t piece = 0; piece < size || size == 0;) {
      std::size_t n = size - piece;
      if (cutting.MaxWindow != 0)
        n = std::min(n, std::uniform_int_distribution<std::size_t>(1, 200)(random));
      IndexPiece(index, carry, {window.get() + piece, n}, cutting.Kernel);
      piece += n;
      if (size == 0) break;
    }
    walked.Last = WalkWindow(walk, {window.get(), size}, index, at, EntryCallback(onEntry));
    at += size;
  } while (walked.Last.State == WalkState::Going && at < document.size());
  if (walked.Last.State == WalkState::Going) walked.Last = FinishWalk(walk);
  walked.Csv += std::string(platform::View(rows));
  walked.Mapping = walk.Vault.FirstMapping.Fault;
  walked.MappingEntry = walk.Vault.FirstMapping.Entry;
  return walked;
}

std::string Described(const Cutting& c) {
  return std::string(IndexKernelName(c.Kernel)) + "/" + testing_support::Name(c.Scan) +
         " windows up to " + std::to_string(c.MaxWindow) + " dense " +
         std::to_string(c.DenseRecords) + " seed " + std::to_string(c.Seed);
}

// The walk gives the model's verdict, fault offset, CSV and mapping fault.
void ExpectAsModel(std::string_view document, const Cutting& cutting) {
  SCOPED_TRACE(Described(cutting) + ": " + Shown(document, 120));
  const model::CheckVerdict verdict = model::CheckDocument(document);
  const Walked walked = WalkDocument(document, cutting);
  if (verdict.Fault) {
    ASSERT_EQ(walked.Last.State, WalkState::Malformed);
    EXPECT_EQ(walked.Last.Fault, verdict.Fault);
    EXPECT_EQ(walked.Last.FaultAt, verdict.FaultAt);
    return;
  }
  ASSERT_EQ(walked.Last.State, WalkState::Complete) << walked.Last.Fault.value_or("");
  const model::Conversion converted = model::ConvertDocument(document);
  EXPECT_EQ(walked.Csv, converted.Csv);
  EXPECT_EQ(walked.Mapping, converted.Fault);
}

// Whole, then in windows from one byte up, by every index kernel, each with every way of decoding
// strings, with billing lists held as records and built again.
void ExpectAsModelEveryWay(std::string_view document) {
  ExpectAsModel(document, {});
  static const std::vector<ScanKind> scans = testing_support::ScanKinds();
  unsigned seed = 1;
  auto scan = [&] { return scans[seed % scans.size()]; };
  for (IndexKernel kernel : testing_support::IndexKernels()) {
    for (std::size_t maxWindow : {std::size_t{1}, std::size_t{3}, std::size_t{17}, std::size_t{70}})
      ExpectAsModel(document, {maxWindow, kernel, kDenseBillingRecords, seed++, scan()});
    ExpectAsModel(document, {9, kernel, 0, seed++, scan()});
    ExpectAsModel(document, {33, kernel, 1, seed++, scan()});
  }
}

class WalkTable : public testing::TestWithParam<std::string> {};

TEST_P(WalkTable, GivesWhatTheModelGives) { ExpectAsModelEveryWay(GetParam()); }

std::string Bad(const std::string& shown, const std::string& context) {
  return "invalid character '" + shown + "' " + context;
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, WalkTable,
    testing::Values("[]", " \t\r\n[ ]\r\n", "5", "-0.5e+10", "\"a\\u0000\x7f\xff\"",
                    "{\"a\":[true,false,null,{}]}", "[" + std::string(100, '9') + ",1E400]",
                    "[\"\\ud800\",\"\\udc00\\uDBFF\"]", "\r[1]\r", "[{},{},[],[],{}, {} ,[],{}]",
                    "x", "{]", "{\"a\",}", "{\"a\"1}", "{\"a\":1x}", "{\"a\":1,}", "[1 2]",
                    "[{},{},{]", "{},{}", "[{},{},{}", "[1,]", "[1][", "[]x", "[]\0\0"s,
                    "[\"a\tb\"]", "[\"a\nb\"]", "[\"\\x\"]", "[\"\\'\"]", "[\"\\u12G4\"]",
                    "[\"\\u12\"]", "[\"\\u123\"]", "[\"\\u1234x\\u12\"]", "[-a]", "[1.]", "[1e]",
                    "[1e+x]", "[01]", "[+1]", ".5", "tx", "trx", "trux", "truex", "[true]x", "fx",
                    "fax", "falx", "falsx", "nx", "[nul]", "nux", "True", "'a'", "/*c*/[]",
                    "[1,x] trailing", "123abc", "[1-2]", "[-]", "[\"x\"1]", "\xEF\xBB\xBF[]",
                    "\xFF\xFE[", "[\0"s, "\xC2\xA0[]", "\x80", "\f[]", "[1,\f2]", "\v", "\x7f",
                    "\"", "[1\"", "\\", "[ ", "", " \t\r\n", "[", "[1,", "{", "{\"a\"",
                    "{\"a\":", "{\"a\":1,", "[\"abc", "[1", "[\"\\", "[\"\\u12", "-", "1.", "1e",
                    "1E-", "tr", "[fals", "nul", "[\"\\\"\"]", "[\"\\\\\"]", "[\"a\\\\\\\"b\"]",
                    "[\"" + std::string(300, 'a') + "\\n\"]", "{\"\\u0061\":1}", "[[[[[[]]]]]]",
                    "[{\"a\":{\"b\":[{\"c\":null}]}}]", "[{},null,{},nullx]", "[{} , null ,{}}]",
                    "[{},{}:]", "[null,{},n]", "[[{},{}],{\"a\":[null,{}]}]",
                    // Inside values that nothing keeps, nested.
                    "[{\"a\":{\"b\":{\"c\":1,}}}]", "[{\"a\":[[1,]]}]",
                    "[{\"a\":{\"b\":{\"c\":1}]}}]", "[{\"a\":[[1}]}]"));

INSTANTIATE_TEST_SUITE_P(
    Mapping, WalkTable,
    testing::Values(
        R"([{"customerVaultId":"C1","billingRecords":[)" + kFullBillingRecord + "]}]",
        R"([{"customerVaultId":"A","billingRecords":[{"id":"1"},{"id":"2"},{"id":"3"}]},)"
        R"({"customerVaultId":"B"},{"customerVaultId":"C","billingRecords":[{}]}])",
        R"([{"CUSTOMERVAULTID":"C1","BillingRecords":[{"FIRSTNAME":"a",)"
        "\"chec\xE2\x84\xAAName\":\"k\",\"la\xC5\xBFtName\":\"s\",\"f\xC3\xA9x\":\"no\","
        R"("\u0069d":"esc"}]}])",
        R"([{"extra":{"deep":[1E400,{"x":[true]}]},"customerVaultId":"C1",)"
        R"("billingRecords":[{"nope":1E400,"id":"B"}]}])",
        R"([{"customerVaultId":"C","billingRecords":[{"idididididididididididididididid":1,)"
        R"("checkAccountHolderTypeAndMoreAndMore":{},"id":"B"}]}])",
        R"([{"customerVaultId":"C","billingRecords":[null,5,"s",[],{}]}])",
        R"([{"customerVaultId":123,"billingRecords":[{"id":"B","city":{"a":1}}]}])",
        R"([{"customerVaultId":"C","billingRecords":[{"city":{}}]}])",
        R"([{"customerVaultId":"first","customerVaultId":null,"billingRecords":[{}]},)"
        R"({"customerVaultId":"first","customerVaultId":"second","billingRecords":[{}]}])",
        R"([{"customerVaultId":"kept","customerVaultId":true,"billingRecords":[{}]}])",
        R"([{"customerVaultId":"C","billingRecords":[{}],"billingRecords":null}])",
        R"([{"customerVaultId":"C","billingRecords":[{}],"billingRecords":[]}])",
        R"([{"customerVaultId":"C","billingRecords":[{"id":"1","city":"X"},{"id":"2"}],)"
        R"("billingRecords":[{"city":"Y"}]}])",
        R"([{"customerVaultId":"C","billingRecords":[{"id":"1"},{"id":"2","city":"X"}],)"
        R"("billingRecords":[{"id":"one"}],"billingRecords":[5,{"fax":"F"},{}]}])",
        R"([{"customerVaultId":"C","billingRecords":[{"id":"1"},{"id":"2"}],)"
        R"("billingRecords":null,"billingRecords":[{},{}]}])",
        "null", " [ ] ", R"({"customerVaultId":"C"})", R"("x")", "5", "false",
        R"([5,"s",null,[],{"customerVaultId":"C","billingRecords":[{}]}])",
        R"([{"customerVaultId":"C","billingRecords":{},"shippingRecords":1,)"
        R"("merchantDefinedFields":"x"}])",
        R"([{"customerVaultId":"C","shippingRecords":[{"id":"S","checkName":5,"city":5}]}])",
        R"([{"merchantDefinedFields":[1,"a",true,null,[1,[2]],{"k":1,"k":{"n":-0.5e-400}}],)"
        R"("customerVaultId":"C","billingRecords":[{}]}])",
        R"([{"merchantDefinedFields":[{"a":[1E400]},-2e999],"customerVaultId":"C",)"
        R"("billingRecords":[{"id":1E400}]}])",
        R"([{"customerVaultId":1E400,"billingRecords":[{}]}])",
        R"([{"customerVaultId":"C","billingRecords":[{}]},x])",
        "[{\"customerVaultId\":\"a\\u00e9\\ud800\xE9\",\"billingRecords\":[{}]}]",
        R"([{"customerVaultId":"C","billingRecords":[{"id":"A, \"B\"","city":"Oslo\n"}]}])",
        R"([{"merchantDefinedFields":[1E400],"customerVaultId":1},{"customerVaultId":"D"}])",
        R"([{"billingRecords":[{"id":"B2"}],"customerVaultId":"C2",)"
        R"("billingRecords":[{"firstName":"Ada"},{}]}])",
        R"([{"merchantDefinedFields":[1,2,3,4],)"
        R"("merchantDefinedFields":[ -0.5e-400 , [1, {"k" : "\u00e9"}] ,null,1E400]}])",
        R"([{"billingRecords":[{"priority":"1","updated":"u","created":"c"}],)"
        R"("shippingRecords":[{"id":"S","created":"c","paymentMethod":"x"}]}])",
        // Runs of empty records and nulls: each takes its position, and keeps the values an
        // earlier array gave it.
        R"([{},null,{},{"customerVaultId":"C","billingRecords":[{"id":"1"},{"id":"2"},)"
        R"({"id":"3"},{},null],"billingRecords":[{},null,{"city":"X"},{},null,{}, null ]},)"
        R"({},null,{},{"billingRecords":[{}, null],"shippingRecords":[{},{},null]},null])"));

std::string Repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Runs of empty objects and nulls longer than the sixteen that are compared at once, mixed, and
// broken by a fault or a blank; merchant-defined numbers on both sides of the length below which
// every number fits a double.
INSTANTIATE_TEST_SUITE_P(
    LongRuns, WalkTable,
    testing::Values(
        "[" + Repeated("{},", 40) + "{}]", "[" + Repeated("{},", 40) + "{]",
        "[" + Repeated("null,", 40) + "nul]", "[" + Repeated("{},", 17) + "{} ,{},{}]",
        "[" + Repeated("{},", 20) + Repeated("null,", 20) + "{}," + Repeated("{},", 17) + "null ]",
        "[" + Repeated("{},", 34) + R"({"customerVaultId":"C","billingRecords":[)" +
            Repeated("{},", 18) + Repeated("null,", 18) + R"({"id":"B"}]},{"customerVaultId":5}])",
        R"([{"merchantDefinedFields":[)" + std::string(299, '9') + ",-" + std::string(298, '9') +
            ".5," + std::string(309, '9') + R"(],"customerVaultId":"C","billingRecords":[{}]}])"));

// Kept texts that need decoding, which are checked as they are decoded: faults inside them
// (in a first block of sixteen bytes or after it, at a string's end), and every kind of escape
// and ill-formed byte decoded.
INSTANTIATE_TEST_SUITE_P(
    KeptStrings, WalkTable,
    testing::Values(
        "[{\"customerVaultId\":\"0123456789abcdefghij\x01k\"}]",
        "[{\"customerVaultId\":\"\\u00e9ab\x1f\"}]",
        R"([{"billingRecords":[{"id":"0123456789abcdef\q0123456789"}]}])",
        R"([{"billingRecords":[{"id":"1","city":"0123456789abcdef\u12G40123456789"}]}])",
        R"([{"billingRecords":[{"city":"abc\u12"}]}])",
        R"([{"billingRecords":[{"city":"0123456789\ud800\u12x4abcdefgh"}]}])",
        R"([{"billingRecords":[{"city":"0123456789abcdef\)" + std::string("\t") + "x\"}]}]",
        "[{\"customerVaultId\":\"\\ud83d\\ude00\\u00e9\\\\\\/\\b\\f\\n\\r\\t\\\"0123\","
        "\"billingRecords\":[{\"city\":\"\\ud800\\ud800\\udc00 "
        "0123456789abcdef\xE9\xC0\xAF\\u0041\","
        "\"state\":\"\xED\xA0\x80\\uDBFF\\u0041\xE2\x82\"}]}]"),
    [](const testing::TestParamInfo<std::string>& info) {
      return "Kept" + std::to_string(info.index);
    });

// Numbers short enough to be read from one word, with the bytes after them that such a read
// needs: in the top-level array, and as a merchant-defined value.
std::vector<std::string> ShortNumbers() {
  std::vector<std::string> documents;
  for (const char* number : {"0", "-0", "01", "-01", "1.", "-.5", "0.25", "-12.75", "1.2.3",
                             "1.5e3", "1234567", "12345678", "7\x80", "1.x", "--1", "-", "9,"})
    for (const char* blanks : {"", "        "}) {
      documents.push_back("[" + std::string(number) + blanks + "]");
      documents.push_back("[{\"merchantDefinedFields\":[" + std::string(number) + blanks + "]}]");
    }
  return documents;
}

INSTANTIATE_TEST_SUITE_P(OneWord, WalkTable, testing::ValuesIn(ShortNumbers()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return "ShortNumber" + std::to_string(info.index);
                         });

// Merchant-defined numbers at the edge of the double range.
INSTANTIATE_TEST_SUITE_P(
    DoubleRange, WalkTable,
    testing::Values("1.7976931348623157e308", "1.7976931348623159e308", "1.8e308", "0.000001e314",
                    "0.00001e314", "99e307", "9e307", "0e99999999999999999999",
                    "1e-99999999999999999999", "10e99999999999999999999",
                    "0." + std::string(40, '0') + "1e348", "-0." + std::string(40, '0') + "19e349",
                    "1" + std::string(307, '0'), "-1" + std::string(309, '0') + ".5",
                    "0.5" + std::string(309, '0') + "e308",
                    "179769313486231580793728971405303415079934132710037826936173778980444968292"
                    "764750946649017977587207096330286416692887910946555547851940402630657488671"
                    "505820681908902000708383676273854845817711531764475730270069855571366959622"
                    "842914819860834936475292719074168444365510704342711559699508093042880177904"
                    "174497792"),
    [](const testing::TestParamInfo<std::string>& info) {
      return "Number" + std::to_string(info.index);
    });

// The numbers above as they are met: inside a merchant-defined value.
TEST(WalkNumbers, MerchantDefinedNumbersAreCheckedWhereverTheWindowsFall) {
  for (const std::string& number :
       {"1.7976931348623159e308"s, "-1" + std::string(309, '0') + ".5", "9e307"s,
        "179769313486231580793728971405303415079934132710037826936173778980444968292764750946"
        "649017977587207096330286416692887910946555547851940402630657488671505820681908902000"
        "708383676273854845817711531764475730270069855571366959622842914819860834936475292719"
        "074168444365510704342711559699508093042880177904174497791.9"s})
    ExpectAsModelEveryWay("[{\"merchantDefinedFields\":[[" + number + "]]}]");
}

// Every prefix of a document that uses each part of the mapping, and every copy of it with one
// byte replaced, walked in windows of random sizes.
TEST(WalkVariants, EveryPrefixAndReplacement) {
  const std::string document =
      R"( [ {"customerVaultId" : "C\u00e9\n", "unknown":[{"a":[1,-2.5e+3,true,false,null]}],)"
      R"("merchantDefinedFields":[ {"k":[1E400,"v"]}, null,0.5 ,"t",[],{}],)"
      R"("billingRecords":[{"id":"B","city":null,"state":7,"country":{"x":[]},"zz":"\/"},)"
      R"(null,[1]],"shippingRecords":null,"billingRecords":[{"email":"e"}]},null,7,)"
      "{\"customerVaultId\":\"\xC3\xA9\\\"\\\\\\/\\b\\f\\r\\t\\uD83D\\ude00\"}] ";
  const std::vector<IndexKernel> kernels = testing_support::IndexKernels();
  unsigned seed = 0;
  auto same = [&](const std::string& variant) {
    ++seed;
    ExpectAsModel(variant, {seed % 5 == 0 ? 0 : seed % 23 + 1, kernels[seed % kernels.size()],
                            seed % 3 == 0 ? 0 : kDenseBillingRecords, seed});
  };
  same(document);
  for (std::size_t n = 0; n < document.size(); ++n) {
    same(document.substr(0, n));
    for (char replacement : {' ', '"', '\\', ',', ':', '[', ']', '{', '}', '0', 'n', '\x01'}) {
      std::string variant = document;
      variant[n] = replacement;
      same(variant);
    }
  }
}

TEST(WalkDepth, TenThousandOpenAtOnceAndNoMore) {
  for (const std::string& document :
       {Nested(10000), Nested(10000, "{}"), Nested(9999, "[{}]"),
        std::string(10000, '[') + std::string(10000, ']'), std::string(10001, '['),
        R"([{"billingRecords":[{"id":"B","x":)" + std::string(9996, '[') + std::string(9996, ']') +
            "}]}]",
        R"([{"billingRecords":[{"id":"B","x":)" + std::string(9997, '[') + std::string(9997, ']') +
            "}]}]",
        R"([{"customerVaultId":"C","billingRecords":[{}],"merchantDefinedFields":)" +
            std::string(9998, '[') + "1E400" + std::string(9998, ']') + "}]"}) {
    ExpectAsModel(document, {});
    ExpectAsModel(document, {500, BestIndexKernel(), kDenseBillingRecords, 3});
  }
}

TEST(WalkLongTexts, TextsOfEveryLengthAcrossWindows) {
  for (std::size_t length :
       {std::size_t{0xFFFE}, std::size_t{0xFFFF}, std::size_t{0x10000}, std::size_t{300000}}) {
    const std::string plain(length, 'p');
    const std::string escaped = "\\u00e9" + std::string(length, 'e');
    const std::string document = R"([{"customerVaultId":")" + plain +
                                 R"(","billingRecords":[{"city":")" + escaped +
                                 R"(","priority":")" + plain + R"("}]}])";
    ExpectAsModel(document, {});
    ExpectAsModel(document, {70000, BestIndexKernel(), kDenseBillingRecords, 5});
    ExpectAsModel(document, {4096, BestIndexKernel(), 0, 6});
  }
}

// A customer with more billing records than are held as records: its rows are built again from
// its arrays, however they were repeated, and wherever its vault ID stands.
TEST(WalkLongLists, RecordsPastTheDenseOnesAreBuiltAgain) {
  std::string records;
  for (int i = 0; i < 5000; ++i)
    records += (i ? "," : "") + R"({"id":"B)"s + std::to_string(i) +
               R"(","firstName":"F\u00e9","city":"C )" + std::to_string(i % 7) + "\"}";
  std::string shorter;
  for (int i = 0; i < 4500; ++i) shorter += (i ? ",{" : "{") + "\"city\":\"again\"}"s;
  // Runs of elements alike, with the blanks between them alike or not, and numbers that a
  // longer number follows: the same records again, in arrays of other strides.
  std::string runs;
  for (int i = 0; i < 6000; ++i) {
    const char* element = i % 1000 < 600 ? "{}" : i % 1000 < 900 ? R"({"id":"r"})" : "null";
    runs +=
        (i ? (i % 1000 == 700 ? " ,\n " : ",") : "") + std::string(i % 1000 == 950 ? "1" : element);
  }
  std::string numbers;
  for (int i = 0; i < 4200; ++i)
    numbers += (i ? "," : "") + std::string(i % 7 == 6 ? R"({"id":"n"})" : i % 7 == 5 ? "11" : "1");
  for (const std::string& document :
       {R"([{"customerVaultId":"C1","billingRecords":[)" + records + "]}]",
        R"([{"billingRecords":[)" + records +
            R"(],"customerVaultId":"last"},{"customerVaultId":"x"}])",
        R"([{"billingRecords":[)" + records + "],\"billingRecords\":[" + shorter +
            R"(],"billingRecords":[)" + records + R"(],"customerVaultId":"C3"}])",
        R"([{"customerVaultId":"C4","billingRecords":[)" + runs + "]}]",
        R"([{"billingRecords":[)" + runs + "],\"billingRecords\":[" + shorter +
            R"(],"customerVaultId":"C5","billingRecords":[)" + runs + "]}]",
        R"([{"customerVaultId":"C6","billingRecords":[)" + numbers + "]}]"}) {
    ExpectAsModel(document, {});
    ExpectAsModel(document, {8192, BestIndexKernel(), kDenseBillingRecords, 7});
    ExpectAsModel(document, {1000, BestIndexKernel(), 100, 8});
  }
}

// Entries of the top-level array are numbered from 1, every element counted, and a fault says
// the entry it lies in or follows, with the vault ID decoded before it.
TEST(WalkEntries, NumbersEntriesAndPlacesFaults) {
  // Only entries with rows to write are handed over.
  Walked walked =
      WalkDocument(R"([{"billingRecords":[{}]},{},null,5,{"customerVaultId":"C"},{},null,{},)"
                   R"({"customerVaultId":"D","billingRecords":[null]}])",
                   {});
  EXPECT_EQ(walked.Numbers, (std::vector<std::uint64_t>{1, 9}));
  EXPECT_EQ(walked.MappingEntry, 4u);
  struct PlaceCase {
    std::string Document;
    std::uint64_t Entry;
    bool After;
    std::optional<std::string> VaultID;
  };
  for (const PlaceCase& c : std::vector<PlaceCase>{
           {R"([{"customerVaultId":"C1"},{"customerVaultId":"C2","x":tru}])", 2, false, "C2"},
           {R"([{"customerVaultId":"C1"} {"customerVaultId":"C2"}])", 1, true, std::nullopt},
           {R"([{"customerVaultId":"C1"},x])", 2, false, std::nullopt},
           {R"([{"customerVaultId":"C1"},)", 1, true, std::nullopt},
           {R"([{"customerVaultId":"C1"}]x)", 1, true, std::nullopt},
           {R"({"customerVaultId":"C1",x})", 0, false, std::nullopt}}) {
    Walked faulty = WalkDocument(c.Document, {});
    ASSERT_EQ(faulty.Last.State, WalkState::Malformed) << c.Document;
    EXPECT_EQ(faulty.Last.Entry, c.Entry) << c.Document;
    EXPECT_EQ(faulty.Last.After, c.After) << c.Document;
    EXPECT_EQ(faulty.Last.VaultID, c.VaultID) << c.Document;
  }
}

// Runs of whole entries cut at the commas of the top-level array, each walked on its own from
// there, give the rows of the whole document, and each stands between entries at its end.
TEST(WalkEntries, RunsOfWholeEntriesCutAtCommas) {
  const std::string document =
      R"([ {"customerVaultId":"A","billingRecords":[{"id":"1"},{"id":"2"}]},null,)"
      R"( {"customerVaultId":"B","billingRecords":[{"city":"X"}]} ,{"billingRecords":[{}]}] )";
  std::vector<std::size_t> commas;  // just after each comma of the top-level array
  int depth = 0;
  for (std::size_t i = 0, inString = 0; i < document.size(); ++i) {
    const char c = document[i];
    if (inString) {
      if (c == '\\') ++i;
      if (c == '"') inString = 0;
    } else if (c == '"') {
      inString = 1;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 1) {
      commas.push_back(i + 1);
    }
  }
  ASSERT_EQ(commas.size(), 3u);
  std::string csv(kCsvHeader);
  std::uint64_t entries = 0;
  std::size_t start = 1;
  for (std::size_t i = 0; i <= commas.size(); ++i) {
    const std::size_t end = i < commas.size() ? commas[i] : document.size();
    DocumentWalk walk = StartEntriesWalk(i > 0, entries, start, BestScan());
    platform::ByteBuffer rows;
    auto onEntry = [&](const CustomerEntry& entry, std::uint64_t) {
      for (std::size_t r = 0; r < entry.BillingRecords.Length; ++r)
        AppendCsvRow(rows, entry.CustomerVaultID, entry.BillingRecords.Store[r], BestScan());
      return true;
    };
    std::string_view chunk = std::string_view(document).substr(start, end - start);
    WindowIndex index;
    IndexCarry carry;
    StartWindow(index, chunk.size());
    IndexPiece(index, carry, chunk, BestIndexKernel());
    WalkStep step = WalkWindow(walk, chunk, index, start, EntryCallback(onEntry));
    ASSERT_EQ(step.State, WalkState::Going) << step.Fault.value_or("");
    entries = walk.Vault.Entries;
    if (i < commas.size()) {
      // Just after a comma between two entries of the top-level array.
      EXPECT_EQ(walk.Grammar.Depth, 1u) << i;
      EXPECT_EQ(walk.Vault.Roles[1], ContainerRole::Vault) << i;
      EXPECT_EQ(walk.Grammar.Place, GrammarPlace::BeginValue) << i;
    } else {
      EXPECT_EQ(FinishWalk(walk).State, WalkState::Complete);
    }
    csv += std::string(platform::View(rows));
    start = end;
  }
  EXPECT_EQ(entries, 4u);
  EXPECT_EQ(csv, model::ConvertDocument(document).Csv);
}

// A walk told to stop after the entry under way (one longer than a chunk) stops just after the
// comma that ends it, however the windows fall, and not at a comma or brace inside a string or
// a nested container; the entry's rows are the model's.
TEST(WalkEntries, StopsAfterTheEntryWhenToldTo) {
  const std::string first =
      R"({"customerVaultId":"A, },","billingRecords":[{"id":"1"},{"id":"2","city":"}],"}],)"
      R"("merchantDefinedFields":[[1,2],{"k":[3]}]})";
  const std::string document = "[" + first + R"( , {"customerVaultId":"B"},null])";
  const std::size_t cut = document.find(" , ") + 2;
  for (std::size_t window = 1; window <= 24; ++window) {
    DocumentWalk walk = StartEntriesWalk(false, 0, 1, BestScan());
    walk.Vault.StopAfterEntry = true;
    platform::ByteBuffer rows;
    auto onEntry = [&](const CustomerEntry& entry, std::uint64_t) {
      for (std::size_t r = 0; r < entry.BillingRecords.Length; ++r)
        AppendCsvRow(rows, entry.CustomerVaultID, entry.BillingRecords.Store[r], BestScan());
      return true;
    };
    WindowIndex index;
    IndexCarry carry;
    for (std::size_t at = 1; at < document.size() && walk.Vault.EntryEndCut == 0; at += window) {
      const std::string bytes = document.substr(at, window);
      StartWindow(index, bytes.size());
      IndexPiece(index, carry, bytes, BestIndexKernel());
      ASSERT_EQ(WalkWindow(walk, bytes, index, at, EntryCallback(onEntry)).State, WalkState::Going);
    }
    EXPECT_EQ(walk.Vault.EntryEndCut, cut) << "windows of " << window;
    EXPECT_EQ(walk.Grammar.Place, GrammarPlace::BeginValue);
    EXPECT_EQ(std::string(kCsvHeader) + std::string(platform::View(rows)),
              model::ConvertDocument("[" + first + "]").Csv);
  }
}

// onEntry may ask to stop: no entry is handed over after that, and the walk goes on checking.
TEST(WalkEntries, StopsHandingOverEntriesWhenAsked) {
  const std::string document =
      R"([{"customerVaultId":"A","billingRecords":[{}]},{"customerVaultId":"B",)"
      R"("billingRecords":[{}]},x])";
  DocumentWalk walk = StartDocumentWalk(BestScan());
  int handed = 0;
  auto onEntry = [&](const CustomerEntry&, std::uint64_t) { return ++handed < 1; };
  WindowIndex index;
  IndexCarry carry;
  StartWindow(index, document.size());
  IndexPiece(index, carry, document, BestIndexKernel());
  WalkStep step = WalkWindow(walk, document, index, 0, EntryCallback(onEntry));
  EXPECT_EQ(handed, 1);
  EXPECT_TRUE(step.Stopped);
  EXPECT_EQ(step.Fault, Bad("x", "looking for beginning of value"));
}

// The public conformance corpus, when the environment names its folder: the walk gives the
// model's verdict, fault line and fault offset for each file, whole and in windows.
TEST(WalkConformance, EveryVerdictMatchesTheModel) {
  const char* folder = std::getenv("VAULT2CSV_JSON_CORPUS");
  if (folder == nullptr || *folder == '\0')
    GTEST_SKIP() << "VAULT2CSV_JSON_CORPUS is not set: the JSON conformance corpus is not run";
  const std::filesystem::path root(folder);
  std::ifstream verdicts(root.parent_path() / (root.filename().string() + "-verdicts.tsv"));
  ASSERT_TRUE(verdicts) << "no verdict file beside " << folder;
  int files = 0;
  for (std::string line; std::getline(verdicts, line);) {
    std::ifstream in(root / line.substr(0, line.find('\t')), std::ios::binary);
    ASSERT_TRUE(in) << line;
    std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ExpectAsModel(document, {});
    ExpectAsModel(document, {7, BestIndexKernel(), kDenseBillingRecords, 9});
    ++files;
  }
  EXPECT_EQ(files, 318);
}

}  // namespace
}  // namespace vault2csv
