// The I/O floors of a conversion: what moving the bytes costs, with nothing else done to them.
// What the converter costs beyond a floor is the price of checking, mapping and assembling.
//   whole   reads the input file into one buffer and writes a buffer of the CSV's size to the
//           output file, with the memory tactics of a whole-document conversion (one
//           huge-page-backed block for each, one write); its memory grows with both files.
//   stream  reads the input through one reused buffer of 4 MiB and writes a file of the
//           CSV's size through another as it goes; its memory stays the same whatever the
//           sizes, the least that a converter reading and writing as it goes can do. Both
//           buffers start on 64 bytes, as the file offsets they meet do: the system copies
//           between a file and memory several times faster when the two agree to 64 bytes.
// usage: vault2csv_floor whole|stream INPUT OUTPUT CSV_BYTES
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace {

namespace platform = vault2csv::platform;

constexpr std::size_t kStreamBuffer = std::size_t{4} << 20;

struct Files {
  platform::FileHandle Input;
  platform::FileHandle Output;
};

using Failure = std::optional<std::string>;

Failure OutOfMemory() { return std::string("out of memory"); }

// Reads the whole input into one block, grown only when the file is longer than reported.
Failure ReadWhole(platform::FileHandle input, platform::ByteBuffer& bytes) {
  std::size_t capacity = static_cast<std::size_t>(platform::FileSize(input).value_or(0)) + 1;
  if (!platform::Reserve(bytes, std::max<std::size_t>(capacity, 512))) return OutOfMemory();
  for (;;) {
    if (bytes.Size == bytes.Capacity && !platform::Reserve(bytes, bytes.Capacity * 2))
      return OutOfMemory();
    platform::ReadResult read =
        platform::ReadFile(input, bytes.Data.get() + bytes.Size, bytes.Capacity - bytes.Size);
    if (read.Reason || read.Count == 0) return read.Reason;
    bytes.Size += read.Count;
  }
}

// Copies `source` over `target` again and again (commas where there is no source), so that
// every page of the target is really written.
void FillFrom(std::string_view source, char* target, std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    std::size_t piece = std::min(size - at, std::max<std::size_t>(source.size(), 1));
    if (source.empty()) {
      std::memset(target + at, ',', piece);
    } else {
      std::memcpy(target + at, source.data(), piece);
    }
    at += piece;
  }
}

Failure WholeFloor(const Files& files, std::size_t csvSize) {
  platform::ByteBuffer bytes;
  if (Failure failed = ReadWhole(files.Input, bytes)) return failed;
  platform::ByteBuffer csv;
  if (!platform::Reserve(csv, std::max<std::size_t>(csvSize, 1))) return OutOfMemory();
  FillFrom(platform::View(bytes), csv.Data.get(), csvSize);
  csv.Size = csvSize;
  return platform::WriteFile(files.Output, csv.Data.get(), csv.Size);
}

// A reused buffer of kStreamBuffer bytes that starts on 64 bytes.
struct AlignedBuffer {
  std::vector<char> Storage = std::vector<char>(kStreamBuffer + 64);
  char* get() {
    return Storage.data() + (64 - reinterpret_cast<std::uintptr_t>(Storage.data()) % 64) % 64;
  }
};

// The output side of the streaming floor: one reused buffer, handed to the file when full.
struct StreamOutput {
  platform::FileHandle File;
  AlignedBuffer Buffer;
  std::size_t Filled = 0;
  std::uint64_t Produced = 0;  // bytes put in the buffer so far, written or not
};

Failure Flush(StreamOutput& out) {
  Failure failed = platform::WriteFile(out.File, out.Buffer.get(), out.Filled);
  out.Filled = 0;
  return failed;
}

// Produces output up to `upTo` bytes in all, its content copied from `from`.
Failure ProduceUpTo(StreamOutput& out, std::string_view from, std::uint64_t upTo) {
  while (out.Produced < upTo) {
    std::size_t piece = static_cast<std::size_t>(
        std::min<std::uint64_t>(kStreamBuffer - out.Filled, upTo - out.Produced));
    FillFrom(from, out.Buffer.get() + out.Filled, piece);
    out.Filled += piece;
    out.Produced += piece;
    if (out.Filled == kStreamBuffer) {
      if (Failure failed = Flush(out)) return failed;
    }
  }
  return std::nullopt;
}

// Reads the input one buffer at a time; after each read, produces as much of the CSV as the
// share of the input read so far calls for, and the rest at the end.
Failure StreamFloor(const Files& files, std::uint64_t csvSize) {
  double inputSize = static_cast<double>(platform::FileSize(files.Input).value_or(0));
  AlignedBuffer in;
  StreamOutput out{files.Output, {}};
  std::uint64_t read = 0;
  std::string_view last;
  for (;;) {
    platform::ReadResult got = platform::ReadFile(files.Input, in.get(), kStreamBuffer);
    if (got.Reason) return got.Reason;
    if (got.Count == 0) break;
    read += got.Count;
    last = std::string_view(in.get(), got.Count);
    double share = inputSize > 0 ? std::min(1.0, static_cast<double>(read) / inputSize) : 0;
    auto due = static_cast<std::uint64_t>(static_cast<double>(csvSize) * share);
    if (Failure failed = ProduceUpTo(out, last, due)) return failed;
  }
  if (Failure failed = ProduceUpTo(out, last, csvSize)) return failed;
  return Flush(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::strcmp(argv[1], "whole") != 0 && std::strcmp(argv[1], "stream") != 0)) {
    std::fprintf(stderr, "usage: %s whole|stream INPUT OUTPUT CSV_BYTES\n", argv[0]);
    return 2;
  }
  bool stream = std::strcmp(argv[1], "stream") == 0;
  std::uint64_t csvSize = std::strtoull(argv[4], nullptr, 10);
  platform::OpenResult input = platform::OpenForReading(argv[2]);
  if (input.Reason) {
    std::fprintf(stderr, "%s: %s\n", argv[2], input.Reason->c_str());
    return 1;
  }
  platform::OpenResult output = platform::CreateForWriting(argv[3]);
  if (output.Reason) {
    std::fprintf(stderr, "%s: %s\n", argv[3], output.Reason->c_str());
    return 1;
  }
  Files files{input.File, output.File};
  Failure failed =
      stream ? StreamFloor(files, csvSize) : WholeFloor(files, static_cast<std::size_t>(csvSize));
  platform::CloseFile(input.File);
  Failure closed = platform::CloseFile(output.File);
  if (!failed) failed = closed;
  if (failed) {
    std::fprintf(stderr, "%s: %s\n", argv[0], failed->c_str());
    return 1;
  }
  return 0;
}
