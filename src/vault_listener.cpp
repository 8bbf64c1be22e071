// The vault's layout as the grammar's listener: roles, member names, kept texts, billing lists
// and the mapping faults, by the mapping rules.
#include "vault_listener.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string>

#include "json_strings.h"
#include "member_names.h"
#include "record_fields.h"

namespace vault2csv {
namespace {

constexpr auto kCustomerNames = IndexNames(kCustomerFields);
constexpr auto kBillingNames = IndexNames(kBillingFields);
constexpr auto kShippingNames = IndexNames(kShippingFields);

// The kind of a value, from its first byte.
enum class ValueKind : unsigned char { Object, Array, String, Null, Bool, Number };

// What a value of each role must be, and how a mapping fault about it reads.
struct RoleRule {
  ValueKind Accepted;
  ContainerRole Opens;    // for an accepted array or object
  std::string_view Path;  // the member-name path, before a record's field
  const char* Target;
};

constexpr RoleRule kRules[] = {
    {ValueKind::Array, ContainerRole::Vault, "", "the customer vault"},
    {ValueKind::Object, ContainerRole::Customer, "", "a customer record"},
    {ValueKind::String, ContainerRole::Vault, "customerVaultId", "text"},
    {ValueKind::Array, ContainerRole::MerchantList, "merchantDefinedFields",
     "a list of merchant-defined values"},
    {ValueKind::Null, ContainerRole::Vault, "merchantDefinedFields", "a double-precision number"},
    {ValueKind::Array, ContainerRole::BillingList, "billingRecords", "a list of billing records"},
    {ValueKind::Object, ContainerRole::BillingRecord, "billingRecords", "a billing record"},
    {ValueKind::String, ContainerRole::Vault, "billingRecords", "text"},
    {ValueKind::Array, ContainerRole::ShippingList, "shippingRecords",
     "a list of shipping records"},
    {ValueKind::Object, ContainerRole::ShippingRecord, "shippingRecords", "a shipping record"},
    {ValueKind::String, ContainerRole::Vault, "shippingRecords", "text"},
    {ValueKind::Null, ContainerRole::Vault, "", ""},
};

const RoleRule& RuleOf(ValueRole role) { return kRules[static_cast<std::size_t>(role)]; }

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

// Whether a value in `role` is only checked, whatever its kind.
bool OnlyChecked(ValueRole role) {
  return role == ValueRole::Unmapped || role == ValueRole::MerchantValue;
}

// The role of an element of an array of `role`.
ValueRole ElementRole(ContainerRole role) {
  switch (role) {
    case ContainerRole::Vault:
      return ValueRole::Customer;
    case ContainerRole::MerchantList:
      return ValueRole::MerchantValue;
    case ContainerRole::BillingList:
      return ValueRole::BillingRecord;
    case ContainerRole::ShippingList:
      return ValueRole::ShippingRecord;
    default:
      return ValueRole::Unmapped;
  }
}

bool IsArray(ContainerRole role) {
  return role == ContainerRole::Vault || role == ContainerRole::MerchantList ||
         role == ContainerRole::BillingList || role == ContainerRole::ShippingList;
}

// Makes room for one more record in a list's store. Most lists hold one to three records: those
// grow one record at a time rather than doubling.
void Grow(std::vector<BillingRecord>& store) {
  std::size_t size = store.size();
  store.reserve(size < 4 ? size + 1 : 2 * size);
}

// The billing list is emptied (null, or an array without elements).
void EmptyBillingList(CustomerEntry& entry) {
  entry.BillingRecords = {};
  entry.BillingArrays.clear();
  entry.BillingLength = 0;
}

// A copy in `storage` of `text` when it views bytes from `begin` to `end`.
void CopyIfViewing(Text& text, const char* begin, const char* end, TextStorage& storage) {
  std::string_view view = text.View();
  auto at = reinterpret_cast<std::uintptr_t>(view.data());
  if (view.empty() || at < reinterpret_cast<std::uintptr_t>(begin) ||
      at >= reinterpret_cast<std::uintptr_t>(end))
    return;
  char* copy = AllocateText(storage, view.size());
  std::memcpy(copy, view.data(), view.size());
  text = MakeText({copy, view.size()}, storage);
}

// A number without an exponent and shorter than this is below 10^308, and fits a double.
constexpr std::size_t kShortNumber = 300;

// The digits of the point half-way between the largest double and 2^1024: a number of that
// magnitude or more rounds to no double.
constexpr std::string_view kOverflowDigits =
    "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797"
    "75872070963302864166928879109465555478519404026306574886715058206819089020007083836762738548"
    "45817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711"
    "559699508093042880177904174497792";

}  // namespace

grammar::Container VaultListener::Open(bool object, std::uint64_t at) {
  const ValueRole role = Next;
  if (role == ValueRole::Unmapped) return grammar::Container::Check;
  if (role == ValueRole::MerchantValue)
    return CheckOnly ? grammar::Container::Check : grammar::Container::CheckNumbers;
  BeginValue(role);
  const ValueKind kind = object ? ValueKind::Object : ValueKind::Array;
  const RoleRule& rule = RuleOf(role);
  if (kind != rule.Accepted) {
    NoteFault(KindWord(kind), role);
    return grammar::Container::Check;
  }
  if (rule.Opens == ContainerRole::BillingList) {
    Position = 0;
    ListStart = at;
  }
  Roles[++Depth] = rule.Opens;
  if (object) {
    ExpectedFields[Depth] = 0;
  } else {
    Next = ElementRole(rule.Opens);
  }
  return grammar::Container::Listen;
}

void VaultListener::Close(std::uint64_t at) {
  if (Roles[Depth] == ContainerRole::BillingList && !CheckOnly) EndBillingList(at);
  --Depth;
  ValueDone();
}

void VaultListener::FindName(std::string_view content, bool plain, bool tooLong) {
  if (tooLong) {
    Next = ValueRole::Unmapped;
    return;
  }
  if (!plain) {
    Scratch.clear();
    AppendDecodedString(content, Scratch, Scan);
    content = Scratch;
  }
  // Members of one export come in one order: the field after the last one is tried first.
  auto find = [&](const auto& names) {
    unsigned char& next = ExpectedFields[Depth];
    const std::size_t expected = next;
    int field = -1;
    if (expected < names.Names.size() && names.Names[expected].size() == content.size() &&
        SameBytes(names.Names[expected].data(), content.data(), content.size())) {
      field = static_cast<int>(expected);
    } else {
      field = FindField(content, names);
    }
    next = static_cast<unsigned char>(field + 1);
    return field;
  };
  const ContainerRole role = Roles[Depth];
  if (role == ContainerRole::Customer) {
    const int field = find(kCustomerNames);
    if (field < 0) {
      Next = ValueRole::Unmapped;
      return;
    }
    switch (kCustomerFields[static_cast<std::size_t>(field)].Part) {
      case CustomerPart::VaultID:
        Next = ValueRole::VaultId;
        break;
      case CustomerPart::MerchantDefinedFields:
        Next = ValueRole::MerchantList;
        break;
      case CustomerPart::BillingRecords:
        Next = ValueRole::BillingList;
        break;
      case CustomerPart::ShippingRecords:
        Next = ValueRole::ShippingList;
        break;
    }
    return;
  }
  const bool billing = role == ContainerRole::BillingRecord;
  const int field = billing ? find(kBillingNames) : find(kShippingNames);
  if (field < 0) {
    Next = ValueRole::Unmapped;
    return;
  }
  Field = static_cast<unsigned char>(field);
  Next = billing ? ValueRole::BillingText : ValueRole::ShippingText;
}

bool VaultListener::TakeString(std::string_view content, bool plain) {
  const ValueRole role = Next;
  if (!OnlyChecked(role)) {
    BeginValue(role);
    if (RuleOf(role).Accepted != ValueKind::String) {
      NoteFault("string", role);
    } else if (KeepsString()) {
      try {
        std::optional<Text> text = plain ? MakeText(content, Entry.Storage)
                                         : DecodeCheckedString(content, Entry.Storage, Scan);
        if (!text) return false;
        KeepText(*text);
      } catch (const std::bad_alloc&) {
        GiveUpKeeping(*this);
      }
    }
  }
  ValueDone();
  return true;
}

void VaultListener::StringPiece(std::string_view bytes) {
  if (OutOfMemory || bytes.empty()) return;
  platform::ByteBuffer& gathered = Gathered;
  // Its room doubles, in powers of two: a text of 60 MB takes 64 MiB wherever it begins.
  if (gathered.Capacity - gathered.Size < bytes.size() &&
      !platform::Reserve(gathered, std::bit_ceil(gathered.Size + bytes.size()))) {
    GiveUpKeeping(*this);  // a kept text longer than memory
    return;
  }
  std::memcpy(gathered.Data.get() + gathered.Size, bytes.data(), bytes.size());
  gathered.Size += bytes.size();
}

void VaultListener::LongString() {
  const ValueRole role = Next;
  BeginValue(role);
  if (KeepsString()) {
    try {
      const std::string_view content = platform::View(Gathered);
      Text text = DecodeCheckedString(content, Entry.Storage, Scan).value_or(Text{});
      // A text that needed no decoding is held where it was gathered.
      if (!text.empty() && text.View().data() == content.data())
        HeldTexts.push_back(std::move(Gathered));
      KeepText(text);
    } catch (const std::bad_alloc&) {
      GiveUpKeeping(*this);
    }
  }
  Gathered = {};
  ValueDone();
}

void VaultListener::Number(std::string_view text) {
  const ValueRole role = Next;
  if (role == ValueRole::MerchantValue) {
    if (!text.empty()) CheckedNumber(text);
  } else if (role != ValueRole::Unmapped) {
    BeginValue(role);
    NoteFault("number", role);
  }
  ValueDone();
}

void VaultListener::Literal(bool null) {
  const ValueRole role = Next;
  if (!OnlyChecked(role)) {
    BeginValue(role);
    if (!null) {
      NoteFault("bool", role);
    } else if (role == ValueRole::BillingList && !CheckOnly) {
      EmptyBillingList(Entry);
    }
  }
  ValueDone();
}

void VaultListener::CheckedNumber(std::string_view text) {
  if (FirstMapping.Fault) return;
  // Digits with a sign or a point, and no exponent, below 10^308, fit a double.
  if (text.size() < kShortNumber &&
      std::none_of(text.begin(), text.end(), [](char c) { return (c | 0x20) == 'e'; }))
    return;
  try {
    if (!FitsDouble(text)) NoteFault("number " + std::string(text), ValueRole::MerchantValue);
  } catch (const std::bad_alloc&) {
    GiveUpKeeping(*this);
  }
}

// A value has ended: an entry of the top-level array goes on, and the next element of an array
// takes its role.
void VaultListener::ValueDone() {
  if (Depth == 0) return;
  const ContainerRole role = Roles[Depth];
  if (!IsArray(role)) return;
  if (Depth == 1) EmitEntry();
  Next = ElementRole(role);
}

// A value in `role` begins: an entry or a billing record is begun.
void VaultListener::BeginValue(ValueRole role) {
  if (role == ValueRole::Customer) {
    ++Entries;
    ResetEntry(Entry);
    HeldTexts.clear();
  } else if (role == ValueRole::BillingRecord) {
    CurrentRecord = kNoRecord;
    if (CheckOnly) return;
    CustomerEntry& entry = Entry;
    const std::size_t position = Position++;
    if (entry.Dense && position >= DenseRecords) {
      entry.Dense = false;  // from here on the records are built again from the arrays
      entry.BillingRecords = {};
    }
    if (!entry.Dense) return;
    RecordList<BillingRecord>& list = entry.BillingRecords;
    try {
      if (position == list.Store.size()) {
        if (list.Store.size() == list.Store.capacity()) Grow(list.Store);
        list.Store.emplace_back();
      }
    } catch (const std::bad_alloc&) {
      GiveUpKeeping(*this);
      return;
    }
    if (list.Length < position + 1) list.Length = position + 1;
    CurrentRecord = position;
  }
}

// Notes that a value of `kind` (a kind word) does not fit `role`, unless a fault came before.
void VaultListener::NoteFault(std::string_view kind, ValueRole role) {
  if (FirstMapping.Fault) return;
  const RoleRule& rule = RuleOf(role);
  std::string text = "cannot decode ";
  text += kind;
  if (!rule.Path.empty()) {
    text += " at ";
    text += rule.Path;
    if (role == ValueRole::BillingText) {
      text += '.';
      text += kBillingFields[Field].Name;
    } else if (role == ValueRole::ShippingText) {
      text += '.';
      text += kShippingFields[Field].Name;
    }
  }
  text += " into ";
  text += rule.Target;
  FirstMapping.Fault = std::move(text);
  // The entry it lies in, unless it is the top-level value itself.
  FirstMapping.Entry = role == ValueRole::Vault ? 0 : Entries;
}

// The text of a kept string value.
void VaultListener::KeepText(Text text) {
  if (Next == ValueRole::VaultId) {
    Entry.CustomerVaultID = text;
  } else {
    Entry.BillingRecords.Store[CurrentRecord].*kBillingFields[Field].Member = text;
  }
}

// An entry of the top-level array is complete: its mapping fault learns its vault ID, and it
// goes on when it holds anything to write.
void VaultListener::EmitEntry() {
  if (FirstMapping.Fault && FirstMapping.Entry == Entries && !Entry.CustomerVaultID.empty())
    FirstMapping.VaultID = std::string(Entry.CustomerVaultID.View());
  if (Emitting && HasRows(Entry) && !Emit.Call(Emit.Context, Entry, Entries)) Emitting = false;
}

// The billing list closes at `close`: its records are counted, and where its array lies is kept.
void VaultListener::EndBillingList(std::uint64_t close) {
  CustomerEntry& entry = Entry;
  const std::size_t count = Position;
  if (count == 0) {
    EmptyBillingList(entry);
    return;
  }
  if (entry.Dense) entry.BillingRecords.Length = count;
  try {
    entry.BillingArrays.push_back({.Open = ListStart, .Close = close, .Elements = count});
  } catch (const std::bad_alloc&) {
    GiveUpKeeping(*this);
  }
  entry.BillingLength = count;
}

void GiveUpKeeping(VaultListener& v) {
  v.OutOfMemory = true;
  v.CheckOnly = true;
  v.Emitting = false;
  v.CurrentRecord = kNoRecord;
  ResetEntry(v.Entry);
  v.HeldTexts.clear();
  v.Gathered = {};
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
  CopyIfViewing(entry.CustomerVaultID, begin, end, entry.Storage);
  for (BillingRecord& record : entry.BillingRecords.Store)
    for (const TextField<BillingRecord>& field : kBillingFields)
      CopyIfViewing(record.*field.Member, begin, end, entry.Storage);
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

}  // namespace vault2csv
