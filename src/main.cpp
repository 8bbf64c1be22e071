// The console dialogue (two prompts, two one-word answers), the order of the conversion steps,
// and the CSV export.
#include "main.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "document_text.h"
#include "vault_reader.h"

namespace vault2csv {
namespace {

// ---------------------------------------------------------------------------------------------
// Answers

constexpr long kEnd = platform::kEndOfInput;
constexpr long kFailure = platform::kInputFailure;
constexpr long kReplacementCharacter = 0xFFFD;

// One character of standard input: a code point (or kEnd, kFailure) and its UTF-8 bytes.
struct Character {
  long CodePoint = kEnd;
  std::array<char, 4> Bytes{};
  int Size = 0;
};

int TakeByte(AnswerInput& input) {
  if (input.Lookahead.empty()) return input.NextByte();
  int byte = input.Lookahead.front();
  input.Lookahead.pop_front();
  return byte;
}

// Decodes the next character. At a byte where no valid sequence begins, that byte alone is
// U+FFFD and the bytes looked at after it are put back, to be decoded on their own.
Character NextCharacter(AnswerInput& input) {
  Character ch;
  int lead = TakeByte(input);
  if (lead < 0) {
    ch.CodePoint = lead;
    return ch;
  }
  std::array<int, 4> bytes{lead};
  int length = 0;
  int low = 0x80, high = 0xBF;
  if (lead < 0x80) {
    length = 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  bool valid = length > 0;
  int taken = 1;
  while (valid && taken < length) {
    int byte = TakeByte(input);
    bool fits = taken == 1 ? byte >= low && byte <= high : byte >= 0x80 && byte <= 0xBF;
    bytes[taken++] = byte;
    valid = fits;
  }
  if (!valid) {
    for (int i = taken - 1; i >= 1; --i) input.Lookahead.push_front(bytes[i]);
    ch.CodePoint = kReplacementCharacter;
    std::memcpy(ch.Bytes.data(), "\xEF\xBF\xBD", 3);
    ch.Size = 3;
    return ch;
  }
  long cp = length == 1   ? lead
            : length == 2 ? lead & 0x1F
            : length == 3 ? lead & 0x0F
                          : lead & 0x07;
  for (int i = 0; i < length; ++i) ch.Bytes[i] = static_cast<char>(bytes[i]);
  for (int i = 1; i < length; ++i) cp = (cp << 6) | (bytes[i] & 0x3F);
  ch.CodePoint = cp;
  ch.Size = length;
  return ch;
}

bool IsBlank(long cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

Answer ReadWordLine(AnswerInput& input) {
  Answer answer;
  std::size_t count = 0;
  auto next = [&]() {
    if (count == input.MaxCharacters) return Character{};  // read as the end of input
    Character ch = NextCharacter(input);
    if (ch.CodePoint >= 0) ++count;
    return ch;
  };
  Character ch;
  // Leading blanks; a line feed before any word leaves the line without one.
  for (;;) {
    ch = next();
    if (ch.CodePoint == kFailure) return {{}, "standard input cannot be read"};
    if (ch.CodePoint == kEnd) return {{}, "no answer before the end of input"};
    if (ch.CodePoint == '\n') return {{}, "an empty answer"};
    if (!IsBlank(ch.CodePoint)) break;
  }
  // The word.
  for (;;) {
    answer.Text.append(ch.Bytes.data(), static_cast<std::size_t>(ch.Size));
    ch = next();
    if (ch.CodePoint == kFailure) return {{}, "standard input cannot be read"};
    if (ch.CodePoint == kEnd) return answer;
    if (IsBlank(ch.CodePoint)) break;
  }
  // The rest of the line must be blank.
  for (;;) {
    if (ch.CodePoint == '\n') return answer;
    if (!IsBlank(ch.CodePoint)) return {{}, "a second word on the line"};
    ch = next();
    if (ch.CodePoint == kFailure) return {{}, "standard input cannot be read"};
    if (ch.CodePoint == kEnd) return answer;
  }
}

}  // namespace

Answer ReadAnswer(AnswerInput& input) {
  try {
    return ReadWordLine(input);
  } catch (const std::bad_alloc&) {
    return {{}, "an answer too long for memory"};  // like any answer that cannot be read
  }
}

// ---------------------------------------------------------------------------------------------
// CSV

namespace {

// The billing fields of columns 2 to 22; Priority, Updated and Created are not exported.
constexpr std::array<Text BillingRecord::*, 21> kCsvColumns = {
    &BillingRecord::ID,
    &BillingRecord::FirstName,
    &BillingRecord::LastName,
    &BillingRecord::Company,
    &BillingRecord::Email,
    &BillingRecord::Phone,
    &BillingRecord::Fax,
    &BillingRecord::Address1,
    &BillingRecord::Address2,
    &BillingRecord::City,
    &BillingRecord::State,
    &BillingRecord::PostalCode,
    &BillingRecord::Country,
    &BillingRecord::PaymentMethod,
    &BillingRecord::AccountNumber,
    &BillingRecord::AccountExpiration,
    &BillingRecord::Routing,
    &BillingRecord::CheckName,
    &BillingRecord::CheckAccountHolderType,
    &BillingRecord::CheckAccountType,
    &BillingRecord::CheckSecCode,
};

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

void PrintLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  platform::WriteStandardOutput(line);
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

int RunConverter() {
  platform::StandardInput standardInput;
  AnswerInput input{[&] { return platform::ReadStandardInputByte(standardInput); }, {}};

  PrintLine(kInputPrompt);
  Answer filePath = ReadAnswer(input);
  if (filePath.Fault) return 0;
  PrintLine(kOutputPrompt);
  Answer outputFileName = ReadAnswer(input);
  if (outputFileName.Fault) return 0;

  VaultImport vaultImport = ReadVaultImport(filePath.Text);
  if (vaultImport.Fault) PrintLine(*vaultImport.Fault);

  // The vault takes about as much memory as the document, in many small blocks, and far more
  // when the document is full of merchant-defined values; the platform caps what it sets aside.
  platform::PrepareHeap(16 * vaultImport.Bytes.Size);
  DecodedVault customerVault;
  bool outOfMemory = false;
  try {
    customerVault = DecodeCustomerVault(platform::View(vaultImport.Bytes));
  } catch (const std::bad_alloc&) {
    // The vault would not fit in memory: say so and export what is left (nothing).
    customerVault = {};
    outOfMemory = true;
    customerVault.Fault = "decode " + filePath.Text + ": out of memory";
  }
  if (customerVault.Fault) PrintLine(*customerVault.Fault);

  ExportSource source{.File = vaultImport.Source, .Whole = !vaultImport.Fault && !outOfMemory};
  ConvertToCSV(customerVault.Vault, outputFileName.Text, source);
  return 0;
}

}  // namespace vault2csv
