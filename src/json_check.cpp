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

enum Container : Byte { kArray, kObject };

// Checks the content of a string from `p`, just past its opening quotation mark, 16 bytes at a
// time while at least 32 are left (so that an escape that starts in a block can be read whole).
// The escaped bytes of a block are found for the whole block at once, and so is whether each
// escape is well-formed, so that a string full of escapes costs a few instructions per block
// and no branch per escape. Gives the byte past the closing quotation mark, closed, or else the
// byte where the rest is to be checked one stop at a time: near the end of the document, or at
// the start of a block that holds a fault, whose exact place and text the one-at-a-time check
// then gives.
struct StringBlocks {
  const Byte* At;
  bool Closed;
};

StringBlocks CheckStringBlocks(const Byte* p, const Byte* end) {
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
    if (p[first] == '"' && (carry & (1u << first)) == 0) return {p + first + 1, true};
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
    if (closing != 0) return {p + scan::TrailingZeros(closing) + 1, true};
    ahead = classified;
    carry = escaped >> 16;
    p += 16;
  }
  // A \u escape's digits in the bytes left are hexadecimal digits, which pass as they are; the
  // byte after a backslash does not.
  return {p + carry, false};
#else
  (void)end;
  return {p, false};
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

// The steps of the check. Each checks one piece of the document from `p` and gives the byte
// after it, or, at a fault, nullptr with `fault` set to the fault's line.

const Byte* Fail(Fault& fault, Fault line) {
  fault = std::move(line);
  return nullptr;
}

// The escape after a backslash, from the byte after the backslash: an escape code, or u and four
// hexadecimal digits.
const Byte* CheckEscape(const Byte* p, const Byte* end, Fault& fault) {
  if (p == end) return Fail(fault, Invalid(' ', "in string escape code"));
  switch (*p++) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return p;
    case 'u':
      for (int i = 0; i < 4; ++i, ++p) {
        if (p == end) return Fail(fault, Invalid(' ', "in \\u hexadecimal character escape"));
        if (scan::HexDigitValue(*p) < 0)
          return Fail(fault, Invalid(*p, "in \\u hexadecimal character escape"));
      }
      return p;
    default:
      return Fail(fault, Invalid(p[-1], "in string escape code"));
  }
}

// A string, from just past its opening quotation mark to just past its closing one. The blocks
// go first where they can; the rest goes from one stop (quotation mark, backslash, control
// byte) to the next.
const Byte* CheckString(const Byte* p, const Byte* end, ScanKind scan, Fault& fault) {
  if (scan != ScanKind::Scalar) {
    StringBlocks blocks = CheckStringBlocks(p, end);
    if (blocks.Closed) return blocks.At;
    p = blocks.At;
  }
  for (;;) {
    p = scan::SkipStringRun(p, end, scan);
    if (p == end) return Fail(fault, kUnexpectedEnd);
    Byte c = *p++;
    if (c == '"') return p;
    if (c != '\\') return Fail(fault, Invalid(c, "in string literal"));
    p = CheckEscape(p, end, fault);
    if (p == nullptr) return nullptr;
  }
}

// Whether `p` is at a digit.
bool AtDigit(const Byte* p, const Byte* end) { return p != end && IsDigit(*p); }

// The fault of a number whose digit is missing at `p`: it names what stands there instead (a
// space for the end of the document).
const Byte* MissingDigit(const Byte* p, const Byte* end, const char* context, Fault& fault) {
  return Fail(fault, Invalid(p == end ? ' ' : *p, context));
}

// A number, from its minus sign or first digit: an integer part without leading zeros, then
// perhaps a fraction and an exponent, each with at least one digit.
const Byte* CheckNumber(const Byte* p, const Byte* end, ScanKind scan, Fault& fault) {
  if (*p == '-') {
    ++p;
    if (!AtDigit(p, end)) return MissingDigit(p, end, "in numeric literal", fault);
  }
  p = *p == '0' ? p + 1 : scan::SkipDigits(p, end, scan);
  if (p != end && *p == '.') {
    ++p;
    if (!AtDigit(p, end))
      return MissingDigit(p, end, "after decimal point in numeric literal", fault);
    p = scan::SkipDigits(p, end, scan);
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (!AtDigit(p, end)) return MissingDigit(p, end, "in exponent of numeric literal", fault);
    p = scan::SkipDigits(p, end, scan);
  }
  return p;
}

// One of the literals true, false and null, from its first letter.
const Byte* CheckLiteral(const Byte* p, const Byte* end, Fault& fault) {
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
    if (p == end) return Fail(fault, Invalid(' ', phrases[i]));
    if (*p != static_cast<Byte>(rest[i])) return Fail(fault, Invalid(*p, phrases[i]));
  }
  return p;
}

// A number or one of the literals, from its first byte. A number goes to `numbers`, when given,
// once it has passed.
const Byte* CheckNumberOrLiteral(const Byte* p, const Byte* end, ScanKind scan,
                                 const NumberSink* numbers, Fault& fault) {
  if (*p == 't' || *p == 'f' || *p == 'n') return CheckLiteral(p, end, fault);
  if (*p != '-' && !IsDigit(*p)) return Fail(fault, Invalid(*p, "looking for beginning of value"));
  const Byte* start = p;
  p = CheckNumber(p, end, scan, fault);
  if (p != nullptr && numbers != nullptr)
    numbers->Take(numbers->Context,
                  {reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start)});
  return p;
}

// The colon after a member name, from the byte after the name to the first byte of the member's
// value.
const Byte* CheckColon(const Byte* p, const Byte* end, ScanKind scan, Fault& fault) {
  p = scan::SkipWhitespace(p, end, scan);
  if (p == end) return Fail(fault, kUnexpectedEnd);
  if (*p != ':') return Fail(fault, Invalid(*p, "after object key"));
  return scan::SkipWhitespace(p + 1, end, scan);
}

// The arrays and objects open at one moment within the value being checked, innermost last, one
// bit each (set for an object). The innermost is also kept in `Inner`, so that the common
// question needs no memory access. The bits are not cleared in advance: a check of a short value
// touches only the words it uses.
struct OpenContainers {
  std::array<std::uint64_t, kMaxDepth / 64 + 1> Bits;
  std::size_t Depth = 0;
  Byte Inner = kArray;
};

void Open(OpenContainers& open, Byte kind) {
  std::uint64_t& word = open.Bits[open.Depth / 64];
  std::uint64_t bit = std::uint64_t{1} << (open.Depth % 64);
  if (open.Depth % 64 == 0) word = 0;
  word = kind == kObject ? word | bit : word & ~bit;
  ++open.Depth;
  open.Inner = kind;
}

void Close(OpenContainers& open) {
  std::size_t depth = --open.Depth;
  open.Inner =
      depth != 0 && (open.Bits[(depth - 1) / 64] >> ((depth - 1) % 64) & 1) != 0 ? kObject : kArray;
}

// The check of one value from `p` on, with `depthAround` containers already open around it. For
// the whole document, whitespace around the value is part of it and nothing may follow; otherwise
// the value starts at `p` and `*valueEnd` receives where it ends.
//
// A loop of two states: at the first byte of a value (or of a member name), whitespace passed,
// and after a value. A value that opens an array or an object moves into it; after a value, each
// closing bracket moves out of one, and a comma leads to the next value, or member name. Member
// names and string values are checked at one place, as the one string step.
Fault CheckFrom(const Byte* p, const Byte* const end, ScanKind scan, std::size_t depthAround,
                bool wholeDocument, const Byte** valueEnd, const NumberSink* numbers) {
  auto skipWhitespace = [&](const Byte* from) { return scan::SkipWhitespace(from, end, scan); };
  const std::size_t maxDepth = depthAround < kMaxDepth ? kMaxDepth - depthAround : 0;
  OpenContainers open;
  Fault fault;
  bool atName = false;  // at a member name rather than a value
  if (wholeDocument) p = skipWhitespace(p);
  for (;;) {
    // At a value or a member name.
    if (p == end) return kUnexpectedEnd;
    if (*p == '"') {
      if ((p = CheckString(p + 1, end, scan, fault)) == nullptr) return fault;
      if (atName) {
        atName = false;
        if ((p = CheckColon(p, end, scan, fault)) == nullptr) return fault;
        continue;
      }
    } else if (atName) {
      return Invalid(*p, "looking for beginning of object key string");
    } else if (*p == '[' || *p == '{') {
      if (open.Depth == maxDepth) return Invalid(*p, "exceeded max depth");
      Byte kind = *p == '{' ? kObject : kArray;
      Open(open, kind);
      p = skipWhitespace(p + 1);
      if (p == end) return kUnexpectedEnd;
      if (*p != (kind == kObject ? '}' : ']')) {
        atName = kind == kObject;
        continue;
      }
      Close(open);
      ++p;
    } else if ((p = CheckNumberOrLiteral(p, end, scan, numbers, fault)) == nullptr) {
      return fault;
    }
    // After a value.
    for (;;) {
      if (open.Depth == 0) {
        if (!wholeDocument) {
          *valueEnd = p;
          return std::nullopt;
        }
        p = skipWhitespace(p);
        if (p != end) return Invalid(*p, "after top-level value");
        return std::nullopt;
      }
      p = skipWhitespace(p);
      if (p == end) return kUnexpectedEnd;
      if (*p == ',') break;
      if (*p != (open.Inner == kObject ? '}' : ']'))
        return Invalid(
            *p, open.Inner == kObject ? "after object key:value pair" : "after array element");
      Close(open);
      ++p;
    }
    p = skipWhitespace(p + 1);
    atName = open.Inner == kObject;
  }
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
