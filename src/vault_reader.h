// Reading the customer vault document: the input file read whole, and its bytes decoded into a
// CustomerVault by the member-name mapping rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform.h"
#include "structs.h"
#include "text_scan.h"

namespace vault2csv {

struct VaultImport {
  platform::ByteBuffer Bytes;
  vault2csv::Fault Fault;
  std::optional<platform::FileId> Source;  // the file that was read, once it opened
};

/// Reads the file at `filePath` whole. After a failed open the bytes are empty; after a failed
/// read they are those read before it.
VaultImport ReadVaultImport(const std::string& filePath);

struct DecodedVault {
  CustomerVault Vault;
  vault2csv::Fault Fault;
};

/// Checks the whole document and maps its top-level array onto a new vault (both in one pass
/// over a well-formed document). A malformed document gives an empty vault and the check's fault;
/// otherwise everything that fits is decoded and the first value that did not fit is the fault. The
/// vault views `vaultImport`. `scan` chooses the byte scanning; every kind gives the same result.
DecodedVault DecodeCustomerVault(std::string_view vaultImport, ScanKind scan = kBestScan);

/// The mapping alone, for a document that has already passed CheckDocument.
DecodedVault DecodeCheckedVault(std::string_view checkedDocument, ScanKind scan = kBestScan);

struct OnePassDecoding {
  DecodedVault Decoded;
  bool Malformed = false;  // then the vault and the fault are incomplete and mean nothing
};

/// The mapping with the check done on the way, which is how DecodeCustomerVault decodes: one
/// pass over the document finds whether it is well-formed and, when it is, the vault.
OnePassDecoding DecodeInOnePass(std::string_view vaultImport, ScanKind scan = kBestScan);

}  // namespace vault2csv
