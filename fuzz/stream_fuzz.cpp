// Fuzz target for the conversion of a file read a piece at a time. Properties checked on any
// bytes, the first of which chooses the chunks' size (a few bytes to a few hundred) and how
// many billing records of an entry are held as records (none to three), and whose length how
// many threads convert the chunks (one to three):
// - the fault and the CSV file's bytes are those that the plain model of converting the whole
//   document gives (the header alone for a malformed document), and nothing is read or written
//   amiss.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "input_file.h"
#include "vault_model.h"
#include "vault_stream.h"

using namespace vault2csv;
using fuzzing::Require;

namespace {

// A folder of this process's own for the input and the CSV file.
const std::filesystem::path& Folder() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::filesystem::path made = base / ("vault2csv-fuzz-stream-" + std::to_string(getpid()));
    std::filesystem::create_directories(made);
    return made;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  StreamSizes sizes{.Chunk = 2 + data[0] % 128u,
                    .DenseRecords = data[0] / 64u,
                    .Threads = 1 + static_cast<unsigned>(size % 3)};
  std::string_view document(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string in = (Folder() / "in.json").string();
  const std::string out = (Folder() / "out.csv").string();
  std::ofstream(in, std::ios::binary | std::ios::trunc) << document;
  std::filesystem::remove(out);

  InputFile input = OpenInputFile(in);
  Require(!input.Fault, "the input file opens");
  StreamedConversion streamed = StreamConversion(input, in, out, BestKernels(), sizes);
  Require(!streamed.ReadFault && !streamed.OutputFault, "nothing is read or written amiss");
  std::ifstream csvFile(out, std::ios::binary);
  std::string csv((std::istreambuf_iterator<char>(csvFile)), std::istreambuf_iterator<char>());

  model::Conversion whole = model::ConvertDocument(document);
  Require(streamed.DecodeFault == whole.Fault, "the same fault as the whole document");
  Require(csv == whole.Csv, "the same CSV bytes as the whole document");
  return 0;
}
