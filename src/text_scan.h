// Byte scanning for the CSV values, and ScanKind, the choice of scanning that the decoding of
// strings (json_strings.h) takes too. Each scan has a portable scalar form and, on x86-64, an
// SSE2 form that looks at 16 bytes at a time; the doubling of quotation marks also a form for
// processors with AVX-512, 64 bytes at a time (text_kernels.h). Callers choose with a ScanKind so
// that the tests can run every form over the same cases. All give the same answers; none reads
// outside [p, end).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "text_kernels.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VAULT2CSV_SSE2 1
#endif

namespace vault2csv {

enum class ScanKind : unsigned char {
  Scalar,  // one byte at a time, on every processor
  Simd,    // 16 bytes at a time where the processor has SSE2; otherwise the same as Scalar
  Wide,    // as Simd, with strings decoded and quotation marks doubled 64 bytes at a time, for a
           // processor with AVX-512 and VBMI2 (BestScan gives it only there)
};

/// The fastest scan this processor can run. Asked where a conversion starts and passed down
/// from there.
ScanKind BestScan();

/// Whether this processor runs `scan` as it is meant (Scalar and Simd on every one).
bool HasScan(ScanKind scan);

namespace scan {

using Byte = unsigned char;

/// The value of a hexadecimal digit, or -1 for any other byte.
constexpr int HexDigitValue(Byte c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Whether `b` makes a CSV value special: a comma, a quotation mark, a line feed or a carriage
/// return.
constexpr bool IsCsvSpecial(Byte b) { return b == ',' || b == '"' || b == '\n' || b == '\r'; }

inline unsigned TrailingZeros(std::uint32_t mask) {
  return static_cast<unsigned>(std::countr_zero(mask));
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
#ifdef VAULT2CSV_SSE2
  if (kind != ScanKind::Scalar) {
    for (; end - p >= 16; p += 16)
      if (CsvSpecials16(p) != 0) return true;
  }
#else
  (void)kind;
#endif
  for (; p != end; ++p)
    if (IsCsvSpecial(*p)) return true;
  return false;
}

/// The number of quotation marks in [p, end).
inline std::size_t CountQuotes(const Byte* p, const Byte* end, ScanKind kind) {
  std::size_t count = 0;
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
#ifdef VAULT2CSV_X86_KERNELS
  if (kind == ScanKind::Wide) return wide::CopyDoublingQuotes(out, p, end);
#endif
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

}  // namespace scan
}  // namespace vault2csv
