// The JSON grammar over a window's structural index: one resumable state machine that checks
// the document exactly and tells a listener what it meets, knowing nothing of what the document
// means. Between two tokens the grammar stands at a GrammarPlace; each index entry is one token's
// first byte (a structural character, a quotation mark, or the first byte of a run of other
// bytes), judged by that place exactly as a byte-at-a-time check would judge it, since the bytes
// that the index passes over between two entries are blanks. A string takes two entries, its
// quotation marks, and its bytes are looked at only when the index flags it; a number or literal
// is read from its run's first byte.
//
// The listener is a template parameter, so that its calls cost nothing; it hears:
//   Container Open(bool object, std::uint64_t at)  an array or object opens at document offset
//                                                  `at`: Listen to what it holds, or Check it
//                                                  alone (CheckNumbers: and its numbers must fit
//                                                  a double); a checked container is walked by
//                                                  the same machine with a listener that keeps
//                                                  nothing, and CheckedDone() follows its close
//   void Empty(bool object, std::uint64_t at)     an empty array or object, as Open and Close
//   void Close(std::uint64_t at)                   the innermost container listened to closes at
//   `at` void Name(std::string_view content, bool plain, bool tooLong)
//                                                  a member name, as it stands between its
//                                                  quotation marks (plain: its own text); tooLong:
//                                                  it was longer than any name a listener looks
//                                                  for, and its content is not given
//   bool KeepsString()                             whether the string value that begins is kept
//   bool String(std::string_view content, bool plain)
//                                                  a string value; a kept one that is not plain
//                                                  is checked by its decoding, and false says that
//                                                  it holds a fault (which the grammar then names)
//   void StringPiece(std::string_view bytes)       the bytes of a kept string that a window's end
//                                                  cuts, piece by piece; LongString() then ends it
//   void LongString()                              the string whose pieces came ends (checked)
//   bool WantsNumberText()                         whether the number that begins is told with
//                                                  its text
//   void Number(std::string_view text)             a number (its text when wanted, else empty)
//   void Literal(bool null)                        true, false or null
//   bool StopAtComma(std::uint64_t after)          a comma of the top-level array: true stops
//                                                  the walk just after it
// and a listener for the values only checked needs nothing but Number and the constant kChecks.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "structural_index.h"

namespace vault2csv {

/// The most arrays and objects that may be open at one moment.
inline constexpr std::size_t kMaxNesting = 10000;

/// Where the grammar stands between two tokens, or inside one that a window's end has cut.
enum class GrammarPlace : unsigned char {
  BeginValue,         // a value must begin
  BeginValueOrClose,  // just inside an array: a value, or the bracket that closes it
  BeginKey,           // a member name must begin
  BeginKeyOrClose,    // just inside an object: a member name, or the brace that closes it
  AfterKey,           // after a member name: its colon
  AfterValue,         // after a value: what the innermost container, or the top level, allows
  InString,           // inside a string whose closing quotation mark has not come yet
  InScalar,           // inside a number or literal that may go on in the next window
};

/// Where a number or a literal stands, byte by byte.
enum class ScalarPlace : unsigned char {
  AfterMinus,         // right after a number's leading minus sign
  AfterZero,          // after an integer part that is a lone 0
  InInteger,          // among the digits of an integer part that begins with 1 to 9
  AfterPoint,         // right after the decimal point
  InFraction,         // among the digits after the decimal point
  AfterExponentMark,  // right after e or E
  AfterExponentSign,  // right after the exponent's sign
  InExponent,         // among the exponent's digits
  InLiteral,          // inside true, false or null (Literal, LiteralMatched)
  LiteralDone,        // after a literal's last letter: the next byte must end the value
};

/// Where a string cut by a window's end stands, byte by byte.
enum class StringPlace : unsigned char {
  Text,            // among its ordinary bytes
  AfterBackslash,  // right after a backslash
  InHexDigits,     // among the four digits of a \u escape (HexDigitsLeft of them to come)
};

namespace grammar {

using Byte = unsigned char;

/// What a listener does with an array or object that opens.
enum class Container : unsigned char {
  Listen,        // it hears what the container holds
  Check,         // the container is only checked
  CheckNumbers,  // only checked, and every number in it must fit a double
};

/// A member name gathered across windows longer than this names no field: six bytes for each
/// character of the longest field name, as a \u escape.
inline constexpr std::size_t kLongestRawName = 6 * 32;

/// Everything the grammar knows between two windows: plain data.
struct Grammar {
  GrammarPlace Place = GrammarPlace::BeginValue;
  std::size_t Depth = 0;                                // the arrays and objects open
  std::uint64_t ObjectBits[kMaxNesting / 64 + 1] = {};  // bit d: the container at depth d is an
                                                        // object (else an array)
  // The outermost container only checked (0: none), and whether its numbers must fit a double.
  std::size_t CheckedFrom = 0;
  bool CheckNumbers = false;
  // The token under way at a window's end.
  ScalarPlace Scalar = ScalarPlace::InInteger;
  unsigned char Literal = 0;         // 0 true, 1 false, 2 null
  unsigned char LiteralMatched = 0;  // its letters read
  StringPlace String = StringPlace::Text;
  unsigned char HexDigitsLeft = 0;
  bool StringIsName = false;  // the string under way is a member name
  bool Gathering = false;     // its bytes are gathered: a name's or a number's in Pending, a kept
                              // string's by the listener
  bool PendingTooLong = false;
  std::string Pending;
  // The first fault: its line and the document offset of the byte it names (the input's length
  // for a fault of its end).
  std::optional<std::string> Fault;
  std::uint64_t FaultAt = 0;
};

/// A window being walked: its bytes and their index, from entry Next on.
struct Window {
  const Byte* Bytes;
  std::size_t Size;
  const std::uint32_t* Index;
  std::uint64_t Origin;  // the document offset of its first byte
  std::size_t Next = 0;  // the index entry to take next
};

/// How a walk over a window stopped.
enum class Walked : unsigned char {
  Ended,     // at the window's end
  Fault,     // at the document's first fault (Grammar::Fault)
  Returned,  // the outermost container only checked has closed (the checking walk's end)
  Stopped,   // just after a comma of the top-level array, as the listener asked
};

inline bool IsBlank(Byte b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }
inline bool IsDigit(Byte b) { return b >= '0' && b <= '9'; }

/// Whether `b` ends a run of other bytes in the index: a blank, a structural character or a
/// quotation mark.
inline bool EndsRun(Byte b) {
  return IsBlank(b) || b == '{' || b == '}' || b == '[' || b == ']' || b == ':' || b == ',' ||
         b == '"';
}

inline bool IsObject(const Grammar& g, std::size_t depth) {
  return (g.ObjectBits[depth / 64] >> (depth % 64)) & 1;
}

/// Notes the fault of the byte at `at` in the window, of `phrase`; gives Walked::Fault.
Walked Fail(Grammar& g, const Window& k, std::size_t at, const char* phrase);

/// The phrase of a byte that cannot follow a value where the grammar stands.
const char* AfterValuePhrase(const Grammar& g);

/// What a byte does to the number or literal under way: it belongs to it (kTaken), it does not
/// and the value ended before it (kEnded), or it is a fault of the phrase given.
inline constexpr const char* kTaken = nullptr;
inline constexpr char kEndedMark[] = "";
inline constexpr const char* kEnded = kEndedMark;
const char* ScalarByte(Grammar& g, Byte b);

/// The first byte from `p` to `to` that is no digit (or `to`): eight bytes at a time while all
/// are digits.
std::size_t PassDigits(const Byte* bytes, std::size_t p, std::size_t to);

/// The end of the number at `at`, -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, when the window
/// holds it whole and the byte after it ends its run; else 0.
std::size_t LongNumberEnd(const Byte* bytes, std::size_t at, std::size_t size);

/// The same for a short number, -?(0|[1-9][0-9]*)(.[0-9]+)? and the byte after it within the
/// eight bytes at `at`, found from the word's non-digits at once; else the longer steps tell.
inline std::size_t NumberEnd(const Byte* bytes, std::size_t at, std::size_t size) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  if (size - at < 8) return LongNumberEnd(bytes, at, size);
  std::uint64_t word;
  std::memcpy(&word, bytes + at, 8);
  // The high bit of each byte that is no digit: its low seven bits minus '0' above 9, or a byte
  // of 0x80 and above; no carry crosses a byte.
  const std::uint64_t offsets = word ^ (kOnes * '0');
  std::uint64_t others = (((offsets & ~kHighs) + kOnes * 0x76) | offsets) & kHighs;
  const unsigned sign = bytes[at] == '-';
  others &= ~(std::uint64_t{sign} << 7);
  if (others == 0) return LongNumberEnd(bytes, at, size);
  unsigned end = static_cast<unsigned>(std::countr_zero(others)) / 8;
  if (end == sign || (bytes[at + sign] == '0' && end != sign + 1))
    return LongNumberEnd(bytes, at, size);
  if (bytes[at + end] == '.') {
    others &= others - 1;
    const unsigned fractionEnd =
        others == 0 ? 0 : static_cast<unsigned>(std::countr_zero(others)) / 8;
    if (fractionEnd <= end + 1) return LongNumberEnd(bytes, at, size);
    end = fractionEnd;
  }
  return EndsRun(bytes[at + end]) ? at + end : LongNumberEnd(bytes, at, size);
}

/// The end of the literal that the letter at `at` (t, f or n) begins, when the window holds its
/// letters and the byte after them ends its run; else 0.
inline std::size_t LiteralEnd(const Byte* bytes, std::size_t at, std::size_t size) {
  if (size - at < 6) return 0;
  std::uint32_t word;
  std::memcpy(&word, bytes + at, 4);
  std::uint32_t expected;
  std::memcpy(&expected, bytes[at] == 't' ? "true" : bytes[at] == 'n' ? "null" : "fals", 4);
  if (word != expected) return 0;
  const std::size_t end = at + (bytes[at] == 'f' ? 5 : 4);
  if (bytes[at] == 'f' && bytes[at + 4] != 'e') return 0;
  return EndsRun(bytes[end]) ? end : 0;
}

/// Checks a string's bytes from `from` to `to` from where the string stands (g.String): Fault at
/// the first byte the grammar refuses there, else Ended.
Walked CheckStringBytes(Grammar& g, const Window& k, std::size_t from, std::size_t to);

/// A listener for what is only checked: it hears nothing but the numbers it must see fit a
/// double, which it hands to `note` (a listener that notes what does not fit).
template <class Noter>
struct CheckingListener {
  static constexpr bool kChecks = true;
  Noter& Note;
  bool Numbers;
  Container Open(bool, std::uint64_t) { return Container::Listen; }
  void Empty(bool, std::uint64_t) {}
  void Close(std::uint64_t) {}
  void Name(std::string_view, bool, bool) {}
  bool KeepsString() { return false; }
  bool String(std::string_view, bool) { return true; }
  void StringPiece(std::string_view) {}
  void LongString() {}
  bool WantsNumberText() { return Numbers; }
  void Number(std::string_view text) {
    if (Numbers) Note.CheckedNumber(text);
  }
  void Literal(bool) {}
  void CheckedDone() {}
  bool StopAtComma(std::uint64_t) { return false; }
};

template <class L>
Walked WalkTokens(Grammar& g, L& l, Window& k);

namespace detail {

template <class L>
constexpr bool Checks() {
  if constexpr (requires { L::kChecks; }) {
    return L::kChecks;
  } else {
    return false;
  }
}

// A number or literal has ended at `p` (the byte after it): the listener hears it, and the byte
// must end its run.
template <class L>
Walked ScalarEnded(Grammar& g, L& l, const Window& k, std::size_t start, std::size_t p) {
  if (g.Scalar == ScalarPlace::LiteralDone) {
    l.Literal(g.Literal == 2);
  } else if (g.Gathering) {
    g.Pending.append(reinterpret_cast<const char*>(k.Bytes) + start, p - start);
    l.Number(g.Pending);
  } else {
    l.Number({});
  }
  g.Gathering = false;
  g.Place = GrammarPlace::AfterValue;
  if (p < k.Size && !EndsRun(k.Bytes[p])) return Fail(g, k, p, AfterValuePhrase(g));
  return Walked::Ended;
}

// Follows the number or literal under way byte by byte from `from` in the window, its bytes
// from `start` on gathered when they are; Ended also when the window ends first (g.Place stays
// InScalar).
template <class L>
Walked FollowScalar(Grammar& g, L& l, const Window& k, std::size_t start, std::size_t from) {
  for (std::size_t p = from; p < k.Size; ++p) {
    if (g.Scalar == ScalarPlace::InInteger || g.Scalar == ScalarPlace::InFraction ||
        g.Scalar == ScalarPlace::InExponent) {
      p = PassDigits(k.Bytes, p, k.Size);
      if (p == k.Size) break;
    }
    const char* phrase = ScalarByte(g, k.Bytes[p]);
    if (phrase == kTaken) continue;
    if (phrase != kEnded) return Fail(g, k, p, phrase);
    return ScalarEnded(g, l, k, start, p);
  }
  g.Place = GrammarPlace::InScalar;
  if (g.Gathering) g.Pending.append(reinterpret_cast<const char*>(k.Bytes) + start, k.Size - start);
  return Walked::Ended;
}

// A value that begins with the first byte of a run, at `at`: a number or a literal that the
// window does not hold whole with the byte after it (those the walk takes in line), followed
// byte by byte.
template <class L>
Walked TakeScalar(Grammar& g, L& l, const Window& k, std::size_t at) {
  const Byte b = k.Bytes[at];
  g.Gathering = false;
  switch (b) {
    case 't':
    case 'f':
    case 'n':
      g.Scalar = ScalarPlace::InLiteral;
      g.Literal = b == 't' ? 0 : b == 'f' ? 1 : 2;
      g.LiteralMatched = 1;
      return FollowScalar(g, l, k, at, at + 1);
    case '-':
      g.Scalar = ScalarPlace::AfterMinus;
      break;
    case '0':
      g.Scalar = ScalarPlace::AfterZero;
      break;
    default:
      if (!IsDigit(b)) return Fail(g, k, at, "looking for beginning of value");
      g.Scalar = ScalarPlace::InInteger;
      break;
  }
  g.Gathering = l.WantsNumberText();
  g.Pending.clear();
  return FollowScalar(g, l, k, at, at + 1);
}

// A string cut by the window's end, from `from` in the window: checked, and its bytes gathered
// when they are. The grammar stands InString.
template <class L>
Walked CutString(Grammar& g, L& l, const Window& k, std::size_t from) {
  g.Place = GrammarPlace::InString;
  if (CheckStringBytes(g, k, from, k.Size) == Walked::Fault) return Walked::Fault;
  if (!g.Gathering || from == k.Size) return Walked::Ended;
  const std::string_view bytes(reinterpret_cast<const char*>(k.Bytes) + from, k.Size - from);
  if (!g.StringIsName) {
    l.StringPiece(bytes);
  } else if (g.Pending.size() + bytes.size() > kLongestRawName) {
    g.PendingTooLong = true;
    g.Gathering = false;
  } else {
    g.Pending.append(bytes);
  }
  return Walked::Ended;
}

// The string whose opening quotation mark is at `open`, a member name or a value, when it is
// not plain or not closed in the window (its closing quotation mark is the next index entry
// unless the window ends first).
template <class L>
[[gnu::noinline]] Walked TakeString(Grammar& g, L& l, Window& k, std::size_t open, bool name) {
  const std::uint32_t close = k.Index[k.Next];
  if (close & kIndexEnd) {
    g.String = StringPlace::Text;
    g.StringIsName = name;
    g.PendingTooLong = false;
    g.Pending.clear();
    g.Gathering = name || l.KeepsString();
    return CutString(g, l, k, open + 1);
  }
  ++k.Next;
  const std::size_t end = close & kOffsetBits;
  const std::string_view content(reinterpret_cast<const char*>(k.Bytes) + open + 1, end - open - 1);
  const bool plain = (close & kSlowString) == 0;
  // A kept text is checked by its decoding; where that finds a fault, the check below names it.
  const bool decoded = !plain && !name && l.KeepsString();
  if (!plain && !(decoded && l.String(content, false))) {
    g.String = StringPlace::Text;
    if (CheckStringBytes(g, k, open + 1, end) == Walked::Fault) return Walked::Fault;
    if (g.String == StringPlace::InHexDigits)
      return Fail(g, k, end, "in \\u hexadecimal character escape");
    if (decoded) return Fail(g, k, end, "in string literal");  // not reached: the check refuses
  }
  if (name) {
    l.Name(content, plain, false);
  } else if (!decoded) {
    l.String(content, plain);
  }
  return Walked::Ended;
}

}  // namespace detail

/// Resumes the string or the number or literal that the window before cut, before the first
/// index entry of this window.
template <class L>
Walked ResumeToken(Grammar& g, L& l, Window& k) {
  if (g.Place == GrammarPlace::InScalar) return detail::FollowScalar(g, l, k, 0, 0);
  const std::uint32_t close = k.Index[0];
  if (close & kIndexEnd) return detail::CutString(g, l, k, 0);
  const std::size_t end = close & kOffsetBits;
  if (CheckStringBytes(g, k, 0, end) == Walked::Fault) return Walked::Fault;
  if (g.String == StringPlace::InHexDigits)
    return Fail(g, k, end, "in \\u hexadecimal character escape");
  k.Next = 1;
  g.Place = g.StringIsName ? GrammarPlace::AfterKey : GrammarPlace::AfterValue;
  const std::string_view bytes(reinterpret_cast<const char*>(k.Bytes), end);
  if (g.StringIsName) {
    if (g.Gathering && g.Pending.size() + bytes.size() > kLongestRawName) g.PendingTooLong = true;
    if (!g.PendingTooLong) g.Pending.append(bytes);
    l.Name(g.Pending, false, g.PendingTooLong);
  } else if (g.Gathering) {
    l.StringPiece(bytes);
    l.LongString();
  } else {
    l.String({}, false);
  }
  g.Gathering = false;
  return Walked::Ended;
}

template <class L>
Walked WalkTokens(Grammar& g, L& l, Window& k);

/// Walks the window from where the grammar stands, with the listener `l`: first the token that
/// the window before cut, then the rest, a value only checked with the listener that keeps
/// nothing until it closes.
template <class L>
Walked WalkFrom(Grammar& g, L& l, Window& k) {
  CheckingListener<L> checking{l, g.CheckNumbers};
  if (g.Place == GrammarPlace::InString || g.Place == GrammarPlace::InScalar) {
    const Walked resumed = g.CheckedFrom != 0 ? ResumeToken(g, checking, k) : ResumeToken(g, l, k);
    if (resumed != Walked::Ended) return resumed;
    if (g.Place == GrammarPlace::InString || g.Place == GrammarPlace::InScalar) return resumed;
  }
  if (g.CheckedFrom != 0) {
    const Walked checked = WalkTokens(g, checking, k);
    if (checked != Walked::Returned) return checked;
    l.CheckedDone();
  }
  return WalkTokens(g, l, k);
}

/// Walks the index entries of the window from k.Next to its end entry, with the listener `l`,
/// from where the grammar stands (not inside a token: ResumeToken first). A state machine: one
/// label for each place between two tokens, entered from g.Place, and each token goes straight
/// to the place it leads to. The place, the depth and the next entry are held in locals (the
/// listener's stores could otherwise be taken to change them) and noted in `g` and `k` wherever
/// the walk may stop: at the window's end, a fault, or a token taken out of line.
template <class L>
Walked WalkTokens(Grammar& g, L& l, Window& k) {
  constexpr bool checks = detail::Checks<L>();
  const Byte* const bytes = k.Bytes;
  const std::uint32_t* const index = k.Index;
  const std::uint64_t origin = k.Origin;
  std::size_t n = k.Next;
  std::size_t depth = g.Depth;
  GrammarPlace place = g.Place;
  std::size_t at = 0;
  Byte b = 0;
  Walked walked = Walked::Ended;
  // Takes the next entry into `at` and `b`; false at the end entry.
  auto next = [&] {
    const std::uint32_t entry = index[n];
    if (entry & kIndexEnd) return false;
    ++n;
    at = entry & kOffsetBits;
    b = bytes[at];
    return true;
  };
  // Notes where the walk stands, before it stops or takes a token out of line; `resume` takes
  // back what the out-of-line step left.
  auto note = [&] {
    k.Next = n;
    g.Depth = depth;
    g.Place = place;
  };
  auto resume = [&] {
    n = k.Next;
    depth = g.Depth;
  };
  auto stop = [&] {
    note();
    return Walked::Ended;
  };
  auto fail = [&](const char* phrase) {
    note();
    return Fail(g, k, at, phrase);
  };
  switch (place) {
    case GrammarPlace::BeginValueOrClose:
      goto beginValueOrClose;
    case GrammarPlace::BeginValue:
      goto beginValue;
    case GrammarPlace::BeginKeyOrClose:
      goto beginKeyOrClose;
    case GrammarPlace::BeginKey:
      goto beginKey;
    case GrammarPlace::AfterKey:
      goto afterKey;
    case GrammarPlace::AfterValue:
      goto afterValue;
    case GrammarPlace::InString:
    case GrammarPlace::InScalar:
      return Walked::Ended;  // resumed before the first entry, and only the end entry follows
  }
  return Walked::Ended;

beginValueOrClose:
  place = GrammarPlace::BeginValueOrClose;
  if (!next()) return stop();
  if (b == ']') goto close;
  goto value;

beginValue:
  place = GrammarPlace::BeginValue;
  if (!next()) return stop();
value:
  if (b == '"') {
    // Most strings are plain and closed in the window: then the next entry is below kIndexEnd.
    if (const std::uint32_t end = index[n]; end < kIndexEnd) {
      ++n;
      l.String({reinterpret_cast<const char*>(bytes) + at + 1, end - at - 1}, true);
      goto afterValue;
    }
    note();
    walked = detail::TakeString(g, l, k, at, false);
    if (walked != Walked::Ended) return walked;
    if (g.Place == GrammarPlace::InString) return Walked::Ended;
    resume();
    goto afterValue;
  }
  if (b == '{' || b == '[') {
    if (depth == kMaxNesting) return fail("exceeded max depth");
    const bool object = b == '{';
    // An empty array or object is two structural characters in a row.
    if (const std::uint32_t end = index[n];
        end < kIndexEnd && bytes[end & kOffsetBits] == (object ? '}' : ']')) {
      ++n;
      if constexpr (!checks) l.Empty(object, origin + at);
      goto afterValue;
    }
    ++depth;
    const std::uint64_t bit = std::uint64_t{1} << (depth % 64);
    g.ObjectBits[depth / 64] =
        object ? g.ObjectBits[depth / 64] | bit : g.ObjectBits[depth / 64] & ~bit;
    if constexpr (!checks) {
      const Container way = l.Open(object, origin + at);
      if (way != Container::Listen) {
        // Only checked: by the same machine, with a listener that keeps nothing.
        place = object ? GrammarPlace::BeginKeyOrClose : GrammarPlace::BeginValueOrClose;
        note();
        g.CheckedFrom = depth;
        g.CheckNumbers = way == Container::CheckNumbers;
        CheckingListener<L> checking{l, g.CheckNumbers};
        walked = WalkTokens(g, checking, k);
        if (walked != Walked::Returned) return walked;
        resume();
        l.CheckedDone();
        goto afterValue;
      }
    }
    if (object) goto beginKeyOrClose;
    goto beginValueOrClose;
  }
  // A literal or a number that the window holds whole, with the byte after it, is taken here;
  // any other, out of line.
  if (b == 't' || b == 'f' || b == 'n') {
    if (LiteralEnd(bytes, at, k.Size) != 0) {
      l.Literal(b == 'n');
      goto afterValue;
    }
  } else if (b == '-' || IsDigit(b)) {
    if (const std::size_t end = NumberEnd(bytes, at, k.Size); end != 0) {
      l.Number(l.WantsNumberText()
                   ? std::string_view(reinterpret_cast<const char*>(bytes) + at, end - at)
                   : std::string_view());
      goto afterValue;
    }
  }
  note();
  walked = detail::TakeScalar(g, l, k, at);
  if (walked != Walked::Ended) return walked;
  if (g.Place == GrammarPlace::InScalar) return Walked::Ended;
  resume();
  goto afterValue;

beginKeyOrClose:
  place = GrammarPlace::BeginKeyOrClose;
  if (!next()) return stop();
  if (b == '}') goto close;
  goto key;

beginKey:
  place = GrammarPlace::BeginKey;
  if (!next()) return stop();
key:
  if (b != '"') return fail("looking for beginning of object key string");
  if (const std::uint32_t end = index[n]; end < kIndexEnd) {
    ++n;
    l.Name({reinterpret_cast<const char*>(bytes) + at + 1, end - at - 1}, true, false);
    goto afterKey;
  }
  note();
  walked = detail::TakeString(g, l, k, at, true);
  if (walked != Walked::Ended) return walked;
  if (g.Place == GrammarPlace::InString) return Walked::Ended;
  resume();

afterKey:
  place = GrammarPlace::AfterKey;
  if (!next()) return stop();
  if (b != ':') return fail("after object key");
  goto beginValue;

afterValue:
  place = GrammarPlace::AfterValue;
  if (!next()) return stop();
  if (depth == 0) return fail("after top-level value");
  if (IsObject(g, depth)) {
    if (b == ',') goto beginKey;
    if (b != '}') return fail("after object key:value pair");
  } else {
    if (b == ',') {
      if constexpr (!checks) {
        if (depth == 1 && l.StopAtComma(origin + at + 1)) {
          place = GrammarPlace::BeginValue;
          note();
          return Walked::Stopped;
        }
      }
      goto beginValue;
    }
    if (b != ']') return fail("after array element");
  }
close:
  if constexpr (checks) {
    if (depth == g.CheckedFrom) {
      --depth;
      place = GrammarPlace::AfterValue;
      note();
      g.CheckedFrom = 0;
      return Walked::Returned;
    }
  }
  --depth;
  if constexpr (!checks) l.Close(origin + at);
  goto afterValue;
}

}  // namespace grammar
}  // namespace vault2csv
