// The decoding of JSON strings: escapes resolved, ill-formed UTF-8 replaced, in a scalar form and,
// on x86-64, a form that copies 16 bytes at a time and one that takes a processor with AVX-512
// 64 bytes at a time (text_avx512.cpp). They resolve what they do not take on their own
// way through one escape path and one sequence path.
#include "json_strings.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "text_kernels.h"
#include "utf8.h"

namespace vault2csv {
namespace {

using Byte = unsigned char;

constexpr std::uint32_t kReplacement = 0xFFFD;

char* PutCodePoint(char* out, std::uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

struct ByteTable {
  Byte Of[256];
};

// The value of each hexadecimal digit; 0xFF for every other byte.
constexpr ByteTable kHexDigits = [] {
  ByteTable table{};
  for (int c = 0; c < 256; ++c)
    table.Of[c] = static_cast<Byte>(scan::HexDigitValue(static_cast<Byte>(c)));
  return table;
}();

// What each byte after a backslash stands for: the letters b, f, n, r and t their control
// bytes, every other byte itself ('u' is looked at before this table).
constexpr ByteTable kEscaped = [] {
  ByteTable table{};
  for (int c = 0; c < 256; ++c) table.Of[c] = static_cast<Byte>(c);
  const char letters[] = "bfnrt", bytes[] = "\b\f\n\r\t";
  for (int i = 0; i < 5; ++i) table.Of[static_cast<Byte>(letters[i])] = static_cast<Byte>(bytes[i]);
  return table;
}();

// The value of the four hexadecimal digits at `s`, or a value above 0xFFFF when one is not.
std::uint32_t FourHexDigits(const Byte* s) {
  std::uint32_t a = kHexDigits.Of[s[0]], b = kHexDigits.Of[s[1]];
  std::uint32_t c = kHexDigits.Of[s[2]], d = kHexDigits.Of[s[3]];
  if ((a | b | c | d) > 0xF) return 0x10000;
  return a << 12 | b << 8 | c << 4 | d;
}

// Where a decoding stands: the next byte of the content to read and the next byte to write.
struct Decoding {
  const Byte* In;
  char* Out;
};

// The escape at `at.In`, a backslash that begins a whole escape of the grammar: its text is
// written and both places move past it.
//   1. A short escape stands for its byte: b, f, n, r and t for their control bytes, any other
//      for itself.
//   2. \u and four hexadecimal digits outside the surrogates stand for that code point.
//   3. A high surrogate with a low-surrogate escape right behind it stands for the pair's code
//      point; any other surrogate, a low one alone included, is one U+FFFD.
Decoding DecodeEscape(Decoding at, const Byte* end) {
  const Byte* s = at.In;
  if (s[1] != 'u') {  // 1
    *at.Out++ = static_cast<char>(kEscaped.Of[s[1]]);
    return {s + 2, at.Out};
  }
  const std::uint32_t value = FourHexDigits(s + 2);
  s += 6;
  if (value < 0xD800 || value > 0xDFFF) return {s, PutCodePoint(at.Out, value)};  // 2
  std::uint32_t low = value <= 0xDBFF && end - s >= 6 && s[0] == '\\' && s[1] == 'u'
                          ? FourHexDigits(s + 2)
                          : 0x10000;
  if (low < 0xDC00 || low > 0xDFFF) return {s, PutCodePoint(at.Out, kReplacement)};  // 3
  return {s + 6, PutCodePoint(at.Out, ((value - 0xD800) << 10) + (low - 0xDC00) + 0x10000)};
}

// The byte at `at.In`, 0x80 or above: the well-formed UTF-8 sequence it begins is copied as it
// stands, and a byte that begins none is one U+FFFD.
Decoding DecodeSequence(Decoding at, const Byte* end) {
  std::size_t length = Utf8SequenceLength(
      {reinterpret_cast<const char*>(at.In), static_cast<std::size_t>(end - at.In)});
  if (length == 0) return {at.In + 1, PutCodePoint(at.Out, kReplacement)};
  std::memcpy(at.Out, at.In, length);
  return {at.In + length, at.Out + length};
}

// Room that a decoding needs beyond three bytes per content byte: the decoding 16 bytes at a
// time writes whole blocks ahead of what it keeps.
constexpr std::size_t kDecodeSlack = 16;

#ifdef VAULT2CSV_SSE2
// The escape at `at.In`, with at least six bytes of content from there on, when it is a short
// escape or a \u escape outside the surrogates (cases 1 and 2 of DecodeEscape): resolved without
// a branch on which one it is. Both readings are made, and masks pick the one of this escape, so
// that a mix of escapes costs no mispredicted branches. Gives nothing for any other escape.
[[gnu::always_inline]] inline std::optional<Decoding> DecodeCommonEscape(Decoding at) {
  const Byte* s = at.In;
  Byte letter = s[1];
  std::uint32_t a = kHexDigits.Of[s[2]], b = kHexDigits.Of[s[3]];
  std::uint32_t c = kHexDigits.Of[s[4]], d = kHexDigits.Of[s[5]];
  std::uint32_t value = a << 12 | b << 8 | c << 4 | d;
  std::uint32_t unicode = letter == 'u';
  std::uint32_t notHex = (a | b | c | d) > 0xF;
  std::uint32_t surrogate = (value >= 0xD800) & (value <= 0xDFFF);
  // Two ones only for a \u escape that is not a plain code point; one test, not two.
  if (unicode + (notHex | surrogate) == 2) return std::nullopt;
  std::uint32_t pickUnicode = 0u - unicode;
  // The three-byte form; the two-byte one is its last two bytes with the lead byte's 0x40 bit
  // added, and the one-byte form is the value.
  std::uint32_t three = 0x8080E0 | value >> 12 | (value << 2 & 0x3F00) | (value << 16 & 0x3F0000);
  std::uint32_t shortForm = static_cast<std::uint32_t>(value < 0x800) << 3;
  std::uint32_t multi = (three >> shortForm) | shortForm << 3;
  std::uint32_t oneByte = 0u - static_cast<std::uint32_t>(value < 0x80);
  std::uint32_t encoded = (value & oneByte) | (multi & ~oneByte);
  std::uint32_t bytes = (encoded & pickUnicode) | (kEscaped.Of[letter] & ~pickUnicode);
  at.Out[0] = static_cast<char>(bytes);
  at.Out[1] = static_cast<char>(bytes >> 8);
  at.Out[2] = static_cast<char>(bytes >> 16);
  return Decoding{
      s + 2 + (4 & pickUnicode),
      at.Out + 1 + ((static_cast<std::uint32_t>(value >= 0x80) + (value >= 0x800)) & pickUnicode)};
}

// The escape at `at.In` when it is a high surrogate's with a low surrogate's escape right
// behind it, the two within the content: their code point, written in four bytes. Gives
// nothing for any other escape.
std::optional<Decoding> DecodeSurrogatePair(Decoding at, const Byte* end) {
  const Byte* s = at.In;
  if (end - s < 12 || s[1] != 'u' || s[6] != '\\' || s[7] != 'u') return std::nullopt;
  const std::uint32_t high = FourHexDigits(s + 2), low = FourHexDigits(s + 8);
  if (high < 0xD800 || high > 0xDBFF || low < 0xDC00 || low > 0xDFFF) return std::nullopt;
  return Decoding{s + 12, PutCodePoint(at.Out, ((high - 0xD800) << 10) + (low - 0xDC00) + 0x10000)};
}
#endif

// What each byte after a backslash begins in the grammar: 0 no escape (a fault), 1 a short
// escape, 2 a \u escape.
constexpr ByteTable kEscapeKinds = [] {
  ByteTable table{};
  for (char c : std::string_view("\"\\/bfnrt")) table.Of[static_cast<Byte>(c)] = 1;
  table.Of[static_cast<Byte>('u')] = 2;
  return table;
}();

// Decodes `content` into `out` (room for three bytes per content byte and kDecodeSlack), 16
// bytes at a time where it can, while it checks what the grammar checks inside a string: no
// byte below 0x20, and only whole escapes of the grammar. Each block is copied whole and the
// output moves on to its first backslash, control byte or byte of 0x80 or above, which is
// resolved there; with the wide kernel, a backslash hands the content to it. Gives the end of what
// it wrote, or nullptr at the first byte the grammar refuses.
char* DecodeChecked(std::string_view content, char* out, ScanKind scan) {
  Decoding at{reinterpret_cast<const Byte*>(content.data()), out};
  const Byte* const end = at.In + content.size();
  while (at.In != end) {
#ifdef VAULT2CSV_SSE2
    if (scan != ScanKind::Scalar && end - at.In >= 16) {
      const __m128i v = scan::Load16(at.In);
      const std::uint32_t stops =
          scan::Mask16(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), v)) |
          scan::Mask16(scan::ControlBytes(v));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at.Out), v);
      if (stops == 0) {
        at = {at.In + 16, at.Out + 16};
        continue;
      }
      const unsigned stop = scan::TrailingZeros(stops);
      at = {at.In + stop, at.Out + stop};
    }
#else
    (void)scan;
#endif
    const Byte b = *at.In;
    if (b < 0x20) return nullptr;
    if (b >= 0x80) {
      at = DecodeSequence(at, end);
      continue;
    }
    if (b != '\\') {
      *at.Out++ = static_cast<char>(b);
      ++at.In;
      continue;
    }
#ifdef VAULT2CSV_X86_KERNELS
    // From an escape on, the wide kernel takes the content 64 bytes at a time, up to a byte of
    // 0x80 or above (left to the blocks above, for text that holds many) or what it does not
    // take on (left to the steps below). A shorter rest, as most texts with an escape or two
    // have, is left to the steps below, which take it faster than a call to the kernel.
    if (scan == ScanKind::Wide && end - at.In >= 64) {
      const wide::BlockDecoding blocks = wide::DecodeStringBlocks(at.In, end, at.Out);
      if (blocks.In != at.In) {
        at = {blocks.In, blocks.Out};
        continue;
      }
    }
#endif
#ifdef VAULT2CSV_SSE2
    // The common escapes, with six bytes of content from the backslash on: a short escape, or a
    // \u escape outside the surrogates, checked by what their decoding looks at.
    if (end - at.In >= 6) {
      const Byte kind = kEscapeKinds.Of[at.In[1]];
      if (kind == 0) return nullptr;
      if (std::optional<Decoding> next = DecodeCommonEscape(at)) {
        at = *next;
        continue;
      }
      if (std::optional<Decoding> next = DecodeSurrogatePair(at, end)) {
        at = *next;
        continue;
      }
    }
#endif
    if (WholeEscapeLength({reinterpret_cast<const char*>(at.In), std::size_t(end - at.In)}) == 0)
      return nullptr;
    at = DecodeEscape(at, end);
  }
  return at.Out;
}

// The length of the longest start of `content` that is its own text (no backslash, and only
// well-formed UTF-8 sequences), checked as DecodeChecked checks; nothing when a byte that the
// grammar refuses comes first.
std::optional<std::size_t> CheckedPlainStart(std::string_view content, ScanKind scan) {
  const Byte* const begin = reinterpret_cast<const Byte*>(content.data());
  const Byte* const end = begin + content.size();
  const Byte* s = begin;
  while (s != end) {
#ifdef VAULT2CSV_SSE2
    if (scan != ScanKind::Scalar && end - s >= 16) {
      const __m128i v = scan::Load16(s);
      const std::uint32_t stops =
          scan::Mask16(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), v)) |
          scan::Mask16(scan::ControlBytes(v));
      if (stops == 0) {
        s += 16;
        continue;
      }
      s += scan::TrailingZeros(stops);
    }
#else
    (void)scan;
#endif
    if (*s < 0x20) return std::nullopt;
    if (*s == '\\') break;
    if (*s < 0x80) {
      ++s;
      continue;
    }
    const std::size_t length =
        Utf8SequenceLength({reinterpret_cast<const char*>(s), static_cast<std::size_t>(end - s)});
    if (length == 0) break;
    s += length;
  }
  return static_cast<std::size_t>(s - begin);
}

}  // namespace

std::optional<Text> DecodeCheckedString(std::string_view content, TextStorage& storage,
                                        ScanKind scan) {
  const std::optional<std::size_t> plain = CheckedPlainStart(content, scan);
  if (!plain) return std::nullopt;
  if (*plain == content.size()) return MakeText(content, storage);
  std::size_t room = *plain + (content.size() - *plain) * 3 + kDecodeSlack;
  char* begin = AllocateText(storage, room);
  std::memcpy(begin, content.data(), *plain);
  char* end = DecodeChecked(content.substr(*plain), begin + *plain, scan);
  if (end == nullptr) {
    ShrinkLastText(storage, room);
    return std::nullopt;
  }
  std::size_t used = static_cast<std::size_t>(end - begin);
  ShrinkLastText(storage, room - used);
  return MakeText({begin, used}, storage);
}

std::size_t WholeEscapeLength(std::string_view rest) {
  const auto* s = reinterpret_cast<const Byte*>(rest.data());
  const Byte kind = rest.size() < 2 ? 0 : kEscapeKinds.Of[s[1]];
  return kind == 1 ? 2 : kind == 2 && rest.size() >= 6 && FourHexDigits(s + 2) <= 0xFFFF ? 6 : 0;
}

void AppendDecodedString(std::string_view content, std::string& out, ScanKind scan) {
  const std::size_t start = out.size();
  out.resize(start + content.size() * 3 + kDecodeSlack);
  char* end = DecodeChecked(content, out.data() + start, scan);
  out.resize(end == nullptr ? start : static_cast<std::size_t>(end - out.data()));
}

}  // namespace vault2csv
