// Micro-benchmarks of the converter's stages, in MB/s of the bytes each one reads: the
// well-formedness check, the decoding of string text, the decoding of the entries of the
// top-level array onto records, the CSV rows' assembly, the byte scans alone over long runs,
// the structural index of 100 MB vaults, and the index with the document walk and the rows
// together, each with every scan kind or index kernel this processor runs where it has a choice.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "csv_export.h"
#include "document_walk.h"
#include "json_check.h"
#include "json_strings.h"
#include "structural_index.h"
#include "text_scan.h"
#include "vault_decoder.h"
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
                                         : " avx2";
}

// Every scan kind this processor runs.
std::vector<ScanKind> ScanKinds() {
  std::vector<ScanKind> kinds = {ScanKind::Scalar, ScanKind::Simd};
  if (HasAvx2()) kinds.push_back(ScanKind::Avx2);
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

void Check(benchmark::State& state) {
  const std::string& document = Document(Kind(state));
  for (auto _ : state) benchmark::DoNotOptimize(CheckDocument(document, Scan(state)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
  Label(state);
}

// The entries of a document's top-level array, each from its first byte to the document's end:
// an entry is decoded with the bytes that follow it. The check tells where each one ends.
std::vector<std::string_view> Entries(std::string_view document) {
  std::vector<std::string_view> entries;
  std::string_view rest = document;
  auto skipBlanks = [&] {
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t\r\n"), rest.size()));
  };
  skipBlanks();
  rest.remove_prefix(1);  // [
  skipBlanks();
  while (!rest.empty() && rest.front() != ']') {
    entries.push_back(rest);
    rest.remove_prefix(CheckValue(rest, 1));
    skipBlanks();
    if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
    skipBlanks();
  }
  return entries;
}

// The decoding of every entry on its own, checked on the way, as a conversion decodes them.
void Decoding(benchmark::State& state) {
  const std::string& document = Document(Kind(state));
  const std::vector<std::string_view> entries = Entries(document);
  CustomerEntry entry;
  for (auto _ : state) {
    for (std::string_view text : entries)
      benchmark::DoNotOptimize(DecodeCustomerEntry(text, entry, Scan(state)).Length);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
  Label(state);
}

// The rows of every billing record of the document, assembled a row at a time.
void CsvAssembly(benchmark::State& state) {
  const std::vector<std::string_view> entries = Entries(Document(Kind(state)));
  std::vector<CustomerEntry> decoded(entries.size());
  // Every record held as a record, however long its list.
  for (std::size_t i = 0; i < entries.size(); ++i)
    DecodeCustomerEntry(entries[i], decoded[i], BestScan(), SIZE_MAX);
  std::size_t size = 0;
  platform::ByteBuffer sb;  // kept, so that the assembly is measured and not the page faults
  for (auto _ : state) {
    sb.Size = 0;
    for (const CustomerEntry& customer : decoded)
      for (std::size_t i = 0; i < customer.BillingRecords.Length; ++i)
        AppendCsvRow(sb, customer.CustomerVaultID, customer.BillingRecords.Store[i], Scan(state));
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
      benchmark::DoNotOptimize(DecodeString(s, storage, Scan(state)).size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetLabel(std::string(Kind(state) == DocumentKind::Escapes ? "escapes" : "realistic") +
                 ScanName(state));
}

// The byte scans alone over a long run (64 KiB, in the cache), in MB/s of the run: where the
// 32-byte forms pay, they pay here; the documents above hold mostly short values.
enum class LongScan : long {
  Whitespace,      // a run of blanks and line breaks
  StringStop,      // a plain string
  StringEnd,       // a string with an escaped quotation mark every 40 bytes or so
  CsvSpecial,      // a value that needs no quotes
  CountingQuotes,  // a value with a quotation mark every 25 bytes or so: counted
  DoublingQuotes,  // the same value, copied with its quotation marks doubled
  Nesting,         // the members of an entry, followed for the entry's end
};

std::string LongRun(LongScan scan) {
  constexpr std::size_t kSize = 64 * 1024;
  std::string run;
  while (run.size() < kSize) {
    switch (scan) {
      case LongScan::Whitespace:
        run += "\n                              \t ";
        break;
      case LongScan::StringEnd:
        run += "a string with caf\xC3\xA9 and an \\\" escaped quote ";
        break;
      case LongScan::CountingQuotes:
      case LongScan::DoublingQuotes:
        run += "a value with \"quotation marks\" every now and then ";
        break;
      case LongScan::Nesting:
        run += "\"extra\":[1,true,{\"a\":\"b\\\"c\"},[\"nested\",\"list\"]],\"more\":\"text\",";
        break;
      default:
        run += "a plain value with caf\xC3\xA9 and nothing special ";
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
    bool high = false, escapes = false;
    switch (which) {
      case LongScan::Whitespace:
        benchmark::DoNotOptimize(scan::SkipWhitespace(p, end, kind));
        break;
      case LongScan::StringStop:
        benchmark::DoNotOptimize(scan::FindStringStop(p, end, high, kind));
        break;
      case LongScan::StringEnd:
        benchmark::DoNotOptimize(scan::FindStringEnd(p, end, high, escapes, kind));
        break;
      case LongScan::CsvSpecial:
        benchmark::DoNotOptimize(scan::HasCsvSpecial(p, end - 1, kind));
        break;
      case LongScan::CountingQuotes:
        benchmark::DoNotOptimize(scan::CountQuotes(p, end - 1, kind));
        break;
      case LongScan::Nesting: {
        scan::NestState nest{1, false, false};
        benchmark::DoNotOptimize(scan::PassNestedBlocks(p, end, nest, kind));
        break;
      }
      case LongScan::DoublingQuotes:
        benchmark::DoNotOptimize(scan::CopyDoublingQuotes(out.data(), p, end - 1, kind));
        break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * run.size()));
  const char* names[] = {"whitespace",      "string stop",     "string end", "csv special",
                         "counting quotes", "doubling quotes", "nesting"};
  state.SetLabel(names[state.range(0)] + std::string(ScanName(state)));
}

void ScanArguments(benchmark::internal::Benchmark* b) {
  for (long which = 0; which <= static_cast<long>(LongScan::Nesting); ++which)
    for (auto scan : ScanKinds())
      if (which != static_cast<long>(LongScan::Nesting) || scan != ScanKind::Scalar)
        b->Args({which, static_cast<long>(scan)});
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
  const IndexKernel kernel = BestIndexKernel();
  constexpr std::size_t kWindow = 1 << 20;
  WindowIndex index;
  platform::ByteBuffer rows;
  platform::Reserve(rows, 8 << 20);
  std::uint64_t rowBytes = 0;
  auto onEntry = [&](const CustomerEntry& entry, std::uint64_t) {
    if (entry.Dense) {
      for (std::size_t i = 0; i < entry.BillingRecords.Length; ++i)
        AppendCsvRow(rows, entry.CustomerVaultID, entry.BillingRecords.Store[i]);
      return true;
    }
    BillingRebuild rebuild = StartBillingRebuild(entry);
    for (RebuildStep step; (step = NextRebuiltRecord(rebuild, document, 0)).Record != nullptr;)
      AppendCsvRow(rows, entry.CustomerVaultID, *step.Record, BestScan(), step.Copies);
    return true;
  };
  for (auto _ : state) {
    IndexCarry carry;
    DocumentWalk walk = StartDocumentWalk();
    rowBytes = 0;
    for (std::size_t at = 0; at < document.size(); at += kWindow) {
      const std::string_view window = document.substr(at, kWindow);
      StartWindow(index, window.size());
      IndexPiece(index, carry, window, kernel);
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
  state.SetLabel(name + " " + std::string(IndexKernelName(kernel)));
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

void IndexArguments(benchmark::internal::Benchmark* b) {
  for (auto kind : {DocumentKind::Pretty, DocumentKind::Compact, DocumentKind::Escapes})
    for (IndexKernel kernel : kIndexKernels)
      if (HasIndexKernel(kernel)) b->Args({static_cast<long>(kind), static_cast<long>(kernel)});
}

BENCHMARK(Check)->Apply(Arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(Decoding)->Apply(Arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(CsvAssembly)->Apply(Arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(StringDecoding)->Apply(DecodingArguments)->Unit(benchmark::kMillisecond);
BENCHMARK(Scans)->Apply(ScanArguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(StructuralIndexing)->Apply(IndexArguments)->Unit(benchmark::kMillisecond);
BENCHMARK(Walk)->Apply(WalkArguments)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vault2csv::bench

BENCHMARK_MAIN();
