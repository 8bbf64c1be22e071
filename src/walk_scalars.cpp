// Numbers and literals as the document walk follows them: byte by byte from the first byte of
// their run, across windows, with the phrase of each fault; a merchant-defined number is gathered
// and told whether it fits a double.
#include <bit>
#include <cstring>
#include <new>
#include <string_view>

#include "member_names.h"
#include "walk_steps.h"

namespace vault2csv::walk {
namespace {

constexpr std::string_view kLiterals[] = {"true", "false", "null"};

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

// The first byte from `p` to `to` that is no digit (or `to`): eight bytes at a time while all
// are digits.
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

const char* PointOrExponent(DocumentWalk& w, Byte b, bool pointAllowed) {
  if (pointAllowed && b == '.') {
    w.Scalar = ScalarPlace::AfterPoint;
  } else if (b == 'e' || b == 'E') {
    w.Scalar = ScalarPlace::AfterExponentMark;
  } else {
    return kEnded;
  }
  return kTaken;
}

// The end of a short number, -?(0|[1-9][0-9]*)(.[0-9]+)? and the byte after it within the
// eight bytes at `at`, found from the word's non-digits at once; else 0 (the number is longer,
// has an exponent, or is none: the byte-wise steps tell).
std::size_t ShortNumberEnd(const Byte* bytes, std::size_t at) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  std::uint64_t word;
  std::memcpy(&word, bytes + at, 8);
  // The high bit of each byte that is no digit: its low seven bits minus '0' above 9, or a byte
  // of 0x80 and above; no carry crosses a byte.
  const std::uint64_t offsets = word ^ (kOnes * '0');
  std::uint64_t others = (((offsets & ~kHighs) + kOnes * 0x76) | offsets) & kHighs;
  const unsigned sign = bytes[at] == '-';
  others &= ~(std::uint64_t{sign} << 7);
  if (others == 0) return 0;
  unsigned end = static_cast<unsigned>(std::countr_zero(others)) / 8;
  if (end == sign || (bytes[at + sign] == '0' && end != sign + 1)) return 0;
  if (bytes[at + end] == '.') {
    others &= others - 1;
    const unsigned fractionEnd =
        others == 0 ? 0 : static_cast<unsigned>(std::countr_zero(others)) / 8;
    if (fractionEnd <= end + 1) return 0;
    end = fractionEnd;
  }
  return EndsRun(bytes[at + end]) ? at + end : 0;
}

}  // namespace

std::size_t NumberEnd(const Byte* bytes, std::size_t at, std::size_t size, bool& exponent) {
  if (size - at >= 8)
    if (const std::size_t end = ShortNumberEnd(bytes, at); end != 0) return end;
  std::size_t p = at + (bytes[at] == '-');
  if (p == size || !IsDigit(bytes[p])) return 0;
  p = bytes[p] == '0' ? p + 1 : PassDigits(bytes, p, size);
  if (p < size && bytes[p] == '.') {
    const std::size_t fraction = p + 1;
    if ((p = PassDigits(bytes, fraction, size)) == fraction) return 0;
  }
  if (p < size && (bytes[p] == 'e' || bytes[p] == 'E')) {
    exponent = true;
    const std::size_t digits =
        p + 1 + (p + 1 < size && (bytes[p + 1] == '+' || bytes[p + 1] == '-'));
    if ((p = PassDigits(bytes, digits, size)) == digits) return 0;
  }
  return p < size && EndsRun(bytes[p]) ? p : 0;
}

const char* ScalarByte(DocumentWalk& w, Byte b) {
  switch (w.Scalar) {
    case ScalarPlace::AfterMinus:
      if (!IsDigit(b)) return "in numeric literal";
      w.Scalar = b == '0' ? ScalarPlace::AfterZero : ScalarPlace::InInteger;
      return kTaken;
    case ScalarPlace::AfterZero:
      return PointOrExponent(w, b, true);
    case ScalarPlace::InInteger:
      if (IsDigit(b)) return kTaken;
      return PointOrExponent(w, b, true);
    case ScalarPlace::AfterPoint:
      if (!IsDigit(b)) return "after decimal point in numeric literal";
      w.Scalar = ScalarPlace::InFraction;
      return kTaken;
    case ScalarPlace::InFraction:
      if (IsDigit(b)) return kTaken;
      return PointOrExponent(w, b, false);
    case ScalarPlace::AfterExponentMark:
      if (b == '+' || b == '-') {
        w.Scalar = ScalarPlace::AfterExponentSign;
        return kTaken;
      }
      [[fallthrough]];
    case ScalarPlace::AfterExponentSign:
      if (!IsDigit(b)) return "in exponent of numeric literal";
      w.Scalar = ScalarPlace::InExponent;
      return kTaken;
    case ScalarPlace::InExponent:
      return IsDigit(b) ? kTaken : kEnded;
    case ScalarPlace::InLiteral: {
      const std::string_view word = kLiterals[w.Literal];
      if (b != static_cast<Byte>(word[w.LiteralMatched]))
        return LiteralPhrase(w.Literal, w.LiteralMatched);
      if (++w.LiteralMatched == word.size()) w.Scalar = ScalarPlace::LiteralDone;
      return kTaken;
    }
    case ScalarPlace::LiteralDone:
      return kEnded;
  }
  return kEnded;
}

bool FollowScalar(Walker& k, std::size_t start, std::size_t from) {
  DocumentWalk& w = k.W;
  for (std::size_t p = from; p < k.Size; ++p) {
    if (w.Scalar == ScalarPlace::InInteger || w.Scalar == ScalarPlace::InFraction ||
        w.Scalar == ScalarPlace::InExponent) {
      p = PassDigits(k.Bytes, p, k.Size);
      if (p == k.Size) break;
    }
    const char* phrase = ScalarByte(w, k.Bytes[p]);
    if (phrase == kTaken) continue;
    if (phrase != kEnded) return Fail(k, p, phrase);
    if (w.Gathering) {
      std::string_view tail(reinterpret_cast<const char*>(k.Bytes) + start, p - start);
      try {
        if (w.Pending.empty()) {
          TakeMerchantNumber(w, tail);
        } else {
          w.Pending.append(tail);
          TakeMerchantNumber(w, w.Pending);
        }
      } catch (const std::bad_alloc&) {
        GiveUpKeeping(w);
      }
      w.Gathering = false;
    }
    ValueDone(k);
    if (!EndsRun(k.Bytes[p])) return Fail(k, p, AfterValuePhrase(w));
    return true;
  }
  w.Place = GrammarPlace::InScalar;
  if (w.Gathering) {
    try {
      w.Pending.append(reinterpret_cast<const char*>(k.Bytes) + start, k.Size - start);
    } catch (const std::bad_alloc&) {
      GiveUpKeeping(w);
    }
  }
  return true;
}

bool TakeScalar(Walker& k, std::size_t at, Byte b) {
  DocumentWalk& w = k.W;
  ValueKind kind = ValueKind::Number;
  switch (b) {
    case 't':
    case 'f':
    case 'n':
      w.Scalar = ScalarPlace::InLiteral;
      w.Literal = b == 't' ? 0 : b == 'f' ? 1 : 2;
      w.LiteralMatched = 1;
      kind = b == 'n' ? ValueKind::Null : ValueKind::Bool;
      break;
    case '-':
      w.Scalar = ScalarPlace::AfterMinus;
      break;
    case '0':
      w.Scalar = ScalarPlace::AfterZero;
      break;
    default:
      if (!IsDigit(b)) return Fail(k, at, "looking for beginning of value");
      w.Scalar = ScalarPlace::InInteger;
      break;
  }
  w.Gathering = kind == ValueKind::Number && w.Next == ValueRole::MerchantValue && !w.CheckOnly;
  w.Pending.clear();
  StartValue(w, kind, k.Origin + at);
  // A literal or a number that the window holds whole, with the byte after it (one that ends
  // its run), is taken at once (a merchant-defined number without an exponent and too short to
  // reach 10^308 fits a double).
  std::size_t from = at + 1;
  if (kind == ValueKind::Number) {
    bool exponent = false;
    if (const std::size_t end = NumberEnd(k.Bytes, at, k.Size, exponent); end != 0) {
      try {
        if (w.Gathering && (exponent || end - at >= kShortNumber))
          TakeMerchantNumber(w, {reinterpret_cast<const char*>(k.Bytes) + at, end - at});
      } catch (const std::bad_alloc&) {
        GiveUpKeeping(w);
      }
      w.Gathering = false;
      ValueDone(k);
      return true;
    }
  } else if (w.Scalar == ScalarPlace::InLiteral) {
    if (const std::size_t end = LiteralEnd(k.Bytes, at, k.Size); end != 0) {
      w.Scalar = ScalarPlace::LiteralDone;
      from = end;
      if (EndsRun(k.Bytes[from])) {
        ValueDone(k);
        return true;
      }
    }
  }
  return FollowScalar(k, at, from);
}

}  // namespace vault2csv::walk
