// The rows of a chunk's entries: assembled into the chunk's own buffer until its turn to write
// comes, then added to the CSV file as they are made; the rows of a long billing list built again
// from its bytes; and the turn to write itself, with the rows that wait for it while their
// thread takes the next chunk.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "billing_rebuild.h"
#include "chunk_relay.h"

namespace vault2csv::chunks {

// Rows a chunk assembles in memory before it waits for its turn to write and writes the rest as
// it goes.
constexpr std::size_t kRowsAhead = std::size_t{8} << 20;

// Rows a walked chunk may leave to wait for their turn while its thread takes the next chunk.
constexpr std::size_t kWaitingRows = std::size_t{1} << 20;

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

namespace {

// Adds one billing record's row: to the chunk's rows, or once it writes, to the CSV file (a large
// row waits for that, not to be copied whole).
bool AddRow(Relay& r, Lane& lane, std::string_view id, const BillingRecord& record) {
  if (!lane.Writing && IsLargeRow(id, record) && !TakeTurnToWrite(r, lane)) return false;
  if (!lane.Writing) {
    if (!AppendCsvRow(lane.Rows, id, record, r.Scan)) return false;
    return lane.Rows.Size < kRowsAhead || TakeTurnToWrite(r, lane);
  }
  return PutRow(*r.Writer, id, record);
}

// Reads at most `size` bytes of the document from `offset` into `out`, for a long list's billing
// records built again: from the chunk while it holds them, else from the input itself or from the
// holding file that an entry longer than a chunk from a pipe was copied to. Gives how many it
// read; 0 at the input's end, or with `failure` set when it could not.
std::size_t ReadAgain(const Relay& r, const Lane& lane, std::uint64_t offset, char* out,
                      std::size_t size, std::optional<std::string>& failure) {
  const std::string_view chunk = View(lane);
  if (offset >= lane.Origin && offset - lane.Origin < chunk.size()) {
    const std::size_t n = std::min(size, chunk.size() - (offset - lane.Origin));
    std::memcpy(out, chunk.data() + (offset - lane.Origin), n);
    return n;
  }
  if (!r.CanReadAgain && lane.HoldingLost) {
    failure = lane.HoldingLost;
    return 0;
  }
  platform::FileHandle from = r.CanReadAgain ? r.File : lane.Holding;
  const std::uint64_t at = r.CanReadAgain ? offset : offset - lane.HoldingOrigin;
  platform::ReadResult read = platform::ReadFileAt(from, at, out, size);
  if (read.Reason) failure = read.Reason;
  return read.Count;
}

// The rows of an entry whose billing records were not held as records: each built again from
// the bytes of its arrays, read once more. False when memory runs out, or the bytes cannot be
// read again or are not those the walk saw (`lane.Unkept` says why).
bool AddRebuiltRows(Relay& r, Lane& lane, const CustomerEntry& entry) {
  auto read = [&](std::uint64_t at, char* out, std::size_t size,
                  std::optional<std::string>& failure) {
    return ReadAgain(r, lane, at, out, size, failure);
  };
  bool added = true;
  auto put = [&](const BillingRecord& record) {
    return added = AddRow(r, lane, entry.CustomerVaultID, record);
  };
  std::optional<std::string> failure =
      RebuildBillingRecords(entry, {.Index = r.Kernel, .Scan = r.Scan}, r.Sizes.Chunk,
                            BytesFrom(read), RecordCallback(put));
  if (failure) lane.Unkept = failure;
  return added && !failure;
}

}  // namespace

bool AddEntryRows(Relay& r, Lane& lane, const CustomerEntry& entry) {
  if (r.Writer == nullptr || lane.Unkept) return !lane.Unkept;
  if (!entry.Dense) return AddRebuiltRows(r, lane, entry);
  for (std::size_t i = 0; i < entry.BillingRecords.Length; ++i)
    if (!AddRow(r, lane, entry.CustomerVaultID, entry.BillingRecords.Store[i])) return false;
  return true;
}

namespace {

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
  if (lane.Walk.Grammar.Depth == 0) {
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
  // The rows go with their buffer, but for one that grew for a chunk of many rows before: it
  // stays with the chunk's thread and the rows are copied, so that waiting rows hold little room.
  if (lane.Rows.Capacity > 2 * kWaitingRows) {
    if (!platform::Reserve(waiting.Rows, lane.Rows.Size)) return false;
    if (lane.Rows.Size > 0)
      std::memcpy(waiting.Rows.Data.get(), lane.Rows.Data.get(), lane.Rows.Size);
    waiting.Rows.Size = lane.Rows.Size;
  } else {
    std::swap(waiting.Rows, lane.Rows);
  }
  waiting.Chunk = lane.Number;
  waiting.Entries = lane.Walk.Vault.Entries;
  waiting.FirstMapping = lane.Walk.Vault.FirstMapping;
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

}  // namespace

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
  AddChunkResult(r, lane.Walk.Vault.Entries, lane.Walk.Vault.FirstMapping);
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

}  // namespace vault2csv::chunks
