// Fuzz target: rows of fuzzed texts are assembled as the CSV export assembles them (the header,
// then a row at a time by AppendCsvRow), and the text is read back with a strict RFC 4180
// reader (line feeds end records, as the export writes them).
//
// Properties: the text is exactly one header record and one record per row, in order; every
// record has 23 fields, the customer's ID, the 21 exported billing values and an empty last
// one; each field comes back byte for byte in its column, and the fields that are not exported
// never show. Scalar and SIMD scanning give the same text.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "csv_export.h"
#include "fuzz_support.h"

namespace vault2csv::fuzzing {
namespace {

using Record = std::vector<std::string>;

// Reads CSV text: fields separated by commas, records ended by a line feed; a field is either
// bare (no comma, quote, carriage return or line feed) or quoted, with "" for a quote inside.
// Gives nothing when the text breaks these rules or does not end with a line feed.
std::optional<std::vector<Record>> ReadCsv(std::string_view text) {
  std::vector<Record> records;
  Record record;
  std::size_t i = 0;
  while (i < text.size()) {
    std::string field;
    if (text[i] == '"') {
      for (++i;; ++i) {
        if (i == text.size()) return std::nullopt;
        if (text[i] != '"') {
          field += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          ++i;
          break;
        }
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\n') {
        if (text[i] == '"' || text[i] == '\r') return std::nullopt;
        field += text[i++];
      }
    }
    if (i == text.size()) return std::nullopt;  // every record ends with a line feed
    record.push_back(std::move(field));
    if (text[i++] == '\n') records.push_back(std::move(record)), record.clear();
  }
  return records;
}

struct Builder {
  FuzzedDataProvider& Data;
  TextStorage& Storage;
  std::deque<std::string> Texts;  // the bytes the vault's texts view; a deque never moves them

  // Now and then a text just short of, at or just past the length from which texts are kept
  // as long ones.
  Text NextText() {
    Texts.push_back(Data.ConsumeRandomLengthString(48));
    if (Data.ConsumeIntegralInRange(0, 511) == 7) {
      std::string& text = Texts.back();
      std::string pattern = text + '|';
      std::size_t length = Text::kLongText - 1 + Data.ConsumeIntegralInRange<std::size_t>(0, 2);
      text.clear();
      while (text.size() < length) text += pattern;
      text.resize(length);
    }
    return MakeText(Texts.back(), Storage);
  }

  BillingRecord NextBillingRecord() {
    BillingRecord record;
    for (const auto& field : kBillingFields) record.*field.Member = NextText();
    return record;
  }
};

}  // namespace
}  // namespace vault2csv::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vault2csv;
  using namespace vault2csv::fuzzing;
  FuzzedDataProvider provider(data, size);
  // The rows, and beside them the records that the CSV must hold, in order.
  TextStorage storage;
  Builder builder{provider, storage, {}};
  struct Row {
    Text Id;
    BillingRecord Billing;
  };
  std::vector<Row> rows;
  std::vector<Record> expected;
  std::size_t customers = provider.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t c = 0; c < customers; ++c) {
    Text id = builder.NextText();
    for (std::size_t b = provider.ConsumeIntegralInRange<std::size_t>(0, 4); b > 0; --b) {
      rows.push_back({id, builder.NextBillingRecord()});
      Record row{std::string(id)};
      for (const auto& field : kBillingFields)
        if (!field.CsvColumn.empty()) row.emplace_back(rows.back().Billing.*field.Member);
      row.emplace_back();
      expected.push_back(std::move(row));
    }
  }

  auto assemble = [&](ScanKind scan) {
    platform::ByteBuffer sb;
    Require(platform::Reserve(sb, kCsvHeader.size()), "a small CSV text fits in memory");
    std::memcpy(sb.Data.get(), kCsvHeader.data(), kCsvHeader.size());
    sb.Size = kCsvHeader.size();
    for (const Row& row : rows)
      Require(AppendCsvRow(sb, row.Id, row.Billing, scan), "a small CSV text fits in memory");
    return std::string(platform::View(sb));
  };
  const std::string text = assemble(BestScan());
  for (ScanKind scan : ScanKinds())
    Require(assemble(scan) == text, "every scanning gives the same CSV text");
  std::optional<std::vector<Record>> records = ReadCsv(text);
  Require(records.has_value(), "the CSV text is well-formed RFC 4180 with line feeds");
  Require(!records->empty(), "the CSV text has its header");
  std::optional<std::vector<Record>> header = ReadCsv(kCsvHeader);
  Require((*records)[0] == header->at(0), "the header comes first, unchanged");
  Require(records->size() == expected.size() + 1, "one record per row");
  for (std::size_t i = 0; i < expected.size(); ++i)
    Require((*records)[i + 1] == expected[i], "every field comes back in its column");
  return 0;
}
