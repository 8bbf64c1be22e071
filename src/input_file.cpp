// Reading the input file whole, into one large block.
#include "input_file.h"

#include <limits>

namespace vault2csv {

InputFile OpenInputFile(const std::string& filePath) {
  InputFile input;
  std::optional<std::string> refused = platform::RefusedFileName(filePath);
  platform::OpenResult opened;
  if (!refused) opened = platform::OpenForReading(filePath);
  if (refused || opened.Reason) {
    input.Fault = "open " + filePath + ": " + refused.value_or(opened.Reason.value_or(""));
    return input;
  }
  input.File = opened.File;
  input.Size = platform::FileSize(opened.File);
  // Only a regular file can be lost by writing the CSV over it; a folder, a FIFO or a device
  // named as the output too meets the output's own faults.
  if (input.Size) input.Identity = platform::IdentifyFile(opened.File);
  return input;
}

VaultImport ReadInputFile(InputFile& input, const std::string& filePath) {
  VaultImport result;
  if (input.Fault) {
    result.Fault = input.Fault;
    return result;
  }
  auto fail = [&](const std::string& reason) { result.Fault = "read " + filePath + ": " + reason; };
  result.Source = input.Identity;
  platform::ByteBuffer& bytes = result.Bytes;
  // Room for the reported size and one byte more, so that the read that finds the end of the
  // file needs no second buffer.
  std::size_t capacity = 512;
  if (input.Size) {
    if (*input.Size >= std::numeric_limits<std::size_t>::max() / 2) {
      capacity = 0;
    } else if (*input.Size + 1 > capacity) {
      capacity = static_cast<std::size_t>(*input.Size) + 1;
    }
  }
  if (capacity == 0 || !platform::Reserve(bytes, capacity)) {
    fail("out of memory");
  } else {
    for (;;) {
      if (bytes.Size == bytes.Capacity && !platform::Reserve(bytes, bytes.Capacity * 2)) {
        fail("out of memory");
        break;
      }
      platform::ReadResult read = platform::ReadFile(input.File, bytes.Data.get() + bytes.Size,
                                                     bytes.Capacity - bytes.Size);
      if (read.Reason) {
        fail(*read.Reason);
        break;
      }
      if (read.Count == 0) break;
      bytes.Size += read.Count;
    }
  }
  (void)platform::CloseFile(input.File);  // nothing was written: nothing can be lost
  input.File = {};
  return result;
}

VaultImport ReadVaultImport(const std::string& filePath) {
  InputFile input = OpenInputFile(filePath);
  return ReadInputFile(input, filePath);
}

}  // namespace vault2csv
