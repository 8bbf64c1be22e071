// Fuzz target: arbitrary standard-input bytes through the answer reader, answer after answer
// until one is refused. The first byte says how the input stops, at its end (bit 0 clear) or
// with a read failure (set), and bits 1 to 4, when not all clear, set the most characters that
// one reading takes; the rest is the input.
//
// Properties: an answer is never empty, holds no blank and is well-formed UTF-8; the reader
// takes nothing from the input past the line feed that ends an answer (nor anything looked at
// and kept back); and each answer, refusal and stopping point is what a plain reading of the
// rules gives, computed here over the whole input at once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dialogue.h"
#include "fuzz_support.h"

namespace vault2csv::fuzzing {
namespace {

bool IsBlank(long cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

struct ExpectedAnswer {
  std::optional<std::string> Text;  // nothing: the answer is refused
  std::size_t Next = 0;             // where the next reading starts
  bool EndedByLineFeed = false;
};

// The answer that starts at `at`: one word on its own line, blanks around it dropped, each
// byte that begins no UTF-8 sequence read as U+FFFD. The input stops at its end with a
// failure when `failsAtEnd`, which refuses any answer still open there. After `bound`
// characters the reading goes on as at the end of the input.
ExpectedAnswer ReadExpected(std::string_view input, std::size_t at, bool failsAtEnd,
                            std::size_t bound) {
  std::size_t count = 0;
  enum { kMore, kEnd, kFailure };
  auto stop = [&] {
    if (count == bound) return kEnd;
    if (at == input.size()) return failsAtEnd ? kFailure : kEnd;
    return kMore;
  };
  auto next = [&](long& cp, std::string& bytes) {
    std::size_t length = DecodeUtf8(input, at, cp);
    if (length == 0) {
      cp = 0xFFFD;
      bytes = "\xEF\xBF\xBD";
      length = 1;
    } else {
      bytes = std::string(input.substr(at, length));
    }
    at += length;
    ++count;
  };
  long cp = 0;
  std::string bytes;
  for (;;) {
    if (stop() != kMore) return {};
    next(cp, bytes);
    if (cp == '\n') return {};
    if (!IsBlank(cp)) break;
  }
  std::string word;
  for (;;) {
    word += bytes;
    if (stop() != kMore) return stop() == kEnd ? ExpectedAnswer{word, at} : ExpectedAnswer{};
    next(cp, bytes);
    if (IsBlank(cp)) break;
  }
  for (;;) {
    if (cp == '\n') return {word, at, true};
    if (!IsBlank(cp)) return {};
    if (stop() != kMore) return stop() == kEnd ? ExpectedAnswer{word, at} : ExpectedAnswer{};
    next(cp, bytes);
  }
}

bool HoldsBlank(std::string_view text) {
  long cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = DecodeUtf8(text, i, cp);
    if (length == 0) return false;  // not UTF-8: caught by its own property
    if (IsBlank(cp)) return true;
    i += length;
  }
  return false;
}

}  // namespace
}  // namespace vault2csv::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vault2csv;
  using namespace vault2csv::fuzzing;
  if (size == 0) return 0;
  const bool failsAtEnd = (data[0] & 1) != 0;
  const std::size_t bound = (data[0] >> 1) & 15;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::size_t taken = 0;  // bytes handed to the reader so far
  AnswerInput reader{[&]() -> int {
                       if (taken == input.size()) {
                         return failsAtEnd ? platform::kInputFailure : platform::kEndOfInput;
                       }
                       return static_cast<unsigned char>(input[taken++]);
                     },
                     {}};
  if (bound != 0) reader.MaxCharacters = bound;

  std::size_t at = 0;
  for (;;) {
    Answer answer = ReadAnswer(reader);
    ExpectedAnswer expected =
        ReadExpected(input, at, failsAtEnd, bound != 0 ? bound : kMaxAnswerCharacters);
    Require(answer.Fault.has_value() == !expected.Text.has_value(),
            "an answer is refused exactly when the rules refuse it");
    if (answer.Fault) break;
    Require(!answer.Text.empty(), "an answer is never empty");
    Require(IsUtf8(answer.Text), "an answer is well-formed UTF-8");
    Require(!HoldsBlank(answer.Text), "an answer holds no blank");
    Require(answer.Text == *expected.Text, "an answer is the word of its line");
    // Nothing past the line feed that ended the answer has left the input.
    std::size_t kept = 0;
    for (int byte : reader.Lookahead) kept += byte >= 0 ? 1 : 0;
    Require(taken - kept == expected.Next, "the next reading starts right after the answer");
    Require(!expected.EndedByLineFeed || (taken == expected.Next && kept == 0),
            "the reader takes nothing past the line feed that ends an answer");
    at = expected.Next;
  }
  return 0;
}
