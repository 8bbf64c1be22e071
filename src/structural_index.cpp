// The structural index of a window: the kernel this processor runs chosen at run time, and the
// entries' room kept from window to window.
#include "structural_index.h"

#include <algorithm>

namespace vault2csv {
namespace {

// The x86-64 kernels are built where CMake finds that processor (VAULT2CSV_X86_KERNELS); each
// is run only where the processor has every instruction set it was compiled for.
bool ProcessorHas(IndexKernel kernel) {
#if defined(VAULT2CSV_X86_KERNELS)
  __builtin_cpu_init();  // asked before the constructors that would set it up may have run
  switch (kernel) {
    case IndexKernel::Scalar:
      return true;
    case IndexKernel::Avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
             __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("pclmul");
    case IndexKernel::Avx512:
      return ProcessorHas(IndexKernel::Avx2) && __builtin_cpu_supports("bmi2") &&
             __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi2");
  }
  return false;
#else
  return kernel == IndexKernel::Scalar;
#endif
}

// Room for `entries` entries, the end entry and what a kernel writes past them, keeping those
// written so far.
void MakeRoom(WindowIndex& index, std::size_t entries) {
  const std::size_t needed = entries + 1 + structural::kEntrySlack;
  if (index.Capacity >= needed) return;
  const std::size_t capacity = std::max(needed, index.Capacity + index.Capacity / 2);
  auto room = std::make_unique_for_overwrite<std::uint32_t[]>(capacity);
  if (index.Count != 0) std::copy_n(index.Entries.get(), index.Count, room.get());
  index.Entries = std::move(room);
  index.Capacity = capacity;
}

// A kernel's two passes over the bytes: the index, and the quick look.
struct KernelCalls {
  decltype(&structural::IndexBytesScalar) Index;
  decltype(&structural::ScanBytesScalar) Scan;
};

KernelCalls KernelOf(IndexKernel kernel) {
  switch (kernel) {
#if defined(VAULT2CSV_X86_KERNELS)
    case IndexKernel::Avx512:
      return {structural::IndexBytesAvx512, structural::ScanBytesAvx512};
    case IndexKernel::Avx2:
      return {structural::IndexBytesAvx2, structural::ScanBytesAvx2};
#endif
    default:
      return {structural::IndexBytesScalar, structural::ScanBytesScalar};
  }
}

// Notes how the index stands where the scan has come to.
void AddPoint(WindowScan& scan) {
  if (scan.Count == WindowScan::kPoints) {
    for (std::size_t i = 0; i < WindowScan::kPoints / 2; ++i) scan.Points[i] = scan.Points[2 * i];
    scan.Count = WindowScan::kPoints / 2;
    scan.Stride *= 2;  // the scan stands on a point of the doubled stride: kPoints is even
  }
  IndexCarry carry{.InString = scan.Carry.InString, .NextEscaped = scan.Carry.NextEscaped};
  scan.Points[scan.Count++] = {scan.Size, carry, scan.Balance, scan.Brackets};
}

}  // namespace

bool HasIndexKernel(IndexKernel kernel) { return ProcessorHas(kernel); }

IndexKernel BestIndexKernel() {
  for (IndexKernel kernel : {IndexKernel::Avx512, IndexKernel::Avx2})
    if (ProcessorHas(kernel)) return kernel;
  return IndexKernel::Scalar;
}

std::string_view IndexKernelName(IndexKernel kernel) {
  switch (kernel) {
    case IndexKernel::Scalar:
      return "scalar";
    case IndexKernel::Avx2:
      return "avx2";
    case IndexKernel::Avx512:
      return "avx512";
  }
  return "?";
}

void StartWindow(WindowIndex& index, std::size_t expectedBytes) {
  index.Count = 0;
  index.Size = 0;
  // An entry takes at most one byte.
  MakeRoom(index, expectedBytes);
  index.Entries[0] = kIndexEnd;
}

void IndexPiece(WindowIndex& index, IndexCarry& carry, std::string_view piece, IndexKernel kernel) {
  MakeRoom(index, index.Count + piece.size());
  structural::KernelOutput out{index.Entries.get(), index.Count};
  const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
  KernelOf(kernel).Index(bytes, piece.size(), static_cast<std::uint32_t>(index.Size), carry, out);
  index.Count = out.Count;
  index.Size += piece.size();
  index.Entries[index.Count] = static_cast<std::uint32_t>(index.Size) | kIndexEnd;
}

void StartScan(WindowScan& scan, std::size_t expectedBytes) {
  const std::size_t stride = expectedBytes / WindowScan::kPoints;
  scan = {};
  scan.Stride = std::max<std::size_t>(64, (stride + 63) / 64 * 64);
}

void ScanPiece(WindowScan& scan, std::string_view piece, IndexKernel kernel) {
  const auto scanBytes = KernelOf(kernel).Scan;
  while (!piece.empty()) {
    if (scan.Size % scan.Stride == 0) AddPoint(scan);
    const std::size_t size = std::min(piece.size(), scan.Stride - scan.Size % scan.Stride);
    structural::ScanTally tally{scan.Balance, scan.Brackets};
    scanBytes(reinterpret_cast<const unsigned char*>(piece.data()), size, scan.Carry, tally);
    scan.Balance = tally.Balance;
    scan.Brackets = tally.Brackets;
    scan.Size += size;
    piece.remove_prefix(size);
  }
}

bool JoinScan(WindowScan& scan, const ScanPoint& head, const WindowScan& ahead) {
  if (head.Carry.NextEscaped != 0) return false;
  // Bytes that begin inside a string have every byte on the other side of one: each string
  // state turns over, and the balance counts the brackets outside the strings so turned.
  const bool turned = head.Carry.InString != 0;
  auto moved = [&](const ScanPoint& point) {
    ScanPoint joined = point;
    joined.Offset += head.Offset;
    joined.Carry.InString ^= head.Carry.InString;
    joined.Balance = head.Balance + (turned ? point.Brackets - point.Balance : point.Balance);
    return joined;
  };
  scan.Count = ahead.Count;
  scan.Stride = ahead.Stride;
  for (std::size_t p = 0; p < ahead.Count; ++p) scan.Points[p] = moved(ahead.Points[p]);
  const ScanPoint end = moved({ahead.Size, ahead.Carry, ahead.Balance, ahead.Brackets});
  scan.Carry = end.Carry;
  scan.Balance = end.Balance;
  scan.Brackets = ahead.Brackets;
  scan.Size = end.Offset;
  return true;
}

}  // namespace vault2csv
