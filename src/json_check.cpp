// The well-formedness check of the customer vault document.
//
// The check walks the bytes once, with an explicit stack of open containers instead of
// recursion, so that the deepest document allowed needs no more call stack than a flat one. It
// takes its text a piece at a time: where a piece ends inside a token, the token's step records
// how far it got, and the next piece goes on from there before the walk resumes at full speed. A
// document or a value that is all in memory is the one piece of such a check.
#include "json_check.h"

#include <array>
#include <cstdint>
#include <cstring>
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

[[gnu::always_inline]] inline StringBlocks CheckStringBlocks(const Byte* p, const Byte* end) {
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

// The steps of the check. Each checks one token, or the part of one, from `p` on and gives the
// byte after it; or else nullptr with `halt` saying why: a fault, or the end of the piece of text
// given (`end`) inside the token, with how far the token got.
struct Halt {
  vault2csv::Fault Fault;  // at a fault, whose offending byte is At
  const Byte* At = nullptr;
  Byte Token = 0;  // else the token's progress, kept in JsonCheck's Token and Left
  Byte Left = 0;
};

const Byte* Fail(Halt& halt, const Byte* at, Fault line) {
  halt.Fault = std::move(line);
  halt.At = at;
  return nullptr;
}

const Byte* Cut(Halt& halt, Byte token, Byte left = 0) {
  halt.Token = token;
  halt.Left = left;
  return nullptr;
}

// Where a string stands at a piece's end: in a plain run, at the code after a backslash, or
// before some hexadecimal digits of a \u escape.
enum StringStep : Byte { kRun, kEscapeCode, kHexDigits };

// The last `count` hexadecimal digits of a \u escape.
[[gnu::always_inline]] inline const Byte* CheckHexDigits(const Byte* p, const Byte* end, Byte count,
                                                         Halt& halt) {
  for (; count > 0; --count, ++p) {
    if (p == end) return Cut(halt, kHexDigits, count);
    if (scan::HexDigitValue(*p) < 0)
      return Fail(halt, p, Invalid(*p, "in \\u hexadecimal character escape"));
  }
  return p;
}

// The escape after a backslash, from the byte after the backslash: an escape code, or u and four
// hexadecimal digits.
[[gnu::always_inline]] inline const Byte* CheckEscape(const Byte* p, const Byte* end, Halt& halt) {
  if (p == end) return Cut(halt, kEscapeCode);
  switch (*p) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return p + 1;
    case 'u':
      return CheckHexDigits(p + 1, end, 4, halt);
    default:
      return Fail(halt, p, Invalid(*p, "in string escape code"));
  }
}

// A string, from a byte that no backslash escapes inside it (just past its opening quotation mark,
// say) to just past its closing one. The blocks go first where they can; the rest goes from one
// stop (quotation mark, backslash, control byte) to the next.
[[gnu::always_inline]] inline const Byte* CheckString(const Byte* p, const Byte* end, ScanKind scan,
                                                      Halt& halt) {
  if (scan != ScanKind::Scalar) {
    StringBlocks blocks = CheckStringBlocks(p, end);
    if (blocks.Closed) return blocks.At;
    p = blocks.At;
  }
  for (;;) {
    p = scan::SkipStringRun(p, end, scan);
    if (p == end) return Cut(halt, kRun);
    Byte c = *p++;
    if (c == '"') return p;
    if (c != '\\') return Fail(halt, p - 1, Invalid(c, "in string literal"));
    p = CheckEscape(p, end, halt);
    if (p == nullptr) return nullptr;
  }
}

// The rest of a string that a piece's end cut at `step`, with `digits` digits of a \u escape due.
const Byte* ResumeString(const Byte* p, const Byte* end, ScanKind scan, Byte step, Byte digits,
                         Halt& halt) {
  if (step == kEscapeCode) p = CheckEscape(p, end, halt);
  if (step == kHexDigits) p = CheckHexDigits(p, end, digits, halt);
  return p == nullptr ? nullptr : CheckString(p, end, scan, halt);
}

// Where a number stands at a piece's end: past its minus sign, past its integer part (a lone zero,
// or digits that more may follow), its decimal point, digits of its fraction, its exponent's mark,
// its exponent's sign, or digits of its exponent.
enum NumberStep : Byte {
  kMinus,
  kZero,
  kInteger,
  kPoint,
  kFraction,
  kExponent,
  kExponentSign,
  kExponentDigits
};

// A number from `step` on, one part at a time: the rest of a number that a piece's end cut. An
// integer part, a fraction and an exponent, each with at least one digit; the integer part
// without leading zeros.
const Byte* ResumeNumber(const Byte* p, const Byte* end, Byte step, ScanKind scan, Halt& halt) {
  for (;; ++p) {
    if (step == kInteger || step == kFraction || step == kExponentDigits)
      p = scan::SkipDigits(p, end, scan);
    if (p == end) return Cut(halt, step);
    Byte c = *p;
    switch (step) {
      case kMinus:
        if (!IsDigit(c)) return Fail(halt, p, Invalid(c, "in numeric literal"));
        step = c == '0' ? kZero : kInteger;
        break;
      case kZero:
      case kInteger:
        if (c != '.' && c != 'e' && c != 'E') return p;
        step = c == '.' ? kPoint : kExponent;
        break;
      case kPoint:
        if (!IsDigit(c)) return Fail(halt, p, Invalid(c, "after decimal point in numeric literal"));
        step = kFraction;
        break;
      case kFraction:
        if (c != 'e' && c != 'E') return p;
        step = kExponent;
        break;
      case kExponent:
        if (c == '+' || c == '-') {
          step = kExponentSign;
          break;
        }
        [[fallthrough]];
      case kExponentSign:
        if (!IsDigit(c)) return Fail(halt, p, Invalid(c, "in exponent of numeric literal"));
        step = kExponentDigits;
        break;
      default:  // the exponent's digits end the number
        return p;
    }
  }
}

// A number from its first byte `start` that runs to the piece's end, with no fault before it: how
// far it got, found again one part at a time. Past a minus sign a digit is due, as it is at the
// first byte of a number without one.
[[gnu::cold]] const Byte* CutNumber(const Byte* start, const Byte* end, ScanKind scan, Halt& halt) {
  return ResumeNumber(start + (*start == '-' ? 1 : 0), end, kMinus, scan, halt);
}

// Whether `p` is at a digit.
bool AtDigit(const Byte* p, const Byte* end) { return p != end && IsDigit(*p); }

// The fault of a number whose digit is missing at `p`, unless the piece ends there.
const Byte* MissingDigit(const Byte* start, const Byte* p, const Byte* end, ScanKind scan,
                         const char* context, Halt& halt) {
  if (p == end) return CutNumber(start, end, scan, halt);
  return Fail(halt, p, Invalid(*p, context));
}

// A number, from its minus sign or first digit: an integer part without leading zeros, then
// perhaps a fraction and an exponent, each with at least one digit. A number that runs to the end
// of the piece may go on in the next one: it is cut there.
const Byte* CheckNumber(const Byte* p, const Byte* end, ScanKind scan, Halt& halt) {
  const Byte* start = p;
  if (*p == '-') {
    ++p;
    if (!AtDigit(p, end)) return MissingDigit(start, p, end, scan, "in numeric literal", halt);
  }
  p = *p == '0' ? p + 1 : scan::SkipDigits(p, end, scan);
  if (p != end && *p == '.') {
    ++p;
    if (!AtDigit(p, end))
      return MissingDigit(start, p, end, scan, "after decimal point in numeric literal", halt);
    p = scan::SkipDigits(p, end, scan);
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (!AtDigit(p, end))
      return MissingDigit(start, p, end, scan, "in exponent of numeric literal", halt);
    p = scan::SkipDigits(p, end, scan);
  }
  if (p == end) return CutNumber(start, end, scan, halt);
  return p;
}

// A number from its first byte, where no other value begins (any other byte there is a fault). A
// number goes to `numbers`, when given, once it has passed.
const Byte* CheckNumberValue(const Byte* p, const Byte* end, ScanKind scan,
                             const NumberSink* numbers, Halt& halt) {
  if (*p != '-' && !IsDigit(*p))
    return Fail(halt, p, Invalid(*p, "looking for beginning of value"));
  const Byte* start = p;
  p = CheckNumber(p, end, scan, halt);
  if (p != nullptr && numbers != nullptr)
    numbers->Take(numbers->Context,
                  {reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start)});
  return p;
}

bool IsLiteralStart(Byte c) { return c == 't' || c == 'f' || c == 'n'; }

// The letters of the literal true, false or null that follow its first letter, each with the
// phrase for a wrong byte in its place.
struct LiteralRest {
  std::string_view Letters;
  const char* const* Phrases;
};

LiteralRest RestOfLiteral(Byte first) {
  static constexpr const char* kTrue[] = {"in literal true (expecting 'r')",
                                          "in literal true (expecting 'u')",
                                          "in literal true (expecting 'e')"};
  static constexpr const char* kFalse[] = {
      "in literal false (expecting 'a')", "in literal false (expecting 'l')",
      "in literal false (expecting 's')", "in literal false (expecting 'e')"};
  static constexpr const char* kNull[] = {"in literal null (expecting 'u')",
                                          "in literal null (expecting 'l')",
                                          "in literal null (expecting 'l')"};
  if (first == 't') return {"rue", kTrue};
  if (first == 'f') return {"alse", kFalse};
  return {"ull", kNull};
}

// One of the literals true, false and null, whose first letter is `first`, from its letter `next`
// of those after the first.
const Byte* CheckLiteral(const Byte* p, const Byte* end, Byte first, Byte next, Halt& halt) {
  LiteralRest rest = RestOfLiteral(first);
  // Nearly every literal lies whole in the piece, written right: one comparison of a fixed size
  // passes it (the letters after the first are three, or four for false).
  if (next == 0 && end - p >= 4) {
    if (first == 'f' ? std::memcmp(p, "alse", 4) == 0 : std::memcmp(p, rest.Letters.data(), 3) == 0)
      return p + rest.Letters.size();
  }
  for (Byte i = next; i < rest.Letters.size(); ++i, ++p) {
    if (p == end) return Cut(halt, first, i);
    if (*p != static_cast<Byte>(rest.Letters[i]))
      return Fail(halt, p, Invalid(*p, rest.Phrases[i]));
  }
  return p;
}

// The colon after a member name, from the byte after the name to the first byte of the member's
// value (or the piece's end). A piece that ends before the colon cuts the check there.
[[gnu::always_inline]] inline const Byte* CheckColon(const Byte* p, const Byte* end, ScanKind scan,
                                                     Halt& halt) {
  p = scan::SkipWhitespace(p, end, scan);
  if (p == end) return Cut(halt, 0);
  if (*p != ':') return Fail(halt, p, Invalid(*p, "after object key"));
  return scan::SkipWhitespace(p + 1, end, scan);
}

// The depth of the arrays and objects open, and the innermost one, kept beside their bits so that
// the common question needs no memory access.
struct Nesting {
  std::size_t Depth;
  Byte Inner;
};

void Open(std::uint64_t* bits, Nesting& open, Byte kind) {
  std::uint64_t& word = bits[open.Depth / 64];
  std::uint64_t bit = std::uint64_t{1} << (open.Depth % 64);
  if (open.Depth % 64 == 0) word = 0;
  word = kind == kObject ? word | bit : word & ~bit;
  ++open.Depth;
  open.Inner = kind;
}

void Close(const std::uint64_t* bits, Nesting& open) {
  std::size_t depth = --open.Depth;
  open.Inner =
      depth != 0 && (bits[(depth - 1) / 64] >> ((depth - 1) % 64) & 1) != 0 ? kObject : kArray;
}

// Puts back into `check` where the check of a piece stopped: at `stand`, with the containers
// `open` around it, `atName` saying whether a member name is due, and the progress of a token that
// the piece's end cut; gives `at`, where the piece was passed up to.
const Byte* Pause(JsonCheck& check, Nesting open, bool atName, CheckStand stand, const Byte* at,
                  Byte token = 0, Byte left = 0) {
  check.Depth = open.Depth;
  check.Inner = open.Inner;
  check.AtName = atName;
  check.Stand = stand;
  check.Token = token;
  check.Left = left;
  return at;
}

// The same after a step that gave nullptr: at the fault that `halt` holds, whose byte it gives,
// or else at the piece's end inside a token.
const Byte* Stop(JsonCheck& check, Nesting open, bool atName, Halt& halt, CheckStand stand,
                 const Byte* at) {
  if (halt.Fault) {
    check.Stand = CheckStand::Failed;
    check.Fault = std::move(halt.Fault);
    return halt.At;
  }
  return Pause(check, open, atName, stand, at, halt.Token, halt.Left);
}

// A fault at the byte `p`, which it gives.
const Byte* FailAt(JsonCheck& check, const Byte* p, const char* context) {
  check.Stand = CheckStand::Failed;
  check.Fault = Invalid(*p, context);
  return p;
}

// Where a piece's check stands once the piece before it has been gone on with.
struct Resumed {
  const Byte* At;  // nullptr when the piece ends first (or at a fault)
  CheckStand Stand;
  Nesting Open;
  bool AtName;
  bool AfterValue;
};

// Goes on from where the pieces before left the check, through the rest of a cut token or the
// colon after a member name, to one of the two states of CheckFrom's loop: at the first byte of a
// value or a member name, whitespace passed, or after a value. Kept out of line, so that the
// steps that it shares with the loop are written into the loop itself.
[[gnu::noinline]] Resumed Resume(const JsonCheck& check, const Byte* p, const Byte* end,
                                 ScanKind scan, Halt& halt) {
  Resumed r{p, check.Stand, {check.Depth, check.Inner}, check.AtName, false};
  switch (check.Stand) {
    case CheckStand::ValueStart:
      if (p == end) r.At = nullptr;
      break;
    case CheckStand::Opened:
      if ((p = scan::SkipWhitespace(p, end, scan)) == end) {
        r.At = nullptr;
      } else if (*p == (r.Open.Inner == kObject ? '}' : ']')) {
        Close(check.Bits, r.Open);
        r.At = p + 1;
        r.AfterValue = true;
      } else {
        r.At = p;
        r.AtName = r.Open.Inner == kObject;
      }
      break;
    case CheckStand::String:
      r.At = ResumeString(p, end, scan, check.Token, check.Left, halt);
      r.AfterValue = !r.AtName;
      if (r.At != nullptr && r.AtName) {
        r.AtName = false;
        r.Stand = CheckStand::AfterName;
        r.At = CheckColon(r.At, end, scan, halt);
      }
      break;
    case CheckStand::AfterName:
      r.At = CheckColon(p, end, scan, halt);
      break;
    case CheckStand::Number:
      r.At = ResumeNumber(p, end, check.Token, scan, halt);
      r.AfterValue = true;
      break;
    case CheckStand::Literal:
      r.At = CheckLiteral(p, end, check.Token, check.Left, halt);
      r.AfterValue = true;
      break;
    case CheckStand::AfterValue:
      r.AfterValue = true;
      break;
    default:  // at a value
      r.At = scan::SkipWhitespace(p, end, scan);
      break;
  }
  return r;
}

// After a value: the closing brackets, with whitespace before each, up to a comma, and the
// whitespace after it. Gives the first byte of the next value or member name; or nullptr where the
// check stops first (at the end of the value checked, at a fault or at the piece's end), which
// `check` then records, with the byte where it stopped in `stoppedAt`. Written into both places
// that enter it, so that the loop of CheckFrom has one entry.
[[gnu::always_inline]] inline const Byte* PassAfterValue(JsonCheck& check, Nesting& open,
                                                         bool& atName, bool wholeDocument,
                                                         const Byte* p, const Byte* end,
                                                         ScanKind scan, const Byte*& stoppedAt) {
  for (;;) {
    if (open.Depth == 0) {
      if (!wholeDocument) {
        stoppedAt = Pause(check, open, atName, CheckStand::Complete, p);
        return nullptr;
      }
      p = scan::SkipWhitespace(p, end, scan);
      stoppedAt = p != end ? FailAt(check, p, "after top-level value")
                           : Pause(check, open, atName, CheckStand::AfterValue, end);
      return nullptr;
    }
    p = scan::SkipWhitespace(p, end, scan);
    if (p == end) {
      stoppedAt = Pause(check, open, atName, CheckStand::AfterValue, end);
      return nullptr;
    }
    if (*p == ',') break;
    if (*p != (open.Inner == kObject ? '}' : ']')) {
      stoppedAt = FailAt(
          check, p, open.Inner == kObject ? "after object key:value pair" : "after array element");
      return nullptr;
    }
    Close(check.Bits, open);
    ++p;
  }
  atName = open.Inner == kObject;
  return scan::SkipWhitespace(p + 1, end, scan);
}

// The check of one piece, [p, end), from where `check` stands. Gives the byte where it stopped:
// the piece's end, the byte after the value checked, or the offending byte of a fault; `check`
// then says where it stands.
//
// A loop of two states: at the first byte of a value (or of a member name), whitespace passed,
// and after a value (PassAfterValue). A value that opens an array or an object moves into it;
// after a value, each closing bracket moves out of one, and a comma leads to the next value, or
// member name. Member names and string values are checked at one place, as the one string step.
const Byte* CheckFrom(JsonCheck& check, const Byte* p, const Byte* const end, ScanKind scan,
                      const NumberSink* numbers) {
  auto skipWhitespace = [&](const Byte* from) { return scan::SkipWhitespace(from, end, scan); };
  const std::size_t maxDepth = check.MaxDepth;
  const bool wholeDocument = check.WholeDocument;
  Halt halt;
  // A value check's first piece, the common case, has nothing to go on with.
  Resumed resumed = check.Stand == CheckStand::ValueStart && p != end
                        ? Resumed{p, CheckStand::Value, {0, kArray}, false, false}
                        : Resume(check, p, end, scan, halt);
  if (resumed.At == nullptr)
    return Stop(check, resumed.Open, resumed.AtName, halt, resumed.Stand, end);
  p = resumed.At;
  Nesting open = resumed.Open;
  bool atName = resumed.AtName;
  const Byte* stoppedAt = nullptr;
  if (resumed.AfterValue &&
      (p = PassAfterValue(check, open, atName, wholeDocument, p, end, scan, stoppedAt)) == nullptr)
    return stoppedAt;
  for (;;) {
    // At a value or a member name.
    if (p == end) return Stop(check, open, atName, halt, CheckStand::Value, end);
    if (*p == '"') {
      if ((p = CheckString(p + 1, end, scan, halt)) == nullptr)
        return Stop(check, open, atName, halt, CheckStand::String, end);
      if (atName) {
        atName = false;
        if ((p = CheckColon(p, end, scan, halt)) == nullptr)
          return Stop(check, open, atName, halt, CheckStand::AfterName, end);
        continue;
      }
    } else if (atName) {
      return FailAt(check, p, "looking for beginning of object key string");
    } else if (*p == '[' || *p == '{') {
      if (open.Depth == maxDepth) return FailAt(check, p, "exceeded max depth");
      if (end - p >= 2 && p[1] == *p + 2) {  // {} or [] written together: closed as it opens
        // In an array, so is each one after it with a comma before it and no blank.
        const Byte first = p[0];
        p += 2;
        if (open.Depth > 0 && open.Inner == kArray)
          while (end - p >= 3 && p[0] == ',' && p[1] == first && p[2] == first + 2) p += 3;
        p = PassAfterValue(check, open, atName, wholeDocument, p, end, scan, stoppedAt);
        if (p == nullptr) return stoppedAt;
        continue;
      }
      Byte kind = *p == '{' ? kObject : kArray;
      Open(check.Bits, open, kind);
      p = skipWhitespace(p + 1);
      if (p == end) return Stop(check, open, atName, halt, CheckStand::Opened, end);
      if (*p != (kind == kObject ? '}' : ']')) {
        atName = kind == kObject;
        continue;
      }
      Close(check.Bits, open);
      ++p;
    } else if (IsLiteralStart(*p)) {
      if ((p = CheckLiteral(p + 1, end, *p, 0, halt)) == nullptr)
        return Stop(check, open, atName, halt, CheckStand::Literal, end);
    } else if ((p = CheckNumberValue(p, end, scan, numbers, halt)) == nullptr) {
      return Stop(check, open, atName, halt, CheckStand::Number, end);
    }
    // After a value.
    if ((p = PassAfterValue(check, open, atName, wholeDocument, p, end, scan, stoppedAt)) ==
        nullptr)
      return stoppedAt;
  }
}

// The fault of an input that ends where `check` stands, or nothing when the value is complete
// there. Where a byte of a token is due, the end reads as a space.
Fault EndFault(const JsonCheck& check) {
  switch (check.Stand) {
    case CheckStand::String:
      if (check.Token == kEscapeCode) return Invalid(' ', "in string escape code");
      if (check.Token == kHexDigits) return Invalid(' ', "in \\u hexadecimal character escape");
      return kUnexpectedEnd;
    case CheckStand::Number:
      if (check.Token == kMinus) return Invalid(' ', "in numeric literal");
      if (check.Token == kPoint) return Invalid(' ', "after decimal point in numeric literal");
      if (check.Token == kExponent || check.Token == kExponentSign)
        return Invalid(' ', "in exponent of numeric literal");
      // The number ends with the input, as a value; the same goes then as after any value.
      [[fallthrough]];
    case CheckStand::AfterValue:
      if (check.Depth == 0) return std::nullopt;
      return kUnexpectedEnd;
    case CheckStand::Literal:
      return Invalid(' ', RestOfLiteral(check.Token).Phrases[check.Left]);
    default:
      return kUnexpectedEnd;
  }
}

bool Stopped(const JsonCheck& check) {
  return check.Stand == CheckStand::Complete || check.Stand == CheckStand::Failed;
}

}  // namespace

namespace {

// Sets `check` at the start of a document check, or of a check of a value inside `depthAround`
// open containers; all but the containers' bits, each of which the check sets before it reads it.
void Begin(JsonCheck& check, bool wholeDocument, std::size_t depthAround) {
  check.MaxDepth = depthAround < kMaxDepth ? kMaxDepth - depthAround : 0;
  check.Stand = wholeDocument ? CheckStand::Value : CheckStand::ValueStart;
  check.WholeDocument = wholeDocument;
}

}  // namespace

// The checks that these give have their bits cleared too, so that they may be copied whole.
JsonCheck StartDocumentCheck() {
  JsonCheck check{};
  Begin(check, true, 0);
  return check;
}

JsonCheck StartValueCheck(std::size_t depthAround) {
  JsonCheck check{};
  Begin(check, false, depthAround);
  return check;
}

CheckStep CheckPiece(JsonCheck& check, std::string_view piece, ScanKind scan,
                     const NumberSink* numbers) {
  if (!Stopped(check)) {
    const Byte* p = reinterpret_cast<const Byte*>(piece.data());
    const Byte* stop = CheckFrom(check, p, p + piece.size(), scan, numbers);
    if (!Stopped(check)) return {piece.size(), false, std::nullopt};
    return {static_cast<std::size_t>(stop - p), check.Stand == CheckStand::Complete, check.Fault};
  }
  return {0, check.Stand == CheckStand::Complete, check.Fault};
}

CheckStep FinishCheck(JsonCheck& check) {
  if (!Stopped(check)) {
    check.Fault = EndFault(check);
    check.Stand = check.Fault ? CheckStand::Failed : CheckStand::Complete;
  }
  return {0, check.Stand == CheckStand::Complete, check.Fault};
}

// A check of text that is all in memory is never copied: its bits are not cleared in advance, so
// that the check of a short value touches only the words it uses.
Fault CheckDocument(std::string_view document, ScanKind scan) {
  JsonCheck check;
  Begin(check, true, 0);
  const Byte* p = reinterpret_cast<const Byte*>(document.data());
  CheckFrom(check, p, p + document.size(), scan, nullptr);
  if (!Stopped(check)) check.Fault = EndFault(check);
  return std::move(check.Fault);
}

std::size_t CheckValue(std::string_view text, std::size_t depthAround, ScanKind scan,
                       const NumberSink* numbers) {
  JsonCheck check;
  Begin(check, false, depthAround);
  const Byte* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* stop = CheckFrom(check, p, p + text.size(), scan, numbers);
  if (check.Stand == CheckStand::Complete) return static_cast<std::size_t>(stop - p);
  if (check.Stand == CheckStand::Failed || EndFault(check)) return kMalformed;
  // A number that runs to the end of the text ends there, whole in it.
  if (numbers != nullptr && check.Stand == CheckStand::Number)
    numbers->Take(numbers->Context, text);
  return text.size();
}

}  // namespace vault2csv
