// Helpers shared by the fuzz targets: a property check that stops the run, and a UTF-8 test
// written independently of the converter's own, so that a fault there cannot hide itself.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "text_scan.h"

namespace vault2csv::fuzzing {

/// Stops the run with `what` when `holds` is false; libFuzzer then keeps the input as a crash.
inline void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

/// Every byte scanning this processor runs, the scalar one first: each must give what the
/// others give.
inline std::vector<ScanKind> ScanKinds() {
  std::vector<ScanKind> kinds = {ScanKind::Scalar, ScanKind::Simd};
  if (HasScan(ScanKind::Wide)) kinds.push_back(ScanKind::Wide);
  return kinds;
}

/// Decodes one code point at `bytes[i]`; gives its length, or 0 when no well-formed UTF-8
/// sequence begins there (over-long, surrogate, above U+10FFFF, cut short, stray byte).
inline std::size_t DecodeUtf8(std::string_view bytes, std::size_t i, long& codePoint) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char lead = at(i);
  std::size_t length = lead < 0x80       ? 1
                       : lead >> 5 == 6  ? 2
                       : lead >> 4 == 14 ? 3
                       : lead >> 3 == 30 ? 4
                                         : 0;
  if (length == 0 || bytes.size() - i < length) return 0;
  long cp = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (at(i + k) & 0x3F);
  }
  static constexpr long kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  codePoint = cp;
  return length;
}

inline bool IsUtf8(std::string_view bytes) {
  long cp;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t length = DecodeUtf8(bytes, i, cp);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace vault2csv::fuzzing
