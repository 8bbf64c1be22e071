// The model's well-formedness check and string decoding.
//
// The check is a state machine that takes one byte at a time: where it stands (a Place) and a
// stack of the arrays and objects open, each with what it expects next. The stack is a vector of
// its own rather than the call stack, so the deepest document allowed is checked without
// recursion. The decoding reads a string's content from left to right, one escape or one UTF-8
// sequence at a time.
#include "json_model.h"

#include <array>
#include <optional>
#include <vector>

namespace vault2csv::model {
namespace {

using Byte = unsigned char;

// The most arrays and objects that may be open at once.
constexpr std::size_t kMaxDepth = 10000;

bool IsWhitespace(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsDigit(Byte c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(Byte c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ---------------------------------------------------------------------------------------------
// The well-formedness check.

// What an open array or object expects of its next value.
enum class Frame {
  ArrayElement,  // in an array: its elements
  ObjectKey,     // in an object, before a colon: a member name
  ObjectValue,   // in an object, after a colon: a member's value
};

// Where the check stands between two bytes.
enum class Place {
  BeginValue,         // a value must begin
  BeginValueOrClose,  // just inside an array: a value, or the bracket that closes it
  BeginKey,           // a member name must begin
  BeginKeyOrClose,    // just inside an object: a member name, or the brace that closes it
  AfterKey,           // after a member name: its colon
  AfterValue,         // after a value: what the innermost container, or the top level, allows
  InString,           // inside a string (a member name or a value)
  InEscape,           // right after a backslash in a string
  InHexDigits,        // among the four digits of a \u escape
  AfterMinus,         // a number: right after its leading minus sign
  AfterZero,          // a number: after an integer part that is a lone 0
  InInteger,          // a number: among the digits of an integer part that begins with 1 to 9
  AfterPoint,         // a number: right after its decimal point
  InFraction,         // a number: among the digits after its decimal point
  AfterExponentMark,  // a number: right after its e or E
  AfterExponentSign,  // a number: right after the sign of its exponent
  InExponent,         // a number: among the digits of its exponent
  InLiteral,          // inside true, false or null
};

struct Checker {
  std::vector<Frame> Open;  // the arrays and objects open, outermost first
  Place At = Place::BeginValue;
  std::string_view Literal;        // the literal under way: "true", "false" or "null"
  std::size_t LiteralMatched = 0;  // how many of its letters have been read
  int HexDigitsLeft = 0;           // the digits of a \u escape still due
};

// Each step below takes the byte `c` at the place that its name says, and gives the context
// phrase of the fault that the byte raises there, or an empty phrase when the byte is taken.
using Phrase = std::string;

// The value that ended just now is followed by what its container (or the top level) allows.
void EndValue(Checker& k) { k.At = Place::AfterValue; }

// A string ended: a member name waits for its colon, any other string is a value.
void EndString(Checker& k) {
  bool memberName = !k.Open.empty() && k.Open.back() == Frame::ObjectKey;
  k.At = memberName ? Place::AfterKey : Place::AfterValue;
}

// The bracket or brace that closes the innermost container.
void Close(Checker& k) {
  k.Open.pop_back();
  EndValue(k);
}

Phrase BeginLiteral(Checker& k, std::string_view word) {
  k.Literal = word;
  k.LiteralMatched = 1;
  k.At = Place::InLiteral;
  return "";
}

// The first byte of a value, whitespace having been passed.
Phrase TakeValueStart(Checker& k, Byte c) {
  switch (c) {
    case '[':
    case '{':
      if (k.Open.size() == kMaxDepth) return "exceeded max depth";
      k.Open.push_back(c == '[' ? Frame::ArrayElement : Frame::ObjectKey);
      k.At = c == '[' ? Place::BeginValueOrClose : Place::BeginKeyOrClose;
      return "";
    case '"':
      k.At = Place::InString;
      return "";
    case '-':
      k.At = Place::AfterMinus;
      return "";
    case '0':
      k.At = Place::AfterZero;
      return "";
    case 't':
      return BeginLiteral(k, "true");
    case 'f':
      return BeginLiteral(k, "false");
    case 'n':
      return BeginLiteral(k, "null");
    default:
      break;
  }
  if (IsDigit(c)) {
    k.At = Place::InInteger;
    return "";
  }
  return "looking for beginning of value";
}

Phrase TakeBeginValue(Checker& k, Byte c) {
  if (IsWhitespace(c)) return "";
  return TakeValueStart(k, c);
}

Phrase TakeBeginKey(Checker& k, Byte c) {
  if (IsWhitespace(c)) return "";
  if (c != '"') return "looking for beginning of object key string";
  k.At = Place::InString;
  return "";
}

Phrase TakeAfterKey(Checker& k, Byte c) {
  if (IsWhitespace(c)) return "";
  if (c != ':') return "after object key";
  k.Open.back() = Frame::ObjectValue;
  k.At = Place::BeginValue;
  return "";
}

Phrase TakeAfterValue(Checker& k, Byte c) {
  if (IsWhitespace(c)) return "";
  if (k.Open.empty()) return "after top-level value";
  if (k.Open.back() == Frame::ArrayElement) {
    if (c == ',') {
      k.At = Place::BeginValue;
    } else if (c == ']') {
      Close(k);
    } else {
      return "after array element";
    }
    return "";
  }
  if (c == ',') {
    k.Open.back() = Frame::ObjectKey;
    k.At = Place::BeginKey;
  } else if (c == '}') {
    Close(k);
  } else {
    return "after object key:value pair";
  }
  return "";
}

Phrase TakeInString(Checker& k, Byte c) {
  if (c == '"') {
    EndString(k);
  } else if (c == '\\') {
    k.At = Place::InEscape;
  } else if (c < 0x20) {
    return "in string literal";
  }
  return "";
}

Phrase TakeInEscape(Checker& k, Byte c) {
  const std::string_view escapeCodes = "\"\\/bfnrt";
  if (escapeCodes.find(static_cast<char>(c)) != std::string_view::npos) {
    k.At = Place::InString;
  } else if (c == 'u') {
    k.At = Place::InHexDigits;
    k.HexDigitsLeft = 4;
  } else {
    return "in string escape code";
  }
  return "";
}

Phrase TakeInHexDigits(Checker& k, Byte c) {
  if (!IsHexDigit(c)) return "in \\u hexadecimal character escape";
  if (--k.HexDigitsLeft == 0) k.At = Place::InString;
  return "";
}

// A byte that cannot continue a number ends it, and is then judged as the byte after a value.
Phrase EndNumber(Checker& k, Byte c) {
  EndValue(k);
  return TakeAfterValue(k, c);
}

// After an integer part or a fraction: a decimal point (only after the integer part), an
// exponent's mark, or the number's end.
Phrase TakePointOrExponent(Checker& k, Byte c, bool pointAllowed) {
  if (pointAllowed && c == '.') {
    k.At = Place::AfterPoint;
  } else if (c == 'e' || c == 'E') {
    k.At = Place::AfterExponentMark;
  } else {
    return EndNumber(k, c);
  }
  return "";
}

Phrase TakeInNumber(Checker& k, Byte c) {
  switch (k.At) {
    case Place::AfterMinus:
      if (!IsDigit(c)) return "in numeric literal";
      k.At = c == '0' ? Place::AfterZero : Place::InInteger;
      return "";
    case Place::AfterZero:
      return TakePointOrExponent(k, c, true);
    case Place::InInteger:
      if (IsDigit(c)) return "";
      return TakePointOrExponent(k, c, true);
    case Place::AfterPoint:
      if (!IsDigit(c)) return "after decimal point in numeric literal";
      k.At = Place::InFraction;
      return "";
    case Place::InFraction:
      if (IsDigit(c)) return "";
      return TakePointOrExponent(k, c, false);
    case Place::AfterExponentMark:
      if (c == '+' || c == '-') {
        k.At = Place::AfterExponentSign;
        return "";
      }
      [[fallthrough]];
    case Place::AfterExponentSign:
      if (!IsDigit(c)) return "in exponent of numeric literal";
      k.At = Place::InExponent;
      return "";
    default:  // among the exponent's digits
      if (IsDigit(c)) return "";
      return EndNumber(k, c);
  }
}

Phrase TakeInLiteral(Checker& k, Byte c) {
  char expected = k.Literal[k.LiteralMatched];
  if (c != static_cast<Byte>(expected))
    return "in literal " + std::string(k.Literal) + " (expecting '" + expected + "')";
  if (++k.LiteralMatched == k.Literal.size()) EndValue(k);
  return "";
}

// Takes the next byte of the document.
Phrase Take(Checker& k, Byte c) {
  switch (k.At) {
    case Place::BeginValue:
      return TakeBeginValue(k, c);
    case Place::BeginValueOrClose:
      if (c == ']') {
        Close(k);
        return "";
      }
      return TakeBeginValue(k, c);
    case Place::BeginKey:
      return TakeBeginKey(k, c);
    case Place::BeginKeyOrClose:
      if (c == '}') {
        Close(k);
        return "";
      }
      return TakeBeginKey(k, c);
    case Place::AfterKey:
      return TakeAfterKey(k, c);
    case Place::AfterValue:
      return TakeAfterValue(k, c);
    case Place::InString:
      return TakeInString(k, c);
    case Place::InEscape:
      return TakeInEscape(k, c);
    case Place::InHexDigits:
      return TakeInHexDigits(k, c);
    case Place::InLiteral:
      return TakeInLiteral(k, c);
    default:  // inside a number
      return TakeInNumber(k, c);
  }
}

Fault Invalid(Byte c, const Phrase& phrase) {
  return "invalid character '" + ShowByte(c) + "' " + phrase;
}

// ---------------------------------------------------------------------------------------------
// String decoding.

// The length of the well-formed UTF-8 sequence that begins at `text[at]`, or 0 when none does
// (an over-long form, an encoded surrogate, a value above U+10FFFF, a stray continuation byte, or
// a sequence cut short by the end of the text or by a byte that cannot continue it).
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
  // The well-formed sequences by their first byte: their length, and the range of their second
  // byte; every byte after the second lies in 0x80 to 0xBF.
  struct Form {
    Byte FirstLow, FirstHigh;
    std::size_t Length;
    Byte SecondLow, SecondHigh;
  };
  static constexpr std::array<Form, 9> kForms = {{
      {0x00, 0x7F, 1, 0, 0},
      {0xC2, 0xDF, 2, 0x80, 0xBF},
      {0xE0, 0xE0, 3, 0xA0, 0xBF},
      {0xE1, 0xEC, 3, 0x80, 0xBF},
      {0xED, 0xED, 3, 0x80, 0x9F},
      {0xEE, 0xEF, 3, 0x80, 0xBF},
      {0xF0, 0xF0, 4, 0x90, 0xBF},
      {0xF1, 0xF3, 4, 0x80, 0xBF},
      {0xF4, 0xF4, 4, 0x80, 0x8F},
  }};
  auto byteAt = [&](std::size_t i) { return static_cast<Byte>(text[i]); };
  for (const Form& form : kForms) {
    if (byteAt(at) < form.FirstLow || byteAt(at) > form.FirstHigh) continue;
    if (text.size() - at < form.Length) return 0;
    if (form.Length == 1) return 1;
    if (byteAt(at + 1) < form.SecondLow || byteAt(at + 1) > form.SecondHigh) return 0;
    for (std::size_t i = 2; i < form.Length; ++i)
      if (byteAt(at + i) < 0x80 || byteAt(at + i) > 0xBF) return 0;
    return form.Length;
  }
  return 0;
}

void AppendUtf8(std::string& text, char32_t codePoint) {
  auto put = [&](unsigned value) { text += static_cast<char>(value); };
  if (codePoint < 0x80) {
    put(codePoint);
  } else if (codePoint < 0x800) {
    put(0xC0 | (codePoint >> 6));
    put(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    put(0xE0 | (codePoint >> 12));
    put(0x80 | ((codePoint >> 6) & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  } else {
    put(0xF0 | (codePoint >> 18));
    put(0x80 | ((codePoint >> 12) & 0x3F));
    put(0x80 | ((codePoint >> 6) & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// The value of the \u escape at `content[at]`, or nothing when no whole one stands there.
std::optional<char32_t> UnicodeEscapeAt(std::string_view content, std::size_t at) {
  if (content.size() < at + 6 || content[at] != '\\' || content[at + 1] != 'u') return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    Byte c = static_cast<Byte>(content[i]);
    if (!IsHexDigit(c)) return std::nullopt;
    int digit = IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

bool IsHighSurrogate(char32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool IsLowSurrogate(char32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Decodes the \u escape at `content[at]`, with the low-surrogate escape after it when the two
// make a pair; gives the bytes of the content consumed.
std::size_t DecodeUnicodeEscape(std::string_view content, std::size_t at, char32_t value,
                                std::string& text) {
  if (IsHighSurrogate(value)) {
    std::optional<char32_t> low = UnicodeEscapeAt(content, at + 6);
    if (low && IsLowSurrogate(*low)) {
      AppendUtf8(text, 0x10000 + (value - 0xD800) * 0x400 + (*low - 0xDC00));
      return 12;
    }
  }
  bool surrogate = IsHighSurrogate(value) || IsLowSurrogate(value);
  AppendUtf8(text, surrogate ? kReplacement : value);
  return 6;
}

}  // namespace

std::string ShowByte(unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string hexPair = {kHex[byte >> 4], kHex[byte & 15]};
  if (byte == '\'') return "\\'";
  if (byte == '\\') return "\\\\";
  if (byte >= 0x20 && byte <= 0x7E) return std::string(1, static_cast<char>(byte));
  if (byte >= 0x07 && byte <= 0x0D) return std::string("\\") + "abtnvfr"[byte - 0x07];
  if (byte < 0x20 || byte == 0x7F) return "\\x" + hexPair;
  if (byte <= 0xA0 || byte == 0xAD) return "\\u00" + hexPair;
  // The character whose code point is the byte, in UTF-8.
  std::string shown;
  AppendUtf8(shown, byte);
  return shown;
}

CheckVerdict CheckDocument(std::string_view document) {
  Checker k;
  for (std::size_t at = 0; at < document.size(); ++at) {
    Byte c = static_cast<Byte>(document[at]);
    Phrase phrase = Take(k, c);
    if (!phrase.empty()) return {Invalid(c, phrase), at};
  }
  // The end of the input reads as one space: it ends a number, and is a fault where a token
  // still needs a byte of its own.
  Phrase phrase = Take(k, ' ');
  if (!phrase.empty()) return {Invalid(' ', phrase), document.size()};
  if (k.At == Place::AfterValue && k.Open.empty()) return {std::nullopt, document.size()};
  return {"unexpected end of JSON input", document.size()};
}

std::string DecodeString(std::string_view content) {
  // The byte that each escape code stands for.
  const std::string_view escapeCodes = "\"\\/bfnrt", escapedBytes = "\"\\/\b\f\n\r\t";
  std::string text;
  for (std::size_t at = 0; at < content.size();) {
    if (content[at] == '\\' && at + 1 < content.size()) {
      std::size_t code = escapeCodes.find(content[at + 1]);
      if (code != std::string_view::npos) {
        text += escapedBytes[code];
        at += 2;
        continue;
      }
      if (std::optional<char32_t> value = UnicodeEscapeAt(content, at)) {
        at += DecodeUnicodeEscape(content, at, *value, text);
        continue;
      }
    }
    // Any other byte below 0x80 is copied, as is a well-formed sequence from 0x80 up.
    if (std::size_t length = Utf8SequenceAt(content, at)) {
      text += content.substr(at, length);
      at += length;
    } else {
      AppendUtf8(text, kReplacement);
      ++at;
    }
  }
  return text;
}

}  // namespace vault2csv::model
