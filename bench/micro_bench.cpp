// Micro-benchmarks of the converter's stages, in MB/s of the bytes each one reads: the
// well-formedness check, the decoding of string text, the mapping onto records and the CSV
// assembly, each with every scan kind where it has a choice.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "csv_export.h"
#include "json_check.h"
#include "json_strings.h"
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
DocumentKind Kind(const benchmark::State& state) {
  return static_cast<DocumentKind>(state.range(0));
}

void Label(benchmark::State& state) {
  std::string label = Kind(state) == DocumentKind::Pretty    ? "pretty"
                      : Kind(state) == DocumentKind::Compact ? "compact"
                                                             : "escapes";
  state.SetLabel(label + (Scan(state) == ScanKind::Scalar ? " scalar" : " simd"));
}

void Check(benchmark::State& state) {
  const std::string& document = Document(Kind(state));
  for (auto _ : state) benchmark::DoNotOptimize(CheckDocument(document, Scan(state)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
  Label(state);
}

// The mapping of a document that passed the check (DecodeCheckedVault), or the check and the
// mapping in the one pass that the program makes (DecodeCustomerVault).
void Decoding(benchmark::State& state, DecodedVault (*decode)(std::string_view, ScanKind)) {
  const std::string& document = Document(Kind(state));
  for (auto _ : state) {
    DecodedVault decoded = decode(document, Scan(state));
    benchmark::DoNotOptimize(decoded.Vault.Customers.Length);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
  Label(state);
}

void CsvAssembly(benchmark::State& state) {
  DecodedVault decoded = DecodeCustomerVault(Document(Kind(state)));
  std::size_t size = 0;
  platform::ByteBuffer sb;  // kept, so that the assembly is measured and not the page faults
  for (auto _ : state) {
    sb.Size = 0;
    BuildCsvText(decoded.Vault, sb, Scan(state));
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
                 (Scan(state) == ScanKind::Scalar ? " scalar" : " simd"));
}

void Arguments(benchmark::internal::Benchmark* b) {
  for (auto kind : {DocumentKind::Pretty, DocumentKind::Compact, DocumentKind::Escapes})
    for (auto scan : {ScanKind::Scalar, ScanKind::Simd})
      b->Args({static_cast<long>(kind), static_cast<long>(scan)});
}

void DecodingArguments(benchmark::internal::Benchmark* b) {
  for (auto kind : {DocumentKind::Compact, DocumentKind::Escapes})
    for (auto scan : {ScanKind::Scalar, ScanKind::Simd})
      b->Args({static_cast<long>(kind), static_cast<long>(scan)});
}

BENCHMARK(Check)->Apply(Arguments)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decoding, Mapping, &DecodeCheckedVault)
    ->Apply(Arguments)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decoding, CheckedMapping, &DecodeCustomerVault)
    ->Apply(Arguments)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(CsvAssembly)->Apply(Arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(StringDecoding)->Apply(DecodingArguments)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vault2csv::bench

BENCHMARK_MAIN();
