// Fuzz target for the conversion of an input read a piece at a time, along every way through it
// that a user reaches by the output alone. The first byte chooses the chunks' size (a few bytes
// to a few hundred) and how many billing records of an entry are held as records (none to
// three); the length chooses how many threads convert the chunks (one to three), the way and the
// pair of kernels (index and string decoding) among those this processor runs. Properties
// checked on any bytes:
// - the fault and the bytes the output takes are those that the plain model of converting the
//   whole document gives (the header alone for a malformed document), whatever the way: a file;
//   a FIFO from a file (checked through, then read again); a FIFO from a pipe (rows held back);
//   an output that cannot be created (the document's fault, then the open line, and no file);
//   the input file named as its output (replaced by its CSV when converted whole, else left as
//   it was, with a line that says so); a file from a pipe fed in pieces, with pauses between, so
//   that what came before each pause is walked while the rest has not come;
// - nothing is read amiss.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "input_file.h"
#include "structural_index.h"
#include "vault_model.h"
#include "vault_stream.h"

using namespace vault2csv;
using fuzzing::Require;

namespace {

// A folder of this process's own for the input and the outputs.
const std::filesystem::path& Folder() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::filesystem::path made = base / ("vault2csv-fuzz-stream-" + std::to_string(getpid()));
    std::filesystem::create_directories(made / "folder");
    signal(SIGPIPE, SIG_IGN);  // the conversion stops reading a pipe at a certain fault
    return made;
  }();
  return folder;
}

std::string Path(const char* name) { return (Folder() / name).string(); }

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

enum class Way { File, FifoFromFile, FifoFromPipe, NotCreated, TheInput, PipeInPieces };
constexpr Way kWays[] = {Way::File,       Way::FifoFromFile, Way::FifoFromPipe,
                         Way::NotCreated, Way::TheInput,     Way::PipeInPieces};

// How long a pipe fed in pieces pauses after each: longer than a chunk from a pipe waits for
// more bytes. Its pieces end after the document's first byte and halfway.
constexpr std::chrono::milliseconds kPause{5};

std::size_t PieceEnd(std::size_t size, std::size_t at) {
  for (std::size_t end : {std::size_t{1}, size / 2})
    if (end > at) return end;
  return size;
}

// Every pair of an index kernel and a byte scanning that this processor runs.
std::vector<Kernels> EveryKernels() {
  std::vector<Kernels> every;
  for (IndexKernel index : kIndexKernels)
    if (HasIndexKernel(index))
      for (ScanKind scan : fuzzing::ScanKinds()) every.push_back({.Index = index, .Scan = scan});
  return every;
}

struct Converted {
  StreamedConversion Lines;
  std::string Output;  // what the output took; for the input as output, the input afterwards
};

Converted Convert(std::string_view document, Way way, Kernels kernels, StreamSizes sizes) {
  const std::string in = Path("in.json");
  std::ofstream(in, std::ios::binary | std::ios::trunc) << document;
  std::filesystem::remove(Path("out.csv"));
  std::string output = way == Way::TheInput ? in : way == Way::NotCreated ? Path("folder") : "";
  std::thread feeder, reader;
  Converted converted;
  InputFile input;
  if (way == Way::FifoFromPipe || way == Way::PipeInPieces) {
    int ends[2];
    Require(pipe(ends) == 0, "a pipe is made");
    input.File = platform::FileHandle{ends[0]};
    const bool pieces = way == Way::PipeInPieces;
    feeder = std::thread([document, to = ends[1], pieces] {
      for (std::size_t at = 0; at < document.size();) {
        const std::size_t end = pieces ? PieceEnd(document.size(), at) : document.size();
        ssize_t n = write(to, document.data() + at, end - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
        if (at == end && at < document.size()) std::this_thread::sleep_for(kPause);
      }
      close(to);
    });
    sizes.HeldRows = 64;  // past a few bytes, the held rows go to the holding file
  } else {
    input = OpenInputFile(in);
    Require(!input.Fault, "the input file opens");
  }
  if (way == Way::FifoFromFile || way == Way::FifoFromPipe) {
    output = Path("out.fifo");
    std::filesystem::remove(output);
    Require(mkfifo(output.c_str(), 0600) == 0, "a FIFO is made");
    reader = std::thread([&] { converted.Output = ReadBytes(output); });
  }
  if (way == Way::File || way == Way::PipeInPieces) output = Path("out.csv");
  converted.Lines = StreamConversion(input, "in.json", output, kernels, sizes);
  if (feeder.joinable()) feeder.join();
  if (reader.joinable()) reader.join();
  if (way == Way::File || way == Way::TheInput || way == Way::PipeInPieces)
    converted.Output = ReadBytes(output);
  Require(std::filesystem::is_empty(Path("folder")), "nothing is made in a folder named as output");
  return converted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::vector<Kernels> kernels = EveryKernels();
  StreamSizes sizes{.Chunk = 2 + data[0] % 128u,
                    .DenseRecords = data[0] / 64u,
                    .Threads = 1 + static_cast<unsigned>(size % 3)};
  const Way way = kWays[size / 3 % std::size(kWays)];
  const Kernels pair = kernels[size / 15 % kernels.size()];
  std::string_view document(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Converted converted = Convert(document, way, pair, sizes);
  const StreamedConversion& lines = converted.Lines;
  const model::Conversion whole = model::ConvertDocument(document);
  Require(!lines.ReadFault, "nothing is read amiss");
  Require(lines.DecodeFault == whole.Fault, "the same fault as the whole document");
  Fault outputFault;
  std::string output = whole.Csv;
  if (way == Way::NotCreated) {
    outputFault = "open " + Path("folder") + ": is a directory";
    output.clear();
  } else if (way == Way::TheInput && !whole.Whole) {
    outputFault = "write " + Path("in.json") +
                  ": not replaced, as the input file it names was not converted whole";
    output = document;
  }
  Require(lines.OutputFault == outputFault, "the output's own line as the way gives it");
  Require(converted.Output == output, "the same CSV bytes as the whole document");
  return 0;
}
