// The AVX2 forms of the long byte scans of CSV values: 32 bytes at a time, compiled for that
// instruction set alone and run only where BestScan finds it. Each stops where fewer than 32
// bytes are left and leaves the rest to the 16-byte and byte-at-a-time forms in text_scan.h.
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

}  // namespace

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

}  // namespace vault2csv::scan::avx2
#endif
