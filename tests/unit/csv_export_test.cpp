// The CSV text of a conversion: the header, a row per billing record, values quoted where needed.
#include "csv_export.h"

#include <gtest/gtest.h>

#include "conversion_support.h"
#include "printing.h"
#include "vault_model.h"

namespace vault2csv {
namespace {

// The CSV text of converting a document; every scan kind must give the same, with the billing
// records held as records and built again from their bytes, and so must the model.
std::string Csv(std::string_view document) {
  const model::Conversion modelled = model::ConvertDocument(document);
  EXPECT_FALSE(modelled.Fault) << *modelled.Fault;
  for (ScanKind scan : testing_support::ScanKinds()) {
    for (StreamSizes sizes : {StreamSizes{}, StreamSizes{.DenseRecords = 0}}) {
      testing_support::FileConversion converted =
          testing_support::ConvertFile(document, sizes, scan);
      EXPECT_TRUE(converted.Faults.empty()) << converted.Faults.at(0);
      EXPECT_EQ(converted.Csv, modelled.Csv)
          << testing_support::Name(scan) << ", records held: " << sizes.DenseRecords;
    }
  }
  return modelled.Csv;
}

TEST(CsvText, AnEmptyVaultIsTheHeaderAlone) {
  EXPECT_EQ(kCsvHeader.size(), 375u);
  EXPECT_EQ(Csv("[]"), kCsvHeader);
  EXPECT_EQ(Csv("[{\"customerVaultId\":\"C\"}]"), kCsvHeader);
}

TEST(CsvText, AnEmptyRecordIsTwentyTwoCommas) {
  EXPECT_EQ(Csv("[{\"billingRecords\":[{}]}]").substr(375), std::string(22, ',') + "\n");
  EXPECT_EQ(Csv("[{\"customerVaultId\":\"C1\",\"billingRecords\":[{}]}]").substr(375),
            "C1" + std::string(22, ',') + "\n");
  // Fields that are not written leave the record empty; an ID of every length that grows when
  // it is quoted, before the empty values, many rows of them, so that the rows reach the end of
  // the room made for them.
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string id;
    for (int i = 0; i < 8; ++i) id += "\\\"";
    id += std::string(n, 'x') + ",";
    std::string records = "{}";
    for (int i = 0; i < 300; ++i) records += ",{\"priority\":\"p\",\"updated\":\"u\"},null";
    std::string row =
        "\"" + std::string(16, '"') + std::string(n, 'x') + ",\"" + std::string(22, ',') + "\n";
    std::string rows;
    for (int i = 0; i < 601; ++i) rows += row;
    EXPECT_EQ(Csv("[{\"customerVaultId\":\"" + id + "\",\"billingRecords\":[" + records + "]}]")
                  .substr(375),
              rows)
        << n;
  }
}

// Runs of records that set no field, written out as copies of one row: runs of every length
// up to a few, and one whose rows outgrow the bytes written to the file at a time.
TEST(CsvText, RunsOfEmptyRecords) {
  const std::string id(40, 'i');
  const std::string row = id + std::string(22, ',') + "\n";
  std::string records = R"({"id":"B0"})", rows = "B0" + std::string(21, ',') + "\n";
  rows.insert(0, id + ",");
  const char* empty[] = {"{}", "null", "{ }", "{\n\t}", " null "};
  for (int run = 1; run <= 6; ++run) {
    for (int i = 0; i < run; ++i) {
      records += std::string(",") + empty[(run + i) % 5];
      rows += row;
    }
    records += R"(,{"id":"B1"})";
    rows += id + ",B1" + std::string(21, ',') + "\n";
  }
  for (int i = 0; i < 60000; ++i) {
    records += i % 1000 == 0 ? ", null" : ",{}";
    rows += row;
  }
  EXPECT_EQ(Csv(R"([{"customerVaultId":")" + id + R"(","billingRecords":[)" + records + "]}]")
                .substr(375),
            rows);
}

TEST(CsvText, QuotesThatOutgrowTheRoomForThePlainText) {
  // Every row grows by a fifth once its value is quoted: the text moves to larger blocks on the
  // way and arrives whole.
  std::string document = R"([{"customerVaultId":"C","billingRecords":[)";
  std::string rows;
  for (int i = 0; i < 3000; ++i) {
    document += i == 0 ? "" : ",";
    document += R"({"company":"\"\"\"\""})";
    rows += "C,,,," + std::string(10, '"') + std::string(18, ',') + "\n";
  }
  document += "]}]";
  EXPECT_EQ(Csv(document).substr(375), rows);
}

// Rows with values of several MiB, plain and quoted, among small ones and rows before and after
// them: the file holds the text that the model gives, whatever path each value takes there.
TEST(CsvText, RowsWithHugeValuesHoldWhatTheModelHolds) {
  std::string huge((std::size_t{2} << 20) + 1000, 'x');
  huge[1000] = '\xC3';
  huge[1001] = '\xA9';
  std::string document = R"([{"customerVaultId":"C1","billingRecords":[{"company":"small"},)";
  document += R"({"company":")" + huge + R"(","city":"Rome","firstName":")" + huge + ",\"},";
  document += R"({"company":"\")" + huge + R"("}]},{"customerVaultId":")" + huge;
  document += R"(","billingRecords":[{"city":"Oslo"},{}]}])";
  const model::Conversion modelled = model::ConvertDocument(document);
  ASSERT_FALSE(modelled.Fault) << *modelled.Fault;
  for (ScanKind scan : testing_support::ScanKinds()) {
    SCOPED_TRACE(testing_support::Name(scan));
    testing_support::FileConversion converted = testing_support::ConvertFile(document, {}, scan);
    EXPECT_TRUE(converted.Faults.empty());
    EXPECT_EQ(converted.Csv.size(), modelled.Csv.size());
    EXPECT_TRUE(converted.Csv == modelled.Csv);
  }
}

// Values of every length up to past the widths that are copied at once arrive whole and in
// order.
TEST(CsvText, ValuesOfEveryShortLength) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string v = letters.substr(0, n);
    std::string csv = Csv(R"([{"customerVaultId":")" + v + R"(","billingRecords":[{"company":")" +
                          v + R"("}]}])");
    EXPECT_EQ(csv.substr(375), v + ",,,," + v + std::string(18, ',') + "\n") << n;
  }
}

// A byte that needs quotes at every place of values up to past the widths copied at once: the
// value is quoted wherever the byte stands, and only then.
TEST(CsvText, SpecialBytesAtEveryPlaceOfShortValues) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
  const std::pair<std::string, std::string> specials[] = {
      {",", ","}, {"\\\"", "\"\""}, {"\\n", "\n"}, {"\\r", "\r"}};
  for (std::size_t n = 1; n <= 40; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      const auto& [escaped, written] = specials[(n + at) % 4];
      std::string before = letters.substr(0, at), after = letters.substr(at + 1, n - at - 1);
      std::string csv =
          Csv(R"([{"billingRecords":[{"company":")" + before + escaped + after + R"("}]}])");
      EXPECT_EQ(csv.substr(375),
                ",,,,\"" + before + written + after + "\"" + std::string(18, ',') + "\n")
          << n << " " << at;
    }
  }
}

struct QuotingCase {
  std::string Value;    // as JSON string content
  std::string Written;  // in the CSV
};

void PrintTo(const QuotingCase& c, std::ostream* os) { *os << testing_support::Shown(c.Value); }

class CsvQuotingTest : public testing::TestWithParam<QuotingCase> {};

TEST_P(CsvQuotingTest, KeepsEveryValueInItsColumn) {
  std::string csv =
      Csv("[{\"customerVaultId\":\"" + GetParam().Value + "\",\"billingRecords\":[{\"company\":\"" +
          GetParam().Value + "\",\"city\":\"Rome\"}]}]");
  const std::string& v = GetParam().Written;
  EXPECT_EQ(csv.substr(375), v + ",," + ",," + v + ",,,,,,Rome" + std::string(12, ',') + "\n");
}

INSTANTIATE_TEST_SUITE_P(Values, CsvQuotingTest,
                         testing::Values(QuotingCase{"plain", "plain"}, QuotingCase{"", ""},
                                         QuotingCase{" padded ", " padded "},
                                         QuotingCase{"100%s %d", "100%s %d"},
                                         QuotingCase{"caf\xC3\xA9", "caf\xC3\xA9"},
                                         QuotingCase{"Acme, Inc.", "\"Acme, Inc.\""},
                                         QuotingCase{"say \\\"hi\\\"", "\"say \"\"hi\"\"\""},
                                         QuotingCase{"two\\nlines", "\"two\nlines\""},
                                         QuotingCase{"cr\\r", "\"cr\r\""},
                                         QuotingCase{"\\\"", "\"\"\"\""}));

}  // namespace
}  // namespace vault2csv
