// Reading answers from standard input, and the CSV text of a vault.
#include "csv_export.h"

#include <gtest/gtest.h>

#include "printing.h"
#include "vault_decoder.h"

namespace vault2csv {
namespace {

using namespace std::string_literals;

// Answers read from a byte string; `Rest` is what stayed unread after them.
struct Dialogue {
  std::string Bytes;
  std::size_t Next = 0;
  AnswerInput Input{[this] {
                      return Next < Bytes.size() ? static_cast<unsigned char>(Bytes[Next++])
                                                 : platform::kEndOfInput;
                    },
                    {}};
  std::string Rest() const { return Bytes.substr(Next); }
};

struct AnswerCase {
  std::string Input;
  std::optional<std::string> Answer;  // nullopt: an answer fault
  std::string Rest;                   // bytes left unread after the answer
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << testing_support::Shown(c.Input); }

class ReadAnswerTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(ReadAnswerTest, TakesOneWordOnItsLine) {
  Dialogue dialogue{GetParam().Input};
  Answer answer = ReadAnswer(dialogue.Input);
  if (GetParam().Answer) {
    EXPECT_FALSE(answer.Fault) << *answer.Fault;
    EXPECT_EQ(answer.Text, *GetParam().Answer);
    EXPECT_EQ(dialogue.Rest(), GetParam().Rest);
    EXPECT_TRUE(dialogue.Input.Lookahead.empty());
  } else {
    EXPECT_TRUE(answer.Fault) << answer.Text;
  }
}

const std::string kFFFD = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Answers, ReadAnswerTest,
    testing::Values(
        AnswerCase{"/data/vault.json\nout.csv\n", "/data/vault.json", "out.csv\n"},
        AnswerCase{" \t path \t\r\nnext", "path", "next"}, AnswerCase{"last", "last", ""},
        AnswerCase{"word \r", "word", ""}, AnswerCase{"\r\rword\n", "word", ""},
        AnswerCase{"\xC2\xA0\xE3\x80\x80word\xE2\x80\xA8\n", "word", ""},
        AnswerCase{"\x0B\x0C\xC2\x85word\n", "word", ""},
        AnswerCase{"a\x01\x1B\n", "a\x01\x1B", ""}, AnswerCase{"\0a\n"s, "\0a"s, ""},
        AnswerCase{"caf\xC3\xA9\n", "caf\xC3\xA9", ""},
        AnswerCase{"\xF0\x9F\x98\x80\n", "\xF0\x9F\x98\x80", ""},
        AnswerCase{"a\xE9z\n", "a" + kFFFD + "z", ""},
        AnswerCase{"a\xE2\x82z\n", "a" + kFFFD + kFFFD + "z", ""},
        AnswerCase{"\xC0\xAF\n", kFFFD + kFFFD, ""},
        AnswerCase{"\xED\xA0\x80\n", kFFFD + kFFFD + kFFFD, ""},
        AnswerCase{"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD, ""},
        AnswerCase{"x\xE2\x82\nnext", "x" + kFFFD + kFFFD, "next"},
        AnswerCase{"\xE1\x9A\x80word\n", "word", ""},              // U+1680 is a blank
        AnswerCase{"\xF0\x90\x80\x80\n", "\xF0\x90\x80\x80", ""},  // no blank above U+FFFF
        AnswerCase{"", std::nullopt, ""}, AnswerCase{"\n", std::nullopt, ""},
        AnswerCase{" \t\n", std::nullopt, ""}, AnswerCase{"\r\n", std::nullopt, ""},
        AnswerCase{"   ", std::nullopt, ""}, AnswerCase{"two words\n", std::nullopt, ""},
        AnswerCase{"two\xC2\xA0words\n", std::nullopt, ""},
        AnswerCase{"two\xE3\x80\x80words\n", std::nullopt, ""},
        AnswerCase{"two\rwords\n", std::nullopt, ""}));

TEST(ReadAnswer, AFailedReadIsAnAnswerFault) {
  int calls = 0;
  AnswerInput input{[&] { return ++calls == 1 ? 'a' : platform::kInputFailure; }, {}};
  EXPECT_TRUE(ReadAnswer(input).Fault);
}

TEST(ReadAnswer, StopsAtTheCharacterBoundAsAtTheEndOfInput) {
  Dialogue longWord{"abcdefgh\nnext"};
  longWord.Input.MaxCharacters = 5;
  EXPECT_EQ(ReadAnswer(longWord.Input).Text, "abcde");
  EXPECT_EQ(longWord.Rest(), "fgh\nnext");
  Dialogue blanks{"     word\n"};  // blanks count too
  blanks.Input.MaxCharacters = 5;
  EXPECT_TRUE(ReadAnswer(blanks.Input).Fault);
  Dialogue multiByte{"\xC3\xA9\xC3\xA9\xC3\xA9"};  // characters, not bytes, are counted
  multiByte.Input.MaxCharacters = 2;
  EXPECT_EQ(ReadAnswer(multiByte.Input).Text, "\xC3\xA9\xC3\xA9");
}

TEST(ReadAnswer, TwoAnswersShareOneStream) {
  Dialogue dialogue{"in.json\r\n  out.csv\nthird line\n"};
  EXPECT_EQ(ReadAnswer(dialogue.Input).Text, "in.json");
  EXPECT_EQ(ReadAnswer(dialogue.Input).Text, "out.csv");
  EXPECT_EQ(dialogue.Rest(), "third line\n");
}

// ---------------------------------------------------------------------------------------------

// The CSV text of a document; every scan kind must give the same.
std::string Csv(std::string_view document) {
  std::string first;
  for (ScanKind scan : testing_support::kScanKinds) {
    DecodedVault decoded = DecodeCustomerVault(document, scan);
    EXPECT_FALSE(decoded.Fault) << *decoded.Fault;
    platform::ByteBuffer sb;
    EXPECT_TRUE(BuildCsvText(decoded.Vault, sb, scan));
    std::string csv(platform::View(sb));
    if (scan == testing_support::kScanKinds[0]) {
      first = csv;
    } else {
      EXPECT_EQ(csv, first) << testing_support::Name(scan);
    }
  }
  return first;
}

TEST(BuildCsvText, AnEmptyVaultIsTheHeaderAlone) {
  EXPECT_EQ(kCsvHeader.size(), 375u);
  EXPECT_EQ(Csv("[]"), kCsvHeader);
  EXPECT_EQ(Csv("[{\"customerVaultId\":\"C\"}]"), kCsvHeader);
}

TEST(BuildCsvText, AnEmptyRecordIsTwentyTwoCommas) {
  EXPECT_EQ(Csv("[{\"billingRecords\":[{}]}]").substr(375), std::string(22, ',') + "\n");
  EXPECT_EQ(Csv("[{\"customerVaultId\":\"C1\",\"billingRecords\":[{}]}]").substr(375),
            "C1" + std::string(22, ',') + "\n");
}

TEST(BuildCsvText, QuotesThatOutgrowTheRoomForThePlainText) {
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
