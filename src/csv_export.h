// The CSV export: the text of a vault's billing records, and the file that receives it.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform.h"
#include "record_fields.h"
#include "structs.h"
#include "text_scan.h"

namespace vault2csv {

/// The column of the customer's vault ID, which leads every row.
inline constexpr std::string_view kVaultIdColumn = "CustomerVaultID";

/// The number of billing fields that have a CSV column.
inline constexpr std::size_t kBillingColumnCount = [] {
  std::size_t count = 0;
  for (const auto& field : kBillingFields) count += !field.CsvColumn.empty();
  return count;
}();

/// The bytes of the CSV header line: the vault ID's column and every billing field's column,
/// separated by commas, and a line feed.
inline constexpr auto kCsvHeaderBytes = [] {
  constexpr std::size_t size = [] {
    std::size_t bytes = kVaultIdColumn.size() + 1;
    for (const auto& field : kBillingFields)
      if (!field.CsvColumn.empty()) bytes += 1 + field.CsvColumn.size();
    return bytes;
  }();
  std::array<char, size> header{};
  std::size_t at = 0;
  auto put = [&](std::string_view text) {
    for (char c : text) header[at++] = c;
  };
  put(kVaultIdColumn);
  for (const auto& field : kBillingFields) {
    if (field.CsvColumn.empty()) continue;
    put(",");
    put(field.CsvColumn);
  }
  put("\n");
  return header;
}();

/// The CSV header line, line feed included.
inline constexpr std::string_view kCsvHeader{kCsvHeaderBytes.data(), kCsvHeaderBytes.size()};

/// The whole CSV text of a vault; false when there is not memory enough for it. `scan` chooses
/// the byte scanning; every kind gives the same text.
bool BuildCsvText(const CustomerVault& customerVault, platform::ByteBuffer& sb,
                  ScanKind scan = kBestScan);

/// Creates (or empties) the output file and writes the vault's CSV text into it. A failure to
/// create the file is printed here; nothing else is reported.
void ConvertToCSV(const CustomerVault& customerVault, const std::string& outputFileName);

}  // namespace vault2csv
