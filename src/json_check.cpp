// The well-formedness check of the customer vault document.
//
// The check walks the bytes once, with an explicit stack of open containers instead of
// recursion, so that the deepest document allowed needs no more call stack than a flat one.
#include "json_check.h"

#include <array>
#include <cstdint>
#include <string>

namespace vault2csv {
namespace {

using Byte = unsigned char;

constexpr const char* kUnexpectedEnd = "unexpected end of JSON input";

Fault Invalid(Byte byte, const char* context) {
  std::string text = "invalid character '";
  text += ShowByte(byte);
  text += "' ";
  text += context;
  return text;
}

constexpr bool IsDigit(Byte c) { return c >= '0' && c <= '9'; }

constexpr int HexValue(Byte c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum Container : Byte { kArray, kObject };

// Checks the content of a string from `p`, just past its opening quotation mark, 16 bytes at a
// time while at least 32 are left (so that an escape that starts in a block can be read whole).
// The escaped bytes of a block are found for the whole block at once, and so is whether each
// escape is well-formed, so that a string full of escapes costs a few instructions per block
// and no branch per escape. Gives the byte past the closing quotation mark with `closed` set,
// or else the byte where the rest is to be checked one stop at a time: near the end of the
// document, or at the start of a block that holds a fault, whose exact place and text the
// one-at-a-time check then gives.
const Byte* CheckStringBlocks(const Byte* p, const Byte* end, bool& closed) {
#ifdef VAULT2CSV_SSE2
  std::uint32_t carry = 0;  // 1 when the first byte of the block is escaped
  // The escape codes of the block at `p`, when the block before it has classified them.
  std::uint32_t codesAhead = 0, unicodeAhead = 0, hexDigitsAhead = 0;
  bool ahead = false;
  while (end - p >= 32) {
    // Most blocks hold no stop, or end their string at a quotation mark before any other stop.
    std::uint32_t stops = scan::StringStops16(p);
    if (stops == 0) {
      carry = 0;
      ahead = false;
      p += 16;
      continue;
    }
    unsigned first = scan::TrailingZeros(stops);
    if (p[first] == '"' && (carry & (1u << first)) == 0) {
      closed = true;
      return p + first + 1;
    }
    std::uint32_t quotes, backslashes, controls;
    scan::ClassifyString16(p, quotes, backslashes, controls);
    auto escaping = static_cast<std::uint32_t>(scan::EscapingBackslashes(backslashes, carry));
    std::uint32_t escaped = (escaping << 1) | carry;  // bit 16: the next block's first byte
    std::uint32_t closing = quotes & ~escaped;
    // The bytes before the closing quotation mark, or the whole block.
    std::uint32_t inside = closing != 0 ? (closing & (0u - closing)) - 1 : 0xFFFFu;
    // A control byte is a fault, escaped or not (escaped, it is not an escape code).
    std::uint32_t faults = controls & inside;
    bool classified = (escaping & inside) != 0;
    if (classified) {
      // The byte after each backslash must be an escape code, and the four after a u
      // hexadecimal digits (up to byte 20, in the next block, whose classification the next
      // block takes over).
      std::uint32_t codes, unicode, hexDigits;
      if (ahead) {
        codes = codesAhead, unicode = unicodeAhead, hexDigits = hexDigitsAhead;
      } else {
        scan::ClassifyEscapeCodes16(p, codes, unicode, hexDigits);
      }
      scan::ClassifyEscapeCodes16(p + 16, codesAhead, unicodeAhead, hexDigitsAhead);
      codes |= codesAhead << 16;
      unicode |= unicodeAhead << 16;
      hexDigits |= hexDigitsAhead << 16;
      std::uint32_t escapeCodes = (escaping & inside) << 1;
      std::uint32_t u = escapeCodes & unicode;
      faults |= (escapeCodes & ~codes) | (((u << 1) | (u << 2) | (u << 3) | (u << 4)) & ~hexDigits);
    }
    if (faults != 0) break;
    if (closing != 0) {
      closed = true;
      return p + scan::TrailingZeros(closing) + 1;
    }
    ahead = classified;
    carry = escaped >> 16;
    p += 16;
  }
  // A \u escape's digits in the bytes left are hexadecimal digits, which pass as they are; the
  // byte after a backslash does not.
  return p + carry;
#else
  (void)end;
  (void)closed;
  return p;
#endif
}

}  // namespace

std::string ShowByte(unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (byte) {
    case '\'':
      return "\\'";
    case '\\':
      return "\\\\";
    case 0x07:
      return "\\a";
    case 0x08:
      return "\\b";
    case 0x09:
      return "\\t";
    case 0x0A:
      return "\\n";
    case 0x0B:
      return "\\v";
    case 0x0C:
      return "\\f";
    case 0x0D:
      return "\\r";
    default:
      break;
  }
  if (byte >= 0x20 && byte <= 0x7E) return std::string(1, static_cast<char>(byte));
  if (byte < 0x20 || byte == 0x7F) return {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
  if (byte <= 0xA0 || byte == 0xAD) return {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 15]};
  // The Latin-1 reading of the byte, written in UTF-8.
  return {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
}

namespace {

// The check of one value from `p` on, with `depthAround` containers already open around it. For
// the whole document, whitespace around the value is part of it and nothing may follow; otherwise
// the value starts at `p` and `*valueEnd` receives where it ends.
Fault CheckFrom(const Byte* p, const Byte* const end, ScanKind scan, std::size_t depthAround,
                bool wholeDocument, const Byte** valueEnd, const NumberSink* numbers) {
  auto skipWhitespace = [scan](const Byte* from, const Byte* to) {
    return scan::SkipWhitespace(from, to, scan);
  };
  // The containers open at this moment within the value, innermost last, one bit each (set for
  // an object); `depth` of them, the innermost also kept in `inner` so that the common question
  // needs no memory access.
  std::array<std::uint64_t, kMaxDepth / 64 + 1> open;
  const std::size_t maxDepth = depthAround < kMaxDepth ? kMaxDepth - depthAround : 0;
  std::size_t depth = 0;
  Byte inner = kArray;
  bool inMemberName = false;
  const Byte* valueStart = p;
  auto push = [&](Byte kind) {
    if (depth % 64 == 0) open[depth / 64] = 0;
    std::uint64_t bit = std::uint64_t{1} << (depth % 64);
    open[depth / 64] = kind == kObject ? open[depth / 64] | bit : open[depth / 64] & ~bit;
    ++depth;
    inner = kind;
  };
  auto pop = [&] {
    --depth;
    inner = depth == 0                                           ? kArray
            : (open[(depth - 1) / 64] >> ((depth - 1) % 64) & 1) ? kObject
                                                                 : kArray;
  };

  if (!wholeDocument) goto value_here;
value:
  p = skipWhitespace(p, end);
value_here:
  if (p == end) return kUnexpectedEnd;
  valueStart = p;
  switch (*p) {
    case '{':
      if (depth == maxDepth) return Invalid(*p, "exceeded max depth");
      push(kObject);
      p = skipWhitespace(p + 1, end);
      if (p == end) return kUnexpectedEnd;
      if (*p == '}') {
        pop();
        ++p;
        goto after_value;
      }
      goto member_name;
    case '[':
      if (depth == maxDepth) return Invalid(*p, "exceeded max depth");
      push(kArray);
      p = skipWhitespace(p + 1, end);
      if (p == end) return kUnexpectedEnd;
      if (*p == ']') {
        pop();
        ++p;
        goto after_value;
      }
      goto value;
    case '"':
      ++p;
      goto string;
    case '-':
      ++p;
      if (p == end) return Invalid(' ', "in numeric literal");
      if (!IsDigit(*p)) return Invalid(*p, "in numeric literal");
      goto number;
    case 't':
    case 'f':
    case 'n': {
      // The letters still to come, each with the phrase for a wrong byte in its place.
      static constexpr const char* kTrue[] = {"in literal true (expecting 'r')",
                                              "in literal true (expecting 'u')",
                                              "in literal true (expecting 'e')"};
      static constexpr const char* kFalse[] = {
          "in literal false (expecting 'a')", "in literal false (expecting 'l')",
          "in literal false (expecting 's')", "in literal false (expecting 'e')"};
      static constexpr const char* kNull[] = {"in literal null (expecting 'u')",
                                              "in literal null (expecting 'l')",
                                              "in literal null (expecting 'l')"};
      std::string_view rest = *p == 't' ? "rue" : *p == 'f' ? "alse" : "ull";
      const char* const* phrases = *p == 't' ? kTrue : *p == 'f' ? kFalse : kNull;
      ++p;
      for (std::size_t i = 0; i < rest.size(); ++i, ++p) {
        if (p == end) return Invalid(' ', phrases[i]);
        if (*p != static_cast<Byte>(rest[i])) return Invalid(*p, phrases[i]);
      }
      goto after_value;
    }
    default:
      if (IsDigit(*p)) goto number;
      return Invalid(*p, "looking for beginning of value");
  }

number:  // at the first digit
  if (*p == '0') {
    ++p;
  } else {
    while (p != end && IsDigit(*p)) ++p;
  }
  if (p != end && *p == '.') {
    ++p;
    if (p == end) return Invalid(' ', "after decimal point in numeric literal");
    if (!IsDigit(*p)) return Invalid(*p, "after decimal point in numeric literal");
    while (p != end && IsDigit(*p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end) return Invalid(' ', "in exponent of numeric literal");
    if (!IsDigit(*p)) return Invalid(*p, "in exponent of numeric literal");
    while (p != end && IsDigit(*p)) ++p;
  }
  if (numbers != nullptr)
    numbers->Take(numbers->Context, {reinterpret_cast<const char*>(valueStart),
                                     static_cast<std::size_t>(p - valueStart)});
  goto after_value;

string:  // just past the opening quotation mark
  if (scan == ScanKind::Simd) {
    bool closed = false;
    p = CheckStringBlocks(p, end, closed);
    if (closed) goto string_closed;
  }
  for (;;) {
    p = scan::SkipStringRun(p, end, scan);
    if (p == end) return kUnexpectedEnd;
    Byte c = *p++;
    if (c == '"') break;
    if (c != '\\') return Invalid(c, "in string literal");
    if (p == end) return Invalid(' ', "in string escape code");
    switch (*p++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        for (int i = 0; i < 4; ++i, ++p) {
          if (p == end) return Invalid(' ', "in \\u hexadecimal character escape");
          if (HexValue(*p) < 0) return Invalid(*p, "in \\u hexadecimal character escape");
        }
        break;
      default:
        return Invalid(p[-1], "in string escape code");
    }
  }
string_closed:
  if (!inMemberName) goto after_value;
  // A member name has ended: its colon follows.
  inMemberName = false;
  p = skipWhitespace(p, end);
  if (p == end) return kUnexpectedEnd;
  if (*p != ':') return Invalid(*p, "after object key");
  ++p;
  goto value;

member_name:  // at a byte that must open a member name
  if (*p != '"') return Invalid(*p, "looking for beginning of object key string");
  ++p;
  inMemberName = true;
  goto string;

after_value:
  if (depth == 0) {
    if (!wholeDocument) {
      *valueEnd = p;
      return std::nullopt;
    }
    p = skipWhitespace(p, end);
    if (p != end) return Invalid(*p, "after top-level value");
    return std::nullopt;
  }
  p = skipWhitespace(p, end);
  if (p == end) return kUnexpectedEnd;
  if (inner == kObject) {
    if (*p == ',') {
      p = skipWhitespace(p + 1, end);
      if (p == end) return kUnexpectedEnd;
      goto member_name;
    }
    if (*p == '}') {
      pop();
      ++p;
      goto after_value;
    }
    return Invalid(*p, "after object key:value pair");
  }
  if (*p == ',') {
    ++p;
    goto value;
  }
  if (*p == ']') {
    pop();
    ++p;
    goto after_value;
  }
  return Invalid(*p, "after array element");
}

}  // namespace

Fault CheckDocument(std::string_view document, ScanKind scan) {
  const Byte* p = reinterpret_cast<const Byte*>(document.data());
  return CheckFrom(p, p + document.size(), scan, 0, true, nullptr, nullptr);
}

std::size_t CheckValue(std::string_view text, std::size_t depthAround, ScanKind scan,
                       const NumberSink* numbers) {
  const Byte* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* valueEnd = p;
  if (CheckFrom(p, p + text.size(), scan, depthAround, false, &valueEnd, numbers))
    return kMalformed;
  return static_cast<std::size_t>(valueEnd - p);
}

}  // namespace vault2csv
