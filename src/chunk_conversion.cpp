// Converting the document a chunk at a time, on one thread or several.
//
// A thread free for a chunk takes the next one, k. It waits for its turn to read (chunk k-1 has
// been read and cut), copies the bytes that chunk k-1 left after its cut, reads on after them
// with a quick look at their strings and brackets, finds its cut, and hands on; then it indexes
// the chunk, walks its entries and assembles their rows, which go to the CSV file in the chunks'
// order (chunk_rows.cpp): in its turn to write, or left to wait for it while the thread takes the
// next chunk.
// A chunk begins just after a comma between two entries, where nothing of the grammar is open but
// the top-level array, so each chunk is walked from the same start and the threads share nothing
// but the bytes after a cut. The first chunk begins at the document's start; a document whose
// top-level value is no array is never cut, and is walked by one thread from start to end, as a
// file is when one thread converts it.
//
// A chunk without a comma between entries holds part of an entry longer than a chunk: its thread
// keeps the turn to read and walks it window after window until a cut comes (or the document
// ends). The first fault ends the conversion: no chunk after the one that holds it is read, and
// the chunks before it are converted whole.
#include "chunk_conversion.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <new>
#include <system_error>
#include <thread>

#include "chunk_relay.h"
#include "entry_chunks.h"

namespace vault2csv {
namespace chunks {
namespace {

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

using Clock = std::chrono::steady_clock;

// How long a chunk from an input that cannot be read again waits for more bytes once it has
// some: a writer that is sending keeps a pipe fed far faster than this, so that its chunks fill
// as they would from a file, and a writer that pauses longer has what it sent walked at once.
constexpr std::chrono::milliseconds kPatience{2};

// Whether the chunk reads on: from a file that can be read again, until it is full; from any
// other input, while bytes come before `until` (or are there already).
bool ReadsOn(const Relay& r, Clock::time_point until) {
  if (r.CanReadAgain) return true;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  return platform::AwaitBytes(r.File, std::max(left, std::chrono::milliseconds{0}));
}

// Reads on after the chunk's bytes until it holds `wanted` or the input ends, looking at each
// piece as it comes, while it is in the processor's cache: a quick look while the chunk's cut is
// looked for, the index while a long entry is walked. An input that cannot be read again (a
// pipe) is taken as its bytes come: the chunk ends where no more come within kPatience of its
// first, so that the bytes that show a fault are walked when they come, whatever comes after
// and however long it takes to come. Only the first read waits for bytes as long as they take,
// and only with `wait`: when the chunk holds none that the walk has not seen. Only the thread
// whose turn it is to read calls this.
void ReadInto(Relay& r, Lane& lane, std::size_t wanted, bool wait) {
  constexpr std::size_t kPiece = std::size_t{256} << 10;
  wanted += lane.Lead;
  if (!platform::Reserve(lane.Bytes, wanted)) {
    lane.Unkept = "out of memory";
    lane.Broken = true;
    return;
  }
  Clock::time_point until = Clock::now() + kPatience;
  for (; !r.FileEnded && lane.Bytes.Size < wanted; wait = false) {
    if (!wait && !ReadsOn(r, until)) break;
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
    if (wait) until = Clock::now() + kPatience;  // counted from the chunk's first bytes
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
    lane.Walk.Vault.CheckOnly = true;  // the entries after it are only checked
    return false;
  };
  try {
    lane.Step = WalkWindow(lane.Walk, View(lane), lane.Index, lane.Origin, EntryCallback(onEntry));
  } catch (const std::bad_alloc&) {
    lane.Unkept = "out of memory";
    lane.Broken = true;
  }
  if (lane.Walk.Vault.OutOfMemory && !lane.Unkept) lane.Unkept = "out of memory";
}

// An entry longer than the chunk: the thread keeps the turn to read, and walks the document
// window after window until the walk passes the comma after the entry, where the next chunk
// begins, or the document ends. A long entry from an input that cannot be read again is copied
// to a holding file as it passes, for its billing records to be built again from its bytes.
void WalkOnward(Relay& r, Lane& lane) {
  lane.Walked = true;
  StartWindow(lane.Index, View(lane).size());
  IndexPiece(lane.Index, lane.Carry, View(lane), r.Kernel);
  lane.Walk.Vault.StopAfterEntry = !r.NoCuts && !r.OneWalk;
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
    if (lane.Walk.Vault.EntryEndCut != 0) {
      HandOn(r, lane, static_cast<std::size_t>(lane.Walk.Vault.EntryEndCut - lane.Origin));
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
    ReadInto(r, lane, r.Sizes.Chunk, true);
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
                          ? StartDocumentWalk(r.Scan, r.Sizes.DenseRecords)
                          : StartEntriesWalk(true, 0, origin, r.Scan, r.Sizes.DenseRecords);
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
  // The bytes after the last cut have not been walked: they are not waited on.
  ReadInto(r, lane, r.TailSize + r.Sizes.Chunk, r.TailSize == 0);
  if (lane.Start != ChunkStart::Document) return;
  constexpr std::string_view kBlanks = " \t\n\r";
  while (View(lane).find_first_not_of(kBlanks) == View(lane).npos && !r.FileEnded && !lane.Broken)
    ReadInto(r, lane, 2 * View(lane).size(), true);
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

// The memory a thread's chunks take beside its stack, in chunks, for entries of ordinary size:
// its room and its spare room (two each), the index (eight: four bytes for each byte of the
// room), and the rows made and the rows left waiting (four).
constexpr std::size_t kThreadRoomChunks = 16;

// Starts the other threads, as many as fit in memory: the room of this thread's chunks is set
// aside first, then each thread's room before it starts, and all are given back once the last
// has started, before any takes a chunk. Where memory is short, fewer threads convert (none but
// this one when a second would not fit beside it), and they never leave the conversion less
// room than this thread alone would have had.
void StartHelpers(Relay& r, std::deque<Lane>& lanes, std::vector<std::thread>& threads) {
  try {
    std::vector<platform::ByteBuffer> rooms(r.Threads);
    for (unsigned i = 0; i < r.Threads; ++i) {
      if (!platform::Reserve(rooms[i], kThreadRoomChunks * r.Sizes.Chunk)) return;
      if (i == 0) continue;
      Lane& lane = lanes.emplace_back();
      threads.emplace_back([&r, &lane, i] { RunLane(r, lane, i); });
    }
  } catch (const std::system_error&) {
    // No room for the thread's stack, or no thread to be had: the ones there are share the
    // chunks.
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace
}  // namespace chunks

ChunksConverted ConvertChunks(platform::FileHandle file, CsvWriter* writer, Kernels kernels,
                              ChunkSizes sizes, ReadProgress* progress) {
  using namespace chunks;
  const unsigned threads = std::max(1u, sizes.Threads);
  Relay relay{.File = file,
              .CanReadAgain = platform::CanReadAgain(file),
              .Writer = writer,
              .Scan = kernels.Scan,
              .Kernel = kernels.Index,
              .Sizes = sizes,
              .Progress = progress,
              .Turns = std::make_unique<std::condition_variable[]>(threads),
              .Threads = threads,
              .Takers = std::vector<Taker>(2 * threads),
              .Waiting = std::vector<WaitingRows>(threads)};
  relay.Sizes.Chunk = std::max<std::size_t>(sizes.Chunk, 1);
  std::deque<Lane> lanes(1);  // this thread's, and each other thread's as it starts
  {
    Helpers helpers{relay, {}};
    StartHelpers(relay, lanes, helpers.Threads);
    {
      std::lock_guard lock(relay.Lock);
      relay.Lanes = static_cast<unsigned>(helpers.Threads.size()) + 1;
      relay.OneWalk = relay.Lanes == 1 && relay.CanReadAgain;
    }
    WakeAll(relay);
    RunLane(relay, lanes.front(), 0);
  }  // the other threads have ended: the result is whole
  relay.Result.TopLevelArray = !relay.NoCuts;
  return std::move(relay.Result);
}

}  // namespace vault2csv
