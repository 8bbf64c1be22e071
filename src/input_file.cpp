// Reading the input file whole, into one large block.
#include "input_file.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace vault2csv {

VaultImport ReadVaultImport(const std::string& filePath) {
  VaultImport result;
  auto fail = [&](const char* operation, const std::string& reason) {
    result.Fault = std::string(operation) + " " + filePath + ": " + reason;
  };
  if (std::optional<std::string> refused = platform::RefusedFileName(filePath)) {
    fail("open", *refused);
    return result;
  }
  platform::OpenResult opened = platform::OpenForReading(filePath);
  if (opened.Reason) {
    fail("open", *opened.Reason);
    return result;
  }
  result.Source = platform::IdentifyFile(opened.File);
  platform::ByteBuffer& bytes = result.Bytes;
  // Room for the reported size and one byte more, so that the read that finds the end of the
  // file needs no second buffer.
  std::size_t capacity = 512;
  if (std::optional<std::uint64_t> size = platform::FileSize(opened.File)) {
    if (*size >= std::numeric_limits<std::size_t>::max() / 2) {
      capacity = 0;
    } else if (*size + 1 > capacity) {
      capacity = static_cast<std::size_t>(*size) + 1;
    }
  }
  if (capacity == 0 || !platform::Reserve(bytes, capacity)) {
    fail("read", "out of memory");
  } else {
    for (;;) {
      if (bytes.Size == bytes.Capacity && !platform::Reserve(bytes, bytes.Capacity * 2)) {
        fail("read", "out of memory");
        break;
      }
      platform::ReadResult read = platform::ReadFile(opened.File, bytes.Data.get() + bytes.Size,
                                                     bytes.Capacity - bytes.Size);
      if (read.Reason) {
        fail("read", *read.Reason);
        break;
      }
      if (read.Count == 0) break;
      bytes.Size += read.Count;
    }
  }
  (void)platform::CloseFile(opened.File);  // nothing was written: nothing can be lost
  return result;
}

}  // namespace vault2csv
