// Reading the input file: opened once, then either read whole into memory or handed to the
// conversion that reads it a piece at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fault.h"
#include "platform.h"

namespace vault2csv {

/// The input file once its open was tried.
struct InputFile {
  platform::FileHandle File;                 // none when it could not be opened
  std::optional<std::uint64_t> Size;         // what the system reports for a regular file
  std::optional<platform::FileId> Identity;  // a regular file's identity, whatever its name
  vault2csv::Fault Fault;                    // why it could not be opened
};

/// Opens the file at `filePath` for reading; its fault is an "open" line.
InputFile OpenInputFile(const std::string& filePath);

struct VaultImport {
  platform::ByteBuffer Bytes;
  vault2csv::Fault Fault;
  std::optional<platform::FileId> Source;  // the file that was read, once it opened
};

/// Reads an opened input file whole from its start, and closes it. After a failed open the
/// bytes are empty and the fault is the open's; after a failed read they are those read before it.
VaultImport ReadInputFile(InputFile& input, const std::string& filePath);

/// Opens and reads the file at `filePath` whole.
VaultImport ReadVaultImport(const std::string& filePath);

}  // namespace vault2csv
