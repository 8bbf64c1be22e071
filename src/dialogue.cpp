// The console dialogue: answers read one character at a time as UTF-8, and printed lines.
#include "dialogue.h"

#include <array>
#include <cstring>
#include <new>

#include "utf8.h"

namespace vault2csv {
namespace {

constexpr long kEnd = platform::kEndOfInput;
constexpr long kFailure = platform::kInputFailure;
constexpr long kReplacementCharacter = 0xFFFD;

// One character of standard input: a code point (or kEnd, kFailure) and its UTF-8 bytes.
struct Character {
  long CodePoint = kEnd;
  std::array<char, 4> Bytes{};
  int Size = 0;
};

int TakeByte(AnswerInput& input) {
  if (input.Lookahead.empty()) return input.NextByte();
  int byte = input.Lookahead.front();
  input.Lookahead.pop_front();
  return byte;
}

// Decodes the next character. At a byte where no valid sequence begins, that byte alone is
// U+FFFD and the bytes looked at after it are put back, to be decoded on their own.
Character NextCharacter(AnswerInput& input) {
  Character ch;
  int lead = TakeByte(input);
  if (lead < 0) {
    ch.CodePoint = lead;
    return ch;
  }
  std::array<int, 4> bytes{lead};
  Utf8Lead rule = Utf8LeadOf(static_cast<unsigned char>(lead));
  int length = static_cast<int>(rule.Length);
  bool valid = length > 0;
  int taken = 1;
  while (valid && taken < length) {
    int byte = TakeByte(input);
    valid = byte >= 0 &&
            Utf8Continues(rule, static_cast<std::size_t>(taken), static_cast<unsigned char>(byte));
    bytes[taken++] = byte;
  }
  if (!valid) {
    for (int i = taken - 1; i >= 1; --i) input.Lookahead.push_front(bytes[i]);
    ch.CodePoint = kReplacementCharacter;
    std::memcpy(ch.Bytes.data(), "\xEF\xBF\xBD", 3);
    ch.Size = 3;
    return ch;
  }
  long cp = length == 1   ? lead
            : length == 2 ? lead & 0x1F
            : length == 3 ? lead & 0x0F
                          : lead & 0x07;
  for (int i = 0; i < length; ++i) ch.Bytes[i] = static_cast<char>(bytes[i]);
  for (int i = 1; i < length; ++i) cp = (cp << 6) | (bytes[i] & 0x3F);
  ch.CodePoint = cp;
  ch.Size = length;
  return ch;
}

bool IsBlank(long cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

Answer ReadWordLine(AnswerInput& input) {
  Answer answer;
  std::size_t count = 0;
  auto next = [&]() {
    if (count == input.MaxCharacters) return Character{};  // read as the end of input
    Character ch = NextCharacter(input);
    if (ch.CodePoint >= 0) ++count;
    return ch;
  };
  Character ch;
  // Leading blanks; a line feed before any word leaves the line without one.
  for (;;) {
    ch = next();
    if (ch.CodePoint == kFailure) return {{}, "standard input cannot be read"};
    if (ch.CodePoint == kEnd) return {{}, "no answer before the end of input"};
    if (ch.CodePoint == '\n') return {{}, "an empty answer"};
    if (!IsBlank(ch.CodePoint)) break;
  }
  // The word.
  for (;;) {
    answer.Text.append(ch.Bytes.data(), static_cast<std::size_t>(ch.Size));
    ch = next();
    if (ch.CodePoint == kFailure) return {{}, "standard input cannot be read"};
    if (ch.CodePoint == kEnd) return answer;
    if (IsBlank(ch.CodePoint)) break;
  }
  // The rest of the line must be blank.
  for (;;) {
    if (ch.CodePoint == '\n') return answer;
    if (!IsBlank(ch.CodePoint)) return {{}, "a second word on the line"};
    ch = next();
    if (ch.CodePoint == kFailure) return {{}, "standard input cannot be read"};
    if (ch.CodePoint == kEnd) return answer;
  }
}

}  // namespace

Answer ReadAnswer(AnswerInput& input) {
  try {
    return ReadWordLine(input);
  } catch (const std::bad_alloc&) {
    return {{}, "an answer too long for memory"};  // like any answer that cannot be read
  }
}

void PrintLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  platform::WriteStandardOutput(line);
}

}  // namespace vault2csv
