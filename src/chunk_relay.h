// What the threads of a conversion share, and each one's chunk: the relay of turns to read and
// to write, the rows that wait for their turn, and the steps of chunk_rows.cpp (a chunk's rows,
// into its own buffer or the CSV file, and its turn to write) that chunk_conversion.cpp takes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunk_conversion.h"

namespace vault2csv::chunks {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// How a chunk begins: at the document's start, or just after a comma between two entries.
enum class ChunkStart : unsigned char { Document, Entries };

// Which thread took a chunk.
struct Taker {
  std::uint64_t Chunk = kNone;
  unsigned Thread = 0;
};

// A walked chunk's rows, left by its thread to wait for their turn while it takes the next chunk:
// the thread that writes the chunk before it writes them.
struct WaitingRows {
  std::uint64_t Chunk = kNone;  // none: the room is free
  platform::ByteBuffer Rows;
  std::uint64_t Entries = 0;
  MappingFault FirstMapping;
};

// What the threads share. A thread free for a chunk takes the next one (Taken); chunk k is read
// once Read == k and its rows written once Written == k; no chunk after Last (the one the
// document ends in) or after StopAfter (one that holds a fault or ran out of memory) is read.
struct Relay {
  platform::FileHandle File;
  bool CanReadAgain = false;
  CsvWriter* Writer = nullptr;
  ScanKind Scan = ScanKind::Scalar;
  IndexKernel Kernel = IndexKernel::Scalar;
  ChunkSizes Sizes;
  ReadProgress* Progress = nullptr;

  std::mutex Lock{};
  // Each thread waits for its turns on its own: a change of turn wakes the thread that took the
  // chunk whose turn it is alone, and the end of the conversion all.
  std::unique_ptr<std::condition_variable[]> Turns;
  unsigned Threads = 1;  // Turns'
  unsigned Lanes = 0;    // the threads that run: 0 until every one has started
  std::uint64_t Taken = 0, Read = 0, Written = 0, Last = kNone, StopAfter = kNone;
  // The thread of each chunk taken and not yet written, chunk k's at k mod their number (each
  // thread holds one chunk and may have one chunk's rows waiting), and each thread's waiting rows.
  std::vector<Taker> Takers;
  std::vector<WaitingRows> Waiting;
  bool Stopped = false;  // the conversion is over: the threads end
  // The bytes that the last cut left, in the chunk of the thread that made it, and how the next
  // chunk begins.
  const char* Tail = nullptr;
  std::size_t TailSize = 0;
  std::uint64_t TailOrigin = 0;
  // How the quick look stands at the tail's end, when the chunk that made it was cut from it.
  ScanPoint TailEnd{};
  bool TailEndKnown = false;
  ChunkStart NextStart = ChunkStart::Document;
  bool NoCuts = false;  // the top-level value is no array
  // One thread converts a file that can be read again: no chunk is cut, as no other thread would
  // take the next, and the document is walked window after window from its start to its end.
  bool OneWalk = false;
  bool KeepNothing = false;  // memory ran out: the chunks from there on are only checked
  // The input: where it stands, and whether it has ended; and where the bytes that chunk Read
  // reads begin, and whether the chunks after it read theirs ahead: not before the first chunk
  // is cut, nor while the last chunk read held a long entry, as the next may too, and read on
  // past where they would begin.
  std::uint64_t Position = 0;
  bool FileEnded = false;
  std::uint64_t TurnStart = 0;
  bool ReadAhead = false;
  // What the chunks gave, in their order.
  ChunksConverted Result{};
  std::uint64_t Entries = 0;  // the entries of the chunks written
};

// A thread's chunk and what walking it gave.
struct Lane {
  unsigned Thread = 0;  // its thread's place: its turns' condition, its rows waiting
  std::uint64_t Number = 0;
  ChunkStart Start = ChunkStart::Document;
  platform::ByteBuffer Bytes;  // its room: Lead bytes of nothing, then the chunk's bytes
  std::size_t Lead = 0;
  // The room the next chunk is read ahead into while the bytes of this one are handed on, and
  // what was read into it: AheadSize bytes from document offset AheadFrom at AheadAt, looked at
  // quickly as bytes that begin outside strings.
  platform::ByteBuffer Spare;
  std::uint64_t AheadFrom = kNone;
  std::size_t AheadAt = 0, AheadSize = 0;
  WindowScan AheadScan;
  std::uint64_t Origin = 0;  // the document offset of its first byte
  std::size_t Cut = 0;       // where its entries end: the bytes after it begin the next chunk
  WindowScan Scan;
  WindowIndex Index;
  IndexCarry Carry;
  DocumentWalk Walk;
  platform::ByteBuffer Rows;
  bool Writing = false;  // it holds the turn to write: rows go to the CSV file as they come
  WalkStep Step;         // how its walk ended
  std::optional<std::string> Unkept;  // why its entries or rows could not all be kept
  bool Broken = false;                // memory ran out where the walk could not go on checking
  bool Ended = false;                 // the document ends in it
  bool Walked = false;                // walked as it was read: an entry longer than a chunk
  // A long entry's bytes from an input that cannot be read again, kept for its billing records
  // to be built again: the holding file holds the document from HoldingOrigin on.
  platform::FileHandle Holding{};
  std::uint64_t HoldingOrigin = 0;
  std::optional<std::string> HoldingLost;
};

// Wakes the thread that took chunk k, if one has.
inline void WakeTaker(Relay& r, std::uint64_t k) {
  const Taker& taker = r.Takers[k % r.Takers.size()];
  if (taker.Chunk == k) r.Turns[taker.Thread].notify_one();
}

inline void WakeAll(Relay& r) {
  for (unsigned i = 0; i < r.Threads; ++i) r.Turns[i].notify_one();
}

inline std::string_view View(const Lane& lane) {
  return platform::View(lane.Bytes).substr(lane.Lead);
}

/// Waits for the chunk's turn to write, then writes its rows so far; the rows to come go to the
/// CSV file as they are made. False when the conversion is over before its turn.
bool TakeTurnToWrite(Relay& r, Lane& lane);

/// Hands an entry's rows on, as the walk closes it.
bool AddEntryRows(Relay& r, Lane& lane, const CustomerEntry& entry);

/// Waits for the chunk's turn to write, adds its rows and what it gave to the result, and hands
/// on; or leaves its rows to wait for that turn while the thread goes on. False when the
/// conversion is over: the chunk holds a fault or the document's end, or a chunk before it
/// stopped it.
bool WriteChunk(Relay& r, Lane& lane);

}  // namespace vault2csv::chunks
