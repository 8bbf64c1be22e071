// Helpers shared by the unit tests: short printable names for table rows, and the scan kinds
// that every scanning test runs over.
#pragma once

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "chunk_conversion.h"
#include "structs.h"
#include "structural_index.h"
#include "text_scan.h"

namespace vault2csv::testing_support {

/// The first bytes of `bytes`, with every byte outside printable ASCII written as \xNN.
inline std::string Shown(std::string_view bytes, std::size_t limit = 40) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (bytes.size() > limit) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

/// Every way of scanning bytes that this processor runs, the scalar one first: tests run each
/// over the same cases.
inline std::vector<ScanKind> ScanKinds() {
  std::vector<ScanKind> kinds = {ScanKind::Scalar, ScanKind::Simd};
  if (HasScan(ScanKind::Wide)) kinds.push_back(ScanKind::Wide);
  return kinds;
}

/// Every index kernel that this processor runs, the scalar one first.
inline std::vector<IndexKernel> IndexKernels() {
  std::vector<IndexKernel> kernels;
  for (IndexKernel kernel : kIndexKernels)
    if (HasIndexKernel(kernel)) kernels.push_back(kernel);
  return kernels;
}

/// Every pair of an index kernel and a byte scanning that this processor runs.
inline std::vector<Kernels> EveryKernels() {
  std::vector<Kernels> every;
  for (IndexKernel index : IndexKernels())
    for (ScanKind scan : ScanKinds()) every.push_back({.Index = index, .Scan = scan});
  return every;
}

inline const char* Name(ScanKind scan) {
  return scan == ScanKind::Scalar ? "scalar" : scan == ScanKind::Simd ? "simd" : "wide";
}

inline std::string Name(Kernels kernels) {
  return std::string(IndexKernelName(kernels.Index)) + "/" + Name(kernels.Scan);
}

}  // namespace vault2csv::testing_support

namespace vault2csv {

/// How a failed expectation shows a text.
inline void PrintTo(Text text, std::ostream* os) {
  *os << '"' << testing_support::Shown(text, 200) << '"';
}

}  // namespace vault2csv
