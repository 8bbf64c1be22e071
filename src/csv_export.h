// The CSV export: the text of a vault's billing records, and the file that receives it.
#pragma once

#include <string>
#include <string_view>

#include "platform.h"
#include "structs.h"
#include "text_scan.h"

namespace vault2csv {

/// The CSV header line, line feed included.
inline constexpr std::string_view kCsvHeader =
    "CustomerVaultID,BillingID,BillingFirstName,BillingLastName,BillingCompany,BillingEmail,"
    "BillingPhone,BillingFax,BillingAddress1,BillingAddress2,BillingCity,BillingState,"
    "BillingPostalCode,BillingCountry,BillingPaymentMethod,BillingAccountNumber, "
    "BillingAccountExpiration,BillingRouting,BillingCheckName,BillingCheckAccountHolderType,"
    "BillingCheckAccountType,BillingCheckSecCode\n";

/// The whole CSV text of a vault; false when there is not memory enough for it. `scan` chooses
/// the byte scanning; every kind gives the same text.
bool BuildCsvText(const CustomerVault& customerVault, platform::ByteBuffer& sb,
                  ScanKind scan = kBestScan);

/// Creates (or empties) the output file and writes the vault's CSV text into it. A failure to
/// create the file is printed here; nothing else is reported.
void ConvertToCSV(const CustomerVault& customerVault, const std::string& outputFileName);

}  // namespace vault2csv
