// The vault's layout as the document walk meets it: roles, member names, kept texts, billing
// lists and the mapping faults, by the mapping rules.
#include "walk_layout.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "member_names.h"
#include "record_fields.h"

namespace vault2csv::walk {
namespace {

constexpr auto kCustomerNames = IndexNames(kCustomerFields);
constexpr auto kBillingNames = IndexNames(kBillingFields);
constexpr auto kShippingNames = IndexNames(kShippingFields);

// What a value of each role must be, and how a mapping fault about it reads.
struct RoleRule {
  ValueKind Accepted;
  ContainerRole Opens;    // for an accepted array or object
  std::string_view Path;  // the member-name path, before a record's field
  const char* Target;
};

const RoleRule& RuleOf(ValueRole role) {
  static const RoleRule kRules[] = {
      {ValueKind::Array, ContainerRole::Vault, "", "the customer vault"},
      {ValueKind::Object, ContainerRole::Customer, "", "a customer record"},
      {ValueKind::String, ContainerRole::Unmapped, "customerVaultId", "text"},
      {ValueKind::Array, ContainerRole::MerchantList, "merchantDefinedFields",
       "a list of merchant-defined values"},
      {ValueKind::Null, ContainerRole::UnmappedMerchant, "merchantDefinedFields",
       "a double-precision number"},
      {ValueKind::Array, ContainerRole::BillingList, "billingRecords", "a list of billing records"},
      {ValueKind::Object, ContainerRole::BillingRecord, "billingRecords", "a billing record"},
      {ValueKind::String, ContainerRole::Unmapped, "billingRecords", "text"},
      {ValueKind::Array, ContainerRole::ShippingList, "shippingRecords",
       "a list of shipping records"},
      {ValueKind::Object, ContainerRole::ShippingRecord, "shippingRecords", "a shipping record"},
      {ValueKind::String, ContainerRole::Unmapped, "shippingRecords", "text"},
      {ValueKind::Null, ContainerRole::Unmapped, "", ""},
  };
  return kRules[static_cast<std::size_t>(role)];
}

const char* KindWord(ValueKind kind) {
  switch (kind) {
    case ValueKind::Object:
      return "object";
    case ValueKind::Array:
      return "array";
    case ValueKind::String:
      return "string";
    case ValueKind::Bool:
      return "bool";
    default:
      return "number";
  }
}

// Notes that a value of `kind` (a kind word) does not fit `role`, unless a fault came before.
void NoteFault(DocumentWalk& w, std::string_view kind, ValueRole role) {
  if (w.FirstMapping.Fault) return;
  const RoleRule& rule = RuleOf(role);
  std::string text = "cannot decode ";
  text += kind;
  if (!rule.Path.empty()) {
    text += " at ";
    text += rule.Path;
    if (role == ValueRole::BillingText) {
      text += '.';
      text += kBillingFields[w.Field].Name;
    } else if (role == ValueRole::ShippingText) {
      text += '.';
      text += kShippingFields[w.Field].Name;
    }
  }
  text += " into ";
  text += rule.Target;
  w.FirstMapping.Fault = std::move(text);
  // The entry it lies in, unless it is the top-level value itself.
  w.FirstMapping.Entry = role == ValueRole::Vault ? 0 : w.Entries;
}

// Makes room for one more record in a list's store. Most lists hold one to three records: those
// grow one record at a time rather than doubling.
void Grow(std::vector<BillingRecord>& store) {
  std::size_t size = store.size();
  store.reserve(size < 4 ? size + 1 : 2 * size);
}

// An element of the billing list begins: its record, at the list's next position, is the one
// its members go to, while the list is held as records.
void BeginBillingElement(DocumentWalk& w) {
  CustomerEntry& entry = w.Entry;
  const std::size_t position = w.Position++;
  if (entry.Dense && position >= w.DenseRecords) {
    entry.Dense = false;  // from here on the records are built again from the arrays
    entry.BillingRecords = {};
  }
  if (!entry.Dense) {
    w.CurrentRecord = kNoRecord;
    return;
  }
  RecordList<BillingRecord>& list = entry.BillingRecords;
  if (position == list.Store.size()) {
    if (list.Store.size() == list.Store.capacity()) Grow(list.Store);
    list.Store.emplace_back();
  }
  if (list.Length < position + 1) list.Length = position + 1;
  w.CurrentRecord = position;
}

// The billing list is emptied (null, or an array without elements).
void EmptyBillingList(CustomerEntry& entry) {
  entry.BillingRecords = {};
  entry.BillingArrays.clear();
  entry.BillingLength = 0;
}

// A copy in `storage` of `text` when it views bytes from `begin` to `end`.
void KeepText(Text& text, const char* begin, const char* end, TextStorage& storage) {
  std::string_view view = text.View();
  auto at = reinterpret_cast<std::uintptr_t>(view.data());
  if (view.empty() || at < reinterpret_cast<std::uintptr_t>(begin) ||
      at >= reinterpret_cast<std::uintptr_t>(end))
    return;
  char* copy = AllocateText(storage, view.size());
  std::memcpy(copy, view.data(), view.size());
  text = MakeText({copy, view.size()}, storage);
}

// The digits of the point half-way between the largest double and 2^1024: a number of that
// magnitude or more rounds to no double.
constexpr std::string_view kOverflowDigits =
    "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797"
    "75872070963302864166928879109465555478519404026306574886715058206819089020007083836762738548"
    "45817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711"
    "559699508093042880177904174497792";

}  // namespace

ContainerRole StartMappedValue(DocumentWalk& w, ValueKind kind, std::uint64_t at) {
  const ValueRole role = w.Next;
  switch (role) {
    case ValueRole::Customer:
      ++w.Entries;
      ResetEntry(w.Entry);
      w.HeldTexts.clear();
      break;
    case ValueRole::BillingRecord:
      w.CurrentRecord = kNoRecord;
      if (!w.CheckOnly) {
        try {
          BeginBillingElement(w);
        } catch (const std::bad_alloc&) {
          GiveUpKeeping(w);
        }
      }
      break;
    default:
      break;
  }
  const RoleRule& rule = RuleOf(role);
  if (kind == rule.Accepted) {
    if (kind == ValueKind::String) {
      // A walk that only checks still keeps the vault ID, for the place of a fault.
      w.KeepString = role == ValueRole::VaultId
                         ? !w.OutOfMemory
                         : !w.CheckOnly && role == ValueRole::BillingText &&
                               w.CurrentRecord != kNoRecord && HasCsvColumn(w.Field);
    } else if (rule.Opens == ContainerRole::BillingList) {
      w.Position = 0;
      w.ListStart = at;
    }
    return rule.Opens;
  }
  if (kind == ValueKind::Null) {
    if (role == ValueRole::BillingList) EmptyBillingList(w.Entry);
  } else {
    NoteFault(w, KindWord(kind), role);
  }
  return ContainerRole::Unmapped;
}

void TakeName(DocumentWalk& w, ContainerRole role, std::string_view name) {
  // Members of one export come in one order: the field after the last one is tried first.
  auto find = [&](const auto& names) {
    unsigned char& next = w.ExpectedFields[w.Depth];
    const std::size_t expected = next;
    int field = -1;
    if (expected < names.Names.size() && names.Names[expected].size() == name.size() &&
        SameBytes(names.Names[expected].data(), name.data(), name.size())) {
      field = static_cast<int>(expected);
    } else {
      field = FindField(name, names);
    }
    next = static_cast<unsigned char>(field + 1);
    return field;
  };
  if (role == ContainerRole::Customer) {
    const int field = find(kCustomerNames);
    if (field < 0) {
      w.Next = ValueRole::Unmapped;
      return;
    }
    switch (kCustomerFields[static_cast<std::size_t>(field)].Part) {
      case CustomerPart::VaultID:
        w.Next = ValueRole::VaultId;
        break;
      case CustomerPart::MerchantDefinedFields:
        w.Next = ValueRole::MerchantList;
        break;
      case CustomerPart::BillingRecords:
        w.Next = ValueRole::BillingList;
        break;
      case CustomerPart::ShippingRecords:
        w.Next = ValueRole::ShippingList;
        break;
    }
    return;
  }
  const bool billing = role == ContainerRole::BillingRecord;
  const int field = billing ? find(kBillingNames) : find(kShippingNames);
  if (field < 0) {
    w.Next = ValueRole::Unmapped;
    return;
  }
  w.Field = static_cast<unsigned char>(field);
  w.Next = billing ? ValueRole::BillingText : ValueRole::ShippingText;
}

void TakeText(DocumentWalk& w, Text text) {
  if (w.Next == ValueRole::VaultId) {
    w.Entry.CustomerVaultID = text;
  } else {
    w.Entry.BillingRecords.Store[w.CurrentRecord].*kBillingFields[w.Field].Member = text;
  }
}

void TakeMerchantNumber(DocumentWalk& w, std::string_view number) {
  if (w.FirstMapping.Fault || FitsDouble(number)) return;
  NoteFault(w, "number " + std::string(number), ValueRole::MerchantValue);
}

void TakeEmptyElements(DocumentWalk& w, std::size_t count) {
  if (w.Next == ValueRole::Customer) {
    w.Entries += count;
    ResetEntry(w.Entry);
  } else if (w.Next == ValueRole::BillingRecord && !w.CheckOnly) {
    // The first ones may still be held as records; past those only their count matters.
    try {
      for (; count > 0 && w.Entry.Dense; --count) BeginBillingElement(w);
    } catch (const std::bad_alloc&) {
      GiveUpKeeping(w);
    }
    w.Position += count;
    w.CurrentRecord = kNoRecord;
  }
}

void EndBillingList(DocumentWalk& w) {
  CustomerEntry& entry = w.Entry;
  const std::size_t count = w.Position;
  if (count == 0) {
    EmptyBillingList(entry);
    return;
  }
  if (entry.Dense) entry.BillingRecords.Length = count;
  try {
    entry.BillingArrays.push_back(static_cast<std::size_t>(w.ListStart));
  } catch (const std::bad_alloc&) {
    GiveUpKeeping(w);
  }
  entry.BillingLength = count;
}

void GiveUpKeeping(DocumentWalk& w) {
  w.OutOfMemory = true;
  w.CheckOnly = true;
  w.Emitting = false;
  w.KeepString = false;
  w.Gathering = false;
  w.CurrentRecord = kNoRecord;
  ResetEntry(w.Entry);
  w.HeldTexts.clear();
  w.Gathered = {};
}

void ResetEntry(CustomerEntry& entry) {
  entry.CustomerVaultID = {};
  entry.BillingArrays.clear();
  entry.BillingLength = 0;
  entry.BillingRecords.Store.clear();  // its room stays for the next entry's records
  entry.BillingRecords.Length = 0;
  entry.Dense = true;
  if (!entry.Storage.Blocks.empty()) ReuseStorage(entry.Storage);
}

void KeepEntryTexts(CustomerEntry& entry, const char* begin, const char* end) {
  KeepText(entry.CustomerVaultID, begin, end, entry.Storage);
  for (BillingRecord& record : entry.BillingRecords.Store)
    for (const TextField<BillingRecord>& field : kBillingFields)
      KeepText(record.*field.Member, begin, end, entry.Storage);
}

bool FitsDouble(std::string_view text) {
  auto digitsFrom = [&](std::size_t i) {
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i;
  };
  // The number is 0.<significant digits> times ten to the power `magnitude`: where its integer
  // part, its fraction and its first significant digit are.
  const std::size_t integerStart = text[0] == '-' ? 1 : 0;
  const std::size_t integerEnd = digitsFrom(integerStart);
  std::size_t fractionStart = integerEnd, fractionEnd = integerEnd;
  if (integerEnd < text.size() && text[integerEnd] == '.')
    fractionEnd = digitsFrom(fractionStart = integerEnd + 1);
  std::size_t first = integerStart;
  while (first < integerEnd && text[first] == '0') ++first;
  long long magnitude = static_cast<long long>(integerEnd - first);
  if (first == integerEnd) {
    first = fractionStart;
    while (first < fractionEnd && text[first] == '0') ++first;
    if (first == fractionEnd) return true;  // zero
    magnitude = -static_cast<long long>(first - fractionStart);
  }
  std::size_t i = fractionEnd;
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    for (; i < text.size(); ++i)
      if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    if (negative) exponent = -exponent;
  }
  magnitude += exponent;
  const auto overflowMagnitude = static_cast<long long>(kOverflowDigits.size());
  if (magnitude != overflowMagnitude) return magnitude < overflowMagnitude;
  // As large as the limit's digits: the significant digits, up to one more than the limit's,
  // trailing zeros left out, decide.
  std::string digits;
  for (i = first; i < fractionEnd && digits.size() <= kOverflowDigits.size(); ++i)
    if (i != integerEnd) digits += text[i];
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits < kOverflowDigits;
}

}  // namespace vault2csv::walk
