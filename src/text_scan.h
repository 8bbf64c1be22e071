// Byte scanning for the hot loops of the reader: whitespace runs, string contents and CSV
// values. Each scan has a portable scalar form and, on x86-64, an SSE2 form that looks at 16
// bytes at a time; callers choose with a ScanKind so that the tests can run both over the same
// cases. Both forms give the same answers; neither reads outside [p, end).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VAULT2CSV_SSE2 1
#endif

namespace vault2csv {

enum class ScanKind : unsigned char {
  Scalar,  // one byte at a time, on every processor
  Simd,    // 16 bytes at a time where the processor has SSE2; otherwise the same as Scalar
};

/// The fastest scan this build can run.
inline constexpr ScanKind kBestScan =
#ifdef VAULT2CSV_SSE2
    ScanKind::Simd;
#else
    ScanKind::Scalar;
#endif

namespace scan {

using Byte = unsigned char;

inline bool IsWhitespace(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

inline unsigned TrailingZeros(std::uint32_t mask) {
#if defined(__GNUC__) || defined(__clang__)
  return static_cast<unsigned>(__builtin_ctz(mask));
#else
  unsigned n = 0;
  while ((mask & 1) == 0) {
    mask >>= 1;
    ++n;
  }
  return n;
#endif
}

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

/// The first byte at or after `p` that is not JSON whitespace, or `end`.
inline const Byte* SkipWhitespace(const Byte* p, const Byte* end, ScanKind kind) {
  if (p == end || !IsWhitespace(*p)) return p;  // most tokens follow no whitespace at all
#ifdef VAULT2CSV_SSE2
  if (kind == ScanKind::Simd) {
    // A single blank is the most common run; any longer one, such as a line break and an
    // indentation, is looked at 16 bytes at a time, whatever its length.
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
  if (kind == ScanKind::Simd) {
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

/// The first quotation mark or backslash at or after `p`, or `end`; `highBytes` is set when a
/// byte of 0x80 or above was passed on the way.
inline const Byte* FindQuoteOrBackslash(const Byte* p, const Byte* end, bool& highBytes,
                                        ScanKind kind) {
#ifdef VAULT2CSV_SSE2
  if (kind == ScanKind::Simd) {
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
      __m128i v = Load16(p);
      std::uint32_t mask =
          Mask16(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      std::uint32_t high = Mask16(v);
      if (mask != 0) {
        if (high & (mask ^ (mask - 1))) highBytes = true;  // bits up to the first stop
        return p + TrailingZeros(mask);
      }
      if (high != 0) highBytes = true;
      p += 16;
    }
  }
#else
  (void)kind;
#endif
  for (; p != end; ++p) {
    Byte c = *p;
    if (c == '"' || c == '\\') return p;
    if (c >= 0x80) highBytes = true;
  }
  return p;
}

/// The first quotation mark, backslash or byte below 0x20 at or after `p`, or `end`;
/// `highBytes` is set when a byte of 0x80 or above was passed on the way.
inline const Byte* FindStringStop(const Byte* p, const Byte* end, bool& highBytes, ScanKind kind) {
#ifdef VAULT2CSV_SSE2
  if (kind == ScanKind::Simd) {
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
      __m128i v = Load16(p);
      std::uint32_t mask = Mask16(_mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), ControlBytes(v)));
      std::uint32_t high = Mask16(v);
      if (mask != 0) {
        if (high & (mask ^ (mask - 1))) highBytes = true;  // bits up to the first stop
        return p + TrailingZeros(mask);
      }
      if (high != 0) highBytes = true;
      p += 16;
    }
  }
#else
  (void)kind;
#endif
  for (; p != end; ++p) {
    Byte c = *p;
    if (kClasses.Of[c] & kStringStopClass) return p;
    if (c >= 0x80) highBytes = true;
  }
  return p;
}

/// Whether [p, end) holds a comma, a quotation mark, a line feed or a carriage return.
inline bool HasCsvSpecial(const Byte* p, const Byte* end, ScanKind kind) {
#ifdef VAULT2CSV_SSE2
  if (kind == ScanKind::Simd) {
    const __m128i comma = _mm_set1_epi8(','), quote = _mm_set1_epi8('"');
    const __m128i lineFeed = _mm_set1_epi8('\n'), carriageReturn = _mm_set1_epi8('\r');
    while (end - p >= 16) {
      __m128i v = Load16(p);
      __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, quote)),
          _mm_or_si128(_mm_cmpeq_epi8(v, lineFeed), _mm_cmpeq_epi8(v, carriageReturn)));
      if (Mask16(special) != 0) return true;
      p += 16;
    }
  }
#else
  (void)kind;
#endif
  Byte seen = 0;
  for (; p != end; ++p) seen |= kClasses.Of[*p];
  return (seen & kCsvSpecialClass) != 0;
}

/// The same answer as HasCsvSpecial for the `size` bytes at `p`, where the block around them
/// has room to read up to 15 bytes past their end (their values do not matter): short values
/// then take a single 16-byte look.
inline bool HasCsvSpecialInRoom(const Byte* p, std::size_t size, ScanKind kind) {
#ifdef VAULT2CSV_SSE2
  if (kind == ScanKind::Simd) {
    const __m128i comma = _mm_set1_epi8(','), quote = _mm_set1_epi8('"');
    const __m128i lineFeed = _mm_set1_epi8('\n'), carriageReturn = _mm_set1_epi8('\r');
    for (std::size_t at = 0; at < size; at += 16) {
      __m128i v = Load16(p + at);
      std::uint32_t special = Mask16(_mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, quote)),
          _mm_or_si128(_mm_cmpeq_epi8(v, lineFeed), _mm_cmpeq_epi8(v, carriageReturn))));
      if (size - at < 16) special &= (std::uint32_t{1} << (size - at)) - 1;
      if (special != 0) return true;
    }
    return false;
  }
#endif
  return HasCsvSpecial(p, p + size, kind);
}

}  // namespace scan
}  // namespace vault2csv
