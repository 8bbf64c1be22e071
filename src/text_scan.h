// Byte scanning for the hot loops of the reader: whitespace runs, string contents and CSV
// values. Each scan has a portable scalar form and, on x86-64, an SSE2 form that looks at 16
// bytes at a time; the scans that gain from it also have an AVX2 form that looks at 32, chosen
// at run time on processors that have it. Callers choose with a ScanKind so that the tests can
// run every form over the same cases. All forms give the same answers; none reads outside
// [p, end).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VAULT2CSV_SSE2 1
#endif

// The AVX2 forms are compiled for that instruction set function by function, so that the
// program as a whole still runs on any x86-64 processor.
#if defined(VAULT2CSV_SSE2) && (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define VAULT2CSV_AVX2 1
#define VAULT2CSV_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace vault2csv {

enum class ScanKind : unsigned char {
  Scalar,  // one byte at a time, on every processor
  Simd,    // 16 bytes at a time where the processor has SSE2; otherwise the same as Scalar
  Avx2,    // 32 bytes at a time for the long scans; only for a processor that has AVX2
};

/// Whether this processor can run the AVX2 scans (false in a build without them).
inline bool HasAvx2() {
#ifdef VAULT2CSV_AVX2
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

/// The fastest scan this processor can run. Asked once, where a conversion starts, and passed
/// down from there.
inline ScanKind BestScan() {
  if (HasAvx2()) return ScanKind::Avx2;
#ifdef VAULT2CSV_SSE2
  return ScanKind::Simd;
#else
  return ScanKind::Scalar;
#endif
}

namespace scan {

using Byte = unsigned char;

inline bool IsWhitespace(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// The value of a hexadecimal digit, or -1 for any other byte.
constexpr int HexDigitValue(Byte c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Byte classes: bit 1 marks JSON whitespace, bit 2 a byte that a string's plain run stops at
/// (quotation mark, backslash, control byte), bit 4 a byte that makes a CSV value special
/// (comma, quotation mark, line feed, carriage return).
inline constexpr Byte kWhitespaceClass = 1;
inline constexpr Byte kStringStopClass = 2;
inline constexpr Byte kCsvSpecialClass = 4;

struct ByteClasses {
  Byte Of[256];
};

inline constexpr ByteClasses kClasses = [] {
  ByteClasses table{};
  for (int c = 0; c < 256; ++c) {
    Byte bits = 0;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') bits |= kWhitespaceClass;
    if (c == '"' || c == '\\' || c < 0x20) bits |= kStringStopClass;
    if (c == ',' || c == '"' || c == '\n' || c == '\r') bits |= kCsvSpecialClass;
    table.Of[c] = bits;
  }
  return table;
}();

inline unsigned TrailingZeros64(std::uint64_t mask) {
#if defined(__GNUC__) || defined(__clang__)
  return static_cast<unsigned>(__builtin_ctzll(mask));
#else
  unsigned n = 0;
  while ((mask & 1) == 0) {
    mask >>= 1;
    ++n;
  }
  return n;
#endif
}

inline unsigned TrailingZeros(std::uint32_t mask) { return TrailingZeros64(mask); }

#ifdef VAULT2CSV_SSE2
inline __m128i Load16(const Byte* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline std::uint32_t Mask16(__m128i v) { return static_cast<std::uint32_t>(_mm_movemask_epi8(v)); }

// Bytes of `v` at or below 0x1F.
inline __m128i ControlBytes(__m128i v) {
  return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
}
#endif

#ifdef VAULT2CSV_AVX2
/// The AVX2 forms (text_scan_avx2.cpp), for runs too long for a first look of 16 bytes. Each
/// goes 32 bytes at a time and gives the byte it looks for, or the place where fewer than 32
/// bytes are left, from which the caller goes on 16 bytes at a time and then one at a time.
namespace avx2 {
VAULT2CSV_TARGET_AVX2 const Byte* SkipWhitespace(const Byte* p, const Byte* end);
VAULT2CSV_TARGET_AVX2 const Byte* SkipDigits(const Byte* p, const Byte* end);
VAULT2CSV_TARGET_AVX2 const Byte* FindQuoteOrBackslash(const Byte* p, const Byte* end,
                                                       bool& highBytes);
VAULT2CSV_TARGET_AVX2 const Byte* FindStringStop(const Byte* p, const Byte* end, bool& highBytes);
/// From a byte that no backslash escapes: the closing quotation mark, or, where fewer than 32
/// bytes are left, the first byte from there on that no backslash escapes (or `end`).
VAULT2CSV_TARGET_AVX2 const Byte* FindStringEnd(const Byte* p, const Byte* end, bool& highBytes,
                                                bool& escapes);
/// The first block of 32 bytes that holds a comma, a quotation mark, a line feed or a carriage
/// return.
VAULT2CSV_TARGET_AVX2 const Byte* SkipCsvPlain(const Byte* p, const Byte* end);
/// Adds the quotation marks of the blocks it passes to `count`.
VAULT2CSV_TARGET_AVX2 const Byte* CountQuotes(const Byte* p, const Byte* end, std::size_t& count);
}  // namespace avx2
#endif

/// The first byte at or after `p` that is not JSON whitespace, or `end`.
inline const Byte* SkipWhitespace(const Byte* p, const Byte* end, ScanKind kind) {
  if (p == end || !IsWhitespace(*p)) return p;  // most tokens follow no whitespace at all
#ifdef VAULT2CSV_SSE2
  if (kind != ScanKind::Scalar) {
    // A single blank is the most common run; any longer one, such as a line break and an
    // indentation, is looked at 16 bytes at a time, whatever its length, and one that goes on
    // past those, 32 at a time where the processor can.
    if (end - p < 2 || !IsWhitespace(p[1])) return p + 1;
    const __m128i space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t');
    const __m128i lineFeed = _mm_set1_epi8('\n'), carriageReturn = _mm_set1_epi8('\r');
    while (end - p >= 16) {
      __m128i v = Load16(p);
      __m128i white = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab)),
          _mm_or_si128(_mm_cmpeq_epi8(v, lineFeed), _mm_cmpeq_epi8(v, carriageReturn)));
      std::uint32_t other = ~Mask16(white) & 0xFFFFu;
      if (other != 0) return p + TrailingZeros(other);
      p += 16;
#ifdef VAULT2CSV_AVX2
      if (kind == ScanKind::Avx2) {
        p = avx2::SkipWhitespace(p, end);
        kind = ScanKind::Simd;
      }
#endif
    }
  }
#else
  (void)kind;
#endif
  while (p != end && IsWhitespace(*p)) ++p;
  return p;
}

/// The first byte at or after `p` that ends a string's plain run: a quotation mark, a backslash
/// or a byte below 0x20; or `end`.
inline const Byte* SkipStringRun(const Byte* p, const Byte* end, ScanKind kind) {
#ifdef VAULT2CSV_SSE2
  if (kind != ScanKind::Scalar) {
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
      __m128i v = Load16(p);
      __m128i stop = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), ControlBytes(v));
      std::uint32_t mask = Mask16(stop);
      if (mask != 0) return p + TrailingZeros(mask);
      p += 16;
    }
  }
#else
  (void)kind;
#endif
  while (p != end && !(kClasses.Of[*p] & kStringStopClass)) ++p;
  return p;
}

/// The first quotation mark or backslash at or after `p` (and with `StopAtControlBytes`, the
/// first byte below 0x20 too), or `end`; `highBytes` is set when a byte of 0x80 or above was
/// passed on the way.
template <bool StopAtControlBytes>
inline const Byte* FindStringByte(const Byte* p, const Byte* end, bool& highBytes, ScanKind kind) {
#ifdef VAULT2CSV_SSE2
  if (kind != ScanKind::Scalar) {
    // A first look at 16 bytes, where most strings end; a longer one goes on 32 bytes at a time
    // where the processor can.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
      __m128i v = Load16(p);
      __m128i stops = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
      if constexpr (StopAtControlBytes) stops = _mm_or_si128(stops, ControlBytes(v));
      std::uint32_t mask = Mask16(stops);
      std::uint32_t high = Mask16(v);
      if (mask != 0) {
        if (high & (mask ^ (mask - 1))) highBytes = true;  // bits up to the first stop
        return p + TrailingZeros(mask);
      }
      if (high != 0) highBytes = true;
      p += 16;
#ifdef VAULT2CSV_AVX2
      if (kind == ScanKind::Avx2) {
        p = StopAtControlBytes ? avx2::FindStringStop(p, end, highBytes)
                               : avx2::FindQuoteOrBackslash(p, end, highBytes);
        kind = ScanKind::Simd;
      }
#endif
    }
  }
#else
  (void)kind;
#endif
  for (; p != end; ++p) {
    Byte c = *p;
    if (c == '"' || c == '\\' || (StopAtControlBytes && c < 0x20)) return p;
    if (c >= 0x80) highBytes = true;
  }
  return p;
}

/// The first quotation mark or backslash at or after `p`, or `end`; `highBytes` is set when a
/// byte of 0x80 or above was passed on the way.
inline const Byte* FindQuoteOrBackslash(const Byte* p, const Byte* end, bool& highBytes,
                                        ScanKind kind) {
  return FindStringByte<false>(p, end, highBytes, kind);
}

/// The first quotation mark, backslash or byte below 0x20 at or after `p`, or `end`;
/// `highBytes` is set when a byte of 0x80 or above was passed on the way.
inline const Byte* FindStringStop(const Byte* p, const Byte* end, bool& highBytes, ScanKind kind) {
  return FindStringByte<true>(p, end, highBytes, kind);
}

/// Of the backslashes at the bits of `backslashes` (a block of up to 32 bytes, whose first byte
/// a backslash before the block escapes when `carry` is 1), those that escape the byte after
/// them. In a run of backslashes every second one escapes the next, starting with the first;
/// the runs are told apart by the parity of their first bit, which adding that bit to the run
/// clears from the run whole.
inline std::uint64_t EscapingBackslashes(std::uint64_t backslashes, std::uint64_t carry) {
  constexpr std::uint64_t kEven = 0x5555555555555555u, kOdd = 0xAAAAAAAAAAAAAAAAu;
  std::uint64_t runs = backslashes & ~carry;
  std::uint64_t starts = runs & ~(runs << 1);
  std::uint64_t evenRuns = runs & ~(runs + (starts & kEven));
  return (evenRuns & kEven) | (runs & ~evenRuns & kOdd);
}

#ifdef VAULT2CSV_SSE2
inline constexpr unsigned kPassedHighBytes = 1, kPassedEscapes = 2;

/// The closing quotation mark of a string from its first backslash at `p` on, or `end` or where
/// fewer than 16 bytes are left, one byte past that when it is escaped. Blocks of 32 bytes (16
/// near the end): which bytes of a block are escaped is worked out for the whole block at once,
/// so that a string full of escapes costs no more than a plain one.
/// Also gives what it passed (kPassedHighBytes, kPassedEscapes). Kept out of line, so that callers
/// that meet mostly plain strings keep their registers for themselves.
[[gnu::noinline]] inline std::pair<const Byte*, unsigned> FindEscapedStringEnd(const Byte* p,
                                                                               const Byte* end) {
  unsigned passed = 0;
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  std::uint64_t carry = 0;  // 1 when the first byte of the block is escaped
  for (;;) {
    if (end - p < 16) break;
    unsigned width = end - p >= 32 ? 32 : 16;
    __m128i v = Load16(p), isQuote = _mm_cmpeq_epi8(v, quote);
    __m128i w = width == 32 ? Load16(p + 16) : _mm_setzero_si128();
    __m128i isQuoteToo = _mm_cmpeq_epi8(w, quote);
    std::uint64_t stops =
        Mask16(_mm_or_si128(isQuote, _mm_cmpeq_epi8(v, backslash))) |
        std::uint64_t{Mask16(_mm_or_si128(isQuoteToo, _mm_cmpeq_epi8(w, backslash)))} << 16;
    std::uint64_t high = (Mask16(v) | std::uint64_t{Mask16(w)} << 16) & ~carry;
    if (stops == 0) {
      if (high != 0) passed |= kPassedHighBytes;
      carry = 0;
      p += width;
      continue;
    }
    std::uint64_t first = stops & (0 - stops);
    if ((first & ~carry) != 0 && p[TrailingZeros64(first)] == '"') {
      if (high & (first - 1)) passed |= kPassedHighBytes;
      return {p + TrailingZeros64(first), passed};
    }
    std::uint64_t quotes = Mask16(isQuote) | std::uint64_t{Mask16(isQuoteToo)} << 16;
    std::uint64_t backslashes = stops & ~quotes;
    // Bit `width` is the first byte of the next block.
    std::uint64_t escaped = (EscapingBackslashes(backslashes, carry) << 1) | carry;
    std::uint64_t closing = quotes & ~escaped;
    if (closing != 0) {
      std::uint64_t before = (closing & (0 - closing)) - 1;
      if (high & ~escaped & before) passed |= kPassedHighBytes;
      if (backslashes & before) passed |= kPassedEscapes;
      return {p + TrailingZeros64(closing), passed};
    }
    if (high & ~escaped) passed |= kPassedHighBytes;
    if (backslashes != 0) passed |= kPassedEscapes;
    carry = escaped >> width;
    p += width;
  }
  if (carry != 0) {
    if (p == end) return {p, passed};
    ++p;
  }
  return {p, passed};
}
#endif

/// The closing quotation mark of the string whose content begins at `p`, or `end`; the byte
/// after a backslash never closes it. `escapes` is set when a backslash was passed, `highBytes`
/// when a byte of 0x80 or above was passed that did not stand right after a backslash.
inline const Byte* FindStringEnd(const Byte* p, const Byte* end, bool& highBytes, bool& escapes,
                                 ScanKind kind) {
#ifdef VAULT2CSV_SSE2
  if (kind != ScanKind::Scalar) {
    // Up to the first backslash, 16 bytes at a time: most strings hold none. A string that goes
    // on past its first 16 bytes goes on 32 at a time where the processor can.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
      __m128i v = Load16(p);
      std::uint32_t stops =
          Mask16(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      std::uint32_t high = Mask16(v);
      if (stops == 0) {
        if (high != 0) highBytes = true;
        p += 16;
#ifdef VAULT2CSV_AVX2
        if (kind == ScanKind::Avx2) {
          p = avx2::FindStringEnd(p, end, highBytes, escapes);
          kind = ScanKind::Simd;
        }
#endif
        continue;
      }
      if (p[TrailingZeros(stops)] == '"') {
        if (high & ((stops & (0u - stops)) - 1)) highBytes = true;
        return p + TrailingZeros(stops);
      }
#ifdef VAULT2CSV_AVX2
      if (kind == ScanKind::Avx2) {
        p = avx2::FindStringEnd(p, end, highBytes, escapes);
        kind = ScanKind::Simd;
        continue;
      }
#endif
      auto [at, passed] = FindEscapedStringEnd(p, end);
      p = at;
      if (passed & kPassedHighBytes) highBytes = true;
      if (passed & kPassedEscapes) escapes = true;
      if (p == end || *p == '"') return p;
      break;
    }
  }
#else
  (void)kind;
#endif
  for (;;) {
    p = FindQuoteOrBackslash(p, end, highBytes, ScanKind::Scalar);
    if (p == end || *p == '"') return p;
    escapes = true;
    p += p + 1 != end ? 2 : 1;
  }
}

#ifdef VAULT2CSV_SSE2
/// Bit i set when byte i of the 16 at `p` ends a string's plain run: a quotation mark, a
/// backslash or a byte below 0x20.
inline std::uint32_t StringStops16(const Byte* p) {
  __m128i v = Load16(p);
  return Mask16(_mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      ControlBytes(v)));
}

/// The quotation marks, backslashes and bytes below 0x20 among the 16 bytes at `p`, one bit
/// each.
inline void ClassifyString16(const Byte* p, std::uint32_t& quotes, std::uint32_t& backslashes,
                             std::uint32_t& controls) {
  __m128i v = Load16(p);
  quotes = Mask16(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  backslashes = Mask16(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  controls = Mask16(ControlBytes(v));
}

// Bytes of `v` from `low` to `high`.
inline __m128i InRange(__m128i v, char low, char high) {
  __m128i offset = _mm_sub_epi8(v, _mm_set1_epi8(low));
  return _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(static_cast<char>(high - low))), offset);
}

/// Of the 16 bytes at `p`: those that may follow a backslash (", \, /, b, f, n, r, t, u), the
/// letters u, and the hexadecimal digits; one bit each.
inline void ClassifyEscapeCodes16(const Byte* p, std::uint32_t& codes, std::uint32_t& unicode,
                                  std::uint32_t& hexDigits) {
  __m128i v = Load16(p);
  __m128i u = _mm_cmpeq_epi8(v, _mm_set1_epi8('u'));
  __m128i code =
      _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                             _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')),
                                             _mm_cmpeq_epi8(v, _mm_set1_epi8('b')))),
                   _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('f')),
                                             _mm_cmpeq_epi8(v, _mm_set1_epi8('n'))),
                                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('r')),
                                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('t'))),
                                             u)));
  // Upper-case letters fold onto lower-case ones; digits are tested as they stand.
  __m128i hex =
      _mm_or_si128(InRange(v, '0', '9'), InRange(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'f'));
  codes = Mask16(code);
  unicode = Mask16(u);
  hexDigits = Mask16(hex);
}

/// The first byte at or after `p` that is not a digit, or `end`.
inline const Byte* SkipDigits(const Byte* p, const Byte* end, ScanKind kind) {
  // A first look at 16 bytes holds most numbers; the digits of a longer one go on 32 at a time
  // where the processor can.
  if (kind != ScanKind::Scalar) {
    while (end - p >= 16) {
      std::uint32_t other = ~Mask16(InRange(Load16(p), '0', '9')) & 0xFFFFu;
      if (other != 0) return p + TrailingZeros(other);
      p += 16;
#ifdef VAULT2CSV_AVX2
      if (kind == ScanKind::Avx2) {
        p = avx2::SkipDigits(p, end);
        kind = ScanKind::Simd;
      }
#endif
    }
  }
  while (p != end && *p >= '0' && *p <= '9') ++p;
  return p;
}

/// Bit i set when byte i of the 16 at `p` is a backslash or a byte of 0x80 or above.
inline std::uint32_t BackslashesAndHighBytes16(const Byte* p) {
  __m128i v = Load16(p);
  return Mask16(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), v));
}
#else
/// The first byte at or after `p` that is not a digit, or `end`.
inline const Byte* SkipDigits(const Byte* p, const Byte* end, ScanKind) {
  while (p != end && *p >= '0' && *p <= '9') ++p;
  return p;
}
#endif

#ifdef VAULT2CSV_SSE2
/// Bit i set when byte i of `v` is a comma, a quotation mark, a line feed or a carriage return.
inline std::uint32_t CsvSpecials(__m128i v) {
  return Mask16(_mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                   _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')))));
}

/// The same for the 16 bytes at `p`.
inline std::uint32_t CsvSpecials16(const Byte* p) { return CsvSpecials(Load16(p)); }
#endif

/// Whether [p, end) holds a comma, a quotation mark, a line feed or a carriage return.
inline bool HasCsvSpecial(const Byte* p, const Byte* end, ScanKind kind) {
#ifdef VAULT2CSV_AVX2
  if (kind == ScanKind::Avx2 && end - p >= 64) p = avx2::SkipCsvPlain(p, end);
#endif
#ifdef VAULT2CSV_SSE2
  if (kind != ScanKind::Scalar) {
    for (; end - p >= 16; p += 16)
      if (CsvSpecials16(p) != 0) return true;
  }
#else
  (void)kind;
#endif
  Byte seen = 0;
  for (; p != end; ++p) seen |= kClasses.Of[*p];
  return (seen & kCsvSpecialClass) != 0;
}

/// The number of quotation marks in [p, end).
inline std::size_t CountQuotes(const Byte* p, const Byte* end, ScanKind kind) {
  std::size_t count = 0;
#ifdef VAULT2CSV_AVX2
  if (kind == ScanKind::Avx2 && end - p >= 64) p = avx2::CountQuotes(p, end, count);
#endif
#ifdef VAULT2CSV_SSE2
  if (kind != ScanKind::Scalar) {
    // Each quotation mark adds one to its byte lane; the lanes are summed before any can pass
    // 255.
    const __m128i quote = _mm_set1_epi8('"');
    while (end - p >= 16) {
      __m128i lanes = _mm_setzero_si128();
      for (int i = 0; i < 255 && end - p >= 16; ++i, p += 16)
        lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(Load16(p), quote));
      __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
      count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
               static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
    }
  }
#else
  (void)kind;
#endif
  for (; p != end; ++p) count += *p == '"';
  return count;
}

/// Copies [p, end) to `out` with every quotation mark written twice; gives the end of what it
/// wrote. `out` must have room for exactly that.
inline Byte* CopyDoublingQuotes(Byte* out, const Byte* p, const Byte* end, ScanKind kind) {
#ifdef VAULT2CSV_SSE2
  if (kind != ScanKind::Scalar) {
    // Sixteen bytes are copied at once; a block with a quotation mark is taken up to it, and
    // the copy goes on after it. The room for the rest of the value covers every block.
    const __m128i quote = _mm_set1_epi8('"');
    while (end - p >= 16) {
      __m128i v = Load16(p);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      std::uint32_t quotes = Mask16(_mm_cmpeq_epi8(v, quote));
      if (quotes == 0) {
        p += 16;
        out += 16;
        continue;
      }
      unsigned at = TrailingZeros(quotes) + 1;
      p += at;
      out += at;
      *out++ = '"';
    }
  }
#else
  (void)kind;
#endif
  for (; p != end; ++p) {
    *out++ = *p;
    if (*p == '"') *out++ = '"';
  }
  return out;
}

/// Where a look for the end of a JSON value stands between blocks: the brackets open around the
/// place reached, whether that place is inside a string, and whether a backslash inside it
/// escapes the next byte.
struct NestState {
  std::size_t Depth = 0;
  bool InString = false;
  bool Escaped = false;
};

/// The bytes of a block of 32 that matter to nesting, one bit each.
struct NestMasks {
  std::uint32_t Quotes, Backslashes, Opens, Closes;
};

/// Moves `s` over a block of 32 bytes whose brackets do not bring the depth to 0. False, with `s`
/// as it was, for a block whose brackets do, and for one with a backslash outside a string,
/// which the look one byte at a time takes its own way. Which quotation marks are escaped, and
/// so which bytes lie inside strings, is worked out for the whole block at once; the brackets
/// are taken one by one only in a block with as many closing ones as are open around it.
inline bool PassNestedBlock(const NestMasks& m, NestState& s) {
  std::uint64_t carry = s.InString && s.Escaped ? 1 : 0;
  // Bit 32 is the first byte of the next block.
  std::uint64_t escaped = (EscapingBackslashes(m.Backslashes, carry) << 1) | carry;
  // Inside a string: from its opening quotation mark to the byte before its closing one.
  std::uint32_t inside = m.Quotes & ~static_cast<std::uint32_t>(escaped);
  for (unsigned shift = 1; shift < 32; shift *= 2) inside ^= inside << shift;
  if (s.InString) inside = ~inside;
  if ((m.Backslashes & ~inside) != 0) return false;
  std::uint32_t opens = m.Opens & ~inside, closes = m.Closes & ~inside;
  if (static_cast<std::size_t>(std::popcount(closes)) >= s.Depth) {
    std::size_t depth = s.Depth;
    for (std::uint32_t brackets = opens | closes; brackets != 0; brackets &= brackets - 1) {
      if ((closes & brackets & (0u - brackets)) == 0) {
        ++depth;
      } else if (--depth == 0) {
        return false;
      }
    }
  }
  s.Depth = s.Depth - static_cast<std::size_t>(std::popcount(closes)) +
            static_cast<std::size_t>(std::popcount(opens));
  s.InString = (inside >> 31) != 0;
  s.Escaped = (escaped >> 32) != 0;
  return true;
}

#ifdef VAULT2CSV_SSE2
inline void AddNestMasks16(__m128i v, unsigned shift, NestMasks& m) {
  // [ and { are the two bytes that give 0x7B with bit 0x20 set, ] and } the two that give 0x7D.
  __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
  m.Quotes |= Mask16(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))) << shift;
  m.Backslashes |= Mask16(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))) << shift;
  m.Opens |= Mask16(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{'))) << shift;
  m.Closes |= Mask16(_mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))) << shift;
}
#endif

#ifdef VAULT2CSV_AVX2
namespace avx2 {
VAULT2CSV_TARGET_AVX2 const Byte* PassNestedBlocks(const Byte* p, const Byte* end, NestState& s);
}  // namespace avx2
#endif

/// Passes the blocks of 32 bytes from `p` on that PassNestedBlock passes (none for the scalar
/// kind); gives the first block it does not, or where fewer than 32 bytes are left.
inline const Byte* PassNestedBlocks(const Byte* p, const Byte* end, NestState& s, ScanKind kind) {
#ifdef VAULT2CSV_AVX2
  if (kind == ScanKind::Avx2) return avx2::PassNestedBlocks(p, end, s);
#endif
#ifdef VAULT2CSV_SSE2
  if (kind != ScanKind::Scalar) {
    for (; end - p >= 32; p += 32) {
      NestMasks m{};
      AddNestMasks16(Load16(p), 0, m);
      AddNestMasks16(Load16(p + 16), 16, m);
      if (!PassNestedBlock(m, s)) break;
    }
  }
#else
  (void)end;
  (void)s;
  (void)kind;
#endif
  return p;
}

}  // namespace scan
}  // namespace vault2csv
