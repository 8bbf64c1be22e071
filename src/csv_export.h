// The CSV export: the rows of the billing records, and the file that receives them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fault.h"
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

/// A CSV file written a row at a time: rows gather in `Pending`, which goes to the file
/// whenever it holds 256 KiB, so that the text never sits whole in memory.
///
/// Rows sent into an output that cannot be cut back (a FIFO, a pipe, a device) cannot be taken
/// back either. When such an output is converted from an input that cannot be read again, the
/// rows are held until the document is known to be well-formed: in `Pending` while they fit in
/// 16 MiB, then in a holding file that nobody else sees and that is gone however the program
/// ends. ReleaseRows then hands them to the output, or KeepHeaderAlone drops them. A failure of
/// the holding file names its folder, as the output's line then shows it: "rows held back in
/// /tmp: No space left on device".
struct CsvWriter {
  platform::FileHandle Output;  // the CSV file
  platform::FileHandle File;    // where the rows go: the CSV file, or the holding file
  platform::ByteBuffer Pending;
  std::uint64_t Written = 0;  // the bytes the file has taken
  Fault Failure;  // the first write that failed, or why the file could not be created: nothing
                  // more is written after it
  ScanKind Scan = ScanKind::Scalar;  // StartCsv sets it
  bool Hold = false;                 // the rows are held
  std::size_t HeldInMemory = 0;      // how many bytes of them may wait in memory
  std::string HoldingFolder;         // where the holding file is, once one was asked for
};

/// Held rows wait in memory up to this many bytes; more go to the holding file.
inline constexpr std::size_t kCsvHeldInMemory = std::size_t{16} << 20;

/// Starts the CSV in an open file: the header line goes to it at once. With `hold`, the rows
/// are held until ReleaseRows, in memory up to `heldInMemory` bytes.
CsvWriter StartCsv(platform::FileHandle file, ScanKind scan, bool hold = false,
                   std::size_t heldInMemory = kCsvHeldInMemory);

/// Adds the row of one billing record of the customer whose vault ID is `id`. False when there
/// is not memory enough for it.
bool PutRow(CsvWriter& writer, std::string_view id, const BillingRecord& record);

/// Whether the row of a billing record is so large that PutRow writes its largest values to the
/// file from where they lie rather than through the pending rows (AppendCsvRow would copy them).
bool IsLargeRow(std::string_view id, const BillingRecord& record);

/// Appends the row of one billing record to `text`, for rows assembled away from the writer.
/// False when there is not memory enough for it; `text` then holds what it held before.
bool AppendCsvRow(platform::ByteBuffer& text, std::string_view id, const BillingRecord& record,
                  ScanKind scan);

/// Adds rows assembled by AppendCsvRow, in one piece. False when there is not memory enough.
bool PutCsvRows(CsvWriter& writer, std::string_view rows);

/// Hands the pending rows to the file (held rows stay in memory while they fit there).
void FlushCsv(CsvWriter& writer);

/// The document is converted: every row goes to the CSV file, the held ones too.
void ReleaseRows(CsvWriter& writer);

/// Takes back every row: the pending and held ones are dropped and the file is cut back to the
/// header.
void KeepHeaderAlone(CsvWriter& writer);

}  // namespace vault2csv
