// Converting the document a chunk at a time, on one thread or several.
//
// Chunk k belongs to thread k mod n. Its thread waits for its turn to read (chunk k-1 has been
// read and cut), copies the bytes that chunk k-1 left after its cut, reads on after them with a
// quick look at their strings and brackets, finds its cut, and hands on; then it indexes the
// chunk, walks its entries and assembles their rows, and waits for its turn to write (chunk k-1's
// rows are in the CSV) before it adds its own.
// A chunk begins just after a comma between two entries, where nothing of the grammar is open but
// the top-level array, so each chunk is walked from the same start and the threads share nothing
// but the bytes after a cut. The first chunk begins at the document's start; a document whose
// top-level value is no array is never cut, and is walked by one thread from start to end, as a
// file is when one thread converts it.
//
// A chunk without a comma between entries holds part of an entry longer than a chunk: its thread
// keeps the turn to read and walks it window after window until a cut comes (or the document
// ends). Rows past a few MiB are not kept back: the thread waits for its turn to write and hands
// them to the CSV file as they come. The first fault ends the conversion: no chunk after the one
// that holds it is read, and the chunks before it are converted whole.
#include "chunk_conversion.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "entry_chunks.h"

namespace vault2csv {
namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// Rows a chunk assembles in memory before it waits for its turn to write and writes the rest as
// it goes.
constexpr std::size_t kRowsAhead = std::size_t{8} << 20;

// Rows a walked chunk may leave to wait for their turn while its thread takes the next chunk.
constexpr std::size_t kWaitingRows = std::size_t{1} << 20;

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
void WakeTaker(Relay& r, std::uint64_t k) {
  const Taker& taker = r.Takers[k % r.Takers.size()];
  if (taker.Chunk == k) r.Turns[taker.Thread].notify_one();
}

void WakeAll(Relay& r) {
  for (unsigned i = 0; i < r.Threads; ++i) r.Turns[i].notify_one();
}

std::string_view View(const Lane& lane) { return platform::View(lane.Bytes).substr(lane.Lead); }

// Where in its room a chunk from document offset `origin` begins: the system copies a file's
// bytes into memory several times faster when the address and the file offset agree to 64 bytes.
std::size_t LeadFor(const Lane& lane, std::uint64_t origin) {
  return (origin - reinterpret_cast<std::uintptr_t>(lane.Bytes.Data.get())) % 64;
}

// ---------------------------------------------------------------------------------------------
// Reading.

// Reads at most `size` bytes of the input where it stands: a file that can be read again is read
// at its offset, so that the threads may read ahead of it.
platform::ReadResult ReadOn(const Relay& r, char* at, std::size_t size) {
  return r.CanReadAgain ? platform::ReadFileAt(r.File, r.Position, at, size)
                        : platform::ReadFile(r.File, at, size);
}

// Reads on after the chunk's bytes until it holds `wanted` or the input ends, looking at each
// piece as it comes, while it is in the processor's cache: a quick look while the chunk's cut is
// looked for, the index while a long entry is walked. Only the thread whose turn it is to read
// calls this.
void ReadInto(Relay& r, Lane& lane, std::size_t wanted) {
  constexpr std::size_t kPiece = std::size_t{256} << 10;
  wanted += lane.Lead;
  if (!platform::Reserve(lane.Bytes, wanted)) {
    lane.Unkept = "out of memory";
    lane.Broken = true;
    return;
  }
  while (!r.FileEnded && lane.Bytes.Size < wanted) {
    char* at = lane.Bytes.Data.get() + lane.Bytes.Size;
    platform::ReadResult read = ReadOn(r, at, std::min(kPiece, wanted - lane.Bytes.Size));
    if (read.Reason) r.Result.ReadFailure = read.Reason;
    r.FileEnded = read.Reason || read.Count == 0;
    if (read.Count == 0) break;
    if (lane.Walked) {
      IndexPiece(lane.Index, lane.Carry, {at, read.Count}, r.Kernel);
    } else if (!r.OneWalk) {
      ScanPiece(lane.Scan, {at, read.Count}, r.Kernel);
    }
    lane.Bytes.Size += read.Count;
    r.Position += read.Count;
    NoteRead(r.Progress, r.Position);
  }
}

// Hands the bytes after `cut` to the next chunk, which begins after a comma between entries.
void HandOn(Relay& r, const Lane& lane, std::size_t cut) {
  r.Tail = View(lane).data() + cut;
  r.TailSize = View(lane).size() - cut;
  r.TailOrigin = lane.Origin + cut;
  r.TailEndKnown = false;
  r.NextStart = ChunkStart::Entries;
}

// ---------------------------------------------------------------------------------------------
// Rows.

// Waits for the chunk's turn to write, then writes its rows so far; the rows to come go to the
// CSV file as they are made. False when the conversion is over before its turn.
bool TakeTurnToWrite(Relay& r, Lane& lane) {
  if (lane.Writing) return true;
  {
    std::unique_lock lock(r.Lock);
    r.Turns[lane.Thread].wait(lock, [&] { return r.Written == lane.Number || r.Stopped; });
    if (r.Stopped) return false;
  }
  lane.Writing = true;
  if (r.Writer != nullptr && !lane.Unkept && !PutCsvRows(*r.Writer, platform::View(lane.Rows))) {
    lane.Unkept = "out of memory";
    return false;
  }
  lane.Rows.Size = 0;
  return true;
}

// Adds one billing record's row, `copies` times over: to the chunk's rows, or once it writes, to
// the CSV file (a large row waits for that, not to be copied whole).
bool AddRow(Relay& r, Lane& lane, std::string_view id, const BillingRecord& record,
            std::size_t copies = 1) {
  if (!lane.Writing && IsLargeRow(id, record) && !TakeTurnToWrite(r, lane)) return false;
  if (!lane.Writing) {
    const std::size_t start = lane.Rows.Size;
    if (!AppendCsvRow(lane.Rows, id, record, r.Scan)) return false;
    --copies;
    // As many copies as the chunk's rows take, copied from the row.
    if (copies > 0 && lane.Rows.Size < kRowsAhead) {
      const std::size_t row = lane.Rows.Size - start;
      const std::size_t more = std::min((kRowsAhead - lane.Rows.Size) / row, copies);
      if (!AppendCsvRow(lane.Rows, id, record, r.Scan, more)) return false;
      copies -= more;
    }
    if (lane.Rows.Size < kRowsAhead && copies == 0) return true;
    if (!TakeTurnToWrite(r, lane)) return false;
  }
  return copies == 0 || PutRow(*r.Writer, id, record, copies);
}

// Reads `size` bytes of the document from `offset` into `out`, for a long entry's billing records
// built again: from the input itself or from the holding file. Gives how many it read; 0 with
// `failure` set when it could not.
std::size_t ReadAgain(const Relay& r, const Lane& lane, std::uint64_t offset, char* out,
                      std::size_t size, std::optional<std::string>& failure) {
  platform::FileHandle from = r.CanReadAgain ? r.File : lane.Holding;
  std::uint64_t at = r.CanReadAgain ? offset : offset - lane.HoldingOrigin;
  if (!r.CanReadAgain && lane.HoldingLost) {
    failure = lane.HoldingLost;
    return 0;
  }
  std::size_t got = 0;
  while (got < size) {
    platform::ReadResult read = platform::ReadFileAt(from, at + got, out + got, size - got);
    if (read.Reason) failure = read.Reason;
    if (read.Count == 0) break;
    got += read.Count;
  }
  return got;
}

// The rows of an entry whose billing records were not held as records: each built again from
// the bytes of its arrays, which lie in the chunk or, for an entry longer than the chunk, are read
// once more. False when memory runs out, or the bytes cannot be read again (`lane.Unkept` says
// why).
bool AddRebuiltRows(Relay& r, Lane& lane, const CustomerEntry& entry) {
  BillingRebuild rebuild = StartBillingRebuild(entry);
  std::string_view bytes = View(lane);
  std::uint64_t origin = lane.Origin;
  platform::ByteBuffer again;
  std::uint64_t askedFrom = kNone;
  for (;;) {
    RebuildStep step = NextRebuiltRecord(rebuild, bytes, origin);
    if (step.Record != nullptr) {
      if (!AddRow(r, lane, entry.CustomerVaultID, *step.Record, step.Copies)) return false;
      continue;
    }
    if (!step.NeedFrom) return true;
    // More bytes from that offset: a chunk's worth, or twice what was read from there before.
    std::size_t size = *step.NeedFrom == askedFrom ? 2 * again.Size : r.Sizes.Chunk;
    askedFrom = *step.NeedFrom;
    std::optional<std::string> failure;
    if (size == 0 || !platform::Reserve(again, size)) {
      lane.Unkept = "out of memory";
      return false;
    }
    again.Size = ReadAgain(r, lane, askedFrom, again.Data.get(), size, failure);
    if (failure || again.Size == 0) {
      lane.Unkept = failure.value_or("the input changed while it was read");
      return false;
    }
    bytes = platform::View(again);
    origin = askedFrom;
  }
}

// Hands an entry's rows on, as the walk closes it.
bool AddEntryRows(Relay& r, Lane& lane, const CustomerEntry& entry) {
  if (r.Writer == nullptr || lane.Unkept) return !lane.Unkept;
  if (!entry.Dense) return AddRebuiltRows(r, lane, entry);
  for (std::size_t i = 0; i < entry.BillingRecords.Length; ++i)
    if (!AddRow(r, lane, entry.CustomerVaultID, entry.BillingRecords.Store[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Walking.

// Walks the chunk's bytes with its index, to their end or a fault. Where memory runs out for
// the entries or their rows, the walk goes on checking alone.
void WalkBytes(Relay& r, Lane& lane) {
  auto onEntry = [&](const CustomerEntry& entry, std::uint64_t) {
    try {
      if (AddEntryRows(r, lane, entry)) return true;
    } catch (const std::bad_alloc&) {
    }
    if (!lane.Unkept) lane.Unkept = "out of memory";
    lane.Walk.CheckOnly = true;  // the entries after it are only checked
    return false;
  };
  try {
    lane.Step = WalkWindow(lane.Walk, View(lane), lane.Index, lane.Origin, EntryCallback(onEntry));
  } catch (const std::bad_alloc&) {
    lane.Unkept = "out of memory";
    lane.Broken = true;
  }
  if (lane.Walk.OutOfMemory && !lane.Unkept) lane.Unkept = "out of memory";
}

// An entry longer than the chunk: the thread keeps the turn to read, and walks the document
// window after window until the walk passes the comma after the entry, where the next chunk
// begins, or the document ends. A long entry from an input that cannot be read again is copied
// to a holding file as it passes, for its billing records to be built again from its bytes.
void WalkOnward(Relay& r, Lane& lane) {
  lane.Walked = true;
  StartWindow(lane.Index, View(lane).size());
  IndexPiece(lane.Index, lane.Carry, View(lane), r.Kernel);
  lane.Walk.StopAfterEntry = !r.NoCuts && !r.OneWalk;
  // Walked to the end by one thread, the document's rows go to the CSV file as they come.
  if (r.OneWalk) TakeTurnToWrite(r, lane);
  if (!r.CanReadAgain && r.Writer != nullptr) {
    platform::OpenResult holding = platform::OpenHoldingFile();
    lane.Holding = holding.File;
    lane.HoldingLost = holding.Reason;
    lane.HoldingOrigin = lane.Origin;
  }
  auto hold = [&] {
    if (lane.Holding.Value < 0 || lane.HoldingLost) return;
    lane.HoldingLost = platform::WriteFile(lane.Holding, View(lane).data(), View(lane).size());
  };
  hold();
  for (;;) {
    WalkBytes(r, lane);
    if (lane.Walk.EntryEndCut != 0) {
      HandOn(r, lane, static_cast<std::size_t>(lane.Walk.EntryEndCut - lane.Origin));
      break;
    }
    if (lane.Step.State != WalkState::Going || lane.Broken) break;
    if (r.FileEnded) {
      lane.Step = FinishWalk(lane.Walk);
      lane.Ended = true;
      break;
    }
    // The next window, read into the same room: the walk has kept what it needs of this one.
    lane.Origin += View(lane).size();
    lane.Bytes.Size = lane.Lead = LeadFor(lane, lane.Origin);
    StartWindow(lane.Index, r.Sizes.Chunk);
    ReadInto(r, lane, r.Sizes.Chunk);
    if (lane.Broken) break;
    hold();
  }
  (void)platform::CloseFile(lane.Holding);  // it is gone with its close
  lane.Holding = {};
}

// The walk a chunk begins with: one that keeps nothing when the document is only checked.
DocumentWalk StartChunkWalk(const Relay& r, ChunkStart start, std::uint64_t origin,
                            bool keepNothing) {
  DocumentWalk walk = start == ChunkStart::Document
                          ? StartDocumentWalk(r.Sizes.DenseRecords)
                          : StartEntriesWalk(true, 0, origin, r.Sizes.DenseRecords);
  if (r.Writer == nullptr || keepNothing) walk = CheckingOnly(std::move(walk));
  return walk;
}

// Reads chunk k's bytes ahead of its turn, from where they begin if each chunk before it reads a
// chunk's worth: into the spare room, a chunk's worth in (the bytes after the last cut go before
// them) where the address and the offset agree to 64 bytes, and takes the quick look at them
// there. Where a chunk before it read more (a long entry walked window after window), they are
// read again in turn.
void ReadAhead(const Relay& r, Lane& lane, std::uint64_t from) {
  const std::size_t chunk = r.Sizes.Chunk;
  lane.AheadFrom = kNone;
  if (!platform::Reserve(lane.Spare, 2 * chunk + 64)) return;
  const auto room = reinterpret_cast<std::uintptr_t>(lane.Spare.Data.get());
  lane.AheadAt = chunk + (from - chunk - room) % 64;
  platform::ReadResult read =
      platform::ReadFileAt(r.File, from, lane.Spare.Data.get() + lane.AheadAt, chunk);
  if (read.Reason) return;  // the read in turn meets it again
  lane.AheadFrom = from;
  lane.AheadSize = read.Count;
  StartScan(lane.AheadScan, chunk);
  ScanPiece(lane.AheadScan, {lane.Spare.Data.get() + lane.AheadAt, read.Count}, r.Kernel);
}

// Makes the lane ready for chunk k, in its turn to read.
void StartChunk(Relay& r, Lane& lane, std::uint64_t k, bool keepNothing) {
  lane.Number = k;
  lane.Rows.Size = 0;
  lane.Writing = false;
  lane.Unkept.reset();
  lane.Broken = false;
  lane.Ended = false;
  lane.Walked = false;
  lane.Step = {};
  lane.Start = r.NextStart;
  lane.Walk = StartChunkWalk(r, lane.Start, r.TailOrigin, keepNothing);
  lane.Carry = {};
  StartScan(lane.Scan, r.TailSize + r.Sizes.Chunk);
  lane.Origin = r.TailOrigin;
}

// Fills the chunk, in its turn to read: the bytes after the last cut, then a chunk's worth more
// (taken from what was read ahead when that begins where the input stands), looked at quickly as
// they come; the quick look at bytes read ahead is joined to where the tail ends, when that is
// known. The document's first chunk reads on until it shows the top-level value, which is cut
// only when it is an array.
void FillChunk(Relay& r, Lane& lane) {
  const bool ahead = lane.AheadFrom == r.Position && r.TailSize <= lane.AheadAt;
  lane.AheadFrom = kNone;
  // What was read ahead lies in the spare room, which becomes the chunk's: the one this thread's
  // chunk before last had, whose tail the chunk after that has taken. Otherwise the chunk stays
  // in the room in the processor's cache, which holds the tail itself when one thread reads.
  const char* room = lane.Bytes.Data.get();
  const bool own = !ahead && room != nullptr && r.Tail >= room && r.Tail <= room + lane.Bytes.Size;
  const std::size_t tailAt = own ? static_cast<std::size_t>(r.Tail - room) : 0;
  if (ahead) {
    std::swap(lane.Bytes, lane.Spare);
    lane.Spare.Size = 0;  // nothing of it is kept, should it grow
  }
  if (!ahead && !own) lane.Bytes.Size = 0;
  if (!ahead && !platform::Reserve(lane.Bytes, 64 + r.TailSize + r.Sizes.Chunk)) {
    lane.Bytes.Size = lane.Lead = 0;  // no room: the chunk is empty
    lane.Unkept = "out of memory";
    lane.Broken = true;
    return;
  }
  lane.Lead = ahead ? lane.AheadAt - r.TailSize : LeadFor(lane, r.TailOrigin);
  const char* tail = own ? lane.Bytes.Data.get() + tailAt : r.Tail;
  if (r.TailSize > 0) std::memmove(lane.Bytes.Data.get() + lane.Lead, tail, r.TailSize);
  lane.Bytes.Size = lane.Lead + r.TailSize;
  if (ahead) {
    lane.Bytes.Size += lane.AheadSize;
    r.Position += lane.AheadSize;
    NoteRead(r.Progress, r.Position);
  }
  if (!r.OneWalk && !(ahead && r.TailEndKnown && JoinScan(lane.Scan, r.TailEnd, lane.AheadScan)))
    ScanPiece(lane.Scan, View(lane), r.Kernel);
  ReadInto(r, lane, r.TailSize + r.Sizes.Chunk);
  if (lane.Start != ChunkStart::Document) return;
  constexpr std::string_view kBlanks = " \t\n\r";
  while (View(lane).find_first_not_of(kBlanks) == View(lane).npos && !r.FileEnded && !lane.Broken)
    ReadInto(r, lane, 2 * View(lane).size());
  const std::size_t first = View(lane).find_first_not_of(kBlanks);
  r.NoCuts = first == View(lane).npos || View(lane)[first] != '[';
}

// Takes the next chunk, k, waits for its turn to read, reads it and cuts it, and hands on; an
// entry longer than the chunk is walked here, and the turn handed on after it. False when chunk k
// is not to be read: the document ended, or the conversion stopped, before it.
bool ReadChunk(Relay& r, Lane& lane) {
  std::unique_lock lock(r.Lock);
  const std::uint64_t k = r.Taken++;
  r.Takers[k % r.Takers.size()] = {k, lane.Thread};
  if (r.CanReadAgain && r.ReadAhead && r.Read < k && !r.Stopped && r.Last == kNone &&
      r.StopAfter == kNone) {
    const std::uint64_t from = r.TurnStart + (k - r.Read) * r.Sizes.Chunk;
    lock.unlock();
    ReadAhead(r, lane, from);
    lock.lock();
  }
  r.Turns[lane.Thread].wait(lock, [&] { return r.Read == k || r.Stopped; });
  if (r.Stopped || r.Last < k || r.StopAfter < k) return false;
  const bool keepNothing = r.KeepNothing;
  lock.unlock();
  // Only this thread reads until it hands on, so the lock is not needed for that.
  StartChunk(r, lane, k, keepNothing);
  FillChunk(r, lane);
  const ChunkStart start = lane.Start;
  std::optional<std::size_t> cut;
  CutScan scan{.Depth = start == ChunkStart::Document ? 0u : 1u};
  if (!r.NoCuts && !r.OneWalk && !lane.Broken)
    cut = FindEntriesCut(View(lane), lane.Scan, scan, lane.Index, r.Kernel);
  lane.Cut = cut.value_or(View(lane).size());
  if (cut) {
    HandOn(r, lane, *cut);
    // The tail ends where the chunk does, and begins just after a comma between entries.
    r.TailEnd = {.Offset = r.TailSize,
                 .Carry = lane.Scan.Carry,
                 .Balance = static_cast<std::int64_t>(scan.Depth) - 1};
    r.TailEndKnown = true;
  } else if (r.FileEnded || lane.Broken) {
    lane.Ended = true;
  } else {
    WalkOnward(r, lane);
  }
  lock.lock();
  if (lane.Ended || lane.Step.State == WalkState::Malformed || lane.Broken) {
    r.StopAfter = std::min(r.StopAfter, k);
    if (lane.Ended) r.Last = std::min(r.Last, k);
  }
  r.Read = k + 1;
  r.TurnStart = r.Position;
  r.ReadAhead = !lane.Walked;
  WakeTaker(r, k + 1);
  return true;
}

// Indexes and walks the entries of a chunk that was cut, or the document's last chunk, unless an
// entry longer than the chunk was walked as it was read.
void WalkChunk(Relay& r, Lane& lane) {
  if (lane.Broken || lane.Step.State != WalkState::Going || lane.Walked) return;
  std::size_t size = lane.Bytes.Size;
  lane.Bytes.Size = lane.Lead + lane.Cut;  // the chunk ends at its cut
  StartWindow(lane.Index, lane.Cut);
  IndexPiece(lane.Index, lane.Carry, View(lane), r.Kernel);
  WalkBytes(r, lane);
  lane.Bytes.Size = size;
  if (lane.Ended && lane.Step.State == WalkState::Going && !lane.Broken)
    lane.Step = FinishWalk(lane.Walk);
}

// The place of the fault that the walk of a chunk stopped at, its entries following `before`
// others. A fault outside the top-level array lies in no entry; one where the chunk's first
// entry would begin, at the input's end, follows the entry before the chunk.
FaultPlace DocumentPlace(const Lane& lane, std::uint64_t before) {
  const WalkStep& step = lane.Step;
  FaultPlace place{.Offset = step.FaultAt,
                   .AtEnd = lane.Ended && step.FaultAt == lane.Walk.End,
                   .Entry = before + step.Entry,
                   .After = step.After,
                   .VaultID = step.VaultID};
  if (lane.Walk.Depth == 0) {
    place.Entry = 0;
    place.After = false;
  } else if (step.Entry == 0 && !step.After) {
    place.After = lane.Start == ChunkStart::Entries;
    place.Entry = place.After ? before : 0;
  }
  return place;
}

// Adds what a chunk gave, its entries following those of the chunks before it, to the result.
void AddChunkResult(Relay& r, std::uint64_t entries, const MappingFault& mapping) {
  ChunksConverted& result = r.Result;
  if (!result.MappingFault && mapping.Fault) {
    result.MappingFault = mapping.Fault;
    result.MappingPlace = {.Entry = mapping.Entry > 0 ? r.Entries + mapping.Entry : 0,
                           .VaultID = mapping.VaultID};
  }
  r.Entries += entries;
}

// Whether a walked chunk's rows may wait for their turn while its thread takes the next chunk:
// its walk went on to its end, and its rows are few.
bool MayWait(const Relay& r, const Lane& lane) {
  return r.Lanes > 1 && !lane.Writing && !lane.Unkept && !lane.Broken && !lane.Ended &&
         lane.Step.State == WalkState::Going && lane.Rows.Size <= kWaitingRows;
}

// Leaves the chunk's rows to wait for their turn, once the thread's rows waiting before have
// been written, unless the chunk's turn comes first. True when they wait; `lock` holds the lock.
bool LeaveRows(Relay& r, Lane& lane, std::unique_lock<std::mutex>& lock) {
  WaitingRows& waiting = r.Waiting[lane.Thread];
  r.Turns[lane.Thread].wait(
      lock, [&] { return r.Written == lane.Number || r.Stopped || waiting.Chunk == kNone; });
  if (r.Written == lane.Number || r.Stopped) return false;
  waiting.Chunk = lane.Number;
  std::swap(waiting.Rows, lane.Rows);
  waiting.Entries = lane.Walk.Entries;
  waiting.FirstMapping = lane.Walk.FirstMapping;
  return true;
}

// Writes the rows waiting for chunk Written's turn, and for the turns after it while they wait
// too; `lock` holds the lock, and lets it go while rows are written. Then wakes the thread of the
// chunk whose turn it is.
void WriteWaitingRows(Relay& r, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    const Taker taker = r.Takers[r.Written % r.Takers.size()];
    WaitingRows& waiting = r.Waiting[taker.Thread];
    if (taker.Chunk != r.Written || waiting.Chunk != r.Written) break;
    lock.unlock();
    const bool put = r.Writer == nullptr || PutCsvRows(*r.Writer, platform::View(waiting.Rows));
    lock.lock();
    AddChunkResult(r, waiting.Entries, waiting.FirstMapping);
    if (!put && !r.Result.Unkept) r.Result.Unkept = "out of memory";
    r.KeepNothing = r.KeepNothing || !put;
    waiting.Chunk = kNone;
    ++r.Written;
    r.Turns[taker.Thread].notify_one();  // its room for waiting rows is free
  }
  WakeTaker(r, r.Written);
}

// Waits for chunk k's turn to write, adds its rows and what it gave to the result, and hands
// on; or leaves its rows to wait for that turn while the thread goes on. False when the
// conversion is over: the chunk holds a fault or the document's end, or a chunk before it
// stopped it.
bool WriteChunk(Relay& r, Lane& lane) {
  if (MayWait(r, lane)) {
    std::unique_lock lock(r.Lock);
    if (LeaveRows(r, lane, lock)) return true;
  }
  if (!lane.Unkept) TakeTurnToWrite(r, lane);
  std::unique_lock lock(r.Lock);
  r.Turns[lane.Thread].wait(lock, [&] { return r.Written == lane.Number || r.Stopped; });
  if (r.Stopped) return false;
  ChunksConverted& result = r.Result;
  const std::uint64_t before = r.Entries;
  AddChunkResult(r, lane.Walk.Entries, lane.Walk.FirstMapping);
  if (lane.Step.State == WalkState::Malformed) {
    result.Malformed = lane.Step.Fault;
    result.MalformedPlace = DocumentPlace(lane, before);
  }
  if (lane.Unkept && !result.Unkept) result.Unkept = lane.Unkept;
  // Once an entry or its rows did not fit, the rest of the document is only checked.
  r.KeepNothing = r.KeepNothing || lane.Unkept.has_value();
  r.Stopped = lane.Ended || lane.Step.State == WalkState::Malformed || lane.Broken;
  r.Written = lane.Number + 1;
  if (r.Stopped) {
    WakeAll(r);
  } else {
    WriteWaitingRows(r, lock);
  }
  return !r.Stopped;
}

// A thread's part: the next chunk free, again and again. The lane outlives the thread, as the
// next chunk's thread may still copy from it.
void RunLane(Relay& r, Lane& lane, unsigned thread) {
  lane.Thread = thread;
  {
    std::unique_lock lock(r.Lock);
    r.Turns[thread].wait(lock, [&] { return r.Lanes != 0; });
  }
  try {
    for (;;) {
      if (!ReadChunk(r, lane)) return;
      WalkChunk(r, lane);
      if (!WriteChunk(r, lane)) return;
    }
  } catch (const std::bad_alloc&) {
    // Memory ran out where the chunk could not be taken on (its index, its walk's start): the
    // conversion ends there, for every thread, with that reason.
    std::lock_guard lock(r.Lock);
    if (!r.Result.Unkept) r.Result.Unkept = "out of memory";
    r.Stopped = true;
    WakeAll(r);
  }
}

// The started threads, waited for however the conversion ends.
struct Helpers {
  Relay& Shared;
  std::vector<std::thread> Threads;
  ~Helpers() {
    {
      std::lock_guard lock(Shared.Lock);
      if (Shared.Lanes == 0) {
        Shared.Stopped = true;
        Shared.Lanes = 1;
      }
    }
    WakeAll(Shared);
    for (std::thread& t : Threads) t.join();
  }
};

}  // namespace

ChunksConverted ConvertChunks(platform::FileHandle file, CsvWriter* writer, ScanKind scan,
                              IndexKernel kernel, ChunkSizes sizes, ReadProgress* progress) {
  const unsigned threads = std::max(1u, sizes.Threads);
  Relay relay{.File = file,
              .CanReadAgain = platform::CanReadAgain(file),
              .Writer = writer,
              .Scan = scan,
              .Kernel = kernel,
              .Sizes = sizes,
              .Progress = progress,
              .Turns = std::make_unique<std::condition_variable[]>(threads),
              .Threads = threads,
              .Takers = std::vector<Taker>(2 * threads),
              .Waiting = std::vector<WaitingRows>(threads)};
  relay.Sizes.Chunk = std::max<std::size_t>(sizes.Chunk, 1);
  std::vector<Lane> lanes(threads);
  {
    Helpers helpers{relay, {}};
    try {
      for (unsigned i = 1; i < sizes.Threads; ++i)
        helpers.Threads.emplace_back([&relay, &lanes, i] { RunLane(relay, lanes[i], i); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for: the ones there are share the chunks.
    } catch (const std::bad_alloc&) {
    }
    {
      std::lock_guard lock(relay.Lock);
      relay.Lanes = static_cast<unsigned>(helpers.Threads.size()) + 1;
      relay.OneWalk = relay.Lanes == 1 && relay.CanReadAgain;
    }
    WakeAll(relay);
    RunLane(relay, lanes[0], 0);
  }  // the other threads have ended: the result is whole
  relay.Result.TopLevelArray = !relay.NoCuts;
  return std::move(relay.Result);
}

}  // namespace vault2csv
