// The program: the dialogue, then the steps of a conversion in their order (read the input,
// decode it, export the CSV), each reporting its own fault on one line.
#include <algorithm>
#include <new>
#include <string>

#include "csv_export.h"
#include "dialogue.h"
#include "input_file.h"
#include "platform.h"
#include "vault_decoder.h"
#include "vault_stream.h"

namespace vault2csv {
namespace {

void PrintFault(const Fault& fault) {
  if (fault) PrintLine(*fault);
}

/// The conversion of the whole document at once: read it into memory, decode it, export it.
void ConvertWhole(InputFile& input, const std::string& filePath, const std::string& outputFileName,
                  ScanKind scan) {
  VaultImport vaultImport = ReadInputFile(input, filePath);
  PrintFault(vaultImport.Fault);

  // The vault takes about as much memory as the document, in many small blocks, and far more
  // when the document is full of merchant-defined values; the platform caps what it sets aside.
  platform::PrepareHeap(16 * vaultImport.Bytes.Size);
  DecodedVault customerVault;
  bool outOfMemory = false;
  try {
    customerVault = DecodeCustomerVault(platform::View(vaultImport.Bytes), scan);
  } catch (const std::bad_alloc&) {
    // The vault would not fit in memory: say so and export what is left (nothing).
    customerVault = {};
    outOfMemory = true;
    customerVault.Fault = "decode " + filePath + ": out of memory";
  }
  PrintFault(customerVault.Fault);

  ExportSource source{.File = vaultImport.Source, .Whole = !vaultImport.Fault && !outOfMemory};
  ConvertToCSV(customerVault.Vault, outputFileName, source, scan);
}

/// The program: two prompts, two answers, read, decode, export. Always gives 0.
int RunConverter() {
  platform::StandardInput standardInput;
  AnswerInput input{[&] { return platform::ReadStandardInputByte(standardInput); }, {}};

  PrintLine(kInputPrompt);
  Answer filePath = ReadAnswer(input);
  if (filePath.Fault) return 0;
  PrintLine(kOutputPrompt);
  Answer outputFileName = ReadAnswer(input);
  if (outputFileName.Fault) return 0;

  // The fastest byte scanning this processor has, for every step from here on.
  const ScanKind scan = BestScan();
  // A regular file is converted as it is read, in memory that does not grow with it; anything
  // else is read whole first.
  InputFile inputFile = OpenInputFile(filePath.Text);
  if (CanStream(inputFile)) {
    // Entries are converted on every processor the program may use (up to four).
    StreamSizes sizes{.Threads = std::min(platform::UsableProcessors(), 4u)};
    StreamedConversion streamed =
        StreamConversion(inputFile, filePath.Text, outputFileName.Text, scan, sizes);
    if (streamed.Streamed) {
      (void)platform::CloseFile(inputFile.File);  // only read: nothing can be lost
      PrintFault(streamed.ReadFault);
      PrintFault(streamed.DecodeFault);
      PrintFault(streamed.OutputFault);
      return 0;
    }
    // Not a top-level array: the document is read whole, from its start.
    if (std::optional<std::string> failed = platform::RewindFile(inputFile.File)) {
      (void)platform::CloseFile(inputFile.File);
      inputFile = {};
      inputFile.Fault = "read " + filePath.Text + ": " + *failed;
    }
  }
  ConvertWhole(inputFile, filePath.Text, outputFileName.Text, scan);
  return 0;
}

}  // namespace
}  // namespace vault2csv

int main() {
  vault2csv::platform::PrepareProcess();
  try {
    return vault2csv::RunConverter();
  } catch (const std::bad_alloc&) {
    // The steps handle running out of memory where it is likely; anywhere else the program
    // still ends with one line and status 0, not an exception trace.
    vault2csv::platform::WriteStandardOutput("out of memory\n");
    return 0;
  }
}
