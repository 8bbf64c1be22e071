// The customer vault as the converter holds it in memory: plain record types, no behaviour.
//
// Text fields are views. A string that needed no decoding points straight into the input
// document, and a decoded one points into the vault's own text storage, so a vault is valid
// only while the document bytes it was decoded from are alive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vault2csv {

/// The outcome of an operation that can fail: absent on success, else a one-line description.
using Fault = std::optional<std::string>;

struct TextStorage;

/// UTF-8 text, viewed in the input document or in a vault's text storage, in eight bytes: a
/// vault holds tens of millions of texts, most a few bytes long, so a text is its address and its
/// length packed in one word. User memory lies below 2^48 on the 64-bit processors this program
/// is built for, which leaves 16 bits for the length; a text of kLongText bytes or more has its
/// address and length kept in the vault's text storage, and the word points there. Texts are
/// made by MakeText and read as string views.
class Text {
 public:
  static constexpr std::size_t kLongText = 0xFFFF;

  constexpr Text() = default;

  std::string_view View() const {
    const char* address = reinterpret_cast<const char*>(packed_ & kAddressBits);
    std::size_t size = static_cast<std::size_t>(packed_ >> kSizeShift);
    if (size != kLongText) return {address, size};
    Long text;
    std::memcpy(&text, address, sizeof text);
    return {text.Data, text.Size};
  }
  operator std::string_view() const { return View(); }
  const char* data() const { return View().data(); }
  std::size_t size() const { return View().size(); }
  bool empty() const { return packed_ >> kSizeShift == 0; }

  friend bool operator==(Text a, std::string_view b) { return a.View() == b; }
  friend bool operator==(Text a, Text b) { return a.View() == b.View(); }
  friend Text MakeText(std::string_view view, TextStorage& storage);
  friend Text MakeLongText(std::string_view view, TextStorage& storage);

 private:
  static_assert(sizeof(void*) == 8, "texts pack a 48-bit address beside their length");
  static constexpr unsigned kSizeShift = 48;
  static constexpr std::uint64_t kAddressBits = (std::uint64_t{1} << kSizeShift) - 1;

  // Where a long text is.
  struct Long {
    const char* Data;
    std::size_t Size;
  };

  std::uint64_t packed_ = 0;
};

/// A list as the decoder keeps it: `Length` records are the list's content; the store behind
/// them may be longer and keeps records that a shorter array cut off, so that a later, longer
/// array for the same member gets them back.
template <class Record>
struct RecordList {
  std::vector<Record> Store;
  std::size_t Length = 0;
};

struct ShippingRecord {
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

struct BillingRecord {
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
  Text PaymentMethod;
  Text AccountNumber;
  Text AccountExpiration;
  Text Routing;
  Text CheckName;
  Text CheckAccountHolderType;
  Text CheckAccountType;
  Text CheckSecCode;
};

/// Every field of a billing record, in declaration order.
inline constexpr std::array<Text BillingRecord::*, 24> kBillingRecordFields = {
    &BillingRecord::ID,
    &BillingRecord::Priority,
    &BillingRecord::FirstName,
    &BillingRecord::LastName,
    &BillingRecord::Company,
    &BillingRecord::Email,
    &BillingRecord::Phone,
    &BillingRecord::Fax,
    &BillingRecord::Address1,
    &BillingRecord::Address2,
    &BillingRecord::City,
    &BillingRecord::State,
    &BillingRecord::PostalCode,
    &BillingRecord::Country,
    &BillingRecord::Updated,
    &BillingRecord::Created,
    &BillingRecord::PaymentMethod,
    &BillingRecord::AccountNumber,
    &BillingRecord::AccountExpiration,
    &BillingRecord::Routing,
    &BillingRecord::CheckName,
    &BillingRecord::CheckAccountHolderType,
    &BillingRecord::CheckAccountType,
    &BillingRecord::CheckSecCode,
};

/// Every field of a shipping record: the first sixteen of a billing record, named alike.
inline constexpr std::array<Text ShippingRecord::*, 16> kShippingRecordFields = {
    &ShippingRecord::ID,         &ShippingRecord::Priority, &ShippingRecord::FirstName,
    &ShippingRecord::LastName,   &ShippingRecord::Company,  &ShippingRecord::Email,
    &ShippingRecord::Phone,      &ShippingRecord::Fax,      &ShippingRecord::Address1,
    &ShippingRecord::Address2,   &ShippingRecord::City,     &ShippingRecord::State,
    &ShippingRecord::PostalCode, &ShippingRecord::Country,  &ShippingRecord::Updated,
    &ShippingRecord::Created,
};

/// A merchant-defined value: the JSON text of one element of a customer's merchant-defined
/// fields, exactly as the document writes it, nested values included; empty when the element is
/// null, or a number too large for a double, which holds no value. Nothing in the conversion
/// looks into these values, so they stay the text they came as instead of becoming a tree of
/// nodes that would cost many times the document's bytes.
struct MerchantDefinedValue {
  Text Source;
};

struct CustomerRecord {
  Text CustomerVaultID;
  RecordList<MerchantDefinedValue> MerchantDefinedFields;
  RecordList<BillingRecord> BillingRecords;
  RecordList<ShippingRecord> ShippingRecords;
};

/// Storage for decoded text that could not be a view into the document, and for where long
/// texts are: blocks that never move.
struct TextStorage {
  std::vector<std::unique_ptr<char[]>> Blocks;
  std::size_t BlockUsed = 0;
  std::size_t BlockCapacity = 0;
};

/// The text of a view of kLongText bytes or more: its address and length go into `storage`.
Text MakeLongText(std::string_view view, TextStorage& storage);

/// The text of `view`, whose bytes must outlive it; a long one takes a few bytes of `storage`.
inline Text MakeText(std::string_view view, TextStorage& storage) {
  if (view.size() >= Text::kLongText) return MakeLongText(view, storage);
  Text text;
  text.packed_ = std::uint64_t{view.size()} << Text::kSizeShift |
                 static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(view.data()));
  return text;
}

struct CustomerVault {
  RecordList<CustomerRecord> Customers;
  TextStorage Storage;
};

}  // namespace vault2csv
