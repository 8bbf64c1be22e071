// The program's conversion of a document as the unit tests run it, through files in a folder of
// its own that is removed afterwards.
#include "conversion_support.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include "input_file.h"

namespace vault2csv::testing_support {
namespace {

// A new, empty folder in the temporary folder, under a random name: tests run side by side.
std::filesystem::path MakeFolder() {
  std::random_device random;
  std::uniform_int_distribution<std::uint64_t> any;
  for (;;) {
    char name[40];
    std::snprintf(name, sizeof name, "vault2csv-convert-%016llx",
                  static_cast<unsigned long long>(any(random)));
    std::filesystem::path folder = std::filesystem::temp_directory_path() / name;
    if (std::filesystem::create_directory(folder)) return folder;
  }
}

void AddLine(std::vector<std::string>& lines, const Fault& fault) {
  if (fault) lines.push_back(*fault);
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

}  // namespace

FileConversion ConvertFile(std::string_view document, StreamSizes sizes, ScanKind scan) {
  const std::filesystem::path folder = MakeFolder();
  const std::string in = (folder / "in.json").string();
  const std::string out = (folder / "out.csv").string();
  std::ofstream(in, std::ios::binary) << document;
  InputFile input = OpenInputFile(in);
  StreamedConversion streamed =
      StreamConversion(input, in, out, {.Index = BestIndexKernel(), .Scan = scan}, sizes);
  FileConversion result;
  AddLine(result.Faults, streamed.ReadFault);
  AddLine(result.Faults, streamed.DecodeFault);
  AddLine(result.Faults, streamed.OutputFault);
  result.Csv = ReadBytes(out);
  std::filesystem::remove_all(folder);
  return result;
}

}  // namespace vault2csv::testing_support
