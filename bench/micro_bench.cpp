// Micro-benchmarks of the converter's stages, in MB/s of the bytes each one reads: the decoding
// of string text, the CSV rows' assembly, the byte scans alone over long runs,
// the structural index of 100 MB vaults, and the index with the document walk and the rows
// together, each with every scan kind or index kernel this processor runs where it has a choice.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "billing_rebuild.h"
#include "chunk_conversion.h"
#include "csv_export.h"
#include "document_walk.h"
#include "json_strings.h"
#include "structural_index.h"
#include "text_scan.h"
#include "vault_generator.h"

namespace vault2csv::bench {
namespace {

constexpr std::uint64_t kDocumentBytes = 8'000'000;

const std::string& Document(DocumentKind kind) {
  static const std::string pretty = GenerateDocumentText(DocumentKind::Pretty, kDocumentBytes, 7);
  static const std::string compact = GenerateDocumentText(DocumentKind::Compact, kDocumentBytes, 7);
  static const std::string escapes = GenerateDocumentText(DocumentKind::Escapes, kDocumentBytes, 7);
  switch (kind) {
    case DocumentKind::Pretty:
      return pretty;
    case DocumentKind::Compact:
      return compact;
    default:
      return escapes;
  }
}

ScanKind Scan(const benchmark::State& state) { return static_cast<ScanKind>(state.range(1)); }

const char* ScanName(const benchmark::State& state) {
  return Scan(state) == ScanKind::Scalar ? " scalar"
         : Scan(state) == ScanKind::Simd ? " simd"
                                         : " wide";
}

// Every scan kind this processor runs.
std::vector<ScanKind> ScanKinds() {
  std::vector<ScanKind> kinds = {ScanKind::Scalar, ScanKind::Simd};
  if (HasScan(ScanKind::Wide)) kinds.push_back(ScanKind::Wide);
  return kinds;
}
DocumentKind Kind(const benchmark::State& state) {
  return static_cast<DocumentKind>(state.range(0));
}

void Label(benchmark::State& state) {
  std::string label = Kind(state) == DocumentKind::Pretty    ? "pretty"
                      : Kind(state) == DocumentKind::Compact ? "compact"
                                                             : "escapes";
  state.SetLabel(label + ScanName(state));
}

// A copy of `text` in `storage`, which outlives the walk's own.
Text Kept(std::string_view text, TextStorage& storage) {
  char* copy = AllocateText(storage, text.size());
  std::copy(text.begin(), text.end(), copy);
  return MakeText({copy, text.size()}, storage);
}

// Every customer entry of a document with its billing records, as the walk decodes them, its
// texts copied out.
struct Decoded {
  std::vector<std::pair<Text, BillingRecord>> Records;
  TextStorage Storage;
};

void Decode(std::string_view document, Decoded& decoded) {
  WindowIndex index;
  IndexCarry carry;
  StartWindow(index, document.size());
  IndexPiece(index, carry, document, BestIndexKernel());
  DocumentWalk walk = StartDocumentWalk(BestScan(), SIZE_MAX);  // every record held as a record
  auto onEntry = [&](const CustomerEntry& entry, std::uint64_t) {
    Text id = Kept(entry.CustomerVaultID, decoded.Storage);
    for (std::size_t i = 0; i < entry.BillingRecords.Length; ++i) {
      BillingRecord record = entry.BillingRecords.Store[i];
      for (const auto& field : kBillingFields)
        record.*field.Member = Kept(record.*field.Member, decoded.Storage);
      decoded.Records.emplace_back(id, record);
    }
    return true;
  };
  WalkWindow(walk, document, index, 0, EntryCallback(onEntry));
}

// The rows of every billing record of the document, assembled a row at a time.
void CsvAssembly(benchmark::State& state) {
  Decoded decoded;
  Decode(Document(Kind(state)), decoded);
  std::size_t size = 0;
  platform::ByteBuffer sb;  // kept, so that the assembly is measured and not the page faults
  for (auto _ : state) {
    sb.Size = 0;
    for (const auto& [id, record] : decoded.Records) AppendCsvRow(sb, id, record, Scan(state));
    size = sb.Size;
    benchmark::DoNotOptimize(sb.Data.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  Label(state);
}

// The strings of a document, as the decoder meets them.
std::vector<std::string> Strings(DocumentKind kind) {
  const std::string& document = Document(kind);
  std::vector<std::string> strings;
  for (std::size_t at = document.find('"'); at != std::string::npos;) {
    std::size_t end = at + 1;
    while (document[end] != '"') end += document[end] == '\\' ? 2 : 1;
    strings.push_back(document.substr(at + 1, end - at - 1));
    at = document.find('"', end + 1);
  }
  return strings;
}

void StringDecoding(benchmark::State& state) {
  std::vector<std::string> strings = Strings(Kind(state));
  std::size_t bytes = 0;
  for (const auto& s : strings) bytes += s.size();
  for (auto _ : state) {
    TextStorage storage;
    for (const auto& s : strings)
      benchmark::DoNotOptimize(DecodeCheckedString(s, storage, Scan(state)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetLabel(std::string(Kind(state) == DocumentKind::Escapes ? "escapes" : "realistic") +
                 ScanName(state));
}

// The byte scans alone over a long run (64 KiB, in the cache), in MB/s of the run: where the
// 32-byte forms pay, they pay here; the documents above hold mostly short values.
enum class LongScan : long {
  CsvSpecial,      // a value that needs no quotes
  CountingQuotes,  // a value with a quotation mark every 25 bytes or so: counted
  DoublingQuotes,  // the same value, copied with its quotation marks doubled
};

std::string LongRun(LongScan scan) {
  constexpr std::size_t kSize = 64 * 1024;
  std::string run;
  while (run.size() < kSize) {
    if (scan == LongScan::CsvSpecial) {
      run += "a plain value with caf\xC3\xA9 and nothing special ";
    } else {
      run += "a value with \"quotation marks\" every now and then ";
    }
  }
  run.resize(kSize);
  return run + "\"";  // what ends a string
}

void Scans(benchmark::State& state) {
  auto which = static_cast<LongScan>(state.range(0));
  const std::string run = LongRun(which);
  const auto* p = reinterpret_cast<const unsigned char*>(run.data());
  const auto* end = p + run.size();
  std::vector<unsigned char> out(2 * run.size() + 64);
  const ScanKind kind = Scan(state);
  for (auto _ : state) {
    switch (which) {
      case LongScan::CsvSpecial:
        benchmark::DoNotOptimize(scan::HasCsvSpecial(p, end - 1, kind));
        break;
      case LongScan::CountingQuotes:
        benchmark::DoNotOptimize(scan::CountQuotes(p, end - 1, kind));
        break;
      case LongScan::DoublingQuotes:
        benchmark::DoNotOptimize(scan::CopyDoublingQuotes(out.data(), p, end - 1, kind));
        break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * run.size()));
  const char* names[] = {"csv special", "counting quotes", "doubling quotes"};
  state.SetLabel(names[state.range(0)] + std::string(ScanName(state)));
}

void ScanArguments(benchmark::internal::Benchmark* b) {
  for (long which = 0; which <= static_cast<long>(LongScan::DoublingQuotes); ++which)
    for (auto scan : ScanKinds()) b->Args({which, static_cast<long>(scan)});
}

void Arguments(benchmark::internal::Benchmark* b) {
  for (auto kind : {DocumentKind::Pretty, DocumentKind::Compact, DocumentKind::Escapes})
    for (auto scan : ScanKinds()) b->Args({static_cast<long>(kind), static_cast<long>(scan)});
}

void DecodingArguments(benchmark::internal::Benchmark* b) {
  for (auto kind : {DocumentKind::Compact, DocumentKind::Escapes})
    for (auto scan : ScanKinds()) b->Args({static_cast<long>(kind), static_cast<long>(scan)});
}

// The structural index of a 100 MB vault held in memory, built a window of 4 MiB at a time as
// the conversion reads it, by each kernel this processor runs.
const std::string& LargeDocument(DocumentKind kind) {
  constexpr std::uint64_t kBytes = 100'000'000;
  static const std::string pretty = GenerateDocumentText(DocumentKind::Pretty, kBytes, 7);
  static const std::string compact = GenerateDocumentText(DocumentKind::Compact, kBytes, 7);
  static const std::string escapes = GenerateDocumentText(DocumentKind::Escapes, kBytes, 7);
  switch (kind) {
    case DocumentKind::Pretty:
      return pretty;
    case DocumentKind::Compact:
      return compact;
    case DocumentKind::Escapes:
      return escapes;
    default: {
      // The other kinds only where they are asked for: each is 100 MB.
      static std::vector<std::pair<DocumentKind, std::string>> others;
      for (const auto& [made, text] : others)
        if (made == kind) return text;
      others.emplace_back(kind, GenerateDocumentText(kind, kBytes, 7));
      return others.back().second;
    }
  }
}

// The structural index and the document walk over a 100 MB vault in memory, a 1 MiB window at
// a time, on one core, with the rows of each entry appended to a buffer that is emptied at each
// window (a list too long to hold is built again from the document): the whole conversion but
// the reading and writing of files.
void Walk(benchmark::State& state) {
  const std::string_view document = LargeDocument(Kind(state));
  const Kernels kernels = BestKernels();
  constexpr std::size_t kWindow = 1 << 20;
  WindowIndex index;
  platform::ByteBuffer rows;
  platform::Reserve(rows, 8 << 20);
  std::uint64_t rowBytes = 0;
  auto onEntry = [&](const CustomerEntry& entry, std::uint64_t) {
    if (entry.Dense) {
      for (std::size_t i = 0; i < entry.BillingRecords.Length; ++i)
        AppendCsvRow(rows, entry.CustomerVaultID, entry.BillingRecords.Store[i], kernels.Scan);
      return true;
    }
    auto read = [&](std::uint64_t at, char* out, std::size_t size, std::optional<std::string>&) {
      const std::size_t n = std::min<std::size_t>(size, document.size() - at);
      std::copy_n(document.data() + at, n, out);
      return n;
    };
    auto put = [&](const BillingRecord& record) {
      return AppendCsvRow(rows, entry.CustomerVaultID, record, kernels.Scan);
    };
    return !RebuildBillingRecords(entry, kernels, kWindow, BytesFrom(read), RecordCallback(put));
  };
  for (auto _ : state) {
    IndexCarry carry;
    DocumentWalk walk = StartDocumentWalk(kernels.Scan);
    rowBytes = 0;
    for (std::size_t at = 0; at < document.size(); at += kWindow) {
      const std::string_view window = document.substr(at, kWindow);
      StartWindow(index, window.size());
      IndexPiece(index, carry, window, kernels.Index);
      rows.Size = 0;
      if (WalkWindow(walk, window, index, at, EntryCallback(onEntry)).State != WalkState::Going)
        state.SkipWithError("the document is refused");
      rowBytes += rows.Size;
    }
    if (FinishWalk(walk).State != WalkState::Complete) state.SkipWithError("incomplete");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
  state.counters["csv MB"] = static_cast<double>(rowBytes) / 1e6;
  std::string name;
  for (const DocumentKindName& known : kDocumentKinds)
    if (known.Kind == Kind(state)) name = known.Name;
  state.SetLabel(name + " " + std::string(IndexKernelName(kernels.Index)));
}

void WalkArguments(benchmark::internal::Benchmark* b) {
  for (auto kind : {DocumentKind::Pretty, DocumentKind::Compact, DocumentKind::Escapes,
                    DocumentKind::ManyMembers, DocumentKind::RepeatedList, DocumentKind::SharedId,
                    DocumentKind::EmptyBilling, DocumentKind::TinyCustomers})
    b->Args({static_cast<long>(kind), 0});
}

void StructuralIndexing(benchmark::State& state) {
  const std::string_view document = LargeDocument(Kind(state));
  const auto kernel = static_cast<IndexKernel>(state.range(1));
  constexpr std::size_t kWindow = 4 << 20;
  WindowIndex index;
  std::size_t entries = 0;
  for (auto _ : state) {
    IndexCarry carry;
    entries = 0;
    for (std::size_t at = 0; at < document.size(); at += kWindow) {
      StartWindow(index, kWindow);
      IndexPiece(index, carry, document.substr(at, kWindow), kernel);
      entries += index.Count;
      benchmark::DoNotOptimize(index.Entries[index.Count]);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
  state.counters["bytes/entry"] =
      static_cast<double>(document.size()) / static_cast<double>(entries);
  state.SetLabel(std::string(Kind(state) == DocumentKind::Pretty    ? "pretty "
                             : Kind(state) == DocumentKind::Compact ? "compact "
                                                                    : "escapes ") +
                 std::string(IndexKernelName(kernel)));
}

// The quick look that the turn to read takes at each chunk of 256 KiB.
void QuickLook(benchmark::State& state) {
  const std::string_view document = LargeDocument(Kind(state));
  const auto kernel = static_cast<IndexKernel>(state.range(1));
  constexpr std::size_t kChunk = 256 << 10;
  WindowScan scan;
  for (auto _ : state) {
    for (std::size_t at = 0; at < document.size(); at += kChunk) {
      StartScan(scan, kChunk);
      ScanPiece(scan, document.substr(at, kChunk), kernel);
      benchmark::DoNotOptimize(scan.Balance);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
  state.SetLabel(std::string(IndexKernelName(kernel)));
}

void IndexArguments(benchmark::internal::Benchmark* b) {
  for (auto kind : {DocumentKind::Pretty, DocumentKind::Compact, DocumentKind::Escapes})
    for (IndexKernel kernel : kIndexKernels)
      if (HasIndexKernel(kernel)) b->Args({static_cast<long>(kind), static_cast<long>(kernel)});
}

BENCHMARK(CsvAssembly)->Apply(Arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(StringDecoding)->Apply(DecodingArguments)->Unit(benchmark::kMillisecond);
BENCHMARK(Scans)->Apply(ScanArguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(StructuralIndexing)->Apply(IndexArguments)->Unit(benchmark::kMillisecond);
BENCHMARK(QuickLook)->Apply(IndexArguments)->Unit(benchmark::kMillisecond);
BENCHMARK(Walk)->Apply(WalkArguments)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vault2csv::bench

BENCHMARK_MAIN();
