// The last cut between entries of the top-level array. Each block of 64 bytes is turned into bit
// masks (quotation marks, backslashes, brackets, commas); the escaped quotation marks are taken
// out, the bytes inside strings follow from the others by a running exclusive or, and only
// brackets and commas outside strings are looked at one by one. The state at a block's end
// (inside a string or not, a backslash escaping the next block's first byte, the depth) carries
// over to the next block.
#include "entry_cuts.h"

#include <cstdint>
#include <cstring>

#ifdef VAULT2CSV_AVX2
#include <immintrin.h>
#endif

namespace vault2csv {
namespace {

using Byte = unsigned char;

struct BlockMasks {
  std::uint64_t Quotes = 0, Backslashes = 0, Opens = 0, Closes = 0, Commas = 0;
};

BlockMasks ScalarMasks(const Byte* p) {
  BlockMasks m;
  for (unsigned i = 0; i < 64; ++i) {
    std::uint64_t bit = std::uint64_t{1} << i;
    switch (p[i]) {
      case '"':
        m.Quotes |= bit;
        break;
      case '\\':
        m.Backslashes |= bit;
        break;
      case '{':
      case '[':
        m.Opens |= bit;
        break;
      case '}':
      case ']':
        m.Closes |= bit;
        break;
      case ',':
        m.Commas |= bit;
        break;
      default:
        break;
    }
  }
  return m;
}

#ifdef VAULT2CSV_SSE2
BlockMasks SimdMasks(const Byte* p) {
  BlockMasks m;
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                comma = _mm_set1_epi8(','), lower = _mm_set1_epi8(0x20), open = _mm_set1_epi8('{'),
                close = _mm_set1_epi8('}');
  for (unsigned i = 0; i < 4; ++i) {
    __m128i v = scan::Load16(p + 16 * i);
    // Setting bit 5 turns '[' into '{' and ']' into '}', and no other byte into either.
    __m128i folded = _mm_or_si128(v, lower);
    unsigned shift = 16 * i;
    m.Quotes |= std::uint64_t{scan::Mask16(_mm_cmpeq_epi8(v, quote))} << shift;
    m.Backslashes |= std::uint64_t{scan::Mask16(_mm_cmpeq_epi8(v, backslash))} << shift;
    m.Commas |= std::uint64_t{scan::Mask16(_mm_cmpeq_epi8(v, comma))} << shift;
    m.Opens |= std::uint64_t{scan::Mask16(_mm_cmpeq_epi8(folded, open))} << shift;
    m.Closes |= std::uint64_t{scan::Mask16(_mm_cmpeq_epi8(folded, close))} << shift;
  }
  return m;
}
#endif

#ifdef VAULT2CSV_AVX2
VAULT2CSV_TARGET_AVX2 std::uint64_t Mask32(__m256i v, unsigned shift) {
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(v))} << shift;
}

VAULT2CSV_TARGET_AVX2 BlockMasks Avx2Masks(const Byte* p) {
  BlockMasks m;
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'),
                comma = _mm256_set1_epi8(','), lower = _mm256_set1_epi8(0x20),
                open = _mm256_set1_epi8('{'), close = _mm256_set1_epi8('}');
  for (unsigned i = 0; i < 2; ++i) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    __m256i folded = _mm256_or_si256(v, lower);  // as in SimdMasks
    unsigned shift = 32 * i;
    m.Quotes |= Mask32(_mm256_cmpeq_epi8(v, quote), shift);
    m.Backslashes |= Mask32(_mm256_cmpeq_epi8(v, backslash), shift);
    m.Commas |= Mask32(_mm256_cmpeq_epi8(v, comma), shift);
    m.Opens |= Mask32(_mm256_cmpeq_epi8(folded, open), shift);
    m.Closes |= Mask32(_mm256_cmpeq_epi8(folded, close), shift);
  }
  return m;
}
#endif

// Bit i set when an odd number of bits at or below i are set.
std::uint64_t PrefixXor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

unsigned HighestBit(std::uint64_t mask) {
  return 63 - static_cast<unsigned>(__builtin_clzll(mask));
}

// Takes the last of `commas`, commas between entries in the block at `base`.
void DepthZeroCommas(EntryCutScan& s, std::uint64_t commas, std::size_t base) {
  if (commas != 0) s.LastComma = base + HighestBit(commas) + 1;
}

// Follows one block at `base` whose masks are `m`.
void FollowBlock(EntryCutScan& s, const BlockMasks& m, std::size_t base) {
  // Most blocks hold no backslash, and many no quotation mark.
  std::uint64_t quotes = m.Quotes;
  if ((m.Backslashes | s.Escaped) != 0) {
    std::uint64_t escaping = scan::EscapingBackslashes(m.Backslashes, s.Escaped);
    quotes &= ~((escaping << 1) | s.Escaped);
    s.Escaped = escaping >> 63;
  }
  std::uint64_t inString = s.InString;
  if (quotes != 0) {
    inString ^= PrefixXor(quotes);
    s.InString = 0 - (inString >> 63);
  }
  std::uint64_t brackets = (m.Opens | m.Closes) & ~inString;
  std::uint64_t commas = m.Commas & ~inString;
  // Between two brackets the depth stays as it is: the commas between entries are those of
  // the stretches at depth 0, and only the brackets are looked at one by one.
  std::uint64_t stretch = ~std::uint64_t{0};  // the bytes from the last bracket on
  for (; brackets != 0; brackets &= brackets - 1) {
    std::uint64_t bit = brackets & (0 - brackets);
    if (s.Depth == 0) DepthZeroCommas(s, commas & stretch & (bit - 1), base);
    stretch = ~((bit << 1) - 1);
    if (m.Opens & bit) {
      ++s.Depth;
    } else if (s.Depth == 0) {
      s.Done = true;
      return;
    } else {
      --s.Depth;
    }
  }
  if (s.Depth == 0) DepthZeroCommas(s, commas & stretch, base);
}

#ifdef VAULT2CSV_AVX2
// The whole blocks from where `s` stands, in one loop compiled for AVX2, into which the masks
// and the following of each block are inlined.
VAULT2CSV_TARGET_AVX2 void FollowWholeBlocksAvx2(EntryCutScan& s, const Byte* p, std::size_t size) {
  EntryCutScan at = s;  // in registers: else each block's state goes to memory before a read
  for (; !at.Done && size - at.Scanned >= 64; at.Scanned += 64)
    FollowBlock(at, Avx2Masks(p + at.Scanned), at.Scanned);
  s = at;
}
#endif

BlockMasks Masks(const Byte* p, ScanKind scan) {
  switch (scan) {
#ifdef VAULT2CSV_AVX2
    case ScanKind::Avx2:
      return Avx2Masks(p);
#endif
#ifdef VAULT2CSV_SSE2
    case ScanKind::Simd:
      return SimdMasks(p);
#endif
    default:
      return ScalarMasks(p);
  }
}

bool IsBlank(char c) { return scan::IsWhitespace(static_cast<Byte>(c)); }

// The first byte at or after `at` that is not whitespace (or the text's size).
std::size_t SkipBlanks(std::string_view text, std::size_t at) {
  while (at < text.size() && IsBlank(text[at])) ++at;
  return at;
}

// The last byte before `at` that is not whitespace, or npos.
std::size_t LastBefore(std::string_view text, std::size_t at) {
  while (at > 0 && IsBlank(text[at - 1])) --at;
  return at == 0 ? std::string_view::npos : at - 1;
}

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The first entry's first member name with its quotation marks, or nothing when the entry does
// not begin with a plain name.
std::string_view FirstMemberName(std::string_view text, std::size_t open) {
  constexpr std::size_t kLongestName = 64;
  std::size_t quote = SkipBlanks(text, open + 1);
  if (quote >= text.size() || text[quote] != '"') return {};
  std::size_t end = quote + 1;
  while (end < text.size() && end - quote <= kLongestName && IsNameByte(text[end])) ++end;
  if (end == quote + 1 || end >= text.size() || text[end] != '"') return {};
  return text.substr(quote, end + 1 - quote);
}

// What the entries after the first most likely begin with, as the first one does: its first
// member name, or the whole entry when it sets nothing (`{}` or null: a vault of empty entries).
struct EntryShape {
  std::string_view Pattern;  // empty when the first entry gives nothing to go by
  bool Whole = false;        // the pattern is a whole entry rather than a member name
};

EntryShape FirstEntryShape(std::string_view text) {
  std::size_t open = SkipBlanks(text, 0);
  std::string_view first = text.substr(std::min(open, text.size()));
  if (first.starts_with("{}")) return {first.substr(0, 2), true};
  if (first.starts_with("null")) return {first.substr(0, 4), true};
  if (first.starts_with("{")) return {FirstMemberName(text, open), false};
  return {};
}

// Whether the pattern found at `at` begins an entry, as far as the bytes around it tell: after a
// comma, and, for a member name, after the entry's opening brace and before its colon. Gives the
// offset past the comma, or 0.
std::size_t CommaBefore(std::string_view text, std::size_t at, const EntryShape& shape) {
  std::size_t brace = at;
  if (!shape.Whole) {
    // In a well-formed document these bytes cannot lie inside a string: the quotation mark
    // after the brace would end it, and a name byte cannot follow a string.
    std::size_t colon = SkipBlanks(text, at + shape.Pattern.size());
    brace = LastBefore(text, at);
    if (colon >= text.size() || text[colon] != ':' || brace == std::string_view::npos ||
        text[brace] != '{')
      return 0;
  }
  std::size_t comma = LastBefore(text, brace);
  return comma != std::string_view::npos && text[comma] == ',' ? comma + 1 : 0;
}

}  // namespace

std::size_t GuessEntryCut(std::string_view text) {
  constexpr std::size_t kLookBack = std::size_t{64} << 10;
  EntryShape shape = FirstEntryShape(text);
  if (shape.Pattern.empty()) return 0;
  if (shape.Whole) {
    // Only where the text ends in a run of such entries: nothing but their bytes, commas and
    // blanks after the last one.
    std::size_t found = text.rfind(shape.Pattern);
    if (found == std::string_view::npos || found == 0) return 0;
    for (char c : text.substr(found))
      if (c != ',' && !IsBlank(c) && shape.Pattern.find(c) == std::string_view::npos) return 0;
    return CommaBefore(text, found, shape);
  }
  std::size_t from = text.size() > kLookBack ? text.size() - kLookBack : 0;
  std::string_view last = text.substr(from);
  for (std::size_t found = last.rfind(shape.Pattern); found != std::string_view::npos && found > 0;
       found = last.rfind(shape.Pattern, found - 1)) {
    if (std::size_t cut = CommaBefore(text, from + found, shape)) return cut;
  }
  return 0;
}

void ScanForCut(EntryCutScan& s, std::string_view text, bool last, ScanKind scan) {
  const auto* p = reinterpret_cast<const Byte*>(text.data());
#ifdef VAULT2CSV_AVX2
  if (scan == ScanKind::Avx2) FollowWholeBlocksAvx2(s, p, text.size());
#endif
  for (; !s.Done && s.Scanned < text.size(); s.Scanned += 64) {
    Byte block[64];
    const Byte* from = p + s.Scanned;
    if (text.size() - s.Scanned < 64) {
      if (!last) return;
      // The last bytes, padded with blanks.
      std::memset(block, ' ', sizeof block);
      std::memcpy(block, from, text.size() - s.Scanned);
      from = block;
    }
    FollowBlock(s, Masks(from, scan), s.Scanned);
  }
}

std::size_t LastEntryCut(std::string_view text, ScanKind scan) {
  EntryCutScan s;
  ScanForCut(s, text, true, scan);
  return s.LastComma;
}

}  // namespace vault2csv
