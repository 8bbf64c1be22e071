// The CSV export: one row per billing record, values quoted where they would break their row.
#include "csv_export.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dialogue.h"

namespace vault2csv {
namespace {

// The billing fields written, in the order of their columns (2 to 22).
constexpr auto kCsvColumns = [] {
  std::array<Text BillingRecord::*, kBillingColumnCount> columns{};
  std::size_t at = 0;
  for (const auto& field : kBillingFields)
    if (!field.CsvColumn.empty()) columns[at++] = field.Member;
  return columns;
}();

// A value holding a comma, a double quote or a line break would shift or split its row, so it
// is written in double quotes with its own double quotes doubled. Any other value is written as
// it stands.

// The size of a quoted value: two quotes around it and one more for each quote inside.
std::size_t QuotedSize(std::string_view value, ScanKind scan) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  return value.size() + 2 + scan::CountQuotes(p, p + value.size(), scan);
}

char* PutPlainValue(char* out, std::string_view value) {
  if (!value.empty()) std::memcpy(out, value.data(), value.size());
  return out + value.size();
}

char* PutQuotedValue(char* out, std::string_view value, ScanKind scan) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  *out++ = '"';
  out = reinterpret_cast<char*>(
      scan::CopyDoublingQuotes(reinterpret_cast<unsigned char*>(out), p, p + value.size(), scan));
  *out++ = '"';
  return out;
}

template <class OnRow>
void ForEachRow(const CustomerVault& vault, OnRow onRow) {
  for (std::size_t i = 0; i < vault.Customers.Length; ++i) {
    const CustomerRecord& record = vault.Customers.Store[i];
    for (std::size_t j = 0; j < record.BillingRecords.Length; ++j)
      onRow(record.CustomerVaultID, record.BillingRecords.Store[j]);
  }
}

}  // namespace

bool BuildCsvText(const CustomerVault& customerVault, platform::ByteBuffer& sb, ScanKind scan) {
  // Room for the text as it is when no value needs quotes, and a little more; the sizes of the
  // values are known without reading their bytes. Each value is then copied once and looked at
  // where it landed, while it is in the cache: one that needs quotes is written again, quoted,
  // over its copy. The rare text that outgrows the room moves to a larger block.
  static_assert(kCsvColumns.size() + 1 <= 32);
  std::size_t plainSize = kCsvHeader.size();
  ForEachRow(customerVault, [&](std::string_view id, const BillingRecord& billingRecord) {
    plainSize += id.size() + kCsvColumns.size() + 2;  // 22 commas and a line feed
    for (auto column : kCsvColumns) plainSize += (billingRecord.*column).size();
  });
  if (!platform::Reserve(sb, plainSize + plainSize / 16 + 64)) return false;
  char* out = sb.Data.get();
  char* limit = out + sb.Capacity;
  std::memcpy(out, kCsvHeader.data(), kCsvHeader.size());
  out += kCsvHeader.size();
  bool outOfMemory = false;
  // Room for `size` more bytes; a value is given room for its copy and 16 bytes more, which
  // takes its comma, a line feed and the look at 16 bytes at a time over its last bytes.
  auto makeRoom = [&](std::size_t size) {
    if (static_cast<std::size_t>(limit - out) >= size) return true;
    sb.Size = static_cast<std::size_t>(out - sb.Data.get());
    if (!platform::Reserve(sb, sb.Capacity + sb.Capacity / 2 + size)) return false;
    out = sb.Data.get() + sb.Size;
    limit = sb.Data.get() + sb.Capacity;
    return true;
  };
  auto put = [&](std::string_view value) {
    if (!makeRoom(value.size() + 16)) {
      outOfMemory = true;
      return;
    }
    char* copy = out;
    out = PutPlainValue(out, value);
    if (scan::HasCsvSpecialInRoom(reinterpret_cast<const unsigned char*>(copy), value.size(),
                                  scan)) {
      out = copy;
      if (!makeRoom(QuotedSize(value, scan) + 16)) {
        outOfMemory = true;
        return;
      }
      out = PutQuotedValue(out, value, scan);
    }
    *out++ = ',';
  };
  ForEachRow(customerVault, [&](std::string_view id, const BillingRecord& billingRecord) {
    if (outOfMemory) return;
    put(id);
    for (auto column : kCsvColumns) put(billingRecord.*column);
    if (!outOfMemory) *out++ = '\n';
  });
  if (outOfMemory) return false;
  sb.Size = static_cast<std::size_t>(out - sb.Data.get());
  return true;
}

namespace {

// Where the CSV text goes: the output file itself or, when that is the input file, a new file
// renamed over it at the end.
struct Destination {
  platform::FileHandle File;
  std::optional<platform::Replacement> Replacement;
  std::optional<std::string> Reason;  // why there is none
};

Destination OpenDestination(const std::string& outputFileName, bool replace) {
  if (!replace) {
    platform::OpenResult created = platform::CreateForWriting(outputFileName);
    return {created.File, std::nullopt, created.Reason};
  }
  platform::ReplacementResult made = platform::CreateReplacement(outputFileName);
  if (made.Reason) return {{}, std::nullopt, made.Reason};
  return {made.Made.File, made.Made, std::nullopt};
}

// Closes the destination after a write that gave `failure`, and puts a replacement in its
// target's place only when nothing failed. Gives the first failure.
std::optional<std::string> Close(const Destination& destination,
                                 std::optional<std::string> failure) {
  std::optional<std::string> closed = platform::CloseFile(destination.File);
  if (!failure) failure = closed;
  if (destination.Replacement) {
    if (failure) {
      platform::DiscardReplacement(*destination.Replacement);
    } else {
      failure = platform::CommitReplacement(*destination.Replacement);
    }
  }
  return failure;
}

}  // namespace

void ConvertToCSV(const CustomerVault& customerVault, const std::string& outputFileName,
                  const ExportSource& source) {
  auto fail = [&](const char* operation, const std::string& reason) {
    PrintLine(operation + (" " + outputFileName) + ": " + reason);
  };
  if (std::optional<std::string> refused = platform::RefusedFileName(outputFileName)) {
    fail("open", *refused);
    return;
  }
  bool replace = source.File && platform::IdentifyPath(outputFileName) == source.File;
  if (replace && !source.Whole) {
    // Not all its records were read, and the file is their only copy: it stays as it is.
    fail("write", "not replaced, as the input file it names was not converted whole");
    return;
  }
  Destination destination = OpenDestination(outputFileName, replace);
  if (destination.Reason) {
    // Nothing could take the text, so it is not assembled.
    fail("open", *destination.Reason);
    return;
  }
  platform::ByteBuffer sb;
  std::optional<std::string> failure;
  if (!BuildCsvText(customerVault, sb)) {
    failure = "out of memory";
  } else {
    failure = platform::WriteFile(destination.File, sb.Data.get(), sb.Size);
  }
  failure = Close(destination, failure);
  if (failure) fail("write", *failure);
}

}  // namespace vault2csv
