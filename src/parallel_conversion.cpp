// Converting the entries of a streamed document on several threads. Window k of the document
// belongs to thread k mod n. Its thread waits for window k-1 to be read and cut, copies the
// bytes after that cut (the entry it cut off), reads on after them, finds its own cut and hands
// on; then it converts the entries before its cut, and waits for window k-1's rows to be in the
// CSV before adding its own. Each window is read, cut and converted by one thread, while it is
// in that processor's cache. A cut is guessed where the next entry seems to begin (an object
// opening with the same member name as the window's first entry, or an empty entry after a run
// of them when the first is empty) or found by a scan of the window's strings and brackets. A
// window whose conversion stops short (a malformed entry, memory running out, a wrong cut) ends the
// whole: the entry it stopped at and everything after it are left to the one-thread conversion,
// which finds the same rows and faults as ever. The bytes from there on are handed back as they
// were read, since an input such as a pipe cannot be read twice; so a wrong cut costs time, never a
// byte.
#include "parallel_conversion.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "entry_cuts.h"
#include "json_check.h"
#include "vault_decoder.h"

namespace vault2csv {
namespace {

using Byte = unsigned char;

constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// A thread's window: the bytes, what converting the entries before its cut gave, and what the
// thread keeps from entry to entry.
struct Lane {
  platform::ByteBuffer Bytes;
  std::uint64_t Window = 0;  // the number of the window it holds, once cut
  std::uint64_t Origin = 0;  // the offset in the document of its first byte
  std::size_t Cut = 0;       // its entries end here, just after a comma
  platform::ByteBuffer Rows;
  vault2csv::Fault MappingFault;
  std::uint64_t Entries = 0;            // the entries converted
  std::uint64_t MappingFaultEntry = 0;  // which of them (from 1) holds MappingFault
  std::optional<std::string> MappingFaultVaultID;
  std::size_t Stop = kWhole;  // where converting stopped short: the offset after the last comma
  bool CutGuessed = false;    // the cut is a guess (GuessEntryCut)
  CustomerEntry Customer;
  BillingRecordReader Reader;
};

// What the threads share. Window k is read once Read == k, and its rows added once
// Written == k; no window from Last on is converted, nor any after a stop.
struct Relay {
  platform::FileHandle File;
  ScanKind Scan = ScanKind::Scalar;
  ThreadSizes Sizes;
  CsvWriter& Writer;
  ThreadsConverted& Result;
  std::mutex Lock{};
  std::condition_variable Changed{};
  unsigned Lanes = 0;  // 0 until every thread has started
  std::uint64_t Read = 0, Written = 0, Last = kNone;
  bool Stopped = false;
  // The window whose conversion stopped short, and where in it the rest begins.
  std::uint64_t StopWindow = kNone;
  std::size_t StopAt = 0;
  // The bytes after the last cut, in the window of the thread that made it (or in the caller's
  // bytes, before the first cut).
  const char* Tail = nullptr;
  std::size_t TailSize = 0;
  std::uint64_t TailOrigin = 0;
  // The window that read on after the last cut but found no cut of its own: it holds the tail
  // and the bytes read after it.
  const Lane* Uncut = nullptr;
  bool FileEnded = false;
  std::optional<std::string> ReadFailure{};
  ReadProgress* Progress = nullptr;
};

// Decodes the entries before the lane's cut one after another and assembles their rows, until
// the cut or an entry it cannot take whole (then Stop says where that entry's whitespace
// begins).
void ConvertEntries(Lane& lane, ScanKind scan, std::size_t denseRecords) {
  const char* text = lane.Bytes.Data.get();
  const auto* bytes = reinterpret_cast<const Byte*>(text);
  lane.Rows.Size = 0;
  lane.MappingFault.reset();
  lane.Entries = 0;
  lane.Stop = kWhole;
  std::size_t at = 0;
  while (at < lane.Cut) {
    std::size_t entry =
        static_cast<std::size_t>(scan::SkipWhitespace(bytes + at, bytes + lane.Cut, scan) - bytes);
    if (at > 0 && entry + 1 < lane.Cut &&
        (text[entry] == 'n' || (text[entry] == '{' && text[entry + 1] == '}'))) {
      // A run of entries that set nothing gives no rows and no fault: it is passed at once.
      PassedEntries passed = PassEmptyEntries({text, lane.Cut}, at, scan);
      if (passed.Count > 0) {
        at = passed.At;
        lane.Entries += passed.Count;
        continue;
      }
    }
    std::size_t rowsBefore = lane.Rows.Size;
    std::string_view entryText(text + entry, lane.Cut - entry);
    bool taken = false;
    try {
      EntryDecoding decoded = DecodeCustomerEntry(entryText, lane.Customer, scan, denseRecords);
      std::size_t after = lane.Cut;
      if (decoded.Length != kMalformed)
        after = static_cast<std::size_t>(
            scan::SkipWhitespace(bytes + entry + decoded.Length, bytes + lane.Cut, scan) - bytes);
      taken = after < lane.Cut && text[after] == ',';
      lane.Reader.Next = 0;
      while (taken) {
        BillingStep step = NextBillingRecord(entryText, lane.Customer, lane.Reader, scan);
        if (step.Record == nullptr) break;
        taken =
            AppendCsvRow(lane.Rows, lane.Customer.CustomerVaultID, *step.Record, scan, step.Count);
      }
      if (taken) {
        ++lane.Entries;
        if (!lane.MappingFault && decoded.Fault) {
          lane.MappingFault = std::move(decoded.Fault);
          lane.MappingFaultEntry = lane.Entries;
          lane.MappingFaultVaultID = KnownVaultID(lane.Customer);
        }
        at = after + 1;
      }
    } catch (const std::bad_alloc&) {
      lane.Customer = {};
      lane.Reader = {};
    }
    if (!taken) {
      lane.Rows.Size = rowsBefore;
      lane.Stop = at;
      return;
    }
  }
}

// Reads into `lane` until it holds `wanted` bytes or the file ends. Without guessing, the
// bytes are scanned for the cut a read of 256 KiB at a time, while they are still in the
// processor's cache.
void ReadUpTo(Relay& r, Lane& lane, std::size_t wanted, EntryCutScan& cut) {
  constexpr std::size_t kRead = std::size_t{256} << 10;
  while (!r.FileEnded && lane.Bytes.Size < wanted) {
    std::size_t room = wanted - lane.Bytes.Size;
    platform::ReadResult read =
        platform::ReadFile(r.File, lane.Bytes.Data.get() + lane.Bytes.Size,
                           r.Sizes.GuessCuts ? room : std::min(kRead, room));
    // A failed read ends the reading here; the one-thread conversion says why.
    r.FileEnded = read.Reason || read.Count == 0;
    if (read.Reason) r.ReadFailure = read.Reason;
    lane.Bytes.Size += read.Count;
    NoteRead(r.Progress, lane.Origin + lane.Bytes.Size);
    if (!r.Sizes.GuessCuts) ScanForCut(cut, platform::View(lane.Bytes), false, r.Scan);
  }
}

// Reads on into `lane` after the bytes it was given until its window is full or the file ends,
// and finds its cut: guessed from the last entries when it can be, else by a scan of the whole
// window (and always in the last window, where the array ends). A window without a cut
// doubles, up to kGrownWindows windows, so that an entry longer than a window is converted here
// too; one longer still is left to the one-thread conversion.
void ReadOn(Relay& r, Lane& lane) {
  constexpr std::size_t kGrownWindows = 4;
  std::size_t wanted = std::max(r.Sizes.Window, 2 * lane.Bytes.Size);
  EntryCutScan cut;
  lane.CutGuessed = false;
  for (;;) {
    if (!platform::Reserve(lane.Bytes, wanted)) break;
    ReadUpTo(r, lane, wanted, cut);
    if (r.Sizes.GuessCuts && !r.FileEnded) {
      lane.Cut = GuessEntryCut(platform::View(lane.Bytes));
      lane.CutGuessed = lane.Cut > 0;
      if (lane.CutGuessed) return;
      ScanForCut(cut, platform::View(lane.Bytes), false, r.Scan);
    }
    if (r.FileEnded || cut.LastComma > 0 || cut.Done || wanted >= kGrownWindows * r.Sizes.Window)
      break;
    wanted *= 2;
  }
  ScanForCut(cut, platform::View(lane.Bytes), true, r.Scan);
  lane.Cut = cut.LastComma;
}

// Waits for window k's turn to be read, reads and cuts it, and hands on. False when window k is
// not to be converted: the work is over before it, or it holds no whole entry to convert.
bool ReadWindow(Relay& r, Lane& lane, std::uint64_t k) {
  std::unique_lock lock(r.Lock);
  r.Changed.wait(lock, [&] { return r.Read == k || r.Last <= k || r.Stopped; });
  if (r.Last <= k || r.Stopped) return false;
  // Only this thread reads until it hands on, so the lock is not needed for that.
  lock.unlock();
  bool readOn = (r.TailSize > 0 || !r.FileEnded) && platform::Reserve(lane.Bytes, r.TailSize);
  bool cut = false;
  if (readOn) {
    if (r.TailSize > 0) std::memcpy(lane.Bytes.Data.get(), r.Tail, r.TailSize);
    lane.Bytes.Size = r.TailSize;
    lane.Origin = r.TailOrigin;
    ReadOn(r, lane);
    cut = lane.Cut > 0;
  }
  lock.lock();
  if (!cut) {
    r.Last = k;
    if (readOn) r.Uncut = &lane;
  } else {
    lane.Window = k;
    r.Tail = lane.Bytes.Data.get() + lane.Cut;
    r.TailSize = lane.Bytes.Size - lane.Cut;
    r.TailOrigin = lane.Origin + lane.Cut;
    r.Read = k + 1;
  }
  r.Changed.notify_all();
  return cut;
}

// Waits for window k's turn to add its rows, adds them and moves the result on. False when the
// work is over: a window before it stopped short, or this one did.
bool WriteWindow(Relay& r, Lane& lane, std::uint64_t k) {
  std::unique_lock lock(r.Lock);
  r.Changed.wait(lock, [&] { return r.Written == k || r.Stopped; });
  if (r.Stopped) return false;
  lock.unlock();
  // Where the rest begins when this window stops short: its start when its rows do not fit.
  std::size_t resume = 0;
  bool whole = PutCsvRows(r.Writer, platform::View(lane.Rows));
  if (whole) {
    if (!r.Result.MappingFault && lane.MappingFault) {
      r.Result.MappingFault = std::move(lane.MappingFault);
      r.Result.MappingFaultEntry = r.Result.Entries + lane.MappingFaultEntry;
      r.Result.MappingFaultVaultID = std::move(lane.MappingFaultVaultID);
    }
    r.Result.Entries += lane.Entries;
    std::size_t end = lane.Stop == kWhole ? lane.Cut : lane.Stop;
    if (end > 0) {
      r.Result.End = lane.Origin + end;
      r.Result.Any = true;
    }
    whole = lane.Stop == kWhole;
    resume = end;
    // A stop before a guessed cut may come from the guess: the caller stops guessing.
    if (!whole && lane.CutGuessed) r.Result.GuessMissed = true;
  }
  lock.lock();
  if (!whole) {
    r.StopWindow = k;
    r.StopAt = resume;
  }
  r.Stopped = !whole;
  r.Written = k + 1;
  r.Changed.notify_all();
  return whole;
}

// A thread's part: windows `first`, `first` + n, ... where n is the number of threads. The
// lane outlives the thread, as the next window's thread may still copy from it.
void RunLane(Relay& r, Lane& lane, unsigned first) {
  unsigned lanes;
  {
    std::unique_lock lock(r.Lock);
    r.Changed.wait(lock, [&] { return r.Lanes != 0; });
    lanes = r.Lanes;
  }
  for (std::uint64_t k = first;; k += lanes) {
    if (!ReadWindow(r, lane, k)) return;
    ConvertEntries(lane, r.Scan, r.Sizes.DenseRecords);
    if (!WriteWindow(r, lane, k)) return;
  }
}

// The started threads, waited for however the conversion ends.
struct Helpers {
  Relay& Shared;
  std::vector<std::thread> Threads;
  ~Helpers() {
    {
      // Threads that never heard how many they are end at once.
      std::lock_guard lock(Shared.Lock);
      if (Shared.Lanes == 0) {
        Shared.Stopped = true;
        Shared.Lanes = 1;
      }
    }
    Shared.Changed.notify_all();
    for (std::thread& t : Threads) t.join();
  }
};

// Puts into `bytes` what the threads read and did not convert: the rest of the window that
// stopped short, the windows cut after it, and the bytes after the last cut. False when that
// does not fit in memory: the bytes are then lost, and the conversion cannot go on.
bool HandBack(const Relay& r, const std::vector<Lane>& lanes, platform::ByteBuffer& bytes,
              std::size_t least) {
  std::vector<std::string_view> pieces;
  std::uint64_t first = r.StopWindow != kNone ? r.StopWindow : r.Read;
  for (std::uint64_t k = first; k < r.Read; ++k) {
    const Lane& lane = lanes[k % r.Lanes];
    std::size_t from = k == r.StopWindow ? r.StopAt : 0;
    pieces.emplace_back(lane.Bytes.Data.get() + from, lane.Cut - from);
  }
  if (r.Uncut != nullptr) {
    pieces.push_back(platform::View(r.Uncut->Bytes));
  } else {
    pieces.emplace_back(r.Tail, r.TailSize);
  }
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  platform::ByteBuffer rest;
  if (!platform::Reserve(rest, std::max(least, size))) return false;
  for (std::string_view piece : pieces) {
    if (!piece.empty()) std::memcpy(rest.Data.get() + rest.Size, piece.data(), piece.size());
    rest.Size += piece.size();
  }
  bytes = std::move(rest);
  return true;
}

}  // namespace

ThreadsConverted ConvertEntriesOnThreads(platform::FileHandle file, platform::ByteBuffer& bytes,
                                         std::size_t at, std::uint64_t origin, bool ended,
                                         CsvWriter& writer, ScanKind scan, ThreadSizes sizes,
                                         ReadProgress* progress) {
  ThreadsConverted result;
  result.End = origin;
  Relay relay{.File = file, .Scan = scan, .Sizes = sizes, .Writer = writer, .Result = result};
  relay.Progress = progress;
  relay.Tail = bytes.Data.get() + at;
  relay.TailSize = bytes.Size - at;
  relay.TailOrigin = origin;
  relay.FileEnded = ended;
  std::vector<Lane> lanes(std::max(1u, sizes.Threads));
  {
    Helpers helpers{relay, {}};
    try {
      for (unsigned i = 1; i < sizes.Threads; ++i)
        helpers.Threads.emplace_back([&relay, &lanes, i] { RunLane(relay, lanes[i], i); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for: the ones there are share the windows.
    } catch (const std::bad_alloc&) {
    }
    {
      std::lock_guard lock(relay.Lock);
      relay.Lanes = static_cast<unsigned>(helpers.Threads.size()) + 1;
    }
    relay.Changed.notify_all();
    RunLane(relay, lanes[0], 0);
  }  // the other threads have ended: the result is whole
  result.Ended = relay.FileEnded;
  result.ReadFailure = std::move(relay.ReadFailure);
  if (relay.Read > 0 || relay.Uncut != nullptr) {
    result.HandedBack = HandBack(relay, lanes, bytes, sizes.Window);
    if (!result.HandedBack) {
      // What was read cannot be kept: the document ends here for the conversion.
      bytes.Size = at;
      result.Ended = true;
      result.ReadFailure = "out of memory";
    }
  }
  return result;
}

}  // namespace vault2csv
