// Converting the entries of a document read a piece at a time on several threads at once. The
// threads take the document's windows in turn: each reads its window, finds where its last
// whole entry ends, hands the rest to the next thread and converts its entries while the next
// thread reads on; the rows go to the CSV file in the windows' order, so the file is the same
// as one thread makes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "csv_export.h"
#include "fault.h"
#include "platform.h"
#include "progress_line.h"
#include "text_scan.h"
#include "vault_decoder.h"

namespace vault2csv {

/// The threads and the sizes of their windows.
struct ThreadSizes {
  unsigned Threads = 2;                             // this thread and the ones it starts
  std::size_t Window = std::size_t{1} << 20;        // each thread's window
  std::size_t DenseRecords = kDenseBillingRecords;  // as StreamSizes::DenseRecords
  bool GuessCuts = true;  // windows are cut where the entries seem to begin, not scanned whole
};

/// How far the conversion went.
struct ThreadsConverted {
  std::uint64_t End = 0;  // the offset in the document from which the entries are still to be
                          // converted
  bool Any = false;       // whether an entry was converted: then End follows a comma
  vault2csv::Fault MappingFault;        // the first value that did not fit in what was converted
  std::uint64_t Entries = 0;            // the entries converted
  std::uint64_t MappingFaultEntry = 0;  // which of them (from 1) holds MappingFault
  std::optional<std::string> MappingFaultVaultID;  // and its vault ID, when it has one
  bool GuessMissed = false;  // the conversion stopped in a window whose cut was guessed
  bool Ended = false;        // the file has nothing more to give: its end, or a failed read
  std::optional<std::string> ReadFailure;  // why a read failed
  bool HandedBack = false;                 // the bytes were replaced by those from End on
};

/// Converts the entries of the top-level array with `sizes.Threads` threads, their rows added
/// to `writer`. `bytes` holds from `at` on what was read of the document after the array's
/// opening bracket or after a comma between entries, from the offset `origin`; `file` stands
/// after them, and `ended` says that it has nothing more. Stops before the array's last entry,
/// before an entry that is not well-formed or does not fit in memory, and before an entry
/// longer than a few windows; what lies after End is left to the caller, who converts it as one
/// thread does. The file is only read on, never moved back: when the threads read, `bytes` is
/// replaced by the bytes from End to the last byte read (HandedBack). Every entry before End
/// was decoded and checked whole. `progress`, when given, follows the reads.
ThreadsConverted ConvertEntriesOnThreads(platform::FileHandle file, platform::ByteBuffer& bytes,
                                         std::size_t at, std::uint64_t origin, bool ended,
                                         CsvWriter& writer, ScanKind scan, ThreadSizes sizes,
                                         ReadProgress* progress = nullptr);

}  // namespace vault2csv
