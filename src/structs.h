// The records of the customer vault as the converter holds them in memory: plain record types,
// no behaviour.
//
// Text fields are views. A string that needed no decoding points straight into the input
// document, and a decoded one points into the entry's own text storage, so a record is valid
// only while the document bytes it was decoded from are alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "text.h"

namespace vault2csv {

/// A list as the decoder keeps it: `Length` records are the list's content; the store behind
/// them may be longer and keeps records that a shorter array cut off, so that a later, longer
/// array for the same member gets them back.
template <class Record>
struct RecordList {
  std::vector<Record> Store;
  std::size_t Length = 0;
};

/// What billing and shipping records both hold: whom the record is for and where, and the
/// record's own ID, priority and dates.
struct ContactDetails {
  Text ID;
  Text Priority;
  Text FirstName;
  Text LastName;
  Text Company;
  Text Email;
  Text Phone;
  Text Fax;
  Text Address1;
  Text Address2;
  Text City;
  Text State;
  Text PostalCode;
  Text Country;
  Text Updated;
  Text Created;
};

struct ShippingRecord : ContactDetails {};

struct BillingRecord : ContactDetails {
  Text PaymentMethod;
  Text AccountNumber;
  Text AccountExpiration;
  Text Routing;
  Text CheckName;
  Text CheckAccountHolderType;
  Text CheckAccountType;
  Text CheckSecCode;
};

/// How many billing records a list of a customer entry may hold as records; a longer list
/// (beyond any real customer's) is kept as where its arrays start instead, and its records are
/// built again from them one at a time when its rows are written.
inline constexpr std::size_t kDenseBillingRecords = 4096;

/// Where an array of billing records lies in the document (offsets of its opening and closing
/// brackets), and how many elements it holds.
struct BillingArray {
  std::uint64_t Open = 0;
  std::uint64_t Close = 0;
  std::size_t Elements = 0;
};

/// One customer entry of a document read a piece at a time, held in memory in proportion to
/// its bytes: its vault ID and its billing records, or, for a list too long to hold as records,
/// where the records are written: they are then built again one at a time, from those bytes,
/// when the rows are written. Merchant-defined values and shipping records never reach the CSV
/// file and are not kept.
struct CustomerEntry {
  Text CustomerVaultID;
  /// Each array of billing records decoded since the list was last emptied, in document order:
  /// a record is what the elements at its position in these arrays make of it, the oldest first.
  std::vector<BillingArray> BillingArrays;
  std::size_t BillingLength = 0;             // the records in the list: the last array's elements
  RecordList<BillingRecord> BillingRecords;  // the records themselves, while Dense
  bool Dense = true;
  TextStorage Storage;
};

}  // namespace vault2csv
