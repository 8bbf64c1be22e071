// Opening the input file.
#include "input_file.h"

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

}  // namespace vault2csv
