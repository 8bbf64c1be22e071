// The document walk: one resumable state machine that follows the structural index of each
// window (structural_index.h), checks the document's grammar exactly, and decodes in the same
// pass what the CSV file needs: for each entry of the top-level array, its vault ID and its
// billing records, by the member-name mapping rules. Everything else (shipping records,
// merchant-defined values, members that name no field, the top-level value when it is no array)
// is checked by the grammar only, except that the mapping faults of such values are noted too.
//
// A window may end anywhere: inside a string, a number, a literal, a member name, an escape or a
// value nested 10000 deep. All that the walk knows between two windows is in a DocumentWalk,
// whose containers are a stack of bits, so that a value that is only checked costs no memory
// however deep or long it is. The entry being decoded keeps its texts in its own storage before
// the window's bytes go.
//
// How it is used: StartDocumentWalk (or StartEntriesWalk for a run of whole entries cut at a
// comma of the top-level array), then WalkWindow for each window in turn, with the window's
// index built over exactly its bytes, and FinishWalk once the input has ended. Each entry is
// handed to onEntry as soon as it closes, so that its rows are written at once; a list of more
// than `denseRecords` billing records is not held as records but as where its arrays start in
// the document, and BillingRebuild builds its records again from those bytes, read once more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fault.h"
#include "platform.h"
#include "structs.h"
#include "structural_index.h"
#include "text_scan.h"

namespace vault2csv {

/// The most arrays and objects that may be open at one moment.
inline constexpr std::size_t kMaxNesting = 10000;

/// Where the grammar stands between two tokens, or inside one that a window's end has cut.
enum class GrammarPlace : unsigned char {
  BeginValue,         // a value must begin
  BeginValueOrClose,  // just inside an array: a value, or the bracket that closes it
  BeginKey,           // a member name must begin
  BeginKeyOrClose,    // just inside an object: a member name, or the brace that closes it
  AfterKey,           // after a member name: its colon
  AfterValue,         // after a value: what the innermost container, or the top level, allows
  InString,           // inside a string whose closing quotation mark has not come yet
  InScalar,           // inside a number or literal that may go on in the next window
};

/// Where a number or a literal stands, byte by byte.
enum class ScalarPlace : unsigned char {
  AfterMinus,         // right after a number's leading minus sign
  AfterZero,          // after an integer part that is a lone 0
  InInteger,          // among the digits of an integer part that begins with 1 to 9
  AfterPoint,         // right after the decimal point
  InFraction,         // among the digits after the decimal point
  AfterExponentMark,  // right after e or E
  AfterExponentSign,  // right after the exponent's sign
  InExponent,         // among the exponent's digits
  InLiteral,          // inside true, false or null (Literal, LiteralMatched)
  LiteralDone,        // after a literal's last letter: the next byte must end the value
};

/// Where a string cut by a window's end stands, byte by byte.
enum class StringPlace : unsigned char {
  Text,            // among its ordinary bytes
  AfterBackslash,  // right after a backslash
  InHexDigits,     // among the four digits of a \u escape (HexDigitsLeft of them to come)
};

/// What the vault's layout makes of the next value.
enum class ValueRole : unsigned char {
  Vault,           // the top-level value: the list of customer entries
  Customer,        // an element of the top-level array: a customer entry
  VaultId,         // the customer's vault ID: text
  MerchantList,    // the customer's merchant-defined values: a list
  MerchantValue,   // a merchant-defined value, or anything inside one: its numbers must fit
  BillingList,     // the customer's billing records: a list
  BillingRecord,   // an element of that list: a billing record
  BillingText,     // a text field of a billing record (Field)
  ShippingList,    // the customer's shipping records: a list
  ShippingRecord,  // an element of that list: a shipping record
  ShippingText,    // a text field of a shipping record (Field)
  Unmapped,        // a member that names no field, or anything inside a value that did not fit
};

/// What an open array or object is in the vault's layout.
enum class ContainerRole : unsigned char {
  Vault,
  Customer,
  MerchantList,
  BillingList,
  BillingRecord,
  ShippingList,
  ShippingRecord,
  Unmapped,          // only checked
  UnmappedMerchant,  // only checked, its numbers too: inside a merchant-defined value
};

/// The first value of the document that did not fit its place in the vault (mapping rule 8).
struct MappingFault {
  vault2csv::Fault Fault;   // "cannot decode <kind> at <path> into <target>"; none so far
  std::uint64_t Entry = 0;  // the entry of the top-level array that holds it (from 1); 0: none
  std::optional<std::string> VaultID;  // that entry's vault ID, once the entry has closed
};

/// How a walk over a window ended.
enum class WalkState : unsigned char {
  Going,      // the window is walked; the walk goes on with the next one
  Malformed,  // the document is not well-formed: Fault says how, and the walk stops there
  Complete,   // (FinishWalk) the document is one complete value
};

struct WalkStep {
  WalkState State = WalkState::Going;
  /// For Malformed: the fault line, and the document offset of the byte it names (the input's
  /// length for a fault of its end).
  vault2csv::Fault Fault{};
  std::uint64_t FaultAt = 0;
  /// The entry of the top-level array that holds the fault (from 1), or with After the one it
  /// follows (0: before the first); 0 and not After outside the top-level array.
  std::uint64_t Entry = 0;
  bool After = false;
  std::optional<std::string> VaultID{};  // the vault ID decoded before the fault in that entry
  /// onEntry asked to stop (in this window or an earlier one): no entry has been handed over
  /// since; the walk goes on checking the document.
  bool Stopped = false;
};

/// Receives each entry of the top-level array as it closes, with its number (from 1, counting
/// every element of the array, `{}` and null included); its texts are valid during the call.
/// Gives false to stop (memory ran out writing rows).
struct OnEntry {
  bool (*Call)(void* context, const CustomerEntry& entry, std::uint64_t number);
  void* Context;
};

/// An OnEntry that calls `f(entry, number)`, which must outlive it.
template <class F>
OnEntry EntryCallback(F& f) {
  return {[](void* context, const CustomerEntry& entry, std::uint64_t number) {
            return static_cast<bool>((*static_cast<F*>(context))(entry, number));
          },
          &f};
}

/// Everything the walk knows between two windows: plain data, copied or moved freely.
struct DocumentWalk {
  ScanKind Scan = ScanKind::Scalar;  // how strings are decoded: the caller's choice
  // The grammar.
  GrammarPlace Place = GrammarPlace::BeginValue;
  std::size_t Depth = 0;                                // the arrays and objects open
  std::uint64_t ObjectBits[kMaxNesting / 64 + 1] = {};  // bit d: the container at depth d is one
                                                        // object (else an array)
  // The token under way at a window's end.
  ScalarPlace Scalar = ScalarPlace::InInteger;
  unsigned char Literal = 0;         // 0 true, 1 false, 2 null
  unsigned char LiteralMatched = 0;  // its letters read
  StringPlace String = StringPlace::Text;
  unsigned char HexDigitsLeft = 0;
  bool StringIsName = false;    // the string is a member name
  bool Gathering = false;       // the token's bytes are gathered: a kept text's in Gathered, a
                                // member name's or a merchant-defined number's in Pending
  bool PendingTooLong = false;  // a member name gathered past any field name's length
  std::string Pending;
  // A kept text that spans windows, gathered in memory that grows without being copied; once
  // it is whole, it is held in HeldTexts while its entry lasts.
  platform::ByteBuffer Gathered;
  std::vector<platform::ByteBuffer> HeldTexts;
  std::string Scratch;  // a member name decoded for its lookup

  // The vault's layout.
  ValueRole Next = ValueRole::Vault;  // the role of the next value
  ContainerRole Roles[5] = {};        // of the containers at depths 1 to 4
  std::size_t UnmappedFrom = 0;       // the depth of the outermost container only checked
  ContainerRole UnmappedRole = ContainerRole::Unmapped;
  unsigned char Field = 0;               // the record's field of a BillingText or ShippingText
  unsigned char ExpectedFields[5] = {};  // by depth: the field the next member most likely names
  bool KeepString = false;               // the string value under way is kept
  std::size_t Position = 0;              // the next element's position in the billing list
  std::size_t CurrentRecord = 0;         // the billing record being decoded (kNoRecord: none)
  std::uint64_t ListStart = 0;           // where the billing array under way starts

  // The entries.
  CustomerEntry Entry;        // the entry being decoded
  std::uint64_t Entries = 0;  // the elements of the top-level array begun
  std::size_t DenseRecords = kDenseBillingRecords;
  bool Emitting = true;            // onEntry has not asked to stop
  bool CheckOnly = false;          // nothing of the entries is kept: the document is only checked
  bool OutOfMemory = false;        // memory ran out keeping an entry: CheckOnly from there on
  MappingFault FirstMapping;       // the first mapping fault so far
  std::uint64_t End = 0;           // the document offset after the last window walked
  std::optional<WalkStep> Halted;  // the fault the walk stopped at
  // A walk that is to end with the entry under way (one longer than a chunk) stops at the next
  // comma between two entries, and EntryEndCut is then the document offset after it.
  bool StopAfterEntry = false;
  std::uint64_t EntryEndCut = 0;
};

inline constexpr std::size_t kNoRecord = static_cast<std::size_t>(-1);

/// The walk at the start of a document: whitespace, then the top-level value.
/// Strings are decoded with `scan`.
DocumentWalk StartDocumentWalk(ScanKind scan, std::size_t denseRecords = kDenseBillingRecords);

/// The walk inside the top-level array, `origin` bytes into the document: just after its
/// opening bracket (`afterComma` false) or just after a comma between two entries, with
/// `entriesBefore` entries before. This is how a thread starts a run of whole entries.
DocumentWalk StartEntriesWalk(bool afterComma, std::uint64_t entriesBefore, std::uint64_t origin,
                              ScanKind scan, std::size_t denseRecords = kDenseBillingRecords);

/// Walks the whole `window`, which starts `origin` bytes into the document and follows the
/// window walked before, with its index built over exactly these bytes (its carry going on from
/// the window before). Calls onEntry as each entry of the top-level array closes. Stops at the
/// first fault, and gives the same fault again when called after it.
WalkStep WalkWindow(DocumentWalk& walk, std::string_view window, const WindowIndex& index,
                    std::uint64_t origin, OnEntry onEntry);

/// The input has ended after the windows walked: the fault of its end (the end reads as one
/// space), or Complete.
WalkStep FinishWalk(DocumentWalk& walk);

/// The same walk keeping nothing of the entries but their vault IDs (for the place of a fault):
/// no records, no billing texts, no merchant-defined numbers. It checks the document in the
/// memory of its state (after memory ran out, or to check a document before it is converted).
/// Entries are still counted, and mapping faults of kinds noted.
DocumentWalk CheckingOnly(DocumentWalk walk);

/// The records of a billing list that the entry did not hold (!entry.Dense), built again one at
/// a time from the bytes of its arrays, read once more (and known well-formed): for each
/// position, the elements at that position of each array, the oldest array first.
struct BillingRebuild {
  std::vector<std::uint64_t> Cursors;  // each array's next element: at the bracket or comma
                                       // before it (document offsets)
  std::size_t Next = 0;                // the position of the record under way
  std::size_t Length = 0;              // the records of the list
  std::size_t Array = 0;               // the array whose element the record takes next
  ScanKind Scan = ScanKind::Scalar;    // how its strings are decoded
  BillingRecord Record;
  TextStorage Storage;  // the record's texts
  // Where the elements of the record under way lie in the bytes given, each array's (offset and
  // size), and scratch room for the arrays' cursors.
  std::vector<std::pair<std::size_t, std::size_t>> Elements;
  std::vector<std::uint64_t> Ahead;
};

/// Strings are decoded with `scan`.
BillingRebuild StartBillingRebuild(const CustomerEntry& entry, ScanKind scan);

/// A step of the rebuild: a record (valid until the next step) and how many positions in a row,
/// from this one, it is the record of; or the document offset from which it needs bytes; or
/// neither once every record has been built.
struct RebuildStep {
  const BillingRecord* Record = nullptr;
  std::size_t Copies = 0;
  std::optional<std::uint64_t> NeedFrom{};
};

/// Builds the next record from `bytes`, which start `origin` bytes into the document. When the
/// bytes do not reach through the element it needs, it asks for bytes from NeedFrom: they must
/// start there or before, and reach further than those given before for the same offset.
RebuildStep NextRebuiltRecord(BillingRebuild& rebuild, std::string_view bytes,
                              std::uint64_t origin);

}  // namespace vault2csv
