// Which scanning this processor runs best: the 64-byte kernels where it has every instruction set
// they are compiled for.
#include "text_scan.h"

namespace vault2csv {
namespace {

bool ProcessorHasWideKernels() {
#if defined(VAULT2CSV_X86_KERNELS)
  __builtin_cpu_init();  // asked before the constructors that would set it up may have run
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
#else
  return false;
#endif
}

}  // namespace

ScanKind BestScan() {
  // Asked once: the processor does not change while the program runs.
  static const bool wide = ProcessorHasWideKernels();
#ifdef VAULT2CSV_SSE2
  return wide ? ScanKind::Wide : ScanKind::Simd;
#else
  return wide ? ScanKind::Wide : ScanKind::Scalar;
#endif
}

bool HasScan(ScanKind scan) { return scan != ScanKind::Wide || BestScan() == ScanKind::Wide; }

}  // namespace vault2csv
