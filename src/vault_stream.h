// The conversion of an input file read a piece at a time: the document passes a chunk at a time,
// each customer entry of its top-level array is decoded on its own and its rows written as soon
// as it is complete, in memory of a few chunks for entries of ordinary size.
#pragma once

#include <cstddef>
#include <string>

#include "chunk_conversion.h"
#include "csv_export.h"
#include "fault.h"
#include "fault_location.h"
#include "input_file.h"
#include "progress_line.h"
#include "structs.h"
#include "text_scan.h"

namespace vault2csv {

/// What a conversion gives to print, in this order: a failed read, the document's fault, and
/// the output file's fault (a failed create, write or close).
struct StreamedConversion {
  vault2csv::Fault ReadFault;
  vault2csv::Fault DecodeFault;
  vault2csv::Fault OutputFault;
  FaultPlace Place;  // where DecodeFault lies, when it is about the document
};

/// How much of the document is held at once. Tests make every size tiny, so that entries and
/// tokens fall across the edges of chunks, lists are built again from their bytes and held rows
/// go to the holding file.
struct StreamSizes {
  // Each chunk's first size: small enough to stay in its processor's cache from its read to its
  // rows.
  std::size_t Chunk = std::size_t{1} << 18;
  // How many billing records of one entry are held as records.
  std::size_t DenseRecords = kDenseBillingRecords;
  unsigned Threads = 1;  // the threads that convert chunks (1: this one alone)
  // How many bytes of rows wait in memory when they are held.
  std::size_t HeldRows = kCsvHeldInMemory;
};

/// Converts `input` (which may have failed to open: then it reads as an empty document) into the
/// CSV file `outputFileName`, reading it once from its start, a piece at a time, whatever it is:
/// a file, a pipe, a FIFO, a device. A malformed document, wherever its fault, leaves the header
/// alone in the CSV file, and the first mapping fault in document order is the one reported;
/// the input is read no further than the first fault that no later byte can mend. When the
/// output cannot be cut back (a FIFO, a device), the document is checked first and read again,
/// or, when the input cannot be read again, the rows are held until it is known well-formed.
/// An output that names the input file is written beside it and renamed over it at the end.
/// The input is closed once it has been read.
/// The index is built and strings decoded by `kernels`. `progress`, when given, follows how far the
/// input has been read. With `locate`, the fault's place is told in full: its line and column, read
/// again from the input, and the entry of a fault that was found by checking alone; that costs time
/// after a fault only.
StreamedConversion StreamConversion(InputFile& input, const std::string& filePath,
                                    const std::string& outputFileName, Kernels kernels,
                                    StreamSizes sizes = {}, ReadProgress* progress = nullptr,
                                    bool locate = false);

}  // namespace vault2csv
