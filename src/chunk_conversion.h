// Converting the document read from its start, a chunk at a time, on one thread or several: the
// input -> index -> entries -> rows -> CSV path. Each chunk is read, looked at quickly for its
// strings and brackets (structural_index.h) and cut just after its last comma between two entries
// (entry_chunks.h) by the thread whose turn it is, which hands the bytes after the cut to the next
// chunk; the chunk is then indexed and its entries walked (document_walk.h) and their rows
// assembled while the next thread reads on, and the rows go to the CSV file in the chunks' order.
// An entry longer than a chunk is walked window after window by the thread that met it, which
// keeps the turn to read until a cut comes. One thread alone walks a file that way from its start
// to its end, uncut; a pipe it takes chunk after chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "csv_export.h"
#include "document_walk.h"
#include "fault.h"
#include "fault_location.h"
#include "kernels.h"
#include "platform.h"
#include "progress_line.h"
#include "structural_index.h"
#include "text_scan.h"

namespace vault2csv {

/// How the document is taken: the threads, each chunk's size, and how many billing records of
/// one entry are held as records. Tests make the chunks tiny, so that entries and tokens fall
/// across their edges.
struct ChunkSizes {
  unsigned Threads = 1;
  std::size_t Chunk = std::size_t{1} << 18;
  std::size_t DenseRecords = kDenseBillingRecords;
};

/// What converting the document gave.
struct ChunksConverted {
  vault2csv::Fault Malformed;     // the first well-formedness fault: then nothing is converted
  vault2csv::Fault MappingFault;  // the first value that did not fit its place
  FaultPlace MalformedPlace, MappingPlace;
  // Why an entry or its rows could not be kept (memory ran out, or the bytes of a long entry
  // could not be read again): then nothing is converted.
  std::optional<std::string> Unkept;
  std::optional<std::string> ReadFailure;  // why reading the input failed part-way
  bool TopLevelArray = false;              // the document's top-level value is an array
};

/// Converts the document read from `file`, which stands at its start, into rows for `writer`
/// (none: the document is only checked). The input is read once, and no further than a little
/// past its first fault; a pipe's bytes are walked as they come, so that a fault is found once
/// the bytes that show it have come, however long the rest takes. The bytes of a long entry
/// whose billing records are built again are read once more (from the input when it can be read
/// again, otherwise from a holding file they were copied to as they passed). `progress`, when
/// given, follows the reads.
ChunksConverted ConvertChunks(platform::FileHandle file, CsvWriter* writer, Kernels kernels,
                              ChunkSizes sizes, ReadProgress* progress = nullptr);

}  // namespace vault2csv
