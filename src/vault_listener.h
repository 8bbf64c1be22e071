// The vault's layout as a listener of the JSON grammar (json_grammar.h): what each value is for
// (its role), which member names name which field, what a value does to the customer entry being
// decoded, and the mapping faults, by the mapping rules. Each entry of the top-level array is
// handed on as it closes; what nothing keeps (merchant-defined values, members that name no
// field, a value that does not fit its place) the grammar only checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault.h"
#include "json_grammar.h"
#include "member_names.h"
#include "platform.h"
#include "record_fields.h"
#include "structs.h"
#include "text_scan.h"

namespace vault2csv {

/// What the vault's layout makes of the next value.
enum class ValueRole : unsigned char {
  Vault,           // the top-level value: the list of customer entries
  Customer,        // an element of the top-level array: a customer entry
  VaultId,         // the customer's vault ID: text
  MerchantList,    // the customer's merchant-defined values: a list
  MerchantValue,   // a merchant-defined value: its numbers must fit a double
  BillingList,     // the customer's billing records: a list
  BillingRecord,   // an element of that list: a billing record
  BillingText,     // a text field of a billing record (Field)
  ShippingList,    // the customer's shipping records: a list
  ShippingRecord,  // an element of that list: a shipping record
  ShippingText,    // a text field of a shipping record (Field)
  Unmapped,        // a member that names no field: only checked
};

/// What an array or object listened to is in the vault's layout.
enum class ContainerRole : unsigned char {
  Vault,
  Customer,
  MerchantList,
  BillingList,
  BillingRecord,
  ShippingList,
  ShippingRecord,
};

/// The first value of the document that did not fit its place in the vault.
struct MappingFault {
  vault2csv::Fault Fault;   // "cannot decode <kind> at <path> into <target>"; none so far
  std::uint64_t Entry = 0;  // the entry of the top-level array that holds it (from 1); 0: none
  std::optional<std::string> VaultID;  // that entry's vault ID, once the entry has closed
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

inline constexpr std::size_t kNoRecord = static_cast<std::size_t>(-1);

/// The vault's layout between two windows, and the listener's calls (json_grammar.h says when
/// the grammar makes each).
struct VaultListener {
  ScanKind Scan = ScanKind::Scalar;  // how strings are decoded
  std::size_t DenseRecords = kDenseBillingRecords;
  OnEntry Emit{};  // where entries go, for the window under way

  // Where the layout stands: the role of the next value, and of each container listened to
  // (mapped containers lie at most four deep: the vault, a customer, a list, a record).
  ValueRole Next = ValueRole::Vault;
  ContainerRole Roles[5] = {};
  std::size_t Depth = 0;                  // the containers listened to that are open
  unsigned char Field = 0;                // the record's field of a BillingText or ShippingText
  unsigned char ExpectedFields[5] = {};   // by depth: the field the next member most likely names
  std::size_t Position = 0;               // the next element's position in the billing list
  std::size_t CurrentRecord = kNoRecord;  // the billing record being decoded
  std::uint64_t ListStart = 0;            // where the billing array under way starts

  // The entries.
  CustomerEntry Entry;        // the entry being decoded
  std::uint64_t Entries = 0;  // the elements of the top-level array begun
  bool Emitting = true;       // Emit has not asked to stop
  bool CheckOnly = false;     // nothing of the entries is kept but their vault IDs
  bool OutOfMemory = false;   // memory ran out keeping an entry: CheckOnly from there on
  MappingFault FirstMapping;  // the first mapping fault so far
  // A kept text that spans windows, gathered in memory that grows without being copied; once
  // it is whole, it is held in HeldTexts while its entry lasts.
  platform::ByteBuffer Gathered;
  std::vector<platform::ByteBuffer> HeldTexts;
  std::string Scratch;  // a member name decoded for its lookup
  // A walk that is to end with the entry under way (one longer than a chunk) stops at the next
  // comma between two entries, and EntryEndCut is then the document offset after it.
  bool StopAfterEntry = false;
  std::uint64_t EntryEndCut = 0;

  // The grammar's calls. The common cases are taken here, in line: a record's member that names
  // the field after the one before, and a plain string value.
  grammar::Container Open(bool object, std::uint64_t at);
  void Empty(bool object, std::uint64_t at) {
    switch (Next) {
      case ValueRole::Unmapped:
      case ValueRole::MerchantValue:
        return;  // a member's value only checked, or a merchant-defined value: nothing to do
      case ValueRole::Customer:
        if (!object) break;
        ++Entries;  // an entry with nothing in it, and nothing to write
        return;
      case ValueRole::BillingRecord:
        if (object) BeginValue(ValueRole::BillingRecord);  // a record with no field set
        if (object) return;
        break;
      case ValueRole::ShippingRecord:
        if (object) return;
        break;
      default:
        break;
    }
    if (Open(object, at) == grammar::Container::Listen) {
      Close(at + 1);
    } else {
      CheckedDone();
    }
  }
  void Close(std::uint64_t at);
  void Name(std::string_view content, bool plain, bool tooLong) {
    const ContainerRole role = Roles[Depth];
    const std::size_t expected = ExpectedFields[Depth];
    const std::size_t fields = role == ContainerRole::BillingRecord    ? kBillingFields.size()
                               : role == ContainerRole::ShippingRecord ? kShippingFields.size()
                                                                       : 0;
    if (plain && expected < fields && kBillingFields[expected].Name.size() == content.size() &&
        SameBytes(kBillingFields[expected].Name.data(), content.data(), content.size())) {
      ExpectedFields[Depth] = static_cast<unsigned char>(expected + 1);
      Field = static_cast<unsigned char>(expected);
      Next =
          role == ContainerRole::BillingRecord ? ValueRole::BillingText : ValueRole::ShippingText;
      return;
    }
    FindName(content, plain, tooLong);
  }
  bool KeepsString() const {
    if (Next == ValueRole::VaultId) return !OutOfMemory;
    return Next == ValueRole::BillingText && CurrentRecord != kNoRecord && KeepsField();
  }
  bool String(std::string_view content, bool plain) {
    switch (Next) {
      case ValueRole::BillingText:
        if (!plain || content.size() >= Text::kLongText) break;
        if (CurrentRecord != kNoRecord && KeepsField())
          Entry.BillingRecords.Store[CurrentRecord].*kBillingFields[Field].Member =
              MakeText(content, Entry.Storage);
        return true;  // a record's member: nothing more to do
      case ValueRole::ShippingText:
      case ValueRole::Unmapped:
      case ValueRole::MerchantValue:
        return true;  // in a record, or a merchant-defined value: nothing more to do
      default:
        break;
    }
    return TakeString(content, plain);
  }
  void StringPiece(std::string_view bytes);
  void LongString();
  bool WantsNumberText() const { return Next == ValueRole::MerchantValue && !CheckOnly; }
  void Number(std::string_view text);
  void Literal(bool null);
  void CheckedDone() { ValueDone(); }
  bool StopAtComma(std::uint64_t after) {
    if (!StopAfterEntry) return false;
    EntryEndCut = after;
    return true;
  }
  /// A merchant-defined number, inside a value only checked or not: one that no double holds
  /// notes a mapping fault.
  void CheckedNumber(std::string_view text);

 private:
  bool KeepsField() const { return !CheckOnly && HasCsvColumn(Field); }
  void FindName(std::string_view content, bool plain, bool tooLong);
  bool TakeString(std::string_view content, bool plain);
  void ValueDone();
  void BeginValue(ValueRole role);
  void NoteFault(std::string_view kind, ValueRole role);
  void KeepText(Text text);
  void EmitEntry();
  void EndBillingList(std::uint64_t close);
};

/// Memory ran out keeping part of the entries: from here on the walk keeps nothing and checks
/// the document alone, so that a malformed document is still told from one too large.
void GiveUpKeeping(VaultListener& v);

/// Empties the entry for the one to come, keeping the room of its stores.
void ResetEntry(CustomerEntry& entry);

/// Copies into the entry's storage each of its texts that views the bytes from `begin` to `end`,
/// which are about to go.
void KeepEntryTexts(CustomerEntry& entry, const char* begin, const char* end);

/// Whether the entry holds anything to write: a billing record.
inline bool HasRows(const CustomerEntry& entry) {
  return entry.Dense ? entry.BillingRecords.Length != 0 : entry.BillingLength != 0;
}

/// Whether the JSON number `text` has a nearest double.
bool FitsDouble(std::string_view text);

}  // namespace vault2csv
