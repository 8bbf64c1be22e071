// Reading answers from standard input: one word on its own line, taken as UTF-8.
#include "dialogue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "printing.h"

namespace vault2csv {
namespace {

using namespace std::string_literals;

// Answers read from a byte string; `Rest` is what stayed unread after them.
struct Dialogue {
  // Test bodies set Bytes alone; Next and Input take their defaults. Input's reader captures this,
  // so it reads from the object it was built in, which must stay alive and in place while answers
  // are read.
  std::string Bytes;
  std::size_t Next = 0;
  AnswerInput Input{[this] {
                      // The cast keeps a byte such as \xC3 at 195 where plain char may be
                      // negative. At the end Next stays at Bytes.size(), so Rest() then gives an
                      // empty string however often the reader is called.
                      return Next < Bytes.size() ? static_cast<unsigned char>(Bytes[Next++])
                                                 : platform::kEndOfInput;
                    },
                    {}};
  std::string Rest() const { return Bytes.substr(Next); }
};

struct AnswerCase {
  std::string Input;
  std::optional<std::string> Answer;  // nullopt: an answer fault
  // Compared only when Answer is set; rows that expect a fault leave it empty without claiming
  // anything about the stream.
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
    // Together with Rest() this shows that no byte was taken from the stream and held back, which
    // would be lost to whoever reads the stream next.
    EXPECT_TRUE(dialogue.Input.Lookahead.empty());
  } else {
    EXPECT_TRUE(answer.Fault) << answer.Text;
  }
}

// U+FFFD in UTF-8. The table expects one for each byte of a broken sequence, not one per sequence:
// \xE2\x82 before z gives two, \xED\xA0\x80 gives three.
const std::string kFFFD = "\xEF\xBF\xBD";

// A lone \r counts as a blank and does not end the line: two of them before a word are skipped,
// but one between two words is a fault. The end of input ends an answer as \n does.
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
  // The first call gives a letter and each later one a failure, so the letter already read must
  // not pass as an answer, as it would at the end of input.
  int calls = 0;
  AnswerInput input{[&] { return ++calls == 1 ? 'a' : platform::kInputFailure; }, {}};
  EXPECT_TRUE(ReadAnswer(input).Fault);
}

TEST(ReadAnswer, StopsAtTheCharacterBoundAsAtTheEndOfInput) {
  Dialogue longWord{"abcdefgh\nnext"};
  longWord.Input.MaxCharacters = 5;
  // The fifth character is the last one taken: the sixth must not be read even to look for the end
  // of the word.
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
  // The first answer takes its whole \r\n, or the second would begin on an empty line and be a
  // fault.
  EXPECT_EQ(ReadAnswer(dialogue.Input).Text, "in.json");
  EXPECT_EQ(ReadAnswer(dialogue.Input).Text, "out.csv");
  EXPECT_EQ(dialogue.Rest(), "third line\n");
}

}  // namespace
}  // namespace vault2csv
