// Fuzz target for the document walk: any bytes as a customer vault document, walked whole in one
// window and then cut into windows of random sizes (the first byte seeds the cutting, chooses the
// index kernel and how many billing records of an entry are held as records; the length, how
// strings are decoded and rows written), each window indexed in pieces. Properties, both ways:
// - the walk gives the model's verdict: the same fault line and the same offset of its byte;
// - for a well-formed document, the CSV text (rows written as each entry closes, a long billing
//   list's rows built again from its arrays) and the mapping fault are the model's.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "billing_rebuild.h"
#include "csv_export.h"
#include "document_walk.h"
#include "fuzz_support.h"
#include "json_model.h"
#include "structural_index.h"
#include "vault_model.h"

namespace vault2csv::fuzzing {
namespace {

struct Walked {
  WalkStep Last;
  std::string Csv;
  Fault Mapping;
};

// The rows of a list not held as records, built again from `document` read back through windows
// of a random size in reads that each give a random part of what was asked.
void AppendRebuiltRows(platform::ByteBuffer& rows, const CustomerEntry& entry,
                       std::string_view document, Kernels kernels, std::mt19937& random) {
  auto read = [&](std::uint64_t at, char* out, std::size_t size, std::optional<std::string>&) {
    Require(at <= document.size(), "the rebuild reads bytes of the document");
    const std::size_t n = std::min<std::size_t>(
        std::uniform_int_distribution<std::size_t>(1, size)(random), document.size() - at);
    std::copy_n(document.data() + at, n, out);
    return n;
  };
  std::size_t built = 0;
  auto put = [&](const BillingRecord& record) {
    ++built;
    Require(AppendCsvRow(rows, entry.CustomerVaultID, record, kernels.Scan), "a row fits");
    return true;
  };
  const std::size_t window = std::uniform_int_distribution<std::size_t>(1, 64)(random);
  Require(!RebuildBillingRecords(entry, kernels, window, BytesFrom(read), RecordCallback(put)),
          "the records are built again from the bytes the walk saw");
  Require(built == entry.BillingLength, "every record is built again");
}

// Walks `document` in windows of 1 to `maxWindow` bytes (0: whole), each indexed in pieces.
Walked Walk(std::string_view document, std::size_t maxWindow, IndexKernel kernel, ScanKind scan,
            std::size_t denseRecords, unsigned seed) {
  std::mt19937 random(seed);
  Walked walked;
  platform::ByteBuffer rows;
  DocumentWalk walk = StartDocumentWalk(scan, denseRecords);
  auto onEntry = [&](const CustomerEntry& entry, std::uint64_t) {
    if (entry.Dense) {
      for (std::size_t i = 0; i < entry.BillingRecords.Length; ++i)
        Require(AppendCsvRow(rows, entry.CustomerVaultID, entry.BillingRecords.Store[i], scan),
                "a row fits");
    } else {
      AppendRebuiltRows(rows, entry, document, {.Index = kernel, .Scan = scan}, random);
    }
    return true;
  };
  WindowIndex index;
  IndexCarry carry;
  std::size_t at = 0;
  do {
    std::size_t size = document.size() - at;
    if (maxWindow != 0)
      size = std::min(size, std::uniform_int_distribution<std::size_t>(1, maxWindow)(random));
    auto window = std::make_unique<char[]>(size + 1);
    std::copy_n(document.data() + at, size, window.get());
    StartWindow(index, size);
    for (std::size_t piece = 0; piece < size;) {
      std::size_t n =
          std::min(size - piece, std::uniform_int_distribution<std::size_t>(1, 97)(random));
      IndexPiece(index, carry, {window.get() + piece, n}, kernel);
      piece += n;
    }
    walked.Last = WalkWindow(walk, {window.get(), size}, index, at, EntryCallback(onEntry));
    at += size;
  } while (walked.Last.State == WalkState::Going && at < document.size());
  if (walked.Last.State == WalkState::Going) walked.Last = FinishWalk(walk);
  walked.Csv = std::string(kCsvHeader) + std::string(platform::View(rows));
  walked.Mapping = walk.Vault.FirstMapping.Fault;
  return walked;
}

void RequireAsModel(const Walked& walked, const model::CheckVerdict& verdict,
                    const model::Conversion& converted) {
  if (verdict.Fault) {
    Require(walked.Last.State == WalkState::Malformed, "a malformed document is refused");
    Require(walked.Last.Fault == verdict.Fault, "the model's fault line");
    Require(walked.Last.FaultAt == verdict.FaultAt, "the model's fault offset");
    return;
  }
  Require(walked.Last.State == WalkState::Complete, "a well-formed document is complete");
  Require(walked.Csv == converted.Csv, "the model's CSV text");
  Require(walked.Mapping == converted.Fault, "the model's mapping fault");
}

std::vector<IndexKernel> Kernels() {
  std::vector<IndexKernel> kernels;
  for (IndexKernel kernel : kIndexKernels)
    if (HasIndexKernel(kernel)) kernels.push_back(kernel);
  return kernels;
}

}  // namespace
}  // namespace vault2csv::fuzzing

using namespace vault2csv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::vector<IndexKernel> kernels = fuzzing::Kernels();
  static const std::vector<ScanKind> scans = fuzzing::ScanKinds();
  const unsigned choice = data[0];
  std::string_view document(reinterpret_cast<const char*>(data) + 1, size - 1);
  const model::CheckVerdict verdict = model::CheckDocument(document);
  const model::Conversion converted =
      verdict.Fault ? model::Conversion{} : model::ConvertDocument(document);
  fuzzing::RequireAsModel(
      fuzzing::Walk(document, 0, BestIndexKernel(), BestScan(), kDenseBillingRecords, 0), verdict,
      converted);
  fuzzing::RequireAsModel(fuzzing::Walk(document, 1 + choice % 29, kernels[choice % kernels.size()],
                                        scans[size % scans.size()], choice / 64, choice),
                          verdict, converted);
  return 0;
}
