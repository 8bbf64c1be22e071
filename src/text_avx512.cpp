// The text kernels for processors with AVX-512, 64 bytes at a time. String decoding: a block's
// escapes are found at once from its backslashes, each one's text is written over its first
// bytes in the block's register, and the bytes kept are packed together by one compress. CSV
// quoting: each byte is written twice and every second copy but a quotation mark's dropped.
// Compiled for AVX-512 (F, BW, VL, VBMI, VBMI2) with BMI1, BMI2 and POPCNT, and run only where
// text_scan.cpp finds them all.
#include <immintrin.h>

#include <cstdint>

#include "structural_index_blocks.h"
#include "text_kernels.h"

namespace vault2csv::wide {
namespace {

using Mask = std::uint64_t;

constexpr Mask kEvenBits = 0x5555555555555555;

// A high surrogate's escape this far into a block may have its pair's second half reach past
// it (a pair takes 12 bytes): when more content follows, the block ends before it, and so before
// a backslash in its last byte. Any other escape that reaches past the block has digits missing
// there, and ends it as one the grammar refuses would.
constexpr unsigned kWholePairsBefore = 64 - 11;

// The bytes below `count`, for `count` from 0 to 64.
Mask Below(unsigned count) { return count >= 64 ? ~Mask{0} : (Mask{1} << count) - 1; }

unsigned TrailingZeros(Mask m) { return static_cast<unsigned>(_tzcnt_u64(m)); }

__m512i Bytes(char c) { return _mm512_set1_epi8(c); }

// 128-byte tables for the byte lookups, indexed by an ASCII byte: what a byte after a backslash
// stands for (0 where it begins no short escape), and the value of a hexadecimal digit (0x80
// where the byte is none).
struct alignas(64) ByteTable {
  char Of[128];
};

constexpr ByteTable kEscapedText = [] {
  ByteTable table{};
  const char letters[] = "\"\\/bfnrt", bytes[] = "\"\\/\b\f\n\r\t";
  for (int i = 0; i < 8; ++i) table.Of[static_cast<unsigned char>(letters[i])] = bytes[i];
  return table;
}();

constexpr ByteTable kHexDigits = [] {
  ByteTable table{};
  for (int c = 0; c < 128; ++c) {
    const int value = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : 0x80;
    table.Of[c] = static_cast<char>(value);
  }
  return table;
}();

// Each byte of `bytes` (below 0x80) looked up in `table`.
__m512i Lookup(const ByteTable& table, __m512i bytes) {
  return _mm512_permutex2var_epi8(_mm512_load_si512(table.Of), bytes,
                                  _mm512_load_si512(table.Of + 64));
}

// The byte positions 0 to 63, and the block's bytes moved `k` places down (each position takes
// the byte `k` after it; past the block, `beyond`) or up (from `k` before it).
struct Places {
  __m512i Iota = _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                                 46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30,
                                 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13,
                                 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);

  __m512i Down(__m512i v, char k, __m512i beyond) const {
    return _mm512_permutex2var_epi8(v, _mm512_add_epi8(Iota, Bytes(k)), beyond);
  }
  __m512i Up(__m512i v, char k) const {
    // The masked form: GCC 12 takes the plain one's unset source for uninitialised.
    return _mm512_maskz_permutexvar_epi8(~Mask{0}, _mm512_sub_epi8(Iota, Bytes(k)), v);
  }
};

// Each byte shifted by `K` bits, by a shift of 16-bit lanes and `keep`, the bits that stay
// within the byte.
template <unsigned K>
__m512i ShiftLeft(__m512i v, char keep) {
  return _mm512_and_si512(_mm512_slli_epi16(v, K), Bytes(keep));
}
template <unsigned K>
__m512i ShiftRight(__m512i v, char keep) {
  return _mm512_and_si512(_mm512_srli_epi16(v, K), Bytes(keep));
}

// The bytes that a backslash escapes, in a block that begins outside any escape: the index's
// own rule, which asks nothing of its layer.
struct NoLayer {};
Mask EscapedBytes(Mask backslashes) {
  Mask nextEscaped = 0;
  return structural::EscapedBytes<NoLayer>(backslashes, nextEscaped, 63);
}

// The \u escapes of a block, from the code point that each one's four digits give at its
// backslash (`high` and `low` bytes): how many bytes of UTF-8 each one writes and what they are.
struct UnicodeEscapes {
  Mask Bad;         // escapes whose digits are not four hexadecimal ones
  Mask Highs;       // high surrogates' escapes
  Mask Pairs;       // high surrogates with a low surrogate's escape right behind them
  Mask Seconds;     // those low surrogates' escapes, which write nothing of their own
  Mask Two, Three;  // escapes that write two bytes or more, three bytes or more
  __m512i First, Second, Third, Fourth;  // the bytes each one writes
};

// Each escape's text: a code point below 0x80 one byte, below 0x800 two, any other three; a
// surrogate pair's code point four, and a surrogate of no pair U+FFFD.
UnicodeEscapes DecodeUnicode(Mask starts, __m512i high, __m512i low, Mask bad,
                             const Places& places) {
  UnicodeEscapes u{};
  u.Bad = starts & bad;
  const Mask valid = starts & ~bad;
  const Mask one = _mm512_cmpeq_epi8_mask(high, _mm512_setzero_si512()) &
                   _mm512_cmplt_epu8_mask(low, Bytes(static_cast<char>(0x80)));
  const Mask two = _mm512_cmplt_epu8_mask(high, Bytes(0x08)) & ~one;
  const __m512i sixBits = Bytes(static_cast<char>(0xFC));
  const Mask surrogate = _mm512_cmpeq_epi8_mask(
      _mm512_and_si512(high, Bytes(static_cast<char>(0xF8))), Bytes(static_cast<char>(0xD8)));
  const Mask highSurrogate =
      _mm512_cmpeq_epi8_mask(_mm512_and_si512(high, sixBits), Bytes(static_cast<char>(0xD8)));
  const Mask lowSurrogate =
      _mm512_cmpeq_epi8_mask(_mm512_and_si512(high, sixBits), Bytes(static_cast<char>(0xDC)));
  u.Highs = valid & highSurrogate;
  u.Pairs = u.Highs & (valid >> 6) & (lowSurrogate >> 6);
  u.Seconds = u.Pairs << 6;
  const Mask alone = valid & surrogate & ~u.Pairs & ~u.Seconds;
  u.Two = valid & ~one & ~u.Seconds;
  u.Three = u.Two & ~two;

  const __m512i lowTop = ShiftRight<6>(low, 0x03);             // low >> 6
  const __m512i lowBits = _mm512_and_si512(low, Bytes(0x3F));  // low & 0x3F
  const __m512i continuation = Bytes(static_cast<char>(0x80));
  // Below 0x800: 110xxxxx 10xxxxxx; below 0x10000: 1110xxxx 10xxxxxx 10xxxxxx.
  const __m512i twoFirst = _mm512_or_si512(
      _mm512_or_si512(Bytes(static_cast<char>(0xC0)), ShiftLeft<2>(high, 0x1C)), lowTop);
  const __m512i threeFirst =
      _mm512_or_si512(Bytes(static_cast<char>(0xE0)), ShiftRight<4>(high, 0x0F));
  const __m512i threeSecond =
      _mm512_or_si512(_mm512_or_si512(continuation, ShiftLeft<2>(high, 0x3C)), lowTop);
  // A pair: the plane (the high surrogate's top four bits and one) and the 16 bits below it.
  const __m512i plane =
      _mm512_add_epi8(_mm512_or_si512(ShiftLeft<2>(high, 0x0C), lowTop), Bytes(1));
  const __m512i high2 = places.Down(high, 6, _mm512_setzero_si512());
  const __m512i low2 = places.Down(low, 6, _mm512_setzero_si512());
  const __m512i pairFirst =
      _mm512_or_si512(Bytes(static_cast<char>(0xF0)), ShiftRight<2>(plane, 0x07));
  const __m512i pairSecond = _mm512_or_si512(
      _mm512_or_si512(continuation, ShiftLeft<4>(plane, 0x30)), ShiftRight<2>(low, 0x0F));
  const __m512i pairThird =
      _mm512_or_si512(_mm512_or_si512(_mm512_or_si512(continuation, ShiftLeft<4>(low, 0x30)),
                                      ShiftLeft<2>(high2, 0x0C)),
                      ShiftRight<6>(low2, 0x03));
  const __m512i pairFourth = _mm512_or_si512(continuation, _mm512_and_si512(low2, Bytes(0x3F)));

  u.First = _mm512_mask_mov_epi8(low, two, twoFirst);
  u.First = _mm512_mask_mov_epi8(u.First, ~one & ~two, threeFirst);
  u.First = _mm512_mask_mov_epi8(u.First, alone, Bytes(static_cast<char>(0xEF)));
  u.First = _mm512_mask_mov_epi8(u.First, u.Pairs, pairFirst);
  u.Second = _mm512_mask_mov_epi8(_mm512_or_si512(continuation, lowBits), ~one & ~two, threeSecond);
  u.Second = _mm512_mask_mov_epi8(u.Second, alone, Bytes(static_cast<char>(0xBF)));
  u.Second = _mm512_mask_mov_epi8(u.Second, u.Pairs, pairSecond);
  u.Third = _mm512_mask_mov_epi8(_mm512_or_si512(continuation, lowBits), alone,
                                 Bytes(static_cast<char>(0xBD)));
  u.Third = _mm512_mask_mov_epi8(u.Third, u.Pairs, pairThird);
  u.Fourth = pairFourth;
  return u;
}

}  // namespace

// One block at a time, a state machine of one state: each pass decodes the block's bytes up to
// its first stop (a byte left to the caller, or the first escape that may reach past the
// block), writes their text and moves both places on; a stop at the block's first byte ends it.
BlockDecoding DecodeStringBlocks(const unsigned char* in, const unsigned char* end, char* out) {
  const Places places;
  const __m512i noDigit = Bytes(static_cast<char>(0x80));
  while (in != end) {
    const std::size_t left = static_cast<std::size_t>(end - in);
    const Mask present = Below(left >= 64 ? 64 : static_cast<unsigned>(left));
    __m512i v = _mm512_maskz_loadu_epi8(present, in);
    // Control bytes and bytes of 0x80 or above are the caller's: the block reads as ending there,
    // with zeros after, as it does at the content's end.
    const Mask stops = (_mm512_cmplt_epu8_mask(v, Bytes(0x20)) | _mm512_movepi8_mask(v)) & present;
    const Mask taken = present & ((stops & (0 - stops)) - 1);  // all of it when no byte stops
    v = _mm512_maskz_mov_epi8(taken, v);
    const Mask backslashes = _mm512_cmpeq_epi8_mask(v, Bytes('\\'));
    unsigned limit = static_cast<unsigned>(_mm_popcnt_u64(taken));
    if (backslashes == 0) {
      _mm512_mask_storeu_epi8(out, taken, v);
      in += limit;
      out += limit;
      if (taken != present) break;
      continue;
    }
    // The escapes: each backslash that is not escaped begins one; the byte after it says which.
    const Mask escapedBytes = EscapedBytes(backslashes);
    const Mask starts = backslashes & ~escapedBytes;
    const Mask letterU = _mm512_cmpeq_epi8_mask(v, Bytes('u')) & escapedBytes;
    const Mask shortLetters = escapedBytes & ~letterU;
    const __m512i shortText = Lookup(kEscapedText, v);
    const Mask refused =
        _mm512_mask_cmpeq_epi8_mask(shortLetters, shortText, _mm512_setzero_si512());
    // Each \u escape's four digits, as the two bytes of its code point at its backslash; a digit
    // past the block counts as none.
    const __m512i digits = Lookup(kHexDigits, v);
    const __m512i next = places.Down(digits, 1, noDigit);
    const __m512i pairsOfDigits = _mm512_or_si512(ShiftLeft<4>(digits, static_cast<char>(0xF0)),
                                                  _mm512_and_si512(next, Bytes(0x0F)));
    const Mask noPair = _mm512_movepi8_mask(_mm512_or_si512(digits, next));
    const Mask badDigits = (noPair >> 2 | ~Mask{0} << 62) | (noPair >> 4 | ~Mask{0} << 60);
    const __m512i zero = _mm512_setzero_si512();
    UnicodeEscapes u = DecodeUnicode(letterU >> 1, places.Down(pairsOfDigits, 2, zero),
                                     places.Down(pairsOfDigits, 4, zero), badDigits, places);
    // Where this pass stops: at the first escape the grammar refuses or whose digits reach past
    // the block, and in a block that more content may follow, at a high surrogate that may be
    // the first half of a pair that reaches past it, or a backslash in the last byte.
    Mask stopsHere = (refused >> 1) | u.Bad;
    if (limit == 64) stopsHere |= (u.Highs & ~Below(kWholePairsBefore)) | (starts & ~Below(63));
    if ((stopsHere & Below(limit)) != 0) limit = TrailingZeros(stopsHere);
    if (limit == 0) break;
    const Mask within = Below(limit);
    // Each escape's text over its first bytes; the rest of its bytes dropped.
    const Mask shortStarts = (shortLetters >> 1) & within;
    const Mask unicode = (letterU >> 1) & within;
    const Mask first = unicode & ~u.Seconds;
    const Mask two = u.Two & within, three = u.Three & within, pairs = u.Pairs & within;
    v = _mm512_mask_mov_epi8(v, shortStarts << 1, shortText);
    v = _mm512_mask_mov_epi8(v, first, u.First);
    v = _mm512_mask_mov_epi8(v, two << 1, places.Up(u.Second, 1));
    v = _mm512_mask_mov_epi8(v, three << 2, places.Up(u.Third, 2));
    v = _mm512_mask_mov_epi8(v, pairs << 3, places.Up(u.Fourth, 3));
    const Mask covered =
        unicode | unicode << 1 | unicode << 2 | unicode << 3 | unicode << 4 | unicode << 5;
    const Mask kept =
        (within & ~shortStarts & ~covered) | first | two << 1 | three << 2 | pairs << 3;
    const unsigned written = static_cast<unsigned>(_mm_popcnt_u64(kept));
    _mm512_mask_storeu_epi8(out, Below(written), _mm512_maskz_compress_epi8(kept, v));
    in += limit;
    out += written;
  }
  return {in, out};
}

unsigned char* CopyDoublingQuotes(unsigned char* out, const unsigned char* p,
                                  const unsigned char* end) {
  const Places places;
  // Each of 32 bytes in two places, 2i and 2i + 1.
  const __m512i twice = ShiftRight<1>(places.Iota, 0x7F);
  const __m512i quote = Bytes('"');
  while (p != end) {
    const std::size_t left = static_cast<std::size_t>(end - p);
    const unsigned count = left >= 32 ? 32 : static_cast<unsigned>(left);
    const __m512i bytes =
        _mm512_maskz_permutexvar_epi8(~Mask{0}, twice, _mm512_maskz_loadu_epi8(Below(count), p));
    // The first copy of every byte read, and the second of each quotation mark.
    const Mask kept = (kEvenBits & Below(2 * count)) |
                      (_mm512_cmpeq_epi8_mask(bytes, quote) & ~kEvenBits & Below(2 * count));
    const unsigned written = static_cast<unsigned>(_mm_popcnt_u64(kept));
    _mm512_mask_storeu_epi8(out, Below(written), _mm512_maskz_compress_epi8(kept, bytes));
    p += count;
    out += written;
  }
  return out;
}

}  // namespace vault2csv::wide
