// The member-name mapping rules: documents converted as the program converts an input file, and
// by the plain model of the conversion, and the rows and the fault that each must give.
#include <gtest/gtest.h>

#include "conversion_support.h"
#include "csv_export.h"
#include "document_walk.h"
#include "json_model.h"
#include "printing.h"
#include "record_fields.h"
#include "sample_documents.h"
#include "vault_model.h"

namespace vault2csv {
namespace {

using namespace std::string_literals;
using testing_support::ConvertFile;
using testing_support::FaultLines;
using testing_support::kFullBillingRecord;

// The rows of a CSV text, its header left out: what the mapping put where.
std::string Rows(const std::string& csv) {
  if (csv.compare(0, kCsvHeader.size(), kCsvHeader) != 0) {
    ADD_FAILURE() << "no header: " << testing_support::Shown(csv, 200);
    return csv;
  }
  return csv.substr(kCsvHeader.size());
}

// A row of 22 values: the id, then `values` from column 2 on, the rest empty.
std::string Row(const std::string& id, std::vector<std::string> values = {}) {
  values.resize(21);
  std::string row = id + ",";
  for (const auto& value : values) row += value + ",";
  return row + "\n";
}

// The conversion of a whole window by this thread, and of small windows by two threads with
// every billing list built again from its bytes.
const std::vector<StreamSizes> kSizes = {{}, {.Chunk = 96, .DenseRecords = 0, .Threads = 2}};

// The conversion of `document`, with every scan kind and window size, and the model give `rows`
// and `fault` (empty: none).
void ExpectConverted(const std::string& document, const std::string& rows,
                     const std::string& fault) {
  SCOPED_TRACE(testing_support::Shown(document, 200));
  for (ScanKind scan : testing_support::ScanKinds()) {
    for (const StreamSizes& sizes : kSizes) {
      testing_support::FileConversion converted = ConvertFile(document, sizes, scan);
      EXPECT_EQ(Rows(converted.Csv), rows)
          << testing_support::Name(scan) << " threads " << sizes.Threads;
      EXPECT_EQ(converted.Faults, FaultLines(fault))
          << testing_support::Name(scan) << " threads " << sizes.Threads;
    }
  }
  model::Conversion modelled = model::ConvertDocument(document);
  EXPECT_EQ(Rows(modelled.Csv), rows) << "model";
  EXPECT_EQ(modelled.Fault.value_or(""), fault) << "model";
}

struct MappingCase {
  const char* Name;
  std::string Document;
  std::string Rows;
  std::string Fault;
};

void PrintTo(const MappingCase& c, std::ostream* os) { *os << testing_support::Shown(c.Name); }

class MappingTest : public testing::TestWithParam<MappingCase> {};

TEST_P(MappingTest, DecodesWhatFitsAndReportsTheFirstMismatch) {
  ExpectConverted(GetParam().Document, GetParam().Rows, GetParam().Fault);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, MappingTest,
    testing::Values(
        MappingCase{"EveryColumn",
                    R"([{"customerVaultId":"C1","billingRecords":[)" + kFullBillingRecord + "]}]",
                    Row("C1", {"B1",   "Ada", "Lovelace", "Analytical", "ada@example.org",
                               "555",  "556", "1 Loop",   "Apt 2",      "London",
                               "LDN",  "N1",  "GB",       "card",       "4111",
                               "1230", "r",   "cn",       "personal",   "checking",
                               "WEB"}),
                    ""},
        MappingCase{
            "RecordsInOrder",
            R"([{"customerVaultId":"A","billingRecords":[{"id":"1"},{"id":"2"},{"id":"3"}]},)"
            R"({"customerVaultId":"B"},{"customerVaultId":"C","billingRecords":[{}]}])",
            Row("A", {"1"}) + Row("A", {"2"}) + Row("A", {"3"}) + Row("C"), ""},
        MappingCase{
            "FoldedNames",
            R"([{"CUSTOMERVAULTID":"C1","BillingRecords":[{"FIRSTNAME":"a",)"
            "\"chec\xE2\x84\xAAName\":\"k\",\"la\xC5\xBFtName\":\"s\",\"f\xC3\xA9x\":\"no\","
            R"("\u0069d":"esc"}]}])",
            Row("C1",
                {"esc", "a", "s", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "k"}),
            ""},
        MappingCase{"UnmatchedMembersAreSkippedWhole",
                    R"([{"extra":{"deep":[1E400,{"x":[true]}]},"customerVaultId":"C1",)"
                    R"("billingRecords":[{"nope":1E400,"id":"B"}]}])",
                    Row("C1", {"B"}), ""},
        MappingCase{
            "LongNamesMatchNothing",
            R"([{"customerVaultId":"C","billingRecords":[{"idididididididididididididididid":1,)"
            R"("checkAccountHolderTypeAndMoreAndMore":{},"id":"B"}]}])",
            Row("C", {"B"}), ""},
        MappingCase{"ElementsOfAnyKindTakeAPosition",
                    R"([{"customerVaultId":"C","billingRecords":[null,5,"s",[],{}]}])",
                    Row("C") + Row("C") + Row("C") + Row("C") + Row("C"),
                    "cannot decode number at billingRecords into a billing record"},
        MappingCase{"TextMismatchKeepsDecoding",
                    R"([{"customerVaultId":123,"billingRecords":[{"id":"B","city":{"a":1}}]}])",
                    Row("", {"B"}), "cannot decode number at customerVaultId into text"},
        MappingCase{"NestedPath", R"([{"customerVaultId":"C","billingRecords":[{"city":{}}]}])",
                    Row("C"), "cannot decode object at billingRecords.city into text"},
        MappingCase{
            "LaterStringWinsNullKeeps",
            R"([{"customerVaultId":"first","customerVaultId":null,"billingRecords":[{}]},)"
            R"({"customerVaultId":"first","customerVaultId":"second","billingRecords":[{}]}])",
            Row("first") + Row("second"), ""},
        MappingCase{"LaterWrongKindKeeps",
                    R"([{"customerVaultId":"kept","customerVaultId":true,"billingRecords":[{}]}])",
                    Row("kept"), "cannot decode bool at customerVaultId into text"},
        MappingCase{"NullEmptiesAList",
                    R"([{"customerVaultId":"C","billingRecords":[{}],"billingRecords":null}])", "",
                    ""},
        MappingCase{"EmptyArrayEmptiesAList",
                    R"([{"customerVaultId":"C","billingRecords":[{}],"billingRecords":[]}])", "",
                    ""},
        MappingCase{
            "RepeatedListOverlays",
            R"([{"customerVaultId":"C","billingRecords":[{"id":"1","city":"X"},{"id":"2"}],)"
            R"("billingRecords":[{"city":"Y"}]}])",
            Row("C", {"1", "", "", "", "", "", "", "", "", "Y"}), ""},
        MappingCase{
            "StoreComesBack",
            R"([{"customerVaultId":"C","billingRecords":[{"id":"1"},{"id":"2","city":"X"}],)"
            R"("billingRecords":[{"id":"one"}],"billingRecords":[5,{"fax":"F"},{}]}])",
            Row("C", {"one"}) + Row("C", {"2", "", "", "", "", "", "F", "", "", "X"}) + Row("C"),
            "cannot decode number at billingRecords into a billing record"},
        MappingCase{"NullDropsTheStore",
                    R"([{"customerVaultId":"C","billingRecords":[{"id":"1"},{"id":"2"}],)"
                    R"("billingRecords":null,"billingRecords":[{},{}]}])",
                    Row("C") + Row("C"), ""},
        MappingCase{"TopLevelNull", "null", "", ""},
        MappingCase{"TopLevelEmptyArray", " [ ] ", "", ""},
        MappingCase{"TopLevelObject", R"({"customerVaultId":"C"})", "",
                    "cannot decode object into the customer vault"},
        MappingCase{"TopLevelString", R"("x")", "", "cannot decode string into the customer vault"},
        MappingCase{"TopLevelNumber", "5", "", "cannot decode number into the customer vault"},
        MappingCase{"TopLevelBool", "false", "", "cannot decode bool into the customer vault"},
        MappingCase{"CustomerOfWrongKind",
                    R"([5,"s",null,{"customerVaultId":"C","billingRecords":[{}]}])", Row("C"),
                    "cannot decode number into a customer record"},
        MappingCase{"ListOfWrongKind",
                    R"([{"customerVaultId":"C","billingRecords":{},"shippingRecords":1,)"
                    R"("merchantDefinedFields":"x"}])",
                    "", "cannot decode object at billingRecords into a list of billing records"},
        MappingCase{
            "ShippingFaultsAreReported",
            R"([{"customerVaultId":"C","shippingRecords":[{"id":"S","checkName":5,"city":5}]}])",
            "", "cannot decode number at shippingRecords.city into text"},
        MappingCase{
            "MerchantDefinedValues",
            R"([{"merchantDefinedFields":[1,"a",true,null,[1,[2]],{"k":1,"k":{"n":-0.5e-400}}],)"
            R"("customerVaultId":"C","billingRecords":[{}]}])",
            Row("C"), ""},
        MappingCase{"MerchantDefinedOverflow",
                    R"([{"merchantDefinedFields":[{"a":[1E400]},-2e999],"customerVaultId":"C",)"
                    R"("billingRecords":[{"id":1E400}]}])",
                    Row("C"),
                    "cannot decode number 1E400 at merchantDefinedFields into a double-precision "
                    "number"},
        MappingCase{"TextOverflowIsAPlainMismatch",
                    R"([{"customerVaultId":1E400,"billingRecords":[{}]}])", Row(""),
                    "cannot decode number at customerVaultId into text"},
        MappingCase{"MalformedDecodesNothing",
                    R"([{"customerVaultId":"C","billingRecords":[{}]},x])", "",
                    "invalid character 'x' looking for beginning of value"},
        MappingCase{"DecodedText",
                    "[{\"customerVaultId\":\"a\\u00e9\\ud800\xE9\",\"billingRecords\":[{}]}]",
                    Row("a\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD"), ""}),
    [](const testing::TestParamInfo<MappingCase>& info) { return info.param.Name; });

TEST(Mapping, TextsOfEveryLength) {
  // Texts from 0xFFFF bytes on are kept apart from the shorter ones; around that length, a text
  // viewed in the document and a decoded one reach the CSV whole.
  for (std::size_t length :
       {std::size_t{0xFFFE}, std::size_t{0xFFFF}, std::size_t{0x10000}, std::size_t{1} << 20}) {
    std::string plain(length, 'p');
    std::string escaped = "\\u00e9" + std::string(length, 'e');
    std::string decoded = "\xC3\xA9" + std::string(length, 'e');
    const std::string document = R"([{"customerVaultId":")" + plain +
                                 R"(","billingRecords":[{"city":")" + escaped +
                                 R"(","priority":")" + plain + R"("}]}])";
    ExpectConverted(document, Row(plain, {"", "", "", "", "", "", "", "", "", decoded}), "");
  }
}

// The document is checked while it is converted. Every prefix of a document that uses each part
// of the mapping, and every copy of it with one byte replaced, must convert as the model converts
// it: the check's fault and the header alone when it is malformed, else the same rows and the
// same first mapping fault.
TEST(Mapping, ChecksWhileDecoding) {
  const std::string document =
      R"( [ {"customerVaultId" : "C\u00e9\n", "unknown":[{"a":[1,-2.5e+3,true,false,null]}],)"
      R"("merchantDefinedFields":[ {"k":[1E400,"v"]}, null,0.5 ,"t",[],{}],)"
      R"("billingRecords":[{"id":"B","city":null,"state":7,"country":{"x":[]},"zz":"\/"},)"
      R"(null,[1]],"shippingRecords":null,"billingRecords":[{"email":"e"}]},null,7,)"
      "{\"customerVaultId\":\"\xC3\xA9\\\"\\\\\\/\\b\\f\\r\\t\\uD83D\\ude00\"}] ";
  ASSERT_FALSE(model::CheckDocument(document).Fault);
  const std::vector<ScanKind> scans = testing_support::ScanKinds();
  std::size_t variants = 0;
  // Each variant with the next scan kind in turn, so that every kind meets every part.
  auto same = [&](const std::string& variant) {
    ScanKind scan = scans[variants++ % scans.size()];
    model::Conversion modelled = model::ConvertDocument(variant);
    testing_support::FileConversion converted = ConvertFile(variant, {}, scan);
    EXPECT_EQ(converted.Faults, FaultLines(modelled.Fault.value_or("")))
        << testing_support::Name(scan) << " " << testing_support::Shown(variant, 400);
    EXPECT_EQ(converted.Csv, modelled.Csv)
        << testing_support::Name(scan) << " " << testing_support::Shown(variant, 400);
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

// Members in the order of the billing fields are taken several at once, each name compared with
// the field expected there; a name that differs from it in any one byte, or is a byte shorter or
// longer, must be looked up as any other name is, as the model does.
TEST(Mapping, MembersInTheFieldsOrderWithOneNameChanged) {
  std::vector<std::string> names;
  for (const auto& field : kBillingFields) names.emplace_back(field.Name);
  auto document = [&](std::size_t changed, const std::string& name) {
    std::string record;
    for (std::size_t i = 0; i < names.size(); ++i)
      record += (i == 0 ? "{\"" : ",\"") + (i == changed ? name : names[i]) + "\":\"v" +
                std::to_string(i) + "\"";
    return R"([{"customerVaultId":"C","billingRecords":[)" + record + "}]}]";
  };
  for (std::size_t f = 0; f < names.size(); ++f) {
    std::vector<std::string> variants{names[f], names[f].substr(0, names[f].size() - 1),
                                      names[f] + "s"};
    for (std::size_t j = 0; j < names[f].size(); ++j) {
      for (char c : {'_', static_cast<char>(names[f][j] ^ 0x20)}) {
        variants.push_back(names[f]);
        variants.back()[j] = c;
      }
    }
    for (const std::string& name : variants) {
      const std::string variant = document(f, name);
      const model::Conversion modelled = model::ConvertDocument(variant);
      const testing_support::FileConversion converted = ConvertFile(variant);
      EXPECT_EQ(converted.Csv, modelled.Csv) << variant;
      EXPECT_EQ(converted.Faults, FaultLines(modelled.Fault.value_or(""))) << variant;
    }
  }
}

TEST(Mapping, CountsTheDepthOfSkippedValuesFromWhereTheyStand) {
  // An unknown member of a billing record stands four levels deep: 9996 more arrays reach the
  // bound, one more exceeds it.
  for (std::size_t depth : {std::size_t{9996}, std::size_t{9997}}) {
    std::string document = R"([{"billingRecords":[{"id":"B","x":)" + std::string(depth, '[') +
                           std::string(depth, ']') + "}]}]";
    if (depth == 9996) {
      ExpectConverted(document, Row("", {"B"}), "");
    } else {
      ExpectConverted(document, "", "invalid character '[' exceeded max depth");
    }
  }
}

TEST(Mapping, KeepsRecordsCutOffByAShorterArray) {
  // The shorter array leaves one record; the longer one after it brings the others back as the
  // first array left them.
  ExpectConverted(
      R"([{"billingRecords":[{"id":"1"},{"id":"2"},{"id":"3"}],"billingRecords":[{}],)"
      R"("billingRecords":[{},{"city":"X"},{}],"customerVaultId":"C"}])",
      Row("C", {"1"}) + Row("C", {"2", "", "", "", "", "", "", "", "", "X"}) + Row("C", {"3"}), "");
}

TEST(Mapping, DecodesFieldsThatNeverReachTheCsv) {
  const std::string document =
      R"([{"billingRecords":[{"priority":"1","updated":"u","created":"c"}],)"
      R"("shippingRecords":[{"id":"S","created":"c","paymentMethod":"not a shipping field"}],)"
      R"("merchantDefinedFields":[{"a":1,"b":[true,"t"],"a":2}]}])";
  ExpectConverted(document, Row(""), "");
}

TEST(Mapping, MerchantDefinedValuesNamedAgain) {
  // null and a number no double holds have no value; a later occurrence of the member replaces
  // the values position by position, and its numbers are converted too.
  ExpectConverted(R"([{"merchantDefinedFields":[1,2,3,4],)"
                  R"("merchantDefinedFields":[ -0.5e-400 , [1, {"k" : "\u00e9"}] ,null,1E400]}])",
                  "",
                  "cannot decode number 1E400 at merchantDefinedFields into a double-precision "
                  "number");
}

TEST(Mapping, MerchantDefinedNumbersAtTheEdgeOfTheDoubleRange) {
  struct NumberCase {
    std::string Text;
    bool Fits;
  };
  // Runs of digits and zeros long enough to cross the blocks of every scan.
  const std::string zeros40(40, '0'), zeros307(307, '0'), zeros309(309, '0');
  for (const NumberCase& c : std::vector<NumberCase>{
           {"1.7976931348623157e308", true},
           {"-179769313486231580793728971405303415079934132710037826936173778980444968292764750"
            "946649017977587207096330286416692887910946555547851940402630657488671505820681908"
            "902000708383676273854845817711531764475730270069855571366959622842914819860834936"
            "475292719074168444365510704342711559699508093042880177904174497791.9",
            true},
           // half-way between the largest double and 2^1024, which rounds to the even one above
           {"179769313486231580793728971405303415079934132710037826936173778980444968292764750"
            "946649017977587207096330286416692887910946555547851940402630657488671505820681908"
            "902000708383676273854845817711531764475730270069855571366959622842914819860834936"
            "475292719074168444365510704342711559699508093042880177904174497792",
            false},
           {"1.7976931348623159e308", false},
           {"1.8e308", false},
           {"0.000001e314", true},
           {"0.00001e314", false},
           {"99e307", false},
           {"9e307", true},
           {"0e99999999999999999999", true},
           {"1e-99999999999999999999", true},
           {"10e99999999999999999999", false},
           {"0." + zeros40 + "1e348", true},
           {"-0." + zeros40 + "19e349", false},
           {"1" + zeros307, true},
           {"-1" + zeros309 + ".5", false},
           {"0.5" + zeros309 + "e308", true},
       }) {
    ExpectConverted("[{\"merchantDefinedFields\":[[" + c.Text + "]]}]", "",
                    c.Fits ? ""
                           : "cannot decode number " + c.Text +
                                 " at merchantDefinedFields into a double-precision number");
  }
}

TEST(Mapping, MerchantDefinedValuesNestedToTheDepthBound) {
  std::string document =
      R"([{"customerVaultId":"C","billingRecords":[{}],"merchantDefinedFields":)";
  std::size_t depth = kMaxNesting - 2;
  document += std::string(depth, '[') + "1E400" + std::string(depth, ']') + "}]";
  ExpectConverted(
      document, Row("C"),
      "cannot decode number 1E400 at merchantDefinedFields into a double-precision number");
}

}  // namespace
}  // namespace vault2csv
