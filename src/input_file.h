// Reading the input file: the customer vault document, read whole into memory.
#pragma once

#include <optional>
#include <string>

#include "fault.h"
#include "platform.h"

namespace vault2csv {

struct VaultImport {
  platform::ByteBuffer Bytes;
  vault2csv::Fault Fault;
  std::optional<platform::FileId> Source;  // the file that was read, once it opened
};

/// Reads the file at `filePath` whole. After a failed open the bytes are empty; after a failed
/// read they are those read before it.
VaultImport ReadVaultImport(const std::string& filePath);

}  // namespace vault2csv
