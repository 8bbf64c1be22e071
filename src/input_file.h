// The input file: opened once, then handed to the conversion that reads it a piece at a time.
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

}  // namespace vault2csv
