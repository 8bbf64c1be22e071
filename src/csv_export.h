// The console dialogue that drives a conversion, and the CSV export that ends it.
#pragma once

#include <deque>
#include <functional>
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

/// Creates (or empties) the output file and writes the vault's CSV text into it. A failure to
/// create the file is printed here; nothing else is reported.
void ConvertToCSV(const CustomerVault& customerVault, const std::string& outputFileName);

/// The program: two prompts, two answers, read, decode, export. Always gives 0.
int RunConverter();

}  // namespace vault2csv
