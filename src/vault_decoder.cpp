// Decoding the customer entries of the vault document, one at a time.
//
// The decoder checks an entry while it maps it: every token it reads is checked on the way, and
// every value it skips is checked by the well-formedness check from the depth it stands at. At
// the first fault it stops and leaves the report to the check. The same decoder without checking
// builds billing records again from bytes that have passed the check, whose grammar it trusts;
// it still never reads past the end of the bytes.
#include "vault_decoder.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "json_check.h"
#include "json_strings.h"
#include "member_names.h"
#include "record_fields.h"

namespace vault2csv {

namespace {

using Byte = unsigned char;

// The state of one decoding. With `Checking` set, the decoder also checks the document as it
// goes, and at the first thing that makes it malformed it sets `Malformed` and moves to the end;
// without, it trusts a document that has passed CheckDocument.
//
// A decoder is made for every entry, and for every record built again, so making one sets only
// what it must: the path's names are written as the decoder steps in, before they are read.
struct Decoder {
  Decoder(std::string_view text, ScanKind scan, bool checking, TextStorage& storage,
          std::size_t depth)
      : P(text.data()),
        End(text.data() + text.size()),
        Begin(text.data()),
        Scan(scan),
        Checking(checking),
        Storage(storage),
        Depth(depth) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  const char* P;
  const char* End;
  const char* Begin;
  ScanKind Scan;
  bool Checking;
  TextStorage& Storage;  // where decoded texts go
  bool Malformed = false;
  std::size_t Depth;  // the arrays and objects open around P
  vault2csv::Fault Fault{};
  struct Name {
    const char* Data;
    std::size_t Size;
  };
  Name Path[4];  // the names of the fields open around P: PathLength of them
  std::size_t PathLength = 0;
  std::string NameScratch{};
};

// The document is not well-formed: nothing more is decoded.
void RefuseDocument(Decoder& d) {
  if (!d.Checking) return;
  d.Malformed = true;
  d.P = d.End;
}

const Byte* Bytes(const char* p) { return reinterpret_cast<const Byte*>(p); }

void SkipWhitespace(Decoder& d) {
  d.P = reinterpret_cast<const char*>(scan::SkipWhitespace(Bytes(d.P), Bytes(d.End), d.Scan));
}

char Peek(const Decoder& d) { return d.P != d.End ? *d.P : '\0'; }

const char* KindWord(char first) {
  switch (first) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

struct PathStep {
  Decoder& D;
  PathStep(Decoder& d, std::string_view name) : D(d) {
    D.Path[D.PathLength++] = {name.data(), name.size()};
  }
  ~PathStep() { --D.PathLength; }
  PathStep(const PathStep&) = delete;
  PathStep& operator=(const PathStep&) = delete;
};

void NoteFault(Decoder& d, std::string_view kind, const char* target) {
  if (d.Fault) return;
  std::string text = "cannot decode ";
  text += kind;
  for (std::size_t i = 0; i < d.PathLength; ++i) {
    text += i == 0 ? " at " : ".";
    text.append(d.Path[i].Data, d.Path[i].Size);
  }
  text += " into ";
  text += target;
  d.Fault = std::move(text);
}

// A string token: P is at its opening quotation mark and ends past the closing one.
struct StringToken {
  std::string_view Content;
  bool Plain;  // no backslash and no byte above 0x7F: the content is its own text
};

StringToken ReadString(Decoder& d) {
  const char* start = ++d.P;
  const Byte* p = Bytes(start);
  const Byte* const end = Bytes(d.End);
  bool highBytes = false;
  bool escapes = false;
  bool wellFormed = true;
  if (!d.Checking) {
    p = scan::FindStringEnd(p, end, highBytes, escapes, d.Scan);
    wellFormed = p != end;
  } else {
    // Most strings end before any backslash or control byte. One with an escape is checked
    // from its opening quotation mark by the check itself, which also finds where it ends.
    p = scan::FindStringStop(p, end, highBytes, d.Scan);
    if (p == end || *p < 0x20) {
      wellFormed = false;
    } else if (*p == '\\') {
      escapes = true;
      const char* quote = start - 1;
      std::size_t length =
          CheckValue({quote, static_cast<std::size_t>(d.End - quote)}, d.Depth, d.Scan);
      if (length == kMalformed) {
        wellFormed = false;
      } else {
        p = Bytes(quote + length - 1);  // the closing quotation mark
      }
    }
  }
  d.P = reinterpret_cast<const char*>(p);
  StringToken token{{start, static_cast<std::size_t>(d.P - start)}, !highBytes && !escapes};
  if (!wellFormed) {
    RefuseDocument(d);
  } else {
    ++d.P;
  }
  return token;
}

Text ReadText(Decoder& d) {
  StringToken token = ReadString(d);
  return token.Plain ? MakeText(token.Content, d.Storage)
                     : DecodeString(token.Content, d.Storage, d.Scan);
}

bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The nearest double of a number's text; nothing when it is too large for a double.
std::optional<double> ConvertNumber(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc() && end == text.data() + text.size()) return value;
  // Out of range: either too large (no double holds it) or too small (it rounds to zero or a
  // subnormal, which is a value). strtod tells the two apart.
  std::string copy(text);
  double rounded = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(rounded)) return std::nullopt;
  return rounded;
}

// Whether the number written as `text` (a checked JSON number) has a nearest double. The largest
// double is about 1.8e308: a number below 1e308 always has one and a number of 1e309 or more never
// has, so only a number whose first significant digit stands for 10^308 needs converting.
bool FitsDouble(std::string_view text, ScanKind scan) {
  const Byte* const begin = Bytes(text.data());
  const Byte* const end = begin + text.size();
  auto skipZeros = [end](const Byte* p) {
    while (p != end && *p == '0') ++p;
    return p;
  };
  const Byte* p = begin;
  if (p != end && *p == '-') ++p;
  // The power of ten of the first significant digit, counted from the decimal point: the
  // integer digits from the first that is not 0, or less the zeros that open the fraction.
  const Byte* first = skipZeros(p);
  p = scan::SkipDigits(first, end, scan);
  long long magnitude = p - first;
  bool significant = magnitude > 0;
  if (p != end && *p == '.') {
    ++p;
    if (!significant) {
      first = p;
      p = skipZeros(p);
      magnitude = first - p;
      significant = p != end && *p >= '0' && *p <= '9';
    }
    p = scan::SkipDigits(p, end, scan);
  }
  std::size_t i = static_cast<std::size_t>(p - begin), n = text.size();
  if (!significant) return true;  // zero
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = i < n && text[i] == '-';
    if (i < n && (text[i] == '-' || text[i] == '+')) ++i;
    long long exponent = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
      if (exponent < 1000000000) exponent = exponent * 10 + (text[i] - '0');
    magnitude += negative ? -exponent : exponent;
  }
  // The value lies in [10^(magnitude-1), 10^magnitude).
  if (magnitude <= 308) return true;
  if (magnitude > 309) return false;
  return ConvertNumber(text).has_value();
}

// Whether a number among the merchant-defined values fits a double; one that does not is a fault.
bool NumberFits(Decoder& d, std::string_view text) {
  if (FitsDouble(text, d.Scan)) return true;
  if (!d.Fault) NoteFault(d, "number " + std::string(text), "a double-precision number");
  return false;
}

// Skips one value of a checked document whole, however deep, without looking into it.
void SkipCheckedValue(Decoder& d) {
  char c = Peek(d);
  if (c == '"') {
    ReadString(d);
    return;
  }
  if (c != '{' && c != '[') {
    while (d.P != d.End && (IsNumberByte(*d.P) || (*d.P >= 'a' && *d.P <= 'z'))) ++d.P;
    return;
  }
  std::size_t depth = 0;
  while (d.P != d.End) {
    c = *d.P;
    if (c == '"') {
      ReadString(d);
      continue;
    }
    ++d.P;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return;
    }
  }
}

// Skips one value whole, however deep, without looking into it (but checking it when the
// decoder checks).
void SkipValue(Decoder& d) {
  if (!d.Checking) {
    SkipCheckedValue(d);
    return;
  }
  std::size_t length = CheckValue({d.P, static_cast<std::size_t>(d.End - d.P)}, d.Depth, d.Scan);
  if (length == kMalformed) {
    RefuseDocument(d);
  } else {
    d.P += length;
  }
}

void SkipNull(Decoder& d) {
  if (d.Checking && (d.End - d.P < 4 || std::memcmp(d.P, "null", 4) != 0)) {
    RefuseDocument(d);
    return;
  }
  d.P += std::min<std::ptrdiff_t>(4, d.End - d.P);
}

void NoteMismatchAndSkip(Decoder& d, const char* target) {
  NoteFault(d, KindWord(Peek(d)), target);
  SkipValue(d);
}

// Whether the string at P is `name` written plainly; then P moves past it.
bool TakeName(Decoder& d, std::string_view name) {
  if (name.empty() || static_cast<std::size_t>(d.End - d.P) < name.size() + 2 ||
      d.P[name.size() + 1] != '"' || !SameBytes(d.P + 1, name.data(), name.size()))
    return false;
  d.P += name.size() + 2;
  return true;
}

// A member's name, from its opening quotation mark to the blanks before its value; nothing when
// no colon follows it (the document is then refused).
std::optional<std::string_view> TakeMemberName(Decoder& d, std::string_view expected) {
  std::string_view decoded = expected;
  if (!TakeName(d, decoded)) {
    StringToken name = ReadString(d);
    decoded = name.Content;
    if (!name.Plain) {
      d.NameScratch.clear();
      AppendDecodedString(name.Content, d.NameScratch, d.Scan);
      decoded = d.NameScratch;
    }
  }
  SkipWhitespace(d);
  if (Peek(d) != ':') {
    RefuseDocument(d);
    return std::nullopt;
  }
  ++d.P;
  SkipWhitespace(d);
  return decoded;
}

// Calls onMember(name) for each member of the object at P, with P at the member's value.
// expectedName() gives the name that the next member most likely has, or nothing: a member
// written with exactly that name is taken without reading its string, and onMember then gets
// that very view.
template <class ExpectedName, class OnMember>
void ForEachMember(Decoder& d, ExpectedName expectedName, OnMember onMember) {
  ++d.P;  // {
  ++d.Depth;
  SkipWhitespace(d);
  if (Peek(d) == '"') {
    for (;;) {
      std::optional<std::string_view> name = TakeMemberName(d, expectedName());
      if (!name) break;
      onMember(*name);
      SkipWhitespace(d);
      if (Peek(d) == ',') {
        ++d.P;
        SkipWhitespace(d);
        if (Peek(d) == '"') continue;
      } else if (Peek(d) == '}') {
        break;
      }
      RefuseDocument(d);
      break;
    }
  } else if (Peek(d) != '}') {
    RefuseDocument(d);
  }
  if (d.P != d.End) ++d.P;  // }
  --d.Depth;
}

// Makes room for one more record in a list's store. Most lists hold one to three records: those
// grow one record at a time rather than doubling, which would leave a fourth record's room empty
// behind every list of three.
template <class Record>
void Grow(std::vector<Record>& store) {
  std::size_t size = store.size();
  store.reserve(size < 4 ? size + 1 : 2 * size);
}

// Reads a value decoded into a list: an array goes to onElement(position) element by element,
// with P at each, which gives how many elements it took (more than one: a run of them, P after
// the last); null empties the list, and so does an array without elements; anything else is a
// mismatch. Gives the number of elements (0 when the list is emptied), or nothing after a
// mismatch, which leaves the list as it was.
template <class OnElement>
std::optional<std::size_t> ForEachElement(Decoder& d, const char* target, OnElement onElement) {
  char c = Peek(d);
  if (c == 'n') {
    SkipNull(d);
    return 0;
  }
  if (c != '[') {
    NoteMismatchAndSkip(d, target);
    return std::nullopt;
  }
  ++d.P;  // [
  ++d.Depth;
  std::size_t count = 0;
  SkipWhitespace(d);
  if (Peek(d) != ']') {
    for (;;) {
      count += onElement(count);
      SkipWhitespace(d);
      if (Peek(d) == ',') {
        ++d.P;
        SkipWhitespace(d);
        continue;
      }
      if (Peek(d) != ']') RefuseDocument(d);
      break;
    }
  }
  if (d.P != d.End) ++d.P;  // ]
  --d.Depth;
  return count;
}

// The record at `position` of a list's store, which grows to reach it.
template <class Record>
Record& RecordAt(RecordList<Record>& list, std::size_t position) {
  if (position == list.Store.size()) {
    if (list.Store.size() == list.Store.capacity()) Grow(list.Store);
    list.Store.emplace_back();
  }
  return list.Store[position];
}

// Ends the decoding of an array of `count` elements into a list (nothing: a mismatch).
template <class Record>
void EndList(RecordList<Record>& list, std::optional<std::size_t> count) {
  if (!count) return;
  if (*count == 0) {
    list = {};
  } else {
    list.Length = *count;
  }
}

// Decodes a value into a text field; with no field, the value is only checked and its faults
// noted.
void DecodeTextField(Decoder& d, Text* field) {
  char c = Peek(d);
  if (c == '"') {
    if (field != nullptr) {
      *field = ReadText(d);
    } else {
      ReadString(d);
    }
  } else if (c == 'n') {
    SkipNull(d);
  } else {
    NoteMismatchAndSkip(d, "text");
  }
}

constexpr auto kCustomerNames = IndexNames(kCustomerFields);
constexpr auto kBillingNames = IndexNames(kBillingFields);
constexpr auto kShippingNames = IndexNames(kShippingFields);

// The name of the field at `next`, or nothing past the last one.
template <std::size_t N>
std::string_view FieldNameAt(const NameIndex<N>& names, std::size_t next) {
  return next < N ? names.Names[next] : std::string_view();
}

// The value of the member `name` of an object whose members are the fields named in `names`,
// at P: it goes to onField(the field's position) when the name names a field, and is skipped
// when not. `next` is the field expected next (see DecodeFields), and moves on.
template <std::size_t N, class OnField>
void DecodeMember(Decoder& d, const NameIndex<N>& names, std::string_view name, std::size_t& next,
                  OnField onField) {
  int field = next < N && name.data() == names.Names[next].data() ? static_cast<int>(next)
                                                                  : FindField(name, names);
  next = static_cast<std::size_t>(field + 1);
  if (field < 0) {
    SkipValue(d);
    return;
  }
  PathStep step(d, names.Names[field]);
  onField(static_cast<std::size_t>(field));
}

// Decodes an object whose members are the fields named in `names`: each member that names a
// field goes to onField(its position), with P at its value; any other member is skipped. Null
// leaves the record as it is; anything else but an object is a mismatch with `target`.
//
// Records of one export list their members in one order: the field after the last one matched
// is expected first, and a member written with exactly its name is taken without a lookup
// (ForEachMember hands back that very view).
template <std::size_t N, class OnField>
void DecodeFields(Decoder& d, const NameIndex<N>& names, const char* target, OnField onField) {
  char c = Peek(d);
  if (c == 'n') {
    SkipNull(d);
    return;
  }
  if (c != '{') {
    NoteMismatchAndSkip(d, target);
    return;
  }
  if (d.End - d.P >= 2 && d.P[1] == '}') {  // an object without members sets nothing
    d.P += 2;
    return;
  }
  std::size_t next = 0;
  ForEachMember(
      d, [&] { return FieldNameAt(names, next); },
      [&](std::string_view name) { DecodeMember(d, names, name, next, onField); });
}

// Decodes an element of a list of billing or shipping records; with no record, the element is
// only checked and its faults noted.
template <class Record, std::size_t N>
void DecodeRecord(Decoder& d, Record* record, const std::array<TextField<Record>, N>& fields,
                  const NameIndex<N>& names, const char* target) {
  DecodeFields(d, names, target, [&](std::size_t field) {
    DecodeTextField(d, record != nullptr ? &(record->*fields[field].Member) : nullptr);
  });
}

void DecodeBillingRecord(Decoder& d, BillingRecord* record) {
  DecodeRecord(d, record, kBillingFields, kBillingNames, "a billing record");
}

void DecodeShippingRecord(Decoder& d, ShippingRecord* record) {
  DecodeRecord(d, record, kShippingFields, kShippingNames, "a shipping record");
}

const BillingRecord kEmptyRecord{};

// Whether an element that sets nothing starts at `p`: `{}` (with or without blanks inside) or
// null. Gives where it ends, or nothing.
const Byte* PassEmptyElement(const Byte* p, const Byte* end, ScanKind scan) {
  if (end - p >= 2 && p[0] == '{' && p[1] == '}') return p + 2;
  if (end - p >= 4 && std::memcmp(p, "null", 4) == 0) return p + 4;
  if (p == end || *p != '{') return nullptr;
  p = scan::SkipWhitespace(p + 1, end, scan);
  return p != end && *p == '}' ? p + 1 : nullptr;
}

// From an element at `p`: passes it and the elements after it while they set nothing, at most
// `most`, checking the commas and blanks between them. Gives where the last one passed ends (`p`
// when none was) and, in `count`, how many were passed.
const Byte* PassEmptyRun(const Byte* p, const Byte* end, std::size_t most, ScanKind scan,
                         std::size_t& count) {
  count = 0;
  const Byte* next = PassEmptyElement(p, end, scan);
  if (next == nullptr) return p;
  // Compact runs of {} first: three bytes an element.
  while (count + 1 < most && end - next >= 3 && next[0] == ',' && next[1] == '{' &&
         next[2] == '}') {
    next += 3;
    ++count;
  }
  for (; next != nullptr && count < most;) {
    p = next;
    ++count;
    const Byte* comma = scan::SkipWhitespace(p, end, scan);
    if (comma == end || *comma != ',') break;
    next = PassEmptyElement(scan::SkipWhitespace(comma + 1, end, scan), end, scan);
  }
  return p;
}

// Passes the run of elements at P that set nothing (see ForEachElement); 0 when there is none.
std::size_t PassEmptyRun(Decoder& d) {
  std::size_t count = 0;
  d.P = reinterpret_cast<const char*>(
      PassEmptyRun(Bytes(d.P), Bytes(d.End), SIZE_MAX, d.Scan, count));
  return count;
}

// Passes the elements that set nothing of an array, at most `most` of them, from `at` (the
// array's opening bracket, or after an element), which moves to just after the last one passed.
// Gives how many were passed.
std::size_t PassEmptyElements(std::string_view text, std::size_t& at, std::size_t most,
                              ScanKind scan) {
  const Byte* const begin = Bytes(text.data());
  const Byte* const end = begin + text.size();
  const Byte* open = scan::SkipWhitespace(begin + at, end, scan);
  if (open == end || (*open != '[' && *open != ',')) return 0;
  std::size_t count = 0;
  const Byte* last =
      PassEmptyRun(scan::SkipWhitespace(open + 1, end, scan), end, most, scan, count);
  if (count > 0) at = static_cast<std::size_t>(last - begin);
  return count;
}

constexpr const char* kMerchantListTarget = "a list of merchant-defined values";
constexpr const char* kBillingListTarget = "a list of billing records";
constexpr const char* kShippingListTarget = "a list of shipping records";

// Checks one element of a customer's merchant-defined fields, and every number in it: one that
// no double holds is a fault.
void CheckMerchantValue(Decoder& d) {
  // One pass checks the value and hands over its numbers.
  auto take = [](void* context, std::string_view number) {
    NumberFits(*static_cast<Decoder*>(context), number);
  };
  NumberSink sink{take, &d};
  std::size_t length =
      CheckValue({d.P, static_cast<std::size_t>(d.End - d.P)}, d.Depth, d.Scan, &sink);
  if (length == kMalformed) {
    RefuseDocument(d);
  } else {
    d.P += length;
  }
}

// Notes an array of `count` billing records (nothing: a mismatch) that starts `start` bytes
// into the entry.
void NoteBillingArray(CustomerEntry& entry, std::size_t start, std::optional<std::size_t> count) {
  if (!count) return;
  if (*count == 0) {
    entry.BillingArrays.clear();
  } else {
    entry.BillingArrays.push_back(start);
  }
  entry.BillingLength = *count;
}

// Decodes the value of the customer entry's field at `field`, keeping only what the entry's rows
// need: the vault ID, where each array of billing records starts (counted from the start of the
// decoder's text) and, while the list's store holds at most `denseRecords` of them, the records.
// Merchant-defined values and shipping records are checked and not kept.
void DecodeCustomerField(Decoder& d, CustomerEntry& entry, std::size_t field,
                         std::size_t denseRecords) {
  switch (kCustomerFields[field].Part) {
    case CustomerPart::VaultID:
      DecodeTextField(d, &entry.CustomerVaultID);
      break;
    case CustomerPart::MerchantDefinedFields:
      ForEachElement(d, kMerchantListTarget, [&](std::size_t) {
        CheckMerchantValue(d);
        return std::size_t{1};
      });
      break;
    case CustomerPart::BillingRecords: {
      auto start = static_cast<std::size_t>(d.P - d.Begin);
      std::optional<std::size_t> count =
          ForEachElement(d, kBillingListTarget, [&](std::size_t position) {
            if (entry.Dense && position >= denseRecords) {
              entry.Dense = false;  // from here on the records are built again from the arrays
              entry.BillingRecords = {};
            }
            if (!entry.Dense) {
              if (std::size_t run = PassEmptyRun(d)) return run;
              DecodeBillingRecord(d, nullptr);
            } else {
              DecodeBillingRecord(d, &RecordAt(entry.BillingRecords, position));
            }
            return std::size_t{1};
          });
      if (entry.Dense) EndList(entry.BillingRecords, count);
      NoteBillingArray(entry, start, count);
      break;
    }
    case CustomerPart::ShippingRecords:
      ForEachElement(d, kShippingListTarget, [&](std::size_t) {
        if (std::size_t run = PassEmptyRun(d)) return run;
        DecodeShippingRecord(d, nullptr);
        return std::size_t{1};
      });
      break;
  }
}

// Decodes a customer entry by the mapping rules, checking it on the way and noting its faults in
// document order.
void DecodeEntry(Decoder& d, CustomerEntry& entry, std::size_t denseRecords) {
  DecodeFields(d, kCustomerNames, "a customer record",
               [&](std::size_t field) { DecodeCustomerField(d, entry, field, denseRecords); });
}

// Empties `entry` for the entry to come, keeping the room of its stores.
void ResetEntry(CustomerEntry& entry) {
  entry.CustomerVaultID = {};
  entry.BillingArrays.clear();
  entry.BillingLength = 0;
  entry.BillingRecords.Store.clear();  // its room stays for the next entry's records
  entry.BillingRecords.Length = 0;
  entry.Dense = true;
  ReuseStorage(entry.Storage);  // the texts of the entry before go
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

}  // namespace

PassedEntries PassEmptyEntries(std::string_view text, std::size_t at, ScanKind scan) {
  const auto* begin = Bytes(text.data());
  auto commaAfter = [&](std::size_t from) -> std::optional<std::size_t> {
    std::size_t after = static_cast<std::size_t>(
        scan::SkipWhitespace(begin + from, begin + text.size(), scan) - begin);
    if (after < text.size() && text[after] == ',') return after;
    return std::nullopt;
  };
  std::size_t end = at - 1;  // the comma before the first entry
  std::size_t passed = PassEmptyElements(text, end, SIZE_MAX, scan);
  if (passed == 0) return {at, 0};
  std::optional<std::size_t> comma = commaAfter(end);
  if (!comma) {
    // The last one is left, and a comma stands after each one before it.
    end = at - 1;
    if (passed == 1 || PassEmptyElements(text, end, passed - 1, scan) == 0) return {at, 0};
    comma = commaAfter(end);
    if (!comma) return {at, 0};
    --passed;
  }
  return {*comma + 1, passed};
}

Fault TopLevelFault(char first) {
  if (first == 'n') return std::nullopt;
  return std::string("cannot decode ") + KindWord(first) + " into the customer vault";
}

EntryDecoding DecodeCustomerEntry(std::string_view text, CustomerEntry& entry, ScanKind scan,
                                  std::size_t denseRecords) {
  ResetEntry(entry);
  Decoder d(text, scan, true, entry.Storage, 1);  // inside the top-level array
  DecodeEntry(d, entry, denseRecords);
  if (d.Malformed) return {};
  return {static_cast<std::size_t>(d.P - text.data()), std::move(d.Fault)};
}

std::size_t DecodeEntryMembers(std::string_view text, CustomerEntry& entry, EntryMembers& members,
                               ScanKind scan, std::size_t denseRecords) {
  std::size_t taken = 0;
  if (!members.Opened) {
    if (text.empty() || text[0] != '{') return 0;
    ResetEntry(entry);
    members = EntryMembers{};
    members.Opened = true;
    taken = 1;
  }
  while (!members.Closed) {
    // Each member is decoded on its own, so that one the text cuts short is left as it was
    // met, its fault (if any) with it, to be decoded whole from its start once it is there.
    Decoder d(text.substr(taken), scan, true, entry.Storage, 2);  // in the entry's object
    SkipWhitespace(d);
    if (Peek(d) == '}' && members.Members == 0) {
      members.Closed = true;
    } else {
      if (Peek(d) != '"') break;
      std::optional<std::string_view> name =
          TakeMemberName(d, FieldNameAt(kCustomerNames, members.NextField));
      if (!name) break;
      DecodeMember(d, kCustomerNames, *name, members.NextField,
                   [&](std::size_t field) { DecodeCustomerField(d, entry, field, denseRecords); });
      SkipWhitespace(d);
      if (d.Malformed || (Peek(d) != ',' && Peek(d) != '}')) break;
      members.Closed = Peek(d) == '}';
    }
    ++d.P;
    ++members.Members;
    if (!members.Fault) members.Fault = std::move(d.Fault);
    taken += static_cast<std::size_t>(d.P - d.Begin);
  }
  return taken;
}

void KeepEntryTexts(CustomerEntry& entry, std::string_view bytes) {
  const char* begin = bytes.data();
  const char* end = bytes.data() + bytes.size();
  KeepText(entry.CustomerVaultID, begin, end, entry.Storage);
  for (BillingRecord& record : entry.BillingRecords.Store)
    for (const TextField<BillingRecord>& field : kBillingFields)
      KeepText(record.*field.Member, begin, end, entry.Storage);
}

BillingStep NextBillingRecord(std::string_view text, CustomerEntry& entry,
                              BillingRecordReader& reader, ScanKind scan) {
  if (reader.Next >= entry.BillingLength) return {};
  std::size_t position = reader.Next++;
  if (entry.Dense) {
    assert(entry.BillingRecords.Length == entry.BillingLength);
    return {&entry.BillingRecords.Store[position], 1};
  }
  if (entry.BillingArrays.size() == 1) {
    std::size_t run =
        PassEmptyElements(text, entry.BillingArrays[0], entry.BillingLength - position, scan);
    if (run > 0) {
      reader.Next = position + run;
      return {&kEmptyRecord, run};
    }
  }
  reader.Record = {};
  ReuseStorage(reader.Storage);
  Decoder d(text, scan, false, reader.Storage, 0);
  // Each array that reaches this position gives its element here, the oldest array first, and
  // then stands before its next element; an array that has ended drops out.
  std::vector<std::size_t>& arrays = entry.BillingArrays;
  std::size_t kept = 0;
  for (std::size_t at : arrays) {
    d.P = text.data() + at;  // at the array's opening bracket, or after an element
    SkipWhitespace(d);
    if (Peek(d) == ']') continue;
    ++d.P;  // [ or ,
    SkipWhitespace(d);
    if (Peek(d) == ']') continue;
    DecodeBillingRecord(d, &reader.Record);
    SkipWhitespace(d);
    arrays[kept++] = static_cast<std::size_t>(d.P - text.data());
  }
  arrays.resize(kept);
  return {&reader.Record, 1};
}

}  // namespace vault2csv
