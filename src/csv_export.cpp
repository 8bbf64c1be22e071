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

void ConvertToCSV(const CustomerVault& customerVault, const std::string& outputFileName) {
  platform::OpenResult created;
  created.Reason = platform::RefusedFileName(outputFileName);
  if (!created.Reason) created = platform::CreateForWriting(outputFileName);
  if (created.Reason) {
    // Nothing could take the text, so it is not assembled.
    PrintLine("open " + outputFileName + ": " + *created.Reason);
    return;
  }
  platform::ByteBuffer sb;
  if (!BuildCsvText(customerVault, sb)) {
    PrintLine("write " + outputFileName + ": out of memory");
  } else {
    platform::WriteFile(created.File, sb.Data.get(), sb.Size);
  }
  platform::CloseFile(created.File);
}

}  // namespace vault2csv
