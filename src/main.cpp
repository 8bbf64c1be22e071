// The program: the dialogue, then the conversion of the input as it is read, then its faults in
// their order (a failed read, the document's fault, the CSV file's), each on one line, and for a
// person at a terminal where the document's fault lies.
#include <algorithm>
#include <cstddef>
#include <new>
#include <string>

#include "dialogue.h"
#include "fault_location.h"
#include "input_file.h"
#include "platform.h"
#include "progress_line.h"
#include "vault_stream.h"

namespace vault2csv {
namespace {

void PrintFault(const Fault& fault) {
  if (fault) PrintLine(*fault);
}

// Whether there is memory to start in. The C++ runtime sets a little aside when the program
// starts, to throw with when memory runs out; where the address space was too short even for
// that, running out could not be told (the process would abort at the first allocation that
// fails), and so it is told here, before the prompts.
bool HasRoomToStart() {
  constexpr std::size_t kRoomToStart = std::size_t{256} << 10;
  platform::ByteBuffer room;
  return platform::Reserve(room, kRoomToStart);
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

  // The fastest kernels this processor has, for every step from here on.
  const Kernels kernels = BestKernels();
  // The input is converted as it is read, in memory that does not grow with it; entries are
  // converted on every processor the program may use, up to eight: past that, the turns that
  // the threads take to read and to write cost more than another thread adds.
  InputFile inputFile = OpenInputFile(filePath.Text);
  StreamSizes sizes{.Threads = std::min(platform::UsableProcessors(), 8u)};
  // A person at a terminal sees how far a long conversion has come; the line is gone before
  // the fault lines are printed.
  ProgressLine progress;
  StartProgressLine(progress, inputFile.Size);
  // Where the document's fault lies is told to the person at the terminal alone, on standard
  // error after the fault's line; a script sees the same lines as ever.
  const bool atTerminal = platform::StandardErrorIsTerminal();
  StreamedConversion converted = StreamConversion(inputFile, filePath.Text, outputFileName.Text,
                                                  kernels, sizes, &progress.Progress, atTerminal);
  EndProgressLine(progress);
  PrintFault(converted.ReadFault);
  PrintFault(converted.DecodeFault);
  if (atTerminal && converted.DecodeFault) {
    std::string place = DescribeFaultPlace(converted.Place);
    if (!place.empty()) platform::WriteStandardError(place + "\n");
  }
  PrintFault(converted.OutputFault);
  return 0;
}

}  // namespace
}  // namespace vault2csv

int main() {
  vault2csv::platform::PrepareProcess();
  if (!vault2csv::HasRoomToStart()) {
    vault2csv::platform::WriteStandardOutput("out of memory\n");
    return 0;
  }
  // Before any other thread starts: an interrupt (Ctrl-C, SIGTERM, a closed terminal) then
  // removes the CSV being written beside an input, leaves an output holding the header alone,
  // erases the progress line, and ends the program as it asks.
  vault2csv::platform::WatchInterrupts();
  try {
    return vault2csv::RunConverter();
  } catch (const std::bad_alloc&) {
    // The steps handle running out of memory where it is likely; anywhere else the program
    // still ends with one line and status 0, not an exception trace.
    vault2csv::platform::WriteStandardOutput("out of memory\n");
    return 0;
  }
}
