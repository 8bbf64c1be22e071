// The conversion of an input read once, a piece at a time, whatever it is (a file, a pipe, a
// device). The top-level array is walked here; each of its entries is decoded (and checked) on
// its own by the decoder, with the window's bytes after it, and its rows go to the CSV file at
// once. Every element of the array is independent of the others, so this gives the rows, the
// faults and their order of a conversion of the whole document; only a malformed document needs
// care, as its rows must be taken back: the CSV file is cut back to its header, or, when it
// cannot be, the document is checked through before anything is written, or the rows are held
// back until its end. A document that is no array, a fault, and an entry too long for the window
// are checked as they stream, without keeping their bytes.
#include "vault_stream.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "csv_export.h"
#include "fault_location.h"
#include "json_check.h"
#include "parallel_conversion.h"
#include "platform.h"
#include "vault_decoder.h"

namespace vault2csv {
namespace {

using Byte = unsigned char;

// The part of the document in memory: bytes [At, Bytes.Size) are still to be looked at; those
// before At are done with and make room at the next read.
struct Window {
  platform::FileHandle File;
  const std::string& Path;
  ScanKind Scan;
  // The window's first size grows only for an entry that does not fit in half of it. An entry
  // is decoded once LeastAhead bytes lie ahead of it (or the file has ended), so that nearly
  // every entry is whole the first time.
  StreamSizes Sizes;
  platform::ByteBuffer Bytes{};
  std::uint64_t Origin = 0;  // the file offset of the window's first byte
  std::size_t At = 0;
  bool Ended = false;  // the file has nothing more to give: its end, or a failed read
  vault2csv::Fault ReadFault{};
  ReadProgress* Progress = nullptr;
  bool Locate = false;  // a fault found by checking alone is looked for again, for its entry
};

// A fault of the check, and the offset of the byte it names in the document (its length, when
// the input ended too early).
struct PlacedFault {
  vault2csv::Fault Fault;
  std::uint64_t Offset = 0;
  bool AtEnd = false;
};

// Where the check that was given the bytes from At on stopped: at the piece's byte `taken`, or,
// with `atEnd`, after the last byte the window read.
PlacedFault PlaceFault(const Window& w, vault2csv::Fault fault, std::size_t taken, bool atEnd) {
  if (atEnd) return {std::move(fault), w.Origin + w.Bytes.Size, true};
  return {std::move(fault), w.Origin + w.At + taken, false};
}

std::string_view Ahead(const Window& w) { return {w.Bytes.Data.get() + w.At, w.Bytes.Size - w.At}; }

void EndWith(Window& w, const std::string& reason) {
  w.ReadFault = "read " + w.Path + ": " + reason;
  w.Ended = true;
}

// A window that grew for a long entry goes back to its first size once what it holds ahead fits
// there again, so that the entries after it are read a window at a time, in the memory of one.
void ShrinkWindow(Window& w) {
  std::size_t kept = w.Bytes.Size - w.At;
  if (w.Bytes.Capacity <= 2 * w.Sizes.Window || kept > w.Sizes.Window / 2) return;
  platform::ByteBuffer smaller;
  if (!platform::Reserve(smaller, w.Sizes.Window)) return;  // it stays as it is
  if (kept > 0) std::memcpy(smaller.Data.get(), w.Bytes.Data.get() + w.At, kept);
  smaller.Size = kept;
  w.Bytes = std::move(smaller);
  w.Origin += w.At;
  w.At = 0;
}

// Reads on. The bytes from At on move to the front, the room doubles when they fill half of it,
// and the file is read until the room is full or it ends, or once `most` bytes came. False when
// nothing more came.
bool ReadMore(Window& w, std::size_t most = SIZE_MAX) {
  if (w.Ended) return false;
  ShrinkWindow(w);
  std::size_t kept = w.Bytes.Size - w.At;
  if (w.At > 0 && kept > 0) std::memmove(w.Bytes.Data.get(), w.Bytes.Data.get() + w.At, kept);
  w.Origin += w.At;
  w.Bytes.Size = kept;
  w.At = 0;
  if (kept > w.Bytes.Capacity / 2 && !platform::Reserve(w.Bytes, 2 * w.Bytes.Capacity)) {
    EndWith(w, "out of memory");
    return false;
  }
  std::size_t room = std::min(w.Bytes.Capacity, kept + std::min(most, w.Bytes.Capacity));
  while (w.Bytes.Size < room) {
    platform::ReadResult read =
        platform::ReadFile(w.File, w.Bytes.Data.get() + w.Bytes.Size, room - w.Bytes.Size);
    if (read.Reason) {
      EndWith(w, *read.Reason);
      break;
    }
    if (read.Count == 0) {
      w.Ended = true;
      break;
    }
    w.Bytes.Size += read.Count;
  }
  NoteRead(w.Progress, w.Origin + w.Bytes.Size);
  return w.Bytes.Size > kept;
}

// The byte after any whitespace from At, which moves there, reading on as needed; -1 at the
// end of the document.
int NextByte(Window& w) {
  for (;;) {
    const auto* begin = reinterpret_cast<const Byte*>(w.Bytes.Data.get());
    const Byte* p = scan::SkipWhitespace(begin + w.At, begin + w.Bytes.Size, w.Scan);
    w.At = static_cast<std::size_t>(p - begin);
    if (w.At < w.Bytes.Size) return *p;
    if (!ReadMore(w)) return -1;
  }
}

// The check of the document from At to its end, where the bytes ahead follow `context` (the
// start of a top-level array at the same place in the grammar: "[" before its first element,
// "[0," before a later one, "[0 " after an element, "[]" after the array; the blank keeps the 0
// from running on into what follows; "" at the document's start). The bytes are looked at as
// they come and not kept, so the check needs no more memory than the window, and it stops
// reading at the first fault, which no later byte can mend. Nothing when the rest is well-formed.
PlacedFault CheckRest(Window& w, std::string_view context) {
  JsonCheck check = StartDocumentCheck();
  CheckPiece(check, context, w.Scan);
  for (;;) {
    CheckStep step = CheckPiece(check, Ahead(w), w.Scan);
    if (step.Fault) return PlaceFault(w, std::move(step.Fault), step.Taken, false);
    w.At = w.Bytes.Size;
    if (!ReadMore(w)) return PlaceFault(w, FinishCheck(check).Fault, 0, true);
  }
}

// The check's fault at At, where the decoder refused the document.
PlacedFault FaultAt(Window& w, std::string_view context) {
  PlacedFault fault = CheckRest(w, context);
  // Only missing when the decoder and the check disagree, which the tests rule out.
  assert(fault.Fault && "the decoder refused what the check accepts");
  if (!fault.Fault) fault.Fault = "unexpected end of JSON input";
  return fault;
}

// The check's fault where the bytes in the window follow `context`, when it is certain
// whatever bytes are still to come: a byte of the window shows it, or the file has ended.
PlacedFault CertainFault(const Window& w, std::string_view context) {
  JsonCheck check = StartDocumentCheck();
  CheckPiece(check, context, w.Scan);
  CheckStep step = CheckPiece(check, Ahead(w), w.Scan);
  if (step.Fault) return PlaceFault(w, std::move(step.Fault), step.Taken, false);
  if (w.Ended) return PlaceFault(w, FinishCheck(check).Fault, 0, true);
  return {};
}

// What taking an entry gave: its length in the window, or kMalformed.
struct Entry {
  std::size_t Length = kMalformed;
  vault2csv::Fault MappingFault{};
  PlacedFault Fault{};      // with kMalformed, the check's fault when it is already known
  bool FaultAfter = false;  // that fault lies after the entry, which is well-formed
  // With kMalformed, the entry's vault ID when it was decoded before the fault.
  std::optional<std::string> VaultID{};
  // Well-formed, but it could not be kept (too large for memory): why. At stands after it.
  std::optional<std::string> Unkept{};
};

// How far the bytes of an entry that opens with a bracket or a quotation mark have been looked
// at for its end, judged by its brackets and strings alone: a well-formed entry ends there. The
// place is kept from the entry's first byte, so each byte is looked at once however often the
// window moves and grows.
struct EntryEndScan {
  std::size_t Offset = 0;
  scan::NestState Nest;
  bool Found = false;
};

// One byte of the entry, looked at for its end.
void PassByte(Byte c, EntryEndScan& s) {
  scan::NestState& n = s.Nest;
  if (n.InString) {
    if (n.Escaped) {
      n.Escaped = false;
    } else if (c == '\\') {
      n.Escaped = true;
    } else if (c == '"') {
      n.InString = false;
      s.Found = n.Depth == 0;
    }
  } else if (c == '"') {
    n.InString = true;
  } else if (c == '{' || c == '[') {
    ++n.Depth;
  } else if ((c == '}' || c == ']') && n.Depth > 0) {
    s.Found = --n.Depth == 0;
  }
}

// The bytes read at a time while looking for the end of an entry that outgrew the window.
constexpr std::size_t kEntryEndPiece = std::size_t{1} << 20;

// Looks on for the end of the entry at At; true once it lies in the window. Blocks of 32 bytes
// in which the brackets do not all close are passed whole; the others, and the last bytes, are
// looked at one byte at a time, from one quotation mark or backslash to the next inside strings.
bool FindEntryEnd(const Window& w, EntryEndScan& s) {
  const auto* begin = reinterpret_cast<const Byte*>(w.Bytes.Data.get()) + w.At;
  const Byte* const end = reinterpret_cast<const Byte*>(w.Bytes.Data.get()) + w.Bytes.Size;
  const Byte* p = begin + s.Offset;
  while (!s.Found && p != end) {
    if (s.Nest.Depth > 0) p = scan::PassNestedBlocks(p, end, s.Nest, w.Scan);
    const Byte* stop = p + std::min<std::ptrdiff_t>(32, end - p);
    while (!s.Found && p != stop) {
      if (s.Nest.InString && !s.Nest.Escaped) {
        bool highBytes = false;
        p = scan::FindQuoteOrBackslash(p, stop, highBytes, w.Scan);
        if (p == stop) break;
      }
      PassByte(*p++, s);
    }
  }
  s.Offset = static_cast<std::size_t>(p - begin);
  return s.Found;
}

// How many bytes of one entry the window holds before the entry is known well-formed: an
// entry that outgrows them is checked as it streams (PassLongEntry).
std::size_t LongEntryBytes(const Window& w) { return 4 * w.Sizes.Window; }

// Reads `size` bytes of `file` into `out` from where the file stands; false when it gives fewer.
bool ReadExactly(platform::FileHandle file, char* out, std::size_t size) {
  while (size > 0) {
    platform::ReadResult read = platform::ReadFile(file, out, size);
    if (read.Reason || read.Count == 0) return false;
    out += read.Count;
    size -= read.Count;
  }
  return true;
}

// What passing a long entry gave.
struct LongEntry {
  PlacedFault Fault;                   // the check's fault: the document is malformed
  bool FaultAfter = false;             // that fault lies after the entry, which is well-formed
  std::optional<std::string> VaultID;  // with a fault, the entry's vault ID decoded before it
  std::optional<std::string> Unkept;   // well-formed, but its bytes could not be kept: why
  // Decoded as it passed: what is left of it from At (nothing when it was read back instead),
  // and the first value in it that did not fit.
  std::optional<std::size_t> DecodedLength;
  vault2csv::Fault MappingFault;
};

// Where the bytes of a long entry can be read again once they have left the window: the input
// itself, when it can be read again, or else the holding file they are copied to as they pass.
struct EntryCopy {
  std::uint64_t Start = 0;  // the entry's offset in the document
  bool FromInput = false;
  platform::FileHandle Holding{};
  std::optional<std::string> Lost{};  // why the holding file could not be had or written
};

// How reading a long entry back went.
enum class ReadBackResult { Done, Unkept, Changed };

// Gives back the window with the whole entry in it, from its first byte at At: the bytes that
// left the window, read again from `copy`, then the window's own. The entry may not fit in
// memory, and the input may have changed since it was read (cut short by another program).
ReadBackResult ReadBack(Window& w, const EntryCopy& copy) {
  std::uint64_t gone = w.Origin + w.At - copy.Start;
  std::size_t kept = w.Bytes.Size - w.At;
  platform::ByteBuffer whole;
  if (copy.Lost || gone > SIZE_MAX / 2 || !platform::Reserve(whole, gone + kept + 1))
    return ReadBackResult::Unkept;
  platform::FileHandle from = copy.FromInput ? w.File : copy.Holding;
  bool read = !platform::SeekFile(from, copy.FromInput ? copy.Start : 0) &&
              ReadExactly(from, whole.Data.get(), gone);
  // The input reads on from where the window ends.
  if (copy.FromInput) {
    if (std::optional<std::string> failed = platform::SeekFile(w.File, w.Origin + w.Bytes.Size))
      EndWith(w, *failed);
  }
  if (!read) return ReadBackResult::Changed;
  std::memcpy(whole.Data.get() + gone, w.Bytes.Data.get() + w.At, kept);
  whole.Size = gone + kept;
  w.Bytes = std::move(whole);
  w.Origin = copy.Start;
  w.At = 0;
  return ReadBackResult::Done;
}

// Decodes the whole members of the entry at At that the check has passed (the document up to
// `checkedTo`), and moves At past them. False once the entry cannot be decoded a member at a
// time: it is no object, one member outgrows LongEntryBytes, its billing records are too many
// to hold as records (they are built again from the entry's bytes), or memory runs out.
bool DecodeCheckedMembers(Window& w, CustomerEntry& customer, EntryMembers& members,
                          std::uint64_t checkedTo) {
  std::string_view checked = Ahead(w).substr(0, checkedTo - (w.Origin + w.At));
  try {
    w.At += DecodeEntryMembers(checked, customer, members, w.Scan, w.Sizes.DenseRecords);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return members.Opened && customer.Dense &&
         (members.Closed || Ahead(w).size() <= LongEntryBytes(w));
}

// An entry at At that has outgrown LongEntryBytes before it could be decoded: it is checked as
// it streams, and decoded behind the check a run of whole members at a time, into `customer`,
// so that the window keeps only the member being decoded. An entry that cannot be decoded so
// (DecodeCheckedMembers) has its bytes leave the window as they are checked, and only once it
// is known well-formed are they read back whole, for the decoder. Either way an entry that
// never closes, or holds a fault, costs no more memory than the window; a well-formed one at
// most memory in proportion to its bytes, as every entry does.
//
// A loop over the pieces the window reads, each turn in the same steps: the check takes the
// bytes read since the turn before, the decoding takes the members they complete (until it
// gives up), the bytes go to the holding file when there is one, and the window reads on, keeping
// the member under way or nothing. The turn that completes the check ends it, with the entry
// decoded or read back.
LongEntry PassLongEntry(Window& w, CustomerEntry& customer) {
  EntryCopy copy{.Start = w.Origin + w.At, .FromInput = platform::CanReadAgain(w.File)};
  if (!copy.FromInput) {
    platform::OpenResult holding = platform::OpenHoldingFile();
    copy.Holding = holding.File;
    copy.Lost = holding.Reason;
  }
  std::uint64_t checkedTo = copy.Start;  // the document is checked up to here
  std::uint64_t heldTo = copy.Start;     // and in the holding file up to here
  auto hold = [&] {
    if (copy.FromInput || copy.Lost) return;
    std::string_view held = platform::View(w.Bytes).substr(heldTo - w.Origin);
    copy.Lost = platform::WriteFile(copy.Holding, held.data(), held.size());
    heldTo += held.size();
  };
  JsonCheck check = StartValueCheck(1);
  EntryMembers members;
  bool memberwise = true;
  // The vault ID decoded so far, kept once the members are no longer decoded as they pass.
  std::optional<std::string> vaultId;
  LongEntry passed;
  for (;;) {
    CheckStep step = CheckPiece(check, Ahead(w).substr(checkedTo - (w.Origin + w.At)), w.Scan);
    if (step.Fault) {
      passed.Fault = {std::move(step.Fault), checkedTo + step.Taken};
      // The members whole before the fault are decoded, for the vault ID among them.
      if (memberwise) {
        DecodeCheckedMembers(w, customer, members, passed.Fault.Offset);
        vaultId = KnownVaultID(customer);
      }
      passed.VaultID = std::move(vaultId);
      break;
    }
    checkedTo += step.Taken;
    if (memberwise && !DecodeCheckedMembers(w, customer, members, checkedTo)) {
      memberwise = false;
      vaultId = KnownVaultID(customer);  // its view goes with the window
    }
    if (step.Complete && memberwise && members.Closed) {
      passed.DecodedLength = checkedTo - (w.Origin + w.At);
      passed.MappingFault = std::move(members.Fault);
      break;
    }
    hold();
    if (step.Complete) {
      ReadBackResult back = ReadBack(w, copy);
      if (back == ReadBackResult::Unkept) {
        passed.Unkept = copy.Lost.value_or("out of memory");
        w.At = checkedTo - w.Origin;
      } else if (back == ReadBackResult::Changed) {
        // What is left of it ends early.
        passed.Fault = {"unexpected end of JSON input", w.Origin + w.Bytes.Size, true};
      }
      break;
    }
    if (memberwise) {
      KeepEntryTexts(customer, platform::View(w.Bytes));  // the window's bytes move
    } else {
      w.At = w.Bytes.Size;
    }
    if (!ReadMore(w)) {
      // The document ends inside the entry (or just after it, inside the top-level array).
      w.At = w.Bytes.Size;
      CheckStep end = FinishCheck(check);
      if (end.Fault) {
        passed.Fault = PlaceFault(w, std::move(end.Fault), 0, true);
        passed.VaultID = memberwise ? KnownVaultID(customer) : std::move(vaultId);
      } else {
        passed.Fault = CertainFault(w, "[0 ");
        passed.FaultAfter = true;
      }
      break;
    }
  }
  (void)platform::CloseFile(copy.Holding);  // it is gone with its close
  return passed;
}

// Whether a decoded entry of `length` bytes, of the `text` ahead, is surely complete: a number
// that reaches the end of the bytes read may go on in the next ones.
bool Complete(std::size_t length, std::string_view text) {
  return length < text.size() || (text[0] != '-' && (text[0] < '0' || text[0] > '9'));
}

// The entry at At, after `context`, decoded into `customer`. An entry that the window's end
// cuts off is taken again once the window holds its end (for a number, once a byte follows it);
// kMalformed when the document cannot be well-formed there.
Entry TakeEntry(Window& w, CustomerEntry& customer, std::string_view context) {
  EntryEndScan endScan;
  for (;;) {
    if (!w.Ended && w.Bytes.Size - w.At < w.Sizes.LeastAhead) ReadMore(w);
    std::string_view text = Ahead(w);
    // An entry whose end was looked for through more than LongEntryBytes is not decoded again.
    bool unended =
        endScan.Offset > 0 && !endScan.Found && text.size() > LongEntryBytes(w) && !w.Ended;
    Entry entry;
    if (!unended) {
      EntryDecoding decoded = DecodeCustomerEntry(text, customer, w.Scan, w.Sizes.DenseRecords);
      entry = {decoded.Length, std::move(decoded.Fault)};
      // The window may move before the entry is known malformed; its ID is kept while valid.
      if (entry.Length == kMalformed) entry.VaultID = KnownVaultID(customer);
      if (w.Ended) return entry;
      if (entry.Length != kMalformed && Complete(entry.Length, text)) return entry;
    }
    if (text.size() > LongEntryBytes(w)) {
      LongEntry passed = PassLongEntry(w, customer);
      if (passed.Fault.Fault || passed.Unkept)
        return {.Length = passed.Fault.Fault ? kMalformed : 0,
                .Fault = std::move(passed.Fault),
                .FaultAfter = passed.FaultAfter,
                .VaultID = std::move(passed.VaultID),
                .Unkept = std::move(passed.Unkept)};
      if (passed.DecodedLength)
        return {.Length = *passed.DecodedLength, .MappingFault = std::move(passed.MappingFault)};
      endScan = {};
      continue;  // the window holds it whole now
    }
    if (entry.Length == kMalformed && (text[0] == '{' || text[0] == '[' || text[0] == '"')) {
      // Refused: at a fault, or at the window's end. Reading on until the window holds the
      // entry's end tells which, without deciding again on every byte that comes in. The file
      // comes in a piece at a time, looked at while it is still in the processor's cache.
      bool readOn = false;
      while (!FindEntryEnd(w, endScan) && Ahead(w).size() <= LongEntryBytes(w) &&
             ReadMore(w, kEntryEndPiece))
        readOn = true;
      if (!readOn) return entry;
      continue;
    }
    if (entry.Length == kMalformed) {
      entry.Fault = CertainFault(w, context);
      if (entry.Fault.Fault) return entry;
    }
    ReadMore(w);
  }
}

// Writes the rows of the entry at At, decoded into `customer`, with `reader` for the records
// built again. False when one of them does not fit in memory.
bool PutEntryRows(const Window& w, CustomerEntry& customer, BillingRecordReader& reader,
                  CsvWriter& writer) {
  reader.Next = 0;
  for (;;) {
    BillingStep step = NextBillingRecord(Ahead(w), customer, reader, w.Scan);
    if (step.Record == nullptr) return true;
    if (!PutRow(writer, customer.CustomerVaultID, *step.Record, step.Count)) return false;
  }
}

// What the walk through the top-level array found.
struct ArrayOutcome {
  vault2csv::Fault Malformed;               // the check's fault: then nothing is converted
  vault2csv::Fault MappingFault;            // the first value that did not fit
  FaultPlace MalformedPlace, MappingPlace;  // where each lies
  // Why an entry or its rows could not be kept (memory ran out): then nothing is converted.
  std::optional<std::string> Unkept;
  bool Unfinished = false;    // stopped after one entry, as asked, with more to come
  std::uint64_t Entries = 0;  // the entries of the top-level array converted
};

// The document is malformed: `fault`, in the entry after those converted or, with `after`,
// after the last of them.
ArrayOutcome& NoteMalformed(ArrayOutcome& outcome, PlacedFault fault, bool after,
                            std::optional<std::string> vaultId = std::nullopt) {
  outcome.Malformed = std::move(fault.Fault);
  outcome.MalformedPlace = {.Offset = fault.Offset,
                            .AtEnd = fault.AtEnd,
                            .Entry = outcome.Entries + (after ? 0 : 1),
                            .After = after,
                            .VaultID = std::move(vaultId)};
  return outcome;
}

// The first value that did not fit lies in the entry after those converted, `customer`.
void NoteMappingFault(ArrayOutcome& outcome, vault2csv::Fault fault,
                      const CustomerEntry& customer) {
  if (outcome.MappingFault || !fault) return;
  outcome.MappingFault = std::move(fault);
  outcome.MappingPlace = {.Entry = outcome.Entries + 1, .VaultID = KnownVaultID(customer)};
}

// Ends the walk when an entry or its rows do not fit in memory: the rest is only checked, from
// At where the bytes ahead follow `context`, to tell a malformed document from one too large.
ArrayOutcome GiveUpConverting(Window& w, std::string_view context, ArrayOutcome outcome,
                              std::string reason = "out of memory") {
  outcome.Unkept = std::move(reason);
  PlacedFault fault = CheckRest(w, context);
  outcome.Malformed = std::move(fault.Fault);
  // Which entry it lies in is not known: the entries after the one given up are not counted.
  outcome.MalformedPlace = {.Offset = fault.Offset, .AtEnd = fault.AtEnd};
  return outcome;
}

// Walks the top-level array to the document's end from At, which lies just after its opening
// bracket or, with `afterComma`, after a comma between entries: each entry decoded and its
// rows handed to `writer` (when there is one). `outcome` holds what the entries before At
// gave. With `oneEntry`, stops after the first entry and the comma after it (At stands after
// the comma).
ArrayOutcome ConvertArray(Window& w, CsvWriter* writer, bool afterComma = false,
                          ArrayOutcome outcome = {}, bool oneEntry = false) {
  CustomerEntry customer;
  BillingRecordReader reader;
  std::string_view context = afterComma ? "[0," : "[";
  int c = NextByte(w);
  if (afterComma || c != ']') {
    for (;;) {
      if (c < 0) return NoteMalformed(outcome, FaultAt(w, context), true);
      Entry entry;
      try {
        entry = TakeEntry(w, customer, context);
        if (entry.Length != kMalformed && !entry.Unkept && writer != nullptr &&
            !PutEntryRows(w, customer, reader, *writer))
          throw std::bad_alloc();
      } catch (const std::bad_alloc&) {
        return GiveUpConverting(w, context, std::move(outcome));
      }
      if (entry.Unkept)
        return GiveUpConverting(w, "[0 ", std::move(outcome), std::move(*entry.Unkept));
      if (entry.Length == kMalformed) {
        if (entry.FaultAfter) ++outcome.Entries;
        return NoteMalformed(outcome,
                             entry.Fault.Fault ? std::move(entry.Fault) : FaultAt(w, context),
                             entry.FaultAfter, std::move(entry.VaultID));
      }
      NoteMappingFault(outcome, std::move(entry.MappingFault), customer);
      ++outcome.Entries;
      w.At += entry.Length;
      c = NextByte(w);
      if (c == ']') break;
      if (c != ',') return NoteMalformed(outcome, FaultAt(w, "[0 "), true);
      ++w.At;
      context = "[0,";
      if (oneEntry) {
        outcome.Unfinished = true;
        return outcome;
      }
      PassedEntries passed = PassEmptyEntries(platform::View(w.Bytes), w.At, w.Scan);
      w.At = passed.At;
      outcome.Entries += passed.Count;
      c = NextByte(w);
    }
  }
  ++w.At;  // ]
  PlacedFault after = CheckRest(w, "[]");
  outcome.Malformed = std::move(after.Fault);
  outcome.MalformedPlace = {.Offset = after.Offset, .AtEnd = after.AtEnd};  // outside the array
  return outcome;
}

// Fills the window from the file's start: gives the document's first byte after any
// whitespace, which At stands at (-1: the document is empty). Only a little is read at first,
// so that the threads read the rest, each its own window.
int StartDocument(Window& w) {
  constexpr std::size_t kFirstRead = std::size_t{64} << 10;
  w.Bytes.Size = w.At = 0;
  w.Origin = 0;
  w.Ended = false;
  w.ReadFault.reset();
  if (w.Progress != nullptr) w.Progress->Reached = 0;
  if (!platform::Reserve(w.Bytes, std::max<std::size_t>(w.Sizes.Window, 2))) {
    EndWith(w, "out of memory");
    return -1;
  }
  ReadMore(w, kFirstRead);
  return NextByte(w);
}

// Converts the top-level array, whose opening bracket lies just before At, with the window's
// threads, into `writer`: the threads convert the entries until one of them stops (at an entry
// too long for their windows, a fault, the array's last entry); that entry is converted here,
// and the threads go on after it. After a fault or running out of memory, the rest is
// converted here.
ArrayOutcome ConvertArrayOnThreads(Window& w, CsvWriter& writer) {
  ThreadSizes sizes{.Threads = w.Sizes.Threads,
                    .Window = w.Sizes.ThreadWindow,
                    .DenseRecords = w.Sizes.DenseRecords,
                    .GuessCuts = w.Sizes.GuessCuts};
  ArrayOutcome outcome;
  bool afterComma = false;
  for (;;) {
    ShrinkWindow(w);
    ThreadsConverted converted = ConvertEntriesOnThreads(
        w.File, w.Bytes, w.At, w.Origin + w.At, w.Ended, writer, w.Scan, sizes, w.Progress);
    if (!outcome.MappingFault && converted.MappingFault) {
      outcome.MappingFault = std::move(converted.MappingFault);
      outcome.MappingPlace = {.Entry = outcome.Entries + converted.MappingFaultEntry,
                              .VaultID = std::move(converted.MappingFaultVaultID)};
    }
    outcome.Entries += converted.Entries;
    afterComma = afterComma || converted.Any;
    // Once a guessed cut may have been wrong, the windows are scanned for their cuts.
    if (converted.GuessMissed) sizes.GuessCuts = false;
    if (converted.HandedBack) {
      w.At = 0;
      w.Origin = converted.End;
      // The window's room for reading on; without it, it stays as large as what it was given.
      (void)platform::Reserve(w.Bytes, w.Sizes.Window);
    }
    w.Ended = w.Ended || converted.Ended;
    if (converted.ReadFailure) EndWith(w, *converted.ReadFailure);
    outcome = ConvertArray(w, &writer, afterComma, std::move(outcome), true);
    if (!outcome.Unfinished) return outcome;
    outcome.Unfinished = false;
    afterComma = true;
    // After a failed read the rest is converted from what was read, and the fault reported.
    if (w.ReadFault) return ConvertArray(w, &writer, true, std::move(outcome));
  }
}

// Where the CSV goes: the output file itself or, when that is the input file, a new file
// renamed over it once the conversion is complete, so that a failure never leaves the input
// half overwritten.
struct Destination {
  platform::FileHandle File;
  std::optional<platform::Replacement> Replacement;
  std::optional<std::string> Reason;  // why there is none
};

Destination OpenDestination(const InputFile& input, const std::string& outputFileName) {
  if (std::optional<std::string> refused = platform::RefusedFileName(outputFileName))
    return {{}, std::nullopt, refused};
  if (input.Identity && platform::IdentifyPath(outputFileName) == input.Identity) {
    platform::ReplacementResult made = platform::CreateReplacement(outputFileName);
    if (made.Reason) return {{}, std::nullopt, made.Reason};
    return {made.Made.File, made.Made, std::nullopt};
  }
  platform::OpenResult created = platform::CreateForWriting(outputFileName);
  return {created.File, std::nullopt, created.Reason};
}

// Closes the destination after writes that gave `failure`. A replacement takes its target's
// place only when nothing failed and the input was read whole: the input file is the only copy
// of its records. Gives the line to print, if any.
vault2csv::Fault CloseDestination(const Destination& destination, const std::string& outputFileName,
                                  std::optional<std::string> failure, bool readWhole) {
  std::optional<std::string> closed = platform::CloseFile(destination.File);
  if (!failure) failure = closed;
  if (destination.Replacement) {
    if (failure || !readWhole) {
      platform::DiscardReplacement(*destination.Replacement);
      if (!failure)
        return "write " + outputFileName +
               ": not replaced, as the input file it names was not converted whole";
    } else {
      failure = platform::CommitReplacement(*destination.Replacement);
    }
  }
  if (failure) return "write " + outputFileName + ": " + *failure;
  return std::nullopt;
}

// Converts the top-level array into the destination. Rows sent into a FIFO or a device cannot
// be taken back. There the whole document is checked before any row is written, and then read
// again; or, when the input cannot be read again, the rows are held until the document is
// known well-formed.
ArrayOutcome ConvertArrayInto(Window& w, const Destination& destination, CsvWriter& writer) {
  const bool created = !destination.Reason;
  bool uncut = created && !platform::FileSize(destination.File);
  bool checkFirst = uncut && platform::CanReadAgain(w.File);
  if (created) writer = StartCsv(destination.File, w.Scan, uncut && !checkFirst, w.Sizes.HeldRows);
  if (checkFirst) {
    ArrayOutcome checked;
    PlacedFault fault = CheckRest(w, "[");
    if (fault.Fault) {
      // For a person who wants to know which entry holds it, the document is walked again
      // without writing, counting its entries to the same fault.
      if (w.Locate && !platform::RewindFile(w.File) && StartDocument(w) == '[') {
        ++w.At;
        ArrayOutcome walked = ConvertArray(w, nullptr);
        if (walked.Malformed == fault.Fault) return walked;
      }
      checked.Malformed = std::move(fault.Fault);
      checked.MalformedPlace = {.Offset = fault.Offset, .AtEnd = fault.AtEnd};
      return checked;
    }
    if (platform::RewindFile(w.File) || StartDocument(w) != '[') {
      checked.Malformed = "unexpected end of JSON input";  // the file changed under the check
      return checked;
    }
    ++w.At;
  }
  if (!created || w.Sizes.Threads < 2) return ConvertArray(w, created ? &writer : nullptr);
  return ConvertArrayOnThreads(w, writer);
}

}  // namespace

StreamedConversion StreamConversion(InputFile& input, const std::string& filePath,
                                    const std::string& outputFileName, ScanKind scan,
                                    StreamSizes sizes, ReadProgress* progress, bool locate) {
  StreamedConversion result;
  Window w{.File = input.File,
           .Path = filePath,
           .Scan = scan,
           .Sizes = sizes,
           .Progress = progress,
           .Locate = locate};
  // An input that did not open reads as an empty document.
  w.Ended = input.Fault.has_value();
  int first = w.Ended ? -1 : StartDocument(w);
  ArrayOutcome outcome;
  Destination destination;
  CsvWriter writer;
  if (first == '[') {
    ++w.At;
    destination = OpenDestination(input, outputFileName);
    outcome = ConvertArrayInto(w, destination, writer);
  } else {
    // Any other document gives no rows: it is only checked, and the CSV file holds the header.
    PlacedFault fault = CheckRest(w, "");
    outcome.Malformed = std::move(fault.Fault);
    outcome.MalformedPlace = {.Offset = fault.Offset, .AtEnd = fault.AtEnd};
    if (!outcome.Malformed) outcome.MappingFault = TopLevelFault(static_cast<char>(first));
    destination = OpenDestination(input, outputFileName);
    if (!destination.Reason) writer = StartCsv(destination.File, scan);
  }

  // Nothing of a document that is not converted stays in the file.
  bool takeBack = outcome.Malformed || outcome.Unkept;
  if (outcome.Malformed) {
    result.DecodeFault = std::move(outcome.Malformed);
    // A file that did not open has no place to tell.
    if (!input.Fault) result.Place = std::move(outcome.MalformedPlace);
  } else if (outcome.Unkept) {
    result.DecodeFault = "decode " + filePath + ": " + *outcome.Unkept;
  } else {
    result.DecodeFault = std::move(outcome.MappingFault);
    result.Place = std::move(outcome.MappingPlace);
  }
  if (locate) FindLineAndColumn(input.File, result.Place);
  // A document whose top level is no array converts to nothing of what it holds.
  bool convertedWhole = !takeBack && (first == '[' || !result.DecodeFault);

  // The input is done with; a system that will not rename over an open file can then replace it.
  (void)platform::CloseFile(input.File);  // only read: nothing can be lost
  input.File = {};

  result.ReadFault = input.Fault ? input.Fault : std::move(w.ReadFault);
  if (destination.Reason) {
    result.OutputFault = "open " + outputFileName + ": " + *destination.Reason;
    return result;
  }
  if (takeBack) {
    KeepHeaderAlone(writer);
  } else {
    ReleaseRows(writer);
  }
  result.OutputFault = CloseDestination(destination, outputFileName, writer.Failure,
                                        !result.ReadFault && convertedWhole);
  return result;
}

}  // namespace vault2csv
