// The console dialogue: the two prompts, the answers read from standard input, and the lines
// the program prints.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "fault.h"
#include "platform.h"

namespace vault2csv {

inline constexpr std::string_view kInputPrompt =
    "Please enter the absolute path of the input file:";
inline constexpr std::string_view kOutputPrompt = "Please enter the name of the output file:";

/// The most characters one answer may take, blanks included.
inline constexpr std::size_t kMaxAnswerCharacters = std::size_t{1} << 30;

/// Where answers come from: `NextByte` gives a byte (0..255), platform::kEndOfInput or
/// platform::kInputFailure. Bytes looked at but not yet taken wait in `Lookahead`.
struct AnswerInput {
  std::function<int()> NextByte;
  std::deque<int> Lookahead;
  std::size_t MaxCharacters = kMaxAnswerCharacters;  // per answer; then read as the end of input
};

struct Answer {
  std::string Text;
  vault2csv::Fault Fault;  // an empty line, a second word, the end of input, a failed read
};

/// Reads one answer: a single word on its own line, blanks around it dropped, the input taken
/// as UTF-8 with one U+FFFD for each byte that begins no valid sequence. Takes nothing past the
/// line feed that ends the answer.
Answer ReadAnswer(AnswerInput& input);

/// Writes `text` and a line feed to standard output in one write.
void PrintLine(std::string_view text);

}  // namespace vault2csv
