// The decoding of JSON strings: escapes resolved, ill-formed UTF-8 replaced, in a scalar form and,
// on x86-64, a form that copies 16 bytes at a time.
#include "json_strings.h"

#include <cstdint>
#include <cstring>

namespace vault2csv {
namespace {

using Byte = unsigned char;

constexpr int HexValue(Byte c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto* s = reinterpret_cast<const Byte*>(bytes.data());
  Byte c = s[0];
  if (c < 0x80) return 1;
  std::size_t length;
  Byte low = 0x80, high = 0xBF;  // the range allowed for the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  if (s[1] < low || s[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  return length;
}

bool IsWellFormedUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<Byte>(bytes[i]) < 0x80) {
      ++i;
      // Long runs of ASCII text pass eight bytes at a time.
      while (bytes.size() - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (word & 0x8080808080808080u) break;
        i += 8;
      }
      continue;
    }
    std::size_t length = Utf8SequenceLength(bytes.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

namespace {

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

constexpr std::uint32_t kReplacement = 0xFFFD;

// The value of the \u escape at `s`, or -1 when `s` holds none.
long UnicodeEscape(const Byte* s, const Byte* end) {
  if (end - s < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  long value = 0;
  for (int i = 2; i < 6; ++i) {
    int digit = HexValue(s[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The first backslash or byte of 0x80 or above at or after `s`, or `end`; found eight bytes at
// a time while no word holds one.
const Byte* AsciiRunEnd(const Byte* s, const Byte* end) {
  while (end - s >= 8) {
    std::uint64_t word;
    std::memcpy(&word, s, 8);
    std::uint64_t backslashes = word ^ 0x5C5C5C5C5C5C5C5Cu;
    std::uint64_t stops = ((backslashes - 0x0101010101010101u) & ~backslashes) | word;
    if (stops & 0x8080808080808080u) break;
    s += 8;
  }
  while (s != end && *s < 0x80 && *s != '\\') ++s;
  return s;
}

// Decodes a string's content into `out`, which has room for three bytes per content byte: no
// rule makes more of one byte than that. Gives the end of what it wrote.
char* DecodeInto(std::string_view content, char* out) {
  const Byte* s = reinterpret_cast<const Byte*>(content.data());
  const Byte* const end = s + content.size();
  while (s != end) {
    Byte c = *s;
    if (c == '\\' && end - s >= 2) {
      switch (s[1]) {
        case 'b':
          *out++ = '\b';
          s += 2;
          continue;
        case 'f':
          *out++ = '\f';
          s += 2;
          continue;
        case 'n':
          *out++ = '\n';
          s += 2;
          continue;
        case 'r':
          *out++ = '\r';
          s += 2;
          continue;
        case 't':
          *out++ = '\t';
          s += 2;
          continue;
        case 'u':
          break;
        default:
          *out++ = static_cast<char>(s[1]);
          s += 2;
          continue;
      }
      long value = UnicodeEscape(s, end);
      if (value < 0) {  // cannot happen in a checked document; keep the byte
        *out++ = static_cast<char>(c);
        ++s;
        continue;
      }
      s += 6;
      if (value < 0xD800 || value > 0xDFFF) {
        out = PutCodePoint(out, static_cast<std::uint32_t>(value));
        continue;
      }
      // A high surrogate pairs only with a low-surrogate escape right behind it; anything
      // else, and a low surrogate on its own, is one replacement character.
      long low = value <= 0xDBFF ? UnicodeEscape(s, end) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        s += 6;
        std::uint32_t cp = ((static_cast<std::uint32_t>(value) - 0xD800) << 10) +
                           (static_cast<std::uint32_t>(low) - 0xDC00) + 0x10000;
        out = PutCodePoint(out, cp);
      } else {
        out = PutCodePoint(out, kReplacement);
      }
      continue;
    }
    if (c < 0x80 && c != '\\') {
      // A run of ASCII bytes other than the backslash is copied whole.
      const Byte* run = AsciiRunEnd(s + 1, end);
      std::memcpy(out, s, static_cast<std::size_t>(run - s));
      out += run - s;
      s = run;
      continue;
    }
    if (c < 0x80) {
      *out++ = static_cast<char>(c);
      ++s;
      continue;
    }
    std::size_t length = Utf8SequenceLength(
        std::string_view(reinterpret_cast<const char*>(s), static_cast<std::size_t>(end - s)));
    if (length == 0) {
      out = PutCodePoint(out, kReplacement);
      ++s;
      continue;
    }
    for (std::size_t i = 0; i < length; ++i) *out++ = static_cast<char>(s[i]);
    s += length;
  }
  return out;
}

// Room that a decoding needs beyond three bytes per content byte: the decoding 16 bytes at a
// time writes whole blocks ahead of what it keeps.
constexpr std::size_t kDecodeSlack = 16;

#ifdef VAULT2CSV_SSE2
struct ByteTable {
  Byte Of[256];
};

// The value of each hexadecimal digit; 0xFF for every other byte.
constexpr ByteTable kHexDigits = [] {
  ByteTable table{};
  for (int c = 0; c < 256; ++c) table.Of[c] = static_cast<Byte>(HexValue(static_cast<Byte>(c)));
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

// The same decoding, 16 bytes at a time: each block is copied whole and the output moves on to
// its first backslash or byte of 0x80 or above, which is resolved there. A short escape and a
// \u escape outside the surrogates are both resolved without a branch on which one it is;
// surrogates, sequences of bytes above 0x7F and escapes near the end take the longer way.
char* DecodeIntoBlocks(std::string_view content, char* out) {
  const Byte* s = reinterpret_cast<const Byte*>(content.data());
  const Byte* const end = s + content.size();
  while (s != end) {
    std::uint32_t stops;
    if (end - s >= 16) {
      stops = scan::BackslashesAndHighBytes16(s);
      std::memcpy(out, s, 16);
    } else {  // the last bytes, read from a copy; a stop marks the end
      Byte last[16] = {};
      std::size_t rest = static_cast<std::size_t>(end - s);
      std::memcpy(last, s, rest);
      stops = scan::BackslashesAndHighBytes16(last) | 1u << rest;
      std::memcpy(out, last, 16);
    }
    if (stops == 0) {
      s += 16;
      out += 16;
      continue;
    }
    unsigned at = scan::TrailingZeros(stops);
    s += at;
    out += at;
    if (s == end) break;
    if (*s >= 0x80) {
      std::size_t length = Utf8SequenceLength(
          std::string_view(reinterpret_cast<const char*>(s), static_cast<std::size_t>(end - s)));
      if (length == 0) {
        out = PutCodePoint(out, kReplacement);
        ++s;
      } else {
        std::memcpy(out, s, length);
        out += length;
        s += length;
      }
      continue;
    }
    if (end - s >= 6) {
      Byte letter = s[1];
      std::uint32_t a = kHexDigits.Of[s[2]], b = kHexDigits.Of[s[3]];
      std::uint32_t c = kHexDigits.Of[s[4]], d = kHexDigits.Of[s[5]];
      std::uint32_t value = a << 12 | b << 8 | c << 4 | d;
      std::uint32_t unicode = letter == 'u';
      std::uint32_t notHex = (a | b | c | d) > 0xF;
      std::uint32_t surrogate = (value >= 0xD800) & (value <= 0xDFFF);
      // Two ones only for a \u escape that is not a plain code point; one test, not two.
      if (unicode + (notHex | surrogate) != 2) {
        // Both readings are made, and masks pick the one of this escape, so that a mix of
        // escapes costs no mispredicted branches.
        std::uint32_t pickUnicode = 0u - unicode;
        // The three-byte form; the two-byte one is its last two bytes with the lead byte's
        // 0x40 bit added, and the one-byte form is the value.
        std::uint32_t three =
            0x8080E0 | value >> 12 | (value << 2 & 0x3F00) | (value << 16 & 0x3F0000);
        std::uint32_t shortForm = static_cast<std::uint32_t>(value < 0x800) << 3;
        std::uint32_t multi = (three >> shortForm) | shortForm << 3;
        std::uint32_t oneByte = 0u - static_cast<std::uint32_t>(value < 0x80);
        std::uint32_t encoded = (value & oneByte) | (multi & ~oneByte);
        std::uint32_t bytes = (encoded & pickUnicode) | (kEscaped.Of[letter] & ~pickUnicode);
        out[0] = static_cast<char>(bytes);
        out[1] = static_cast<char>(bytes >> 8);
        out[2] = static_cast<char>(bytes >> 16);
        out += 1 + ((static_cast<std::uint32_t>(value >= 0x80) + (value >= 0x800)) & pickUnicode);
        s += 2 + (4 & pickUnicode);
        continue;
      }
    }
    if (end - s < 2) {  // a backslash at the very end: kept as it is
      *out++ = '\\';
      ++s;
      continue;
    }
    if (s[1] != 'u') {
      *out++ = static_cast<char>(kEscaped.Of[s[1]]);
      s += 2;
      continue;
    }
    std::uint32_t value = end - s >= 6 ? FourHexDigits(s + 2) : 0x10000;
    if (value > 0xFFFF) {  // cannot happen in a checked document; keep the byte
      *out++ = '\\';
      ++s;
      continue;
    }
    s += 6;
    if (value < 0xD800 || value > 0xDFFF) {
      out = PutCodePoint(out, value);
      continue;
    }
    std::uint32_t low = value <= 0xDBFF && end - s >= 6 && s[0] == '\\' && s[1] == 'u'
                            ? FourHexDigits(s + 2)
                            : 0x10000;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      s += 6;
      out = PutCodePoint(out, ((value - 0xD800) << 10) + (low - 0xDC00) + 0x10000);
    } else {
      out = PutCodePoint(out, kReplacement);
    }
  }
  return out;
}
#endif

char* Decode(std::string_view content, char* out, ScanKind scan) {
#ifdef VAULT2CSV_SSE2
  if (scan == ScanKind::Simd) return DecodeIntoBlocks(content, out);
#else
  (void)scan;
#endif
  return DecodeInto(content, out);
}

// The length of the longest start of `content` that is its own text: no backslash, and only
// well-formed UTF-8 sequences.
std::size_t PlainStart(std::string_view content, ScanKind scan) {
  const Byte* const begin = reinterpret_cast<const Byte*>(content.data());
  const Byte* const end = begin + content.size();
  const Byte* s = begin;
  auto sequence = [end](const Byte* at) {
    return Utf8SequenceLength(
        std::string_view(reinterpret_cast<const char*>(at), static_cast<std::size_t>(end - at)));
  };
#ifdef VAULT2CSV_SSE2
  if (scan == ScanKind::Simd) {
    while (end - s >= 16) {
      std::uint32_t stops = scan::BackslashesAndHighBytes16(s);
      if (stops == 0) {
        s += 16;
        continue;
      }
      s += scan::TrailingZeros(stops);
      std::size_t length = *s == '\\' ? 0 : sequence(s);
      if (length == 0) return static_cast<std::size_t>(s - begin);
      s += length;
    }
  }
#else
  (void)scan;
#endif
  while ((s = AsciiRunEnd(s, end)) != end) {
    std::size_t length = *s == '\\' ? 0 : sequence(s);
    if (length == 0) break;
    s += length;
  }
  return static_cast<std::size_t>(s - begin);
}

}  // namespace

Text DecodeString(std::string_view content, TextStorage& storage, ScanKind scan) {
  // The plain start is copied as it stands, and only the rest goes through the decoder.
  std::size_t plain = PlainStart(content, scan);
  if (plain == content.size()) return MakeText(content, storage);
  std::size_t room = plain + (content.size() - plain) * 3 + kDecodeSlack;
  char* begin = AllocateText(storage, room);
  std::memcpy(begin, content.data(), plain);
  char* end = Decode(content.substr(plain), begin + plain, scan);
  std::size_t used = static_cast<std::size_t>(end - begin);
  ShrinkLastText(storage, room - used);
  return MakeText({begin, used}, storage);
}

Text DecodeString(std::string_view content, TextStorage& storage) {
  return DecodeString(content, storage, kBestScan);
}

void AppendDecodedString(std::string_view content, std::string& out, ScanKind scan) {
  std::size_t plain = PlainStart(content, scan);
  out.append(content.substr(0, plain));
  if (plain == content.size()) return;
  std::size_t start = out.size();
  out.resize(start + (content.size() - plain) * 3 + kDecodeSlack);
  char* end = Decode(content.substr(plain), out.data() + start, scan);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

void AppendDecodedString(std::string_view content, std::string& out) {
  AppendDecodedString(content, out, kBestScan);
}

}  // namespace vault2csv
