// The kernels a conversion runs, chosen once where it starts and passed down: the one that
// builds the structural index, and the byte scanning that decodes strings and writes CSV values.
#pragma once

#include "structural_index.h"
#include "text_scan.h"

namespace vault2csv {

/// The index kernel and the byte scanning. Tests choose each in turn.
struct Kernels {
  IndexKernel Index = IndexKernel::Scalar;
  ScanKind Scan = ScanKind::Scalar;
};

/// The fastest kernels this processor runs.
inline Kernels BestKernels() { return {.Index = BestIndexKernel(), .Scan = BestScan()}; }

}  // namespace vault2csv
