// The grammar's steps that are the same for every listener: the faults' words, numbers and
// literals byte by byte and whole, and the bytes of a string.
#include "json_grammar.h"

#include <bit>
#include <cstring>

#include "json_strings.h"

namespace vault2csv::grammar {
namespace {

constexpr std::string_view kLiterals[] = {"true", "false", "null"};

// The byte as a fault shows it: printable ASCII as itself, others escaped.
std::string ShowByte(Byte byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (byte == '\'') return "\\'";
  if (byte == '\\') return "\\\\";
  if (byte >= 0x20 && byte <= 0x7E) return std::string(1, static_cast<char>(byte));
  if (byte >= 0x07 && byte <= 0x0D) return std::string("\\") + "abtnvfr"[byte - 0x07];
  if (byte < 0x20 || byte == 0x7F) return std::string("\\x") + kHex[byte >> 4] + kHex[byte & 15];
  if (byte <= 0xA0 || byte == 0xAD) return std::string("\\u00") + kHex[byte >> 4] + kHex[byte & 15];
  // The character whose code point is the byte, in UTF-8.
  return {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
}

// The phrase of a literal's fault where `matched` of its letters have been read.
const char* LiteralPhrase(unsigned literal, unsigned matched) {
  static const char* const kPhrases[3][4] = {
      {"in literal true (expecting 'r')", "in literal true (expecting 'u')",
       "in literal true (expecting 'e')", ""},
      {"in literal false (expecting 'a')", "in literal false (expecting 'l')",
       "in literal false (expecting 's')", "in literal false (expecting 'e')"},
      {"in literal null (expecting 'u')", "in literal null (expecting 'l')",
       "in literal null (expecting 'l')", ""},
  };
  return kPhrases[literal][matched - 1];
}

const char* PointOrExponent(Grammar& g, Byte b, bool pointAllowed) {
  if (pointAllowed && b == '.') {
    g.Scalar = ScalarPlace::AfterPoint;
  } else if (b == 'e' || b == 'E') {
    g.Scalar = ScalarPlace::AfterExponentMark;
  } else {
    return kEnded;
  }
  return kTaken;
}

// The first byte from `p` to `to` that is a backslash or a control byte (or `to`): eight bytes
// at a time while none of them is.
std::size_t PassPlainBytes(const Byte* bytes, std::size_t p, std::size_t to) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  for (; to - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + p, 8);
    const std::uint64_t backslashes = word ^ (kOnes * '\\');
    // The high bit of each byte below 0x20, and of each zero byte where a backslash was (a byte
    // of 0x80 or above is neither, and is left out).
    const std::uint64_t stops = ((word - kOnes * 0x20) | (backslashes - kOnes)) & ~word & kHighs;
    if (stops != 0) break;
  }
  while (p < to && bytes[p] >= 0x20 && bytes[p] != '\\') ++p;
  return p;
}

bool IsHexDigit(Byte b) { return IsDigit(b) || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F'); }

}  // namespace

std::size_t PassDigits(const Byte* bytes, std::size_t p, std::size_t to) {
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  for (; to - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + p, 8);
    // The high bit of each byte above '9' (which 0x46 lifts past 0x7F), below '0' (which the
    // subtraction takes below 0), or of 0x80 and above. A carry or borrow only reaches the bytes
    // above a marked one, so the lowest mark is exact.
    const std::uint64_t marks =
        ((word + 0x4646464646464646u) | (word - 0x3030303030303030u) | word) & kHighs;
    if (marks != 0) return p + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  }
  while (p < to && IsDigit(bytes[p])) ++p;
  return p;
}

Walked Fail(Grammar& g, const Window& k, std::size_t at, const char* phrase) {
  g.Fault = "invalid character '" + ShowByte(k.Bytes[at]) + "' " + phrase;
  g.FaultAt = k.Origin + at;
  return Walked::Fault;
}

const char* AfterValuePhrase(const Grammar& g) {
  if (g.Depth == 0) return "after top-level value";
  return IsObject(g, g.Depth) ? "after object key:value pair" : "after array element";
}

const char* ScalarByte(Grammar& g, Byte b) {
  switch (g.Scalar) {
    case ScalarPlace::AfterMinus:
      if (!IsDigit(b)) return "in numeric literal";
      g.Scalar = b == '0' ? ScalarPlace::AfterZero : ScalarPlace::InInteger;
      return kTaken;
    case ScalarPlace::AfterZero:
      return PointOrExponent(g, b, true);
    case ScalarPlace::InInteger:
      if (IsDigit(b)) return kTaken;
      return PointOrExponent(g, b, true);
    case ScalarPlace::AfterPoint:
      if (!IsDigit(b)) return "after decimal point in numeric literal";
      g.Scalar = ScalarPlace::InFraction;
      return kTaken;
    case ScalarPlace::InFraction:
      if (IsDigit(b)) return kTaken;
      return PointOrExponent(g, b, false);
    case ScalarPlace::AfterExponentMark:
      if (b == '+' || b == '-') {
        g.Scalar = ScalarPlace::AfterExponentSign;
        return kTaken;
      }
      [[fallthrough]];
    case ScalarPlace::AfterExponentSign:
      if (!IsDigit(b)) return "in exponent of numeric literal";
      g.Scalar = ScalarPlace::InExponent;
      return kTaken;
    case ScalarPlace::InExponent:
      return IsDigit(b) ? kTaken : kEnded;
    case ScalarPlace::InLiteral: {
      const std::string_view word = kLiterals[g.Literal];
      if (b != static_cast<Byte>(word[g.LiteralMatched]))
        return LiteralPhrase(g.Literal, g.LiteralMatched);
      if (++g.LiteralMatched == word.size()) g.Scalar = ScalarPlace::LiteralDone;
      return kTaken;
    }
    case ScalarPlace::LiteralDone:
      return kEnded;
  }
  return kEnded;
}

std::size_t LongNumberEnd(const Byte* bytes, std::size_t at, std::size_t size) {
  std::size_t p = at + (bytes[at] == '-');
  if (p == size || !IsDigit(bytes[p])) return 0;
  p = bytes[p] == '0' ? p + 1 : PassDigits(bytes, p, size);
  if (p < size && bytes[p] == '.') {
    const std::size_t fraction = p + 1;
    if ((p = PassDigits(bytes, fraction, size)) == fraction) return 0;
  }
  if (p < size && (bytes[p] == 'e' || bytes[p] == 'E')) {
    const std::size_t digits =
        p + 1 + (p + 1 < size && (bytes[p + 1] == '+' || bytes[p + 1] == '-'));
    if ((p = PassDigits(bytes, digits, size)) == digits) return 0;
  }
  return p < size && EndsRun(bytes[p]) ? p : 0;
}

Walked CheckStringBytes(Grammar& g, const Window& k, std::size_t from, std::size_t to) {
  const char* chars = reinterpret_cast<const char*>(k.Bytes);
  for (std::size_t p = from; p < to; ++p) {
    if (g.String == StringPlace::Text) {
      p = PassPlainBytes(k.Bytes, p, to);
      // A whole escape, where the window holds it, is passed at once.
      for (std::size_t length = 0;
           p < to && chars[p] == '\\' && (length = WholeEscapeLength({chars + p, to - p})) != 0;)
        p = PassPlainBytes(k.Bytes, p + length, to);
      if (p == to) break;
    }
    const Byte b = k.Bytes[p];
    switch (g.String) {
      case StringPlace::Text:
        if (b == '\\') {
          g.String = StringPlace::AfterBackslash;
        } else if (b < 0x20) {
          return Fail(g, k, p, "in string literal");
        }
        break;
      case StringPlace::AfterBackslash:
        // The byte after a backslash, judged by the decoder's rule; a `u` wants four digits.
        if (const char escape[] = {'\\', static_cast<char>(b)};
            WholeEscapeLength({escape, 2}) == 2) {
          g.String = StringPlace::Text;
        } else if (b == 'u') {
          g.String = StringPlace::InHexDigits;
          g.HexDigitsLeft = 4;
        } else {
          return Fail(g, k, p, "in string escape code");
        }
        break;
      case StringPlace::InHexDigits:
        if (!IsHexDigit(b)) return Fail(g, k, p, "in \\u hexadecimal character escape");
        if (--g.HexDigitsLeft == 0) g.String = StringPlace::Text;
        break;
    }
  }
  return Walked::Ended;
}

}  // namespace vault2csv::grammar
