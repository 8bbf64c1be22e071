// Reading the input file and decoding the customer vault document.
//
// Decoding runs only over a document that passed the well-formedness check, so it can trust
// the grammar: brackets balance, strings close and every value is complete. It still never
// reads past the end of the bytes.
#include "vault_reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

#include "document_text.h"

namespace vault2csv {

// ---------------------------------------------------------------------------------------------
// Reading the file

VaultImport ReadVaultImport(const std::string& filePath) {
  VaultImport result;
  auto fail = [&](const char* operation, const std::string& reason) {
    result.Fault = std::string(operation) + " " + filePath + ": " + reason;
  };
  if (std::optional<std::string> refused = platform::RefusedFileName(filePath)) {
    fail("open", *refused);
    return result;
  }
  platform::OpenResult opened = platform::OpenForReading(filePath);
  if (opened.Reason) {
    fail("open", *opened.Reason);
    return result;
  }
  platform::ByteBuffer& bytes = result.Bytes;
  // Room for the reported size and one byte more, so that the read that finds the end of the
  // file needs no second buffer.
  std::size_t capacity = 512;
  if (std::optional<std::uint64_t> size = platform::FileSize(opened.File)) {
    if (*size >= std::numeric_limits<std::size_t>::max() / 2) {
      capacity = 0;
    } else if (*size + 1 > capacity) {
      capacity = static_cast<std::size_t>(*size) + 1;
    }
  }
  if (capacity == 0 || !platform::Reserve(bytes, capacity)) {
    fail("read", "out of memory");
  } else {
    for (;;) {
      if (bytes.Size == bytes.Capacity && !platform::Reserve(bytes, bytes.Capacity * 2)) {
        fail("read", "out of memory");
        break;
      }
      platform::ReadResult read = platform::ReadFile(opened.File, bytes.Data.get() + bytes.Size,
                                                     bytes.Capacity - bytes.Size);
      if (read.Reason) {
        fail("read", *read.Reason);
        break;
      }
      if (read.Count == 0) break;
      bytes.Size += read.Count;
    }
  }
  platform::CloseFile(opened.File);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Member names

namespace {

template <std::size_t N>
using FieldNames = std::array<std::string_view, N>;

constexpr FieldNames<4> kCustomerFields = {"customerVaultId", "merchantDefinedFields",
                                           "billingRecords", "shippingRecords"};

constexpr FieldNames<24> kBillingFields = {"id",
                                           "priority",
                                           "firstName",
                                           "lastName",
                                           "company",
                                           "email",
                                           "phone",
                                           "fax",
                                           "address1",
                                           "address2",
                                           "city",
                                           "state",
                                           "postalCode",
                                           "country",
                                           "updated",
                                           "created",
                                           "paymentMethod",
                                           "accountNumber",
                                           "accountExpiration",
                                           "routing",
                                           "checkName",
                                           "checkAccountHolderType",
                                           "checkAccountType",
                                           "checkSecCode"};

constexpr std::size_t kLongestName = 32;

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The folded form of a member name: ASCII letters in upper case, the KELVIN SIGN as K and the
// LONG S as S. Every field name is ASCII, and no other character folds to an ASCII one, so a
// name holding any other non-ASCII character can match nothing; that gives an empty result.
std::string_view FoldName(std::string_view name, std::array<char, kLongestName>& folded) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (n == folded.size()) return {};
    char c = name[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      folded[n++] = UpperAscii(c);
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      folded[n++] = 'K';
      i += 2;
    } else if (name.substr(i, 2) == "\xC5\xBF") {
      folded[n++] = 'S';
      i += 1;
    } else {
      return {};
    }
  }
  return {folded.data(), n};
}

template <std::size_t N>
struct FieldTable {
  // Field indexes by the length of their member name; -1 ends a bucket.
  std::array<std::array<signed char, 8>, kLongestName> ByLength{};
};

template <std::size_t N>
constexpr FieldTable<N> MakeFieldTable(const FieldNames<N>& names) {
  FieldTable<N> table{};
  for (auto& bucket : table.ByLength)
    for (auto& slot : bucket) slot = -1;
  for (std::size_t i = 0; i < N; ++i) {
    auto& bucket = table.ByLength[names[i].size()];
    std::size_t k = 0;
    while (bucket[k] >= 0) ++k;
    bucket[k] = static_cast<signed char>(i);
  }
  return table;
}

constexpr auto kCustomerTable = MakeFieldTable(kCustomerFields);
constexpr auto kBillingTable = MakeFieldTable(kBillingFields);

// Two names of the same length, compared in line: they are short and mostly differ early.
bool SameBytes(std::string_view fieldName, std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i)
    if (fieldName[i] != name[i]) return false;
  return true;
}

bool EqualsFolded(std::string_view fieldName, std::string_view folded) {
  for (std::size_t i = 0; i < folded.size(); ++i)
    if (UpperAscii(fieldName[i]) != folded[i]) return false;
  return true;
}

// The field that a decoded member name fills, or -1. A name that equals a field's member name
// byte for byte also equals it folded, and no two member names fold alike, so the folded
// lookup alone gives the field that an exact lookup would have found first.
template <std::size_t N>
int FindField(std::string_view name, const FieldNames<N>& names, const FieldTable<N>& table,
              std::size_t fieldCount = N) {
  // Names are nearly always written exactly as the field's member name: try that first.
  if (name.size() < kLongestName) {
    for (signed char index : table.ByLength[name.size()]) {
      if (index < 0) break;
      if (static_cast<std::size_t>(index) < fieldCount && SameBytes(names[index], name))
        return index;
    }
  }
  std::array<char, kLongestName> buffer;
  std::string_view folded = FoldName(name, buffer);
  if (folded.empty() || folded.size() >= kLongestName) return -1;
  for (signed char index : table.ByLength[folded.size()]) {
    if (index < 0) break;
    if (static_cast<std::size_t>(index) < fieldCount && EqualsFolded(names[index], folded))
      return index;
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Decoding

using Byte = unsigned char;

struct Frame {
  bool Table = false;
  std::size_t Start = 0;
  Text NameInParent;
};

struct Decoder {
  const char* P;
  const char* End;
  ScanKind Scan;
  CustomerVault& Vault;
  vault2csv::Fault Fault;
  std::array<std::string_view, 4> Path{};
  std::size_t PathLength = 0;
  std::string NameScratch;
  std::vector<Frame> Frames;
  std::vector<MerchantDefinedMember> Pending;
  const char* Start = nullptr;  // the first byte of the document
};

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
  PathStep(Decoder& d, std::string_view name) : D(d) { D.Path[D.PathLength++] = name; }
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
    text += d.Path[i];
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
  p = scan::FindStringEnd(p, end, highBytes, escapes, d.Scan);
  d.P = reinterpret_cast<const char*>(p);
  StringToken token{{start, static_cast<std::size_t>(d.P - start)}, !highBytes && !escapes};
  if (d.P != d.End) ++d.P;
  return token;
}

Text ReadText(Decoder& d) {
  StringToken token = ReadString(d);
  return token.Plain ? token.Content : DecodeString(token.Content, d.Vault.Storage);
}

bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

std::string_view ReadNumber(Decoder& d) {
  const char* start = d.P;
  while (d.P != d.End && IsNumberByte(*d.P)) ++d.P;
  return {start, static_cast<std::size_t>(d.P - start)};
}

// Skips one value whole, however deep, without looking into it.
void SkipValue(Decoder& d) {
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

void SkipNull(Decoder& d) { d.P += std::min<std::ptrdiff_t>(4, d.End - d.P); }

void NoteMismatchAndSkip(Decoder& d, const char* target) {
  NoteFault(d, KindWord(Peek(d)), target);
  SkipValue(d);
}

// Calls onMember(name) for each member of the object at P, with P at the member's value.
template <class OnMember>
void ForEachMember(Decoder& d, OnMember onMember) {
  ++d.P;  // {
  for (;;) {
    SkipWhitespace(d);
    if (Peek(d) != '"') break;  // }
    StringToken name = ReadString(d);
    SkipWhitespace(d);
    ++d.P;  // :
    SkipWhitespace(d);
    std::string_view decoded = name.Content;
    if (!name.Plain) {
      d.NameScratch.clear();
      AppendDecodedString(name.Content, d.NameScratch);
      decoded = d.NameScratch;
    }
    onMember(decoded);
    SkipWhitespace(d);
    if (Peek(d) == ',') ++d.P;
  }
  if (d.P != d.End) ++d.P;
}

// Decodes a value into a list: an array fills it element by element over the records already
// in its store, null empties it, anything else is a mismatch.
template <class Record, class OnElement>
void DecodeList(Decoder& d, RecordList<Record>& list, const char* target, OnElement onElement) {
  char c = Peek(d);
  if (c == 'n') {
    SkipNull(d);
    list = {};
    return;
  }
  if (c != '[') {
    NoteMismatchAndSkip(d, target);
    return;
  }
  ++d.P;
  std::size_t count = 0;
  for (;;) {
    SkipWhitespace(d);
    if (Peek(d) == ']' || d.P == d.End) break;
    if (count == list.Store.size()) {
      // Most lists hold one to three records: grow those one record at a time rather than
      // doubling, which would leave a fourth record's room empty behind every list of three.
      if (list.Store.size() == list.Store.capacity() && list.Store.size() < 4)
        list.Store.reserve(list.Store.size() + 1);
      list.Store.emplace_back();
    }
    if (list.Length < count + 1) list.Length = count + 1;
    onElement(list.Store[count]);
    ++count;
    SkipWhitespace(d);
    if (Peek(d) == ',') ++d.P;
  }
  if (d.P != d.End) ++d.P;
  if (count == 0) {
    list = {};
  } else if (list.Length > count) {
    list.Length = count;
  }
}

void DecodeTextField(Decoder& d, Text& field) {
  char c = Peek(d);
  if (c == '"') {
    field = ReadText(d);
  } else if (c == 'n') {
    SkipNull(d);
  } else {
    NoteMismatchAndSkip(d, "text");
  }
}

// Decodes an element of a list of billing or shipping records.
template <class Record, std::size_t N>
void DecodeRecord(Decoder& d, Record& record, const std::array<Text Record::*, N>& members,
                  const char* target) {
  char c = Peek(d);
  if (c == 'n') {
    SkipNull(d);
    return;
  }
  if (c != '{') {
    NoteMismatchAndSkip(d, target);
    return;
  }
  // Records of one export list their members in one order: the field after the last one
  // matched is tried first, and only a name that is not it is looked up.
  std::size_t next = 0;
  ForEachMember(d, [&](std::string_view name) {
    int field = next < N && kBillingFields[next].size() == name.size() &&
                        SameBytes(kBillingFields[next], name)
                    ? static_cast<int>(next)
                    : FindField(name, kBillingFields, kBillingTable, N);
    next = static_cast<std::size_t>(field + 1);
    if (field < 0) {
      SkipValue(d);
      return;
    }
    PathStep step(d, kBillingFields[field]);
    DecodeTextField(d, record.*members[field]);
  });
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

std::string_view ReadMemberName(Decoder& d, Text& name) {
  name = ReadText(d);
  SkipWhitespace(d);
  ++d.P;  // :
  SkipWhitespace(d);
  return name;
}

constexpr std::size_t kSmallTable = 8;

// Closes the innermost merchant-defined container: its members move to the vault's pool, and a
// later member of a table replaces an earlier one of the same name.
MerchantDefinedValue CloseContainer(Decoder& d, Text& name) {
  Frame frame = d.Frames.back();
  d.Frames.pop_back();
  auto& pool = d.Vault.MerchantDefinedMembers;
  std::size_t wanted = pool.size() + (d.Pending.size() - frame.Start);
  if (wanted > pool.capacity()) {
    // Once a little of the document has been read, grow in proportion to the part still to
    // come, so that a document full of merchant-defined values moves its pool a few times
    // rather than once per doubling. The projection is only a guess: when there is no memory
    // for it, the pool grows the ordinary way.
    double done = static_cast<double>(d.P - d.Start) / static_cast<double>(d.End - d.Start);
    double projected = static_cast<double>(wanted) / done * 1.1;
    if (done >= 0.01 && projected > 2.0 * static_cast<double>(pool.capacity())) {
      try {
        pool.reserve(static_cast<std::size_t>(projected));
      } catch (const std::bad_alloc&) {
      }
    }
  }
  MerchantDefinedValue value;
  value.Kind = frame.Table ? MerchantDefinedKind::Table : MerchantDefinedKind::List;
  value.FirstMember = pool.size();
  if (frame.Table && d.Pending.size() - frame.Start <= kSmallTable) {
    // A few members: comparing each with those kept so far is cheaper than hashing.
    for (std::size_t i = frame.Start; i < d.Pending.size(); ++i) {
      std::size_t at = value.FirstMember;
      while (at != pool.size() && pool[at].Name != d.Pending[i].Name) ++at;
      if (at == pool.size()) {
        pool.push_back(d.Pending[i]);
      } else {
        pool[at].Value = d.Pending[i].Value;
      }
    }
  } else if (frame.Table) {
    std::unordered_map<Text, std::size_t> seen;
    for (std::size_t i = frame.Start; i < d.Pending.size(); ++i) {
      auto [at, added] = seen.emplace(d.Pending[i].Name, pool.size());
      if (added) {
        pool.push_back(d.Pending[i]);
      } else {
        pool[at->second].Value = d.Pending[i].Value;
      }
    }
  } else {
    pool.insert(pool.end(), d.Pending.begin() + static_cast<std::ptrdiff_t>(frame.Start),
                d.Pending.end());
  }
  value.MemberCount = pool.size() - value.FirstMember;
  d.Pending.resize(frame.Start);
  name = frame.NameInParent;
  return value;
}

// Decodes one merchant-defined value, nested as deep as the document allows, without recursion.
MerchantDefinedValue DecodeMerchantValue(Decoder& d) {
  const std::size_t base = d.Frames.size();
  Text name;  // the member name of the value being read, inside a table
  for (;;) {
    MerchantDefinedValue value;
    SkipWhitespace(d);
    char c = Peek(d);
    if (c == '[' || c == '{') {
      d.Frames.push_back({c == '{', d.Pending.size(), name});
      ++d.P;
      SkipWhitespace(d);
      if (Peek(d) != ']' && Peek(d) != '}') {
        name = {};
        if (c == '{') ReadMemberName(d, name);
        continue;
      }
      ++d.P;
      value = CloseContainer(d, name);
    } else if (c == '"') {
      value.Kind = MerchantDefinedKind::Text;
      value.String = ReadText(d);
    } else if (c == 't' || c == 'f') {
      value.Kind = MerchantDefinedKind::Bool;
      value.Bool = c == 't';
      d.P += c == 't' ? 4 : 5;
    } else if (c == 'n') {
      SkipNull(d);
    } else {
      std::string_view text = ReadNumber(d);
      if (std::optional<double> number = ConvertNumber(text)) {
        value.Kind = MerchantDefinedKind::Number;
        value.Number = *number;
      } else {
        NoteFault(d, "number " + std::string(text), "a double-precision number");
      }
    }
    // The value is complete: hand it to its container, and close those that end here.
    for (;;) {
      if (d.Frames.size() == base) return value;
      d.Pending.push_back({name, value});
      SkipWhitespace(d);
      if (Peek(d) == ',') {
        ++d.P;
        SkipWhitespace(d);
        name = {};
        if (d.Frames.back().Table) ReadMemberName(d, name);
        break;
      }
      ++d.P;  // ] or }
      value = CloseContainer(d, name);
    }
  }
}

void DecodeCustomer(Decoder& d, CustomerRecord& customer) {
  char c = Peek(d);
  if (c == 'n') {
    SkipNull(d);
    return;
  }
  if (c != '{') {
    NoteMismatchAndSkip(d, "a customer record");
    return;
  }
  ForEachMember(d, [&](std::string_view name) {
    int field = FindField(name, kCustomerFields, kCustomerTable);
    if (field < 0) {
      SkipValue(d);
      return;
    }
    PathStep step(d, kCustomerFields[field]);
    switch (field) {
      case 0:
        DecodeTextField(d, customer.CustomerVaultID);
        break;
      case 1:
        DecodeList(d, customer.MerchantDefinedFields, "a list of merchant-defined values",
                   [&](MerchantDefinedValue& value) { value = DecodeMerchantValue(d); });
        break;
      case 2:
        DecodeList(d, customer.BillingRecords, "a list of billing records",
                   [&](BillingRecord& record) {
                     DecodeRecord(d, record, kBillingRecordFields, "a billing record");
                   });
        break;
      default:
        DecodeList(d, customer.ShippingRecords, "a list of shipping records",
                   [&](ShippingRecord& record) {
                     DecodeRecord(d, record, kShippingRecordFields, "a shipping record");
                   });
        break;
    }
  });
}

}  // namespace

DecodedVault DecodeCustomerVault(std::string_view vaultImport, ScanKind scan) {
  std::size_t customers = 0;
  if (Fault fault = CheckDocument(vaultImport, scan, &customers)) {
    DecodedVault result;
    result.Fault = std::move(fault);
    return result;
  }
  return DecodeCheckedVault(vaultImport, scan, customers);
}

DecodedVault DecodeCheckedVault(std::string_view checkedDocument, ScanKind scan,
                                std::size_t expectedCustomers) {
  DecodedVault result;
  // Room for every customer at once: no copy of the list as it grows, and no spare half.
  result.Vault.Customers.Store.reserve(expectedCustomers);
  Decoder d{checkedDocument.data(),
            checkedDocument.data() + checkedDocument.size(),
            scan,
            result.Vault,
            {},
            {},
            0,
            {},
            {},
            {}};
  d.Start = checkedDocument.data();
  SkipWhitespace(d);
  DecodeList(d, result.Vault.Customers, "the customer vault",
             [&](CustomerRecord& customer) { DecodeCustomer(d, customer); });
  result.Fault = std::move(d.Fault);
  return result;
}

}  // namespace vault2csv
