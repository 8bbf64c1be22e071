// The vault's layout as the document walk meets it: what each value is for (its role), what an
// open array or object is, which member names name which field, and what a value does to the
// entry being decoded, by the mapping rules. The grammar (document_walk.cpp) calls these at the
// start of every value, at every member name, at every kept text and at every closing bracket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "document_walk.h"

namespace vault2csv::walk {

/// The kind of a value, from its first byte.
enum class ValueKind : unsigned char { Object, Array, String, Null, Bool, Number };

/// The role of the container open at `depth` (1 or more).
inline ContainerRole RoleAt(const DocumentWalk& w, std::size_t depth) {
  if (w.UnmappedFrom != 0 && depth >= w.UnmappedFrom) return w.UnmappedRole;
  return w.Roles[depth];
}

/// The role of an element of an array of `role`.
inline ValueRole ElementRole(ContainerRole role) {
  switch (role) {
    case ContainerRole::Vault:
      return ValueRole::Customer;
    case ContainerRole::MerchantList:
    case ContainerRole::UnmappedMerchant:
      return ValueRole::MerchantValue;
    case ContainerRole::BillingList:
      return ValueRole::BillingRecord;
    case ContainerRole::ShippingList:
      return ValueRole::ShippingRecord;
    default:
      return ValueRole::Unmapped;
  }
}

/// The role of a member's value in an object of `role` that holds no field.
inline ValueRole UnnamedRole(ContainerRole role) {
  return role == ContainerRole::UnmappedMerchant ? ValueRole::MerchantValue : ValueRole::Unmapped;
}

/// Whether the member names of an object of `role` are looked up.
inline bool NamesFields(ContainerRole role) {
  return role == ContainerRole::Customer || role == ContainerRole::BillingRecord ||
         role == ContainerRole::ShippingRecord;
}

/// A value of `kind` begins at document offset `at`, in the role w.Next: entries and records
/// are begun, a list is emptied by null, and a value that does not fit its role notes a mapping
/// fault. Gives the role of the container that the value opens, when it is an array or object.
/// For a string, sets w.KeepString when its text is kept (TakeText follows).
ContainerRole StartMappedValue(DocumentWalk& w, ValueKind kind, std::uint64_t at);
inline ContainerRole StartValue(DocumentWalk& w, ValueKind kind, std::uint64_t at) {
  w.KeepString = false;
  if (w.Next == ValueRole::Unmapped) return ContainerRole::Unmapped;  // most values of a vault
  if (w.Next == ValueRole::MerchantValue) return ContainerRole::UnmappedMerchant;
  return StartMappedValue(w, kind, at);
}

/// The member name `name` (decoded) of the object open at w.Depth, of `role`: sets w.Next
/// (and w.Field) for its value.
void TakeName(DocumentWalk& w, ContainerRole role, std::string_view name);

/// The text of a kept string value (StartValue set w.KeepString).
void TakeText(DocumentWalk& w, Text text);

/// A merchant-defined number: one that no double holds notes a mapping fault.
void TakeMerchantNumber(DocumentWalk& w, std::string_view number);

/// `count` elements of the array open at w.Depth, each an empty object or null, in the role
/// w.Next: counted as entries, or taken as billing records that set no field.
void TakeEmptyElements(DocumentWalk& w, std::size_t count);

/// Whether the entry holds anything to write: a billing record.
inline bool HasRows(const CustomerEntry& entry) {
  return entry.Dense ? entry.BillingRecords.Length != 0 : entry.BillingLength != 0;
}

/// The container of `role` closes (w.Depth is still its depth): a billing list's records are
/// counted.
void EndBillingList(DocumentWalk& w);
inline void EndContainer(DocumentWalk& w, ContainerRole role) {
  if (role == ContainerRole::BillingList && !w.CheckOnly) EndBillingList(w);
}

/// Memory ran out keeping part of the entries: from here on the walk keeps nothing and checks
/// the document alone, so that a malformed document is still told from one too large.
void GiveUpKeeping(DocumentWalk& w);

/// Empties the entry for the one to come, keeping the room of its stores.
void ResetEntry(CustomerEntry& entry);

/// Copies into the entry's storage each of its texts that views the bytes from `begin` to `end`,
/// which are about to go.
void KeepEntryTexts(CustomerEntry& entry, const char* begin, const char* end);

/// Whether the JSON number `text` has a nearest double.
bool FitsDouble(std::string_view text);

}  // namespace vault2csv::walk
