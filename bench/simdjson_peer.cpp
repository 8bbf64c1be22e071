// A peer for the benchmark: the same conversion written as a simdjson user would write it, with
// its On-Demand API. The document is loaded whole (padded_string::load), each customer entry of
// the top-level array is walked once, and one CSV row per billing record goes through a 4 MiB
// buffer to the output, with vault2csv's header, columns and quoting. It gives the same bytes as
// vault2csv on the realistic generated vaults. It does not check the document as vault2csv
// does, matches member names exactly, gives a value that is not a string as an empty one, and
// writes a row as soon as its record is read, under the first vault ID of its entry (vault2csv
// keeps the last member of a name given twice).
// usage: vault2csv_simdjson_peer INPUT OUTPUT
#include <simdjson.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv_export.h"
#include "record_fields.h"

namespace {

namespace ondemand = simdjson::ondemand;
using vault2csv::kBillingColumnCount;
using vault2csv::kBillingFields;

// A billing record's values, in the order of their columns.
using Row = std::array<std::string_view, kBillingColumnCount>;

constexpr std::size_t kNoColumn = kBillingColumnCount;

// The column of each billing member, or kNoColumn for the members that are not written.
constexpr auto kColumnOfField = [] {
  std::array<std::size_t, kBillingFields.size()> columns{};
  std::size_t next = 0;
  for (std::size_t i = 0; i < kBillingFields.size(); ++i)
    columns[i] = kBillingFields[i].CsvColumn.empty() ? kNoColumn : next++;
  return columns;
}();

constexpr std::size_t kFlushSize = std::size_t{4} << 20;

struct Output {
  std::FILE* File;
  std::string Pending;
  bool Failed = false;
};

void Flush(Output& out) {
  if (!out.Pending.empty() &&
      std::fwrite(out.Pending.data(), 1, out.Pending.size(), out.File) != out.Pending.size())
    out.Failed = true;
  out.Pending.clear();
}

// A value holding a comma, a double quote or a line break goes in double quotes, its own
// double quotes doubled.
void PutValue(std::string& out, std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (char c : value) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void PutRow(Output& out, std::string_view id, const Row& row) {
  PutValue(out.Pending, id);
  out.Pending.push_back(',');
  for (std::string_view value : row) {
    PutValue(out.Pending, value);
    out.Pending.push_back(',');
  }
  out.Pending.push_back('\n');
  if (out.Pending.size() >= kFlushSize) Flush(out);
}

// The value as text: a string's decoded content, and nothing for any other kind of value.
std::string_view TextOf(simdjson::simdjson_result<ondemand::value> value) {
  std::string_view text;
  if (value.get_string().get(text)) return {};
  return text;
}

// The index in kBillingFields of the member `key`, tried first at `expected` (members usually
// come in their usual order); kBillingFields.size() when no field has that name.
std::size_t FieldIndex(ondemand::raw_json_string key, std::size_t expected) {
  if (expected < kBillingFields.size() && key == kBillingFields[expected].Name) return expected;
  for (std::size_t i = 0; i < kBillingFields.size(); ++i)
    if (key == kBillingFields[i].Name) return i;
  return kBillingFields.size();
}

simdjson::error_code ReadBillingRecord(simdjson::simdjson_result<ondemand::value> value, Row& row) {
  row = {};
  ondemand::object record;
  if (value.get_object().get(record)) return simdjson::SUCCESS;  // not a record: empty values
  std::size_t expected = 0;
  for (auto field : record) {
    ondemand::raw_json_string key;
    if (auto error = field.key().get(key)) return error;
    std::size_t index = FieldIndex(key, expected);
    expected = index + 1;
    if (index < kBillingFields.size() && kColumnOfField[index] != kNoColumn)
      row[kColumnOfField[index]] = TextOf(field.value());
  }
  return simdjson::SUCCESS;
}

// The rows of a customer's billing list: written at once when its vault ID is known (it leads the
// entry in exports), otherwise kept in `waiting` until the ID comes. The strings stay in the
// parser's buffer until the end of the document.
simdjson::error_code ReadBillingList(simdjson::simdjson_result<ondemand::value> value,
                                     std::optional<std::string_view> id, std::vector<Row>& waiting,
                                     Output& out) {
  ondemand::array list;
  if (value.get_array().get(list)) return simdjson::SUCCESS;  // no list: no rows
  Row row;
  for (auto record : list) {
    if (auto error = record.error()) return error;
    if (auto error = ReadBillingRecord(record, row)) return error;
    if (id) {
      PutRow(out, *id, row);
    } else {
      waiting.push_back(row);
    }
  }
  return simdjson::SUCCESS;
}

simdjson::error_code ConvertCustomer(simdjson::simdjson_result<ondemand::value> value,
                                     std::vector<Row>& waiting, Output& out) {
  waiting.clear();
  std::optional<std::string_view> id;
  ondemand::object customer;
  if (value.get_object().get(customer)) return simdjson::SUCCESS;
  for (auto field : customer) {
    ondemand::raw_json_string key;
    if (auto error = field.key().get(key)) return error;
    if (key == "customerVaultId") {
      id = TextOf(field.value());
    } else if (key == "billingRecords") {
      if (auto error = ReadBillingList(field.value(), id, waiting, out)) return error;
    }
  }
  for (const Row& row : waiting) PutRow(out, id.value_or(""), row);
  return simdjson::SUCCESS;
}

simdjson::error_code Convert(const simdjson::padded_string& json, Output& out) {
  ondemand::parser parser;
  ondemand::document document;
  if (auto error = parser.iterate(json).get(document)) return error;
  ondemand::array customers;
  if (auto error = document.get_array().get(customers)) return error;
  std::vector<Row> waiting;
  for (auto customer : customers) {
    if (auto error = customer.error()) return error;
    if (auto error = ConvertCustomer(customer, waiting, out)) return error;
  }
  return simdjson::SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT OUTPUT\n", argv[0]);
    return 2;
  }
  simdjson::padded_string json;
  if (auto error = simdjson::padded_string::load(argv[1]).get(json)) {
    std::fprintf(stderr, "%s: %s\n", argv[1], simdjson::error_message(error));
    return 1;
  }
  Output out{std::fopen(argv[2], "wb"), {}};
  if (out.File == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  out.Pending.reserve(kFlushSize + (std::size_t{1} << 20));
  out.Pending.append(vault2csv::kCsvHeader);
  simdjson::error_code error = Convert(json, out);
  Flush(out);
  if (std::fclose(out.File) != 0) out.Failed = true;
  if (error) {
    std::fprintf(stderr, "%s: %s\n", argv[1], simdjson::error_message(error));
    return 1;
  }
  if (out.Failed) {
    std::fprintf(stderr, "%s: write failed\n", argv[2]);
    return 1;
  }
  return 0;
}
