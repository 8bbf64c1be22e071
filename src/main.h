// The console dialogue that drives a conversion, and the CSV export that ends it.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"
#include "structs.h"
#include "text_scan.h"

namespace vault2csv {

inline constexpr std::string_view kInputPrompt =
    "Please enter the absolute path of the input file:";
inline constexpr std::string_view kOutputPrompt = "Please enter the name of the output file:";

/// The CSV header line, line feed included.
inline constexpr std::string_view kCsvHeader =
    "CustomerVaultID,BillingID,BillingFirstName,BillingLastName,BillingCompany,BillingEmail,"
    "BillingPhone,BillingFax,BillingAddress1,BillingAddress2,BillingCity,BillingState,"
    "BillingPostalCode,BillingCountry,BillingPaymentMethod,BillingAccountNumber, "
    "BillingAccountExpiration,BillingRouting,BillingCheckName,BillingCheckAccountHolderType,"
    "BillingCheckAccountType,BillingCheckSecCode\n";

/// The most characters one answer may take, blanks included.
inline constexpr std::size_t kMaxAnswerCharacters = std::size_t{1} << 30;

/// Where answers come from: `NextByte` gives a byte (0..255), platform::kEndOfInput or
/// platform::kInputFailure. Bytes looked at but not yet taken wait in `Lookahead`.
struct AnswerInput {
  std::function<int()> NextByte;
  std::deque<int> Lookahead;
  std::size_t MaxCharacters = kMaxAnswerCharacters;  // per answer; then read as the end of input
};

struct Answer {
  std::string Text;
  vault2csv::Fault Fault;  // an empty line, a second word, the end of input, a failed read
};

/// Reads one answer: a single word on its own line, blanks around it dropped, the input taken
/// as UTF-8 with one U+FFFD for each byte that begins no valid sequence. Takes nothing past the
/// line feed that ends the answer.
Answer ReadAnswer(AnswerInput& input);

/// The whole CSV text of a vault; false when there is not memory enough for it. `scan` chooses
/// the byte scanning; every kind gives the same text.
bool BuildCsvText(const CustomerVault& customerVault, platform::ByteBuffer& sb,
                  ScanKind scan = kBestScan);

/// The input file a vault came from, so that an output that turns out to be that same file is
/// replaced only by a CSV of everything it held.
struct ExportSource {
  std::optional<platform::FileId> File;  // none: no file to look out for
  bool Whole = true;  // false when reading or decoding it stopped short (a failed read, memory)
};

/// Creates (or empties) the output file and writes the vault's CSV text into it. A failure to
/// create, write or close the file is printed here as one line; what was written stays. When
/// the output is the source file itself, the CSV is written beside it and renamed over it once
/// complete, and the source stays as it was when its conversion was not whole.
void ConvertToCSV(const CustomerVault& customerVault, const std::string& outputFileName,
                  const ExportSource& source = {});

/// The program: two prompts, two answers, read, decode, export. Always gives 0.
int RunConverter();

}  // namespace vault2csv
