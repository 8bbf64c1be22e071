// The CSV export: one row per billing record, values quoted where they would break their row.
#include "csv_export.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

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

// A value's plain copy: where it ends, and whether the value needs quotes.
struct PlainCopy {
  char* End;
  bool Special;
};

#ifdef VAULT2CSV_SSE2
// A value under 32 bytes (most are), copied in place with two moves of a fixed size instead of a
// call, and looked at for the bytes that need quotes in the registers that carry its bytes: read
// back from the copy, they would have to wait for the moves to land. The two moves may overlap,
// but never reach past the value.
[[gnu::always_inline]] inline PlainCopy CopyShortValue(char* out, std::string_view value) {
  const auto* in = reinterpret_cast<const unsigned char*>(value.data());
  const std::size_t size = value.size();
  auto* at = reinterpret_cast<unsigned char*>(out);
  __m128i bytes;
  if (size >= 16) {
    __m128i first = scan::Load16(in), last = scan::Load16(in + size - 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), first);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + size - 16), last);
    return {out + size, (scan::CsvSpecials(first) | scan::CsvSpecials(last)) != 0};
  }
  if (size >= 8) {
    __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
    __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + size - 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at), first);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at + size - 8), last);
    bytes = _mm_unpacklo_epi64(first, last);
  } else if (size >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, in, 4);
    std::memcpy(&last, in + size - 4, 4);
    std::memcpy(at, &first, 4);
    std::memcpy(at + size - 4, &last, 4);
    bytes = _mm_set_epi32(0, 0, static_cast<int>(last), static_cast<int>(first));
  } else if (size > 0) {  // a zero byte is never one that needs quotes
    at[0] = in[0];
    at[size / 2] = in[size / 2];
    at[size - 1] = in[size - 1];
    bytes = _mm_cvtsi32_si128(in[0] | in[size / 2] << 8 | in[size - 1] << 16);
  } else {
    return {out, false};
  }
  return {out + size, scan::CsvSpecials(bytes) != 0};
}
#endif

// Copies `value` to `out` as it stands and tells whether it needs quotes.
[[gnu::always_inline]] inline PlainCopy CopyPlainValue(char* out, std::string_view value,
                                                       ScanKind scan) {
#ifdef VAULT2CSV_SSE2
  if (scan != ScanKind::Scalar && value.size() < 32) return CopyShortValue(out, value);
#endif
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  return {PutPlainValue(out, value), scan::HasCsvSpecial(p, p + value.size(), scan)};
}

char* PutQuotedValue(char* out, std::string_view value, ScanKind scan) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  *out++ = '"';
  out = reinterpret_cast<char*>(
      scan::CopyDoublingQuotes(reinterpret_cast<unsigned char*>(out), p, p + value.size(), scan));
  *out++ = '"';
  return out;
}

// A row's values, the vault ID first, each read once from its record.
using RowValues = std::array<std::string_view, kCsvColumns.size() + 1>;

template <std::size_t... Column>
RowValues ValuesOf(std::string_view id, const BillingRecord& billingRecord,
                   std::index_sequence<Column...>) {
  return {id, (billingRecord.*kCsvColumns[Column]).View()...};  // each set once, none zeroed first
}

RowValues ValuesOf(std::string_view id, const BillingRecord& billingRecord) {
  return ValuesOf(id, billingRecord, std::make_index_sequence<kCsvColumns.size()>());
}

// The sizes of a record's written values read without their bytes, a long text counting
// kLongText: their sum, and whether any is long. Each column read once, in line.
struct ColumnSizes {
  std::size_t Sum = 0;
  bool AnyLong = false;
};

template <std::size_t... Column>
ColumnSizes SizesOf(const BillingRecord& record, std::index_sequence<Column...>) {
  return {.Sum = (... + (record.*kCsvColumns[Column]).SizeUpToLong()),
          .AnyLong = (... || ((record.*kCsvColumns[Column]).SizeUpToLong() == Text::kLongText))};
}

ColumnSizes SizesOf(const BillingRecord& record) {
  return SizesOf(record, std::make_index_sequence<kCsvColumns.size()>());
}

// The size of a row as it is when no value needs quotes: 22 values, 22 commas and a line feed.
std::size_t PlainRowSize(const RowValues& values) {
  std::size_t size = values.size() + 1;
  for (std::string_view value : values) size += value.size();
  return size;
}

// Room for `size` more bytes after what `sb` holds, the room growing by half at least.
bool MakeRoom(platform::ByteBuffer& sb, std::size_t size) {
  if (sb.Capacity - sb.Size >= size) return true;
  return platform::Reserve(sb, std::max(sb.Capacity + sb.Capacity / 2, sb.Size + size));
}

// Appends one row to `sb`, with room made first for the row as it is when no value needs
// quotes. Each value is copied as it stands and looked at on the way; one that needs quotes is
// written again, quoted, over its copy, with more room where the row then needs it. False when
// memory runs out; `sb` then holds what it held before.
bool AppendRow(platform::ByteBuffer& sb, const RowValues& values, ScanKind scan) {
  const std::size_t start = sb.Size, plainSize = PlainRowSize(values);
  if (!MakeRoom(sb, plainSize)) return false;
  std::size_t rowSize = plainSize;  // with the quotes of the values so far
  char* out = sb.Data.get() + start;
  for (std::string_view value : values) {
    const PlainCopy copy = CopyPlainValue(out, value, scan);
    out = copy.End;
    if (copy.Special) {
      // Room for the value quoted as if each of its bytes were a quotation mark: it is then
      // written in one pass, and the row takes what it wrote.
      out -= value.size();
      if (sb.Capacity - start < rowSize + value.size() + 2) {
        const std::size_t at = static_cast<std::size_t>(out - sb.Data.get());
        sb.Size = at;  // the row so far moves with the room
        const bool grown = MakeRoom(sb, start + rowSize + value.size() + 2 - at);
        sb.Size = start;
        if (!grown) return false;
        out = sb.Data.get() + at;
      }
      char* const quoted = PutQuotedValue(out, value, scan);
      rowSize += static_cast<std::size_t>(quoted - out) - value.size();
      out = quoted;
    }
    *out++ = ',';
  }
  *out = '\n';
  sb.Size = start + rowSize;
  return true;
}

// Rows gather until this many bytes are pending, and then go to the file in one write.
constexpr std::size_t kCsvFlushSize = std::size_t{256} << 10;

// A value of this many bytes or more that needs no quotes goes to the file from where it lies,
// not through the pending rows: a value of hundreds of MB is then neither copied nor held twice.
constexpr std::size_t kDirectValueSize = kCsvFlushSize;

// A failure of the holding file, told with the folder it is in: the output's line names the
// output, which the failure leaves with the header alone, and this says where the fault is.
std::string HoldingFault(const CsvWriter& writer, const std::string& reason) {
  if (writer.HoldingFolder.empty()) return "rows held back: " + reason;
  return "rows held back in " + writer.HoldingFolder + ": " + reason;
}

// Opens the holding file when the held rows need one. False when it cannot be had: the rows
// are then lost, and so is the whole CSV but its header.
bool ReadyHoldingFile(CsvWriter& writer) {
  if (!writer.Hold || writer.File.Value >= 0) return true;
  platform::HoldingResult holding = platform::OpenHoldingFile();
  writer.HoldingFolder = holding.Folder;
  if (holding.Reason) {
    writer.Failure = HoldingFault(writer, *holding.Reason);
    return false;
  }
  writer.File = holding.File;
  return true;
}

// Hands `size` bytes to where the rows go: the CSV file, or the holding file when they are held.
void WriteRows(CsvWriter& writer, const char* data, std::size_t size) {
  writer.Failure = platform::WriteFile(writer.File, data, size);
  if (!writer.Failure) {
    writer.Written += size;
  } else if (writer.Hold) {
    writer.Failure = HoldingFault(writer, *writer.Failure);
  }
}

// Hands `value` to the file straight after the pending rows.
void WriteDirect(CsvWriter& writer, std::string_view value) {
  if (!ReadyHoldingFile(writer)) return;
  FlushCsv(writer);
  if (!writer.Failure) WriteRows(writer, value.data(), value.size());
}

// A row with a value too large to pass through the pending rows. The room for everything else
// is made first, so that a row that does not fit writes nothing.
bool PutLargeRow(CsvWriter& writer, const RowValues& values) {
  constexpr std::size_t kValues = std::tuple_size_v<RowValues>;
  std::array<bool, kValues> quoted{}, direct{};
  std::size_t room = writer.Pending.Size + 1;  // the line feed
  for (std::size_t i = 0; i < kValues; ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(values[i].data());
    quoted[i] = scan::HasCsvSpecial(p, p + values[i].size(), writer.Scan);
    direct[i] = !quoted[i] && values[i].size() >= kDirectValueSize;
    room += 1 + (direct[i] ? 0 : quoted[i] ? QuotedSize(values[i], writer.Scan) : values[i].size());
  }
  if (!platform::Reserve(writer.Pending, room)) return false;
  for (std::size_t i = 0; i < kValues; ++i) {
    if (direct[i]) WriteDirect(writer, values[i]);
    char* out = writer.Pending.Data.get() + writer.Pending.Size;
    if (!direct[i])
      out = quoted[i] ? PutQuotedValue(out, values[i], writer.Scan) : PutPlainValue(out, values[i]);
    *out++ = ',';
    if (i + 1 == kValues) *out++ = '\n';
    writer.Pending.Size = static_cast<std::size_t>(out - writer.Pending.Data.get());
  }
  return true;
}

}  // namespace

CsvWriter StartCsv(platform::FileHandle file, ScanKind scan, bool hold, std::size_t heldInMemory) {
  CsvWriter writer;
  writer.HeldInMemory = heldInMemory;
  writer.Output = file;
  writer.File = hold ? platform::FileHandle{} : file;
  writer.Hold = hold;
  writer.Scan = scan;
  writer.Failure = platform::WriteFile(file, kCsvHeader.data(), kCsvHeader.size());
  if (!writer.Failure) writer.Written = kCsvHeader.size();
  // Room for the rows held in memory, set aside at once: only what is used takes memory.
  if (hold && !platform::Reserve(writer.Pending, heldInMemory + kCsvFlushSize))
    writer.Failure = "out of memory";
  return writer;
}

namespace {

// Whether a row of `id` and values of `sizes` (their record's) is so large that its largest
// values go to the file from where they lie.
bool IsLarge(std::string_view id, const BillingRecord& record, ColumnSizes sizes) {
  // A long text counts kLongText bytes here, fewer than it holds: a row that reaches the size
  // this way is large, and one that does not is unless it holds a long text.
  const std::size_t size = id.size() + kCsvColumns.size() + 2 + sizes.Sum;  // as PlainRowSize
  if (size >= kDirectValueSize || !sizes.AnyLong) return size >= kDirectValueSize;
  return PlainRowSize(ValuesOf(id, record)) >= kDirectValueSize;
}

// Appends the row, its values of `sizes`: a record that sets no written field has all its values
// empty, a fixed run of commas, which one fixed-size copy puts after the ID.
bool AppendSizedRow(platform::ByteBuffer& text, std::string_view id, const BillingRecord& record,
                    ScanKind scan, ColumnSizes sizes) {
  if (sizes.Sum == 0 && id.size() < kDirectValueSize) {
    static constexpr char kEmptyValues[32] = ",,,,,,,,,,,,,,,,,,,,,,\n";
    static_assert(kEmptyValues[std::tuple_size_v<RowValues>] == '\n');
    if (!MakeRoom(text, id.size() + sizeof kEmptyValues)) return false;
    const PlainCopy copy = CopyPlainValue(text.Data.get() + text.Size, id, scan);
    std::memcpy(copy.End, kEmptyValues, sizeof kEmptyValues);
    if (!copy.Special) {
      text.Size += id.size() + std::tuple_size_v<RowValues> + 1;
      return true;
    }
  }
  return AppendRow(text, ValuesOf(id, record), scan);
}

}  // namespace

bool IsLargeRow(std::string_view id, const BillingRecord& record) {
  return IsLarge(id, record, SizesOf(record));
}

bool PutRow(CsvWriter& writer, std::string_view id, const BillingRecord& record) {
  if (writer.Failure) return true;  // the file takes nothing more: the row would be lost
  const ColumnSizes sizes = SizesOf(record);
  if (IsLarge(id, record, sizes)) {
    if (!PutLargeRow(writer, ValuesOf(id, record))) return false;
  } else if (!AppendSizedRow(writer.Pending, id, record, writer.Scan, sizes)) {
    return false;
  }
  const std::size_t flushAt =
      writer.Hold ? std::min(kCsvFlushSize, writer.HeldInMemory) : kCsvFlushSize;
  if (writer.Pending.Size >= flushAt) FlushCsv(writer);
  return true;
}

bool AppendCsvRow(platform::ByteBuffer& text, std::string_view id, const BillingRecord& record,
                  ScanKind scan) {
  return AppendSizedRow(text, id, record, scan, SizesOf(record));
}

// Rows of this many bytes or more, assembled elsewhere, go to the file from where they lie
// rather than through the pending rows.
constexpr std::size_t kDirectRowsSize = std::size_t{64} << 10;

bool PutCsvRows(CsvWriter& writer, std::string_view rows) {
  if (writer.Failure) return true;  // as PutRow
  // Rows held in memory are copied there while they fit, however large the piece.
  bool held = writer.Hold && writer.File.Value < 0 &&
              writer.Pending.Size + rows.size() < writer.HeldInMemory;
  if (!held && writer.Pending.Size + rows.size() > kCsvFlushSize) FlushCsv(writer);
  if (!held && rows.size() >= kDirectRowsSize) {
    WriteDirect(writer, rows);
    return true;
  }
  if (!platform::Reserve(writer.Pending,
                         std::max(kCsvFlushSize, writer.Pending.Size + rows.size())))
    return false;
  if (!rows.empty())
    std::memcpy(writer.Pending.Data.get() + writer.Pending.Size, rows.data(), rows.size());
  writer.Pending.Size += rows.size();
  return true;
}

void FlushCsv(CsvWriter& writer) {
  // Held rows stay in memory while they fit there.
  if (writer.Hold && writer.File.Value < 0 && writer.Pending.Size < writer.HeldInMemory) return;
  if (!writer.Failure && writer.Pending.Size > 0 && ReadyHoldingFile(writer))
    WriteRows(writer, writer.Pending.Data.get(), writer.Pending.Size);
  writer.Pending.Size = 0;
}

void ReleaseRows(CsvWriter& writer) {
  if (!writer.Hold) {
    FlushCsv(writer);
    return;
  }
  std::optional<std::string>& failure = writer.Failure;
  platform::ByteBuffer& buffer = writer.Pending;
  if (writer.File.Value < 0) {
    // Every row is still in memory.
    if (!failure && buffer.Size > 0)
      failure = platform::WriteFile(writer.Output, buffer.Data.get(), buffer.Size);
    buffer.Size = 0;
    return;
  }
  FlushCsv(writer);
  if (!failure) {
    if (Fault rewound = platform::RewindFile(writer.File)) failure = HoldingFault(writer, *rewound);
  }
  // The holding file goes to the output a bufferful at a time.
  while (!failure) {
    platform::ReadResult read = platform::ReadFile(writer.File, buffer.Data.get(), buffer.Capacity);
    if (read.Reason) {
      failure = HoldingFault(writer, *read.Reason);
      break;
    }
    if (read.Count == 0) break;
    failure = platform::WriteFile(writer.Output, buffer.Data.get(), read.Count);
  }
  (void)platform::CloseFile(writer.File);  // gone with its close
  writer.File = {};
}

void KeepHeaderAlone(CsvWriter& writer) {
  writer.Pending.Size = 0;
  if (writer.Hold) {
    // The held rows never reach the output; the holding file is gone with its close.
    (void)platform::CloseFile(writer.File);
    writer.File = {};
    return;
  }
  if (!writer.Failure && writer.Written > kCsvHeader.size()) {
    writer.Failure = platform::TruncateFile(writer.File, kCsvHeader.size());
    if (!writer.Failure) writer.Written = kCsvHeader.size();
  }
}

}  // namespace vault2csv
