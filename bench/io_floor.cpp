// The I/O floor of a conversion: reads the input file into one buffer and writes a buffer of
// the CSV's size to the output file, with the same memory tactics as the converter (one
// huge-page-backed block for each, one write), and nothing else. What the converter costs
// beyond this is the price of checking, mapping and assembling.
// usage: vault2csv_floor INPUT OUTPUT CSV_BYTES
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.h"

int main(int argc, char** argv) {
  namespace platform = vault2csv::platform;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s INPUT OUTPUT CSV_BYTES\n", argv[0]);
    return 2;
  }
  platform::OpenResult input = platform::OpenForReading(argv[1]);
  if (input.Reason) {
    std::fprintf(stderr, "%s: %s\n", argv[1], input.Reason->c_str());
    return 1;
  }
  platform::ByteBuffer bytes;
  std::size_t capacity = static_cast<std::size_t>(platform::FileSize(input.File).value_or(0)) + 1;
  if (!platform::Reserve(bytes, std::max<std::size_t>(capacity, 512))) return 1;
  for (;;) {
    if (bytes.Size == bytes.Capacity && !platform::Reserve(bytes, bytes.Capacity * 2)) return 1;
    platform::ReadResult read =
        platform::ReadFile(input.File, bytes.Data.get() + bytes.Size, bytes.Capacity - bytes.Size);
    if (read.Reason || read.Count == 0) break;
    bytes.Size += read.Count;
  }
  platform::CloseFile(input.File);

  // The CSV buffer, filled from the input so that every page of it is really written.
  std::size_t csvSize = std::strtoull(argv[3], nullptr, 10);
  platform::ByteBuffer csv;
  if (!platform::Reserve(csv, std::max<std::size_t>(csvSize, 1))) return 1;
  for (std::size_t at = 0; at < csvSize;) {
    std::size_t piece = std::min(csvSize - at, std::max<std::size_t>(bytes.Size, 1));
    if (bytes.Size == 0) {
      std::memset(csv.Data.get() + at, ',', piece);
    } else {
      std::memcpy(csv.Data.get() + at, bytes.Data.get(), piece);
    }
    at += piece;
  }
  csv.Size = csvSize;

  platform::OpenResult output = platform::CreateForWriting(argv[2]);
  if (output.Reason) {
    std::fprintf(stderr, "%s: %s\n", argv[2], output.Reason->c_str());
    return 1;
  }
  std::optional<std::string> failure = platform::WriteFile(output.File, csv.Data.get(), csv.Size);
  std::optional<std::string> closed = platform::CloseFile(output.File);
  if (!failure) failure = closed;
  if (failure) {
    std::fprintf(stderr, "%s: %s\n", argv[2], failure->c_str());
    return 1;
  }
  return 0;
}
