// Decoding the customer entries of the vault document by the member-name mapping rules: each
// entry of the top-level array on its own, keeping what its rows need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fault.h"
#include "json_check.h"
#include "structs.h"
#include "text_scan.h"

namespace vault2csv {

/// The mapping fault of a document whose top-level value is no array, by the value's first
/// byte: null is an empty vault, and anything else does not fit the vault.
Fault TopLevelFault(char first);

struct EntryDecoding {
  std::size_t Length = kMalformed;  // the entry's bytes; kMalformed when `text` does not start
                                    // with a well-formed one
  vault2csv::Fault Fault;           // the first value in it that did not fit
};

/// Decodes, and checks on the way, the one element of the top-level array that starts at the
/// first byte of `text` (no whitespace before it), into `entry`. This is how a document read a
/// piece at a time is decoded: entry by entry, each with what follows it in memory. Every fault
/// is found in document order, as the mapping rules say, but of the entry only what its rows need
/// is kept, in memory in proportion to its bytes: its billing records as records while the list's
/// store holds at most `denseRecords`. Its texts view `text` or the entry's storage.
EntryDecoding DecodeCustomerEntry(std::string_view text, CustomerEntry& entry,
                                  ScanKind scan = BestScan(),
                                  std::size_t denseRecords = kDenseBillingRecords);

/// How far the decoding of an entry a member at a time has come (DecodeEntryMembers).
struct EntryMembers {
  bool Opened = false;        // past the entry's opening brace
  bool Closed = false;        // past its closing brace: the entry is decoded
  std::size_t Members = 0;    // the members decoded
  std::size_t NextField = 0;  // the field that the next member most likely names
  vault2csv::Fault Fault;     // the first value that did not fit, so far
};

/// Decodes an entry of the top-level array a run of whole members at a time, as its bytes pass
/// through memory, into `entry`: `text` begins at the entry's opening brace the first time (an
/// entry that is no object is not decoded so), and after that where the last call stopped.
/// Gives the bytes taken: whole members, each with the comma or closing brace after it. A
/// member that `text` cuts short (or a malformed one, which only the check tells apart) is left
/// out of `members`, and the call stops before it; the entry may hold part of it, which
/// decoding it whole sets again. Decoded texts view `text` until KeepEntryTexts.
std::size_t DecodeEntryMembers(std::string_view text, CustomerEntry& entry, EntryMembers& members,
                               ScanKind scan = BestScan(),
                               std::size_t denseRecords = kDenseBillingRecords);

/// Copies into the entry's storage each of its texts that views `bytes`, which may then go.
void KeepEntryTexts(CustomerEntry& entry, std::string_view bytes);

/// A run of entries passed at once: where the entry after them begins, and how many they were.
struct PassedEntries {
  std::size_t At = 0;
  std::size_t Count = 0;
};

/// Passes the entries of the top-level array that set nothing (`{}` or null: no rows, no
/// fault) from `at`, just after a comma of `text`, each with the comma after it. Gives where the
/// entry after them begins, just after the last such comma; `at` when there is none. Each entry
/// passed is whole as it stands, and so is its comma; an entry that `text` ends in or after,
/// or that something but a comma follows, is left to be taken as any entry is.
PassedEntries PassEmptyEntries(std::string_view text, std::size_t at, ScanKind scan = BestScan());

/// The entry's vault ID, when one was decoded (a copy: the entry's texts may view bytes that go).
inline std::optional<std::string> KnownVaultID(const CustomerEntry& entry) {
  if (entry.CustomerVaultID.empty()) return std::nullopt;
  return std::string(entry.CustomerVaultID.View());
}

/// One pass through the billing records of a decoded entry, a record at a time.
struct BillingRecordReader {
  std::size_t Next = 0;  // the position of the record to read next
  BillingRecord Record;  // a record built again
  TextStorage Storage;   // the texts decoded for it
};

/// A step through the billing records: a record, and how many records from there on are alike.
struct BillingStep {
  const BillingRecord* Record = nullptr;  // nothing once every record of the list has been read
  std::size_t Count = 0;                  // more than one only for a run of empty records
};

/// The entry's billing record at position `reader.Next`, and `reader.Next` moves on past it.
/// A record that the entry does not hold is built again from `text`, the bytes the entry was
/// decoded from (and which are trusted as checked): that uses up `entry.BillingArrays`, so a pass
/// starts from a new decoding. There, a run of records that set no field (`{}` or null, in a list
/// of one array) is one step. The record and its texts stay valid until the next call.
BillingStep NextBillingRecord(std::string_view text, CustomerEntry& entry,
                              BillingRecordReader& reader, ScanKind scan = BestScan());

}  // namespace vault2csv
