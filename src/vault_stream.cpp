// The conversion of an input read once from its start, whatever it is (a file, a pipe, a
// device), into the CSV file: the destination chosen and opened, the document converted a chunk
// at a time (chunk_conversion.h), and its rows kept or taken back. Every element of the top-level
// array is independent of the others, so converting entry by entry gives the rows, the faults and
// their order of a conversion of the whole document; only a malformed document needs care, as its
// rows must be taken back: the CSV file is cut back to its header, or, when it cannot be, the
// document is checked through before anything is written, or the rows are held back until its
// end.
#include "vault_stream.h"

#include <algorithm>
#include <optional>
#include <string>

#include "chunk_conversion.h"
#include "csv_export.h"
#include "fault_location.h"
#include "platform.h"
#include "structural_index.h"

namespace vault2csv {
namespace {

// Where the CSV goes: the output file itself or, when that is the input file, a new file
// renamed over it once the conversion is complete, so that a failure never leaves the input
// half overwritten.
struct Destination {
  platform::FileHandle File;
  std::optional<platform::Replacement> Replacement;
  std::optional<std::string> Reason;  // why there is none
};

Destination OpenDestination(const InputFile& input, const std::string& outputFileName) {
  if (std::optional<std::string> refused = platform::RefusedFileName(outputFileName))
    return {{}, std::nullopt, refused};
  if (input.Identity && platform::IdentifyPath(outputFileName) == input.Identity) {
    platform::ReplacementResult made = platform::CreateReplacement(outputFileName);
    if (made.Reason) return {{}, std::nullopt, made.Reason};
    return {made.Made.File, made.Made, std::nullopt};
  }
  platform::OpenResult created = platform::CreateForWriting(outputFileName);
  // An interrupt leaves a file that can be cut back holding the header alone, as a document not
  // converted whole does: never a CSV of whole rows that looks complete. Rows sent into a FIFO or
  // a device are beyond recall.
  if (!created.Reason && platform::FileSize(created.File))
    platform::GuardOutput(created.File, kCsvHeader);
  return {created.File, std::nullopt, created.Reason};
}

// Closes the destination after writes that gave `failure`. A replacement takes its target's
// place only when nothing failed and the input was read whole: the input file is the only copy
// of its records. Gives the line to print, if any.
vault2csv::Fault CloseDestination(const Destination& destination, const std::string& outputFileName,
                                  std::optional<std::string> failure, bool readWhole) {
  std::optional<std::string> closed = platform::CloseFile(destination.File);
  if (!failure) failure = closed;
  if (destination.Replacement) {
    if (failure || !readWhole) {
      platform::DiscardReplacement(*destination.Replacement);
      if (!failure)
        return "write " + outputFileName +
               ": not replaced, as the input file it names was not converted whole";
    } else {
      failure = platform::CommitReplacement(*destination.Replacement);
    }
  }
  if (failure) return "write " + outputFileName + ": " + *failure;
  return std::nullopt;
}

// The chunks' sizes for the conversion's threads.
ChunkSizes ChunksOf(const StreamSizes& sizes) {
  return {.Threads = std::max(1u, sizes.Threads),
          .Chunk = sizes.Chunk,
          .DenseRecords = sizes.DenseRecords};
}

// Converts the document into the destination. Rows sent into a FIFO or a device cannot be taken
// back. There the whole document is checked before any row is written, and then read again; or,
// when the input cannot be read again, the rows are held until the document is known
// well-formed.
ChunksConverted ConvertInto(const InputFile& input, const Destination& destination,
                            CsvWriter& writer, Kernels kernels, const StreamSizes& sizes,
                            ReadProgress* progress) {
  const bool created = !destination.Reason;
  const bool uncut = created && !platform::FileSize(destination.File);
  const bool checkFirst = uncut && platform::CanReadAgain(input.File);
  // With no place to write, the document is still converted as for a file and its rows thrown
  // away, as after a failed write: its faults are those that any output would give.
  if (created) {
    writer = StartCsv(destination.File, kernels.Scan, uncut && !checkFirst, sizes.HeldRows);
  } else {
    writer.Failure = destination.Reason;
  }
  if (checkFirst) {
    StartReadingPass(progress, ReadingPass::Check);
    ChunksConverted checked =
        ConvertChunks(input.File, nullptr, kernels, ChunksOf(sizes), progress);
    if (checked.Malformed || checked.ReadFailure) return checked;
    if (platform::RewindFile(input.File)) {
      checked.Malformed = "unexpected end of JSON input";  // the file changed under the check
      return checked;
    }
    StartReadingPass(progress, ReadingPass::Convert);
  }
  return ConvertChunks(input.File, &writer, kernels, ChunksOf(sizes), progress);
}

}  // namespace

StreamedConversion StreamConversion(InputFile& input, const std::string& filePath,
                                    const std::string& outputFileName, Kernels kernels,
                                    StreamSizes sizes, ReadProgress* progress, bool locate) {
  StreamedConversion result;
  Destination destination = OpenDestination(input, outputFileName);
  CsvWriter writer;
  ChunksConverted converted;
  if (input.Fault) {
    // An input that did not open reads as an empty document.
    converted.Malformed = "unexpected end of JSON input";
    if (!destination.Reason) writer = StartCsv(destination.File, kernels.Scan);
  } else {
    converted = ConvertInto(input, destination, writer, kernels, sizes, progress);
  }

  // Nothing of a document that is not converted stays in the file.
  bool takeBack = converted.Malformed || converted.Unkept;
  if (converted.Malformed) {
    result.DecodeFault = std::move(converted.Malformed);
    if (!input.Fault) result.Place = std::move(converted.MalformedPlace);
  } else if (converted.Unkept) {
    result.DecodeFault = "decode " + filePath + ": " + *converted.Unkept;
  } else {
    result.DecodeFault = std::move(converted.MappingFault);
    result.Place = std::move(converted.MappingPlace);
  }
  if (locate) FindLineAndColumn(input.File, result.Place);
  // A document whose top level is no array converts to nothing of what it holds.
  bool convertedWhole = !takeBack && (converted.TopLevelArray || !result.DecodeFault);

  // The input is done with; a system that will not rename over an open file can then replace it.
  (void)platform::CloseFile(input.File);  // only read: nothing can be lost
  input.File = {};

  if (input.Fault) {
    result.ReadFault = input.Fault;
  } else if (converted.ReadFailure) {
    result.ReadFault = "read " + filePath + ": " + *converted.ReadFailure;
  }
  if (destination.Reason) {
    result.OutputFault = "open " + outputFileName + ": " + *destination.Reason;
    return result;
  }
  if (takeBack) {
    KeepHeaderAlone(writer);
  } else {
    ReleaseRows(writer);
  }
  result.OutputFault = CloseDestination(destination, outputFileName, writer.Failure,
                                        !result.ReadFault && convertedWhole);
  return result;
}

}  // namespace vault2csv
