// Member names: which field of a record a member name stands for. A name matches a field's
// name exactly or with the case of ASCII letters ignored (the KELVIN SIGN and the LONG S count as
// K and S); a name that matches none is skipped with its value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vault2csv {

/// Field names are shorter than this; a longer member name matches nothing.
inline constexpr std::size_t kLongestName = 32;

/// The field names of one kind of record, and their positions by name length.
template <std::size_t N>
struct NameIndex {
  std::array<std::string_view, N> Names;
  std::array<std::array<signed char, 8>, kLongestName> ByLength;  // -1 ends a bucket
};

/// The index of the names of `fields` (a table of records with a `Name`).
template <class Field, std::size_t N>
constexpr NameIndex<N> IndexNames(const std::array<Field, N>& fields) {
  NameIndex<N> index{};
  for (auto& bucket : index.ByLength)
    for (auto& slot : bucket) slot = -1;
  for (std::size_t i = 0; i < N; ++i) {
    index.Names[i] = fields[i].Name;
    auto& bucket = index.ByLength[fields[i].Name.size()];
    std::size_t k = 0;
    while (bucket[k] >= 0) ++k;
    bucket[k] = static_cast<signed char>(i);
  }
  return index;
}

/// Whether the `n` bytes at `a` and at `b` are the same; eight at a time, in line, the last
/// ones by words that overlap those before (names are short: few loops and no byte loop).
inline bool SameBytes(const char* a, const char* b, std::size_t n) {
  auto same = [&](auto word, std::size_t at) {
    decltype(word) other;
    std::memcpy(&word, a + at, sizeof word);
    std::memcpy(&other, b + at, sizeof word);
    return word == other;
  };
  if (n >= 8) {
    for (std::size_t at = 0; at + 8 < n; at += 8)
      if (!same(std::uint64_t{}, at)) return false;
    return same(std::uint64_t{}, n - 8);
  }
  if (n >= 4) return same(std::uint32_t{}, 0) && same(std::uint32_t{}, n - 4);
  return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

inline char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

/// The folded form of a member name: ASCII letters in upper case, the KELVIN SIGN as K and the
/// LONG S as S. Every field name is ASCII, and no other character folds to an ASCII one, so a
/// name holding any other non-ASCII character can match nothing; that gives an empty result.
inline std::string_view FoldName(std::string_view name, std::array<char, kLongestName>& folded) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (n == folded.size()) return {};
    char c = name[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      folded[n++] = UpperAscii(c);
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      folded[n++] = 'K';
      i += 2;
    } else if (name.substr(i, 2) == "\xC5\xBF") {
      folded[n++] = 'S';
      i += 1;
    } else {
      return {};
    }
  }
  return {folded.data(), n};
}

/// Whether `fieldName` folds to `folded`, which is as long.
inline bool EqualsFolded(std::string_view fieldName, std::string_view folded) {
  for (std::size_t i = 0; i < folded.size(); ++i)
    if (UpperAscii(fieldName[i]) != folded[i]) return false;
  return true;
}

/// Whether the ASCII name `name` is `fieldName`, which is as long, with the case of letters
/// ignored.
inline bool EqualsIgnoringCase(std::string_view fieldName, std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i)
    if (UpperAscii(fieldName[i]) != UpperAscii(name[i])) return false;
  return true;
}

/// The position of the field that a decoded member name fills, or -1. A name that equals a
/// field's name byte for byte also equals it folded, and no two field names fold alike, so the
/// folded lookup alone gives the field that an exact lookup would have found first.
template <std::size_t N>
int FindField(std::string_view name, const NameIndex<N>& index) {
  if (name.size() < kLongestName) {
    // Names are nearly always written exactly as the field's name: try that first.
    const auto& bucket = index.ByLength[name.size()];
    for (signed char at : bucket) {
      if (at < 0) break;
      if (SameBytes(index.Names[at].data(), name.data(), name.size())) return at;
    }
    // Eight bytes at a time: a byte of 0x80 or above sets its high bit.
    std::uint64_t high = 0;
    std::size_t at = 0;
    for (; name.size() - at >= 8; at += 8) {
      std::uint64_t word;
      std::memcpy(&word, name.data() + at, 8);
      high |= word;
    }
    for (; at < name.size(); ++at) high |= static_cast<unsigned char>(name[at]);
    const bool ascii = (high & 0x8080808080808080u) == 0;
    // An ASCII name folds to as many bytes: it can match only a field name of its length,
    // and most names that match none differ from each of them in their first letter.
    if (ascii) {
      for (signed char at : bucket) {
        if (at < 0) break;
        if (EqualsIgnoringCase(index.Names[at], name)) return at;
      }
      return -1;
    }
  }
  std::array<char, kLongestName> buffer;
  std::string_view folded = FoldName(name, buffer);
  if (folded.empty() || folded.size() >= kLongestName) return -1;
  for (signed char at : index.ByLength[folded.size()]) {
    if (at < 0) break;
    if (EqualsFolded(index.Names[at], folded)) return at;
  }
  return -1;
}

}  // namespace vault2csv
