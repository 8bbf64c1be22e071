// The AVX2 forms of the long byte scans: 32 bytes at a time, compiled for that instruction set
// alone and run only where BestScan finds it. Each stops where fewer than 32 bytes are left and
// leaves the rest to the 16-byte and byte-at-a-time forms in text_scan.h.
#include "text_scan.h"

#ifdef VAULT2CSV_AVX2
#include <immintrin.h>

namespace vault2csv::scan::avx2 {
namespace {

VAULT2CSV_TARGET_AVX2 inline __m256i Load32(const Byte* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

VAULT2CSV_TARGET_AVX2 inline std::uint32_t Mask32(__m256i v) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
}

VAULT2CSV_TARGET_AVX2 inline __m256i Equal(__m256i v, char c) {
  return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c));
}

// Bytes of `v` at or below 0x1F.
VAULT2CSV_TARGET_AVX2 inline __m256i ControlBytes(__m256i v) {
  return _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
}

template <bool StopAtControlBytes>
VAULT2CSV_TARGET_AVX2 inline const Byte* FindStringByte(const Byte* p, const Byte* end,
                                                        bool& highBytes) {
  bool high = false;
  for (; end - p >= 32; p += 32) {
    __m256i v = Load32(p);
    __m256i stops = _mm256_or_si256(Equal(v, '"'), Equal(v, '\\'));
    if constexpr (StopAtControlBytes) stops = _mm256_or_si256(stops, ControlBytes(v));
    std::uint32_t mask = Mask32(stops);
    std::uint32_t highs = Mask32(v);
    if (mask != 0) {
      if (highs & (mask ^ (mask - 1))) high = true;  // bits up to the first stop
      p += TrailingZeros(mask);
      break;
    }
    if (highs != 0) high = true;
  }
  if (high) highBytes = true;
  return p;
}

}  // namespace

const Byte* SkipWhitespace(const Byte* p, const Byte* end) {
  for (; end - p >= 32; p += 32) {
    __m256i v = Load32(p);
    __m256i white = _mm256_or_si256(_mm256_or_si256(Equal(v, ' '), Equal(v, '\t')),
                                    _mm256_or_si256(Equal(v, '\n'), Equal(v, '\r')));
    std::uint32_t other = ~Mask32(white);
    if (other != 0) return p + TrailingZeros(other);
  }
  return p;
}

const Byte* SkipDigits(const Byte* p, const Byte* end) {
  for (; end - p >= 32; p += 32) {
    __m256i v = Load32(p);
    __m256i offset = _mm256_sub_epi8(v, _mm256_set1_epi8('0'));
    __m256i digits = _mm256_cmpeq_epi8(_mm256_min_epu8(offset, _mm256_set1_epi8(9)), offset);
    std::uint32_t other = ~Mask32(digits);
    if (other != 0) return p + TrailingZeros(other);
  }
  return p;
}

const Byte* FindQuoteOrBackslash(const Byte* p, const Byte* end, bool& highBytes) {
  return FindStringByte<false>(p, end, highBytes);
}

const Byte* FindStringStop(const Byte* p, const Byte* end, bool& highBytes) {
  return FindStringByte<true>(p, end, highBytes);
}

const Byte* FindStringEnd(const Byte* p, const Byte* end, bool& highBytes, bool& escapes) {
  // Which bytes of a block backslashes escape is worked out for the whole block at once, so
  // that escapes cost no more than plain bytes.
  bool high = false, escaped = false;
  std::uint64_t carry = 0;  // 1 when the first byte of the block is escaped
  for (; end - p >= 32; p += 32) {
    __m256i v = Load32(p);
    std::uint32_t quotes = Mask32(Equal(v, '"'));
    std::uint32_t backslashes = Mask32(Equal(v, '\\'));
    std::uint64_t highs = Mask32(v);
    // Bit 32 is the first byte of the next block.
    std::uint64_t escapedBytes = (EscapingBackslashes(backslashes, carry) << 1) | carry;
    std::uint64_t closing = quotes & ~escapedBytes;
    std::uint64_t before = closing != 0 ? (closing & (0 - closing)) - 1 : 0xFFFFFFFFu;
    if (highs & ~escapedBytes & before) high = true;
    if (backslashes & before) escaped = true;
    if (closing != 0) {
      carry = 0;
      p += TrailingZeros64(closing);
      break;
    }
    carry = escapedBytes >> 32;
  }
  if (carry != 0 && p != end) ++p;
  if (high) highBytes = true;
  if (escaped) escapes = true;
  return p;
}

const Byte* SkipCsvPlain(const Byte* p, const Byte* end) {
  for (; end - p >= 32; p += 32) {
    __m256i v = Load32(p);
    __m256i special = _mm256_or_si256(_mm256_or_si256(Equal(v, ','), Equal(v, '"')),
                                      _mm256_or_si256(Equal(v, '\n'), Equal(v, '\r')));
    if (Mask32(special) != 0) break;
  }
  return p;
}

const Byte* CountQuotes(const Byte* p, const Byte* end, std::size_t& count) {
  // Each quotation mark adds one to its byte lane; the lanes are summed before any can pass 255.
  const __m256i quote = _mm256_set1_epi8('"');
  while (end - p >= 32) {
    __m256i lanes = _mm256_setzero_si256();
    for (int i = 0; i < 255 && end - p >= 32; ++i, p += 32)
      lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(Load32(p), quote));
    __m256i sums = _mm256_sad_epu8(lanes, _mm256_setzero_si256());
    count += static_cast<std::size_t>(_mm256_extract_epi64(sums, 0)) +
             static_cast<std::size_t>(_mm256_extract_epi64(sums, 1)) +
             static_cast<std::size_t>(_mm256_extract_epi64(sums, 2)) +
             static_cast<std::size_t>(_mm256_extract_epi64(sums, 3));
  }
  return p;
}

const Byte* PassNestedBlocks(const Byte* p, const Byte* end, NestState& s) {
  for (; end - p >= 32; p += 32) {
    __m256i v = Load32(p);
    // [ and { are the two bytes that give 0x7B with bit 0x20 set, ] and } the two that give 0x7D.
    __m256i folded = _mm256_or_si256(v, _mm256_set1_epi8(0x20));
    NestMasks m{Mask32(Equal(v, '"')), Mask32(Equal(v, '\\')), Mask32(Equal(folded, '{')),
                Mask32(Equal(folded, '}'))};
    if (!PassNestedBlock(m, s)) break;
  }
  return p;
}

}  // namespace vault2csv::scan::avx2
#endif
