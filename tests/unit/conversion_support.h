// The program's conversion of a document as the unit tests run it: the document goes to a file,
// which is converted as the program converts its input file, and the CSV file is read back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text_scan.h"
#include "vault_stream.h"

namespace vault2csv::testing_support {

/// What converting an input file gives: the CSV file's bytes and the fault lines printed, in
/// their order (a failed read, the document's fault, the output's fault).
struct FileConversion {
  std::string Csv;
  std::vector<std::string> Faults;
};

/// Converts `document`, written to a file of its own, into a CSV file, with the windows and
/// threads of `sizes` and the byte scanning `scan` (with the fastest index kernel).
FileConversion ConvertFile(std::string_view document, StreamSizes sizes = {},
                           ScanKind scan = BestScan());

/// The fault lines of a conversion whose one fault is `fault` (none when it is empty).
inline std::vector<std::string> FaultLines(const std::string& fault) {
  if (fault.empty()) return {};
  return {fault};
}

}  // namespace vault2csv::testing_support
