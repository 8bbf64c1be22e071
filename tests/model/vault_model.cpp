// The plain model of a whole-document conversion. The document is checked whole first, by the
// model's own check; a well-formed one is then read value by value into plain records (strings
// and vectors), member names matched and values stored as the converter does it, and the CSV text
// written from them. It shares nothing with the program: its member names, CSV header and quoting
// are written out here, and its check and string decoding are those of json_model.h.
//
// Every value the mapping does not store is skipped whole by its length, so the reading below
// nests no deeper than a billing record's text field, however deep the document.
#include "vault_model.h"

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "json_model.h"

namespace vault2csv::model {
namespace {

// ---------------------------------------------------------------------------------------------
// Member names and CSV columns.

// The members of a customer entry, in the order of kCustomerNames.
enum CustomerMember : std::size_t {
  kVaultId,
  kMerchantDefinedFields,
  kBillingRecords,
  kShippingRecords,
};

const std::vector<std::string_view> kCustomerNames = {"customerVaultId", "merchantDefinedFields",
                                                      "billingRecords", "shippingRecords"};

// The member names of a billing record's fields, in the order of its fields and of the CSV
// columns, and whether each field has a column: Priority, Updated and Created have none.
struct BillingField {
  std::string_view Name;
  bool Written;
};

constexpr std::array<BillingField, 24> kBillingFields = {{
    {"id", true},
    {"priority", false},
    {"firstName", true},
    {"lastName", true},
    {"company", true},
    {"email", true},
    {"phone", true},
    {"fax", true},
    {"address1", true},
    {"address2", true},
    {"city", true},
    {"state", true},
    {"postalCode", true},
    {"country", true},
    {"updated", false},
    {"created", false},
    {"paymentMethod", true},
    {"accountNumber", true},
    {"accountExpiration", true},
    {"routing", true},
    {"checkName", true},
    {"checkAccountHolderType", true},
    {"checkAccountType", true},
    {"checkSecCode", true},
}};

// A shipping record has the first fields of a billing record, from id to created.
constexpr std::size_t kShippingFieldCount = 16;

// The header line: the vault ID's column, then a column for each written billing field (the one
// of the account's expiry begins with a blank), and a line feed.
constexpr std::string_view kCsvHeader =
    "CustomerVaultID,BillingID,BillingFirstName,BillingLastName,BillingCompany,BillingEmail,"
    "BillingPhone,BillingFax,BillingAddress1,BillingAddress2,BillingCity,BillingState,"
    "BillingPostalCode,BillingCountry,BillingPaymentMethod,BillingAccountNumber, "
    "BillingAccountExpiration,BillingRouting,BillingCheckName,BillingCheckAccountHolderType,"
    "BillingCheckAccountType,BillingCheckSecCode\n";
static_assert(kCsvHeader.size() == 375);

// ---------------------------------------------------------------------------------------------
// The decoded vault.

// A list: its first `Length` values are its content; the store behind them may be longer and
// keeps the values that a shorter array cut off, for a later, longer array of the same member.
template <class Value>
struct List {
  std::vector<Value> Store;
  std::size_t Length = 0;
};

// A record's texts, one per field, in the order of kBillingFields.
using BillingTexts = std::array<std::string, kBillingFields.size()>;
using ShippingTexts = std::array<std::string, kShippingFieldCount>;

// A merchant-defined value: the JSON text of the value; absent for null and for a number that no
// double holds. Nothing is ever written from it.
using MerchantValue = std::optional<std::string>;

struct Customer {
  std::string VaultId;
  List<MerchantValue> MerchantDefinedFields;
  List<BillingTexts> BillingRecords;
  List<ShippingTexts> ShippingRecords;
};

// The member names of a billing record's first `count` fields.
std::vector<std::string_view> BillingNames(std::size_t count) {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back(kBillingFields[i].Name);
  return names;
}

// ---------------------------------------------------------------------------------------------
// Reading a checked document.

struct Reader {
  std::string_view Document;
  std::size_t At = 0;                    // the next byte to read
  std::vector<std::string_view> Path{};  // the member names from the customer entry to At
  vault2csv::Fault FirstFault{};         // the first mapping fault
};

char Peek(const Reader& r) { return r.Document[r.At]; }

void SkipWhitespace(Reader& r) {
  while (r.At < r.Document.size()) {
    char c = r.Document[r.At];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++r.At;
  }
}

// Moves past the bracket or brace at At, which opens an array or object.
void Open(Reader& r) {
  ++r.At;
  SkipWhitespace(r);
}

// Moves past the bracket or brace at At, which closes an array or object.
void Close(Reader& r) { ++r.At; }

// Moves past a comma at At, and the whitespace after it; false when At is not at a comma.
bool TakeComma(Reader& r) {
  SkipWhitespace(r);
  if (Peek(r) != ',') return false;
  ++r.At;
  SkipWhitespace(r);
  return true;
}

// The offset just past the string whose opening quotation mark is at `at`, in a checked
// document.
std::size_t StringEnd(std::string_view document, std::size_t at) {
  ++at;
  while (document[at] != '"') at += document[at] == '\\' ? 2 : 1;
  return at + 1;
}

// Whether `c` ends a number or a literal that it follows in a checked document.
bool EndsScalar(char c) {
  return c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The offset just past the value that begins at `at` in a checked document: a string runs to its
// closing quotation mark, an array or object to the bracket or brace that closes it, and a number
// or literal to the first byte that cannot belong to it. Brackets are counted, not recursed into.
std::size_t ValueEnd(std::string_view document, std::size_t at) {
  std::size_t depth = 0;
  do {
    char c = document[at];
    if (c == '"') {
      at = StringEnd(document, at);
    } else if (c == '[' || c == '{') {
      ++depth;
      ++at;
    } else if (c == ']' || c == '}') {
      --depth;
      ++at;
    } else if (depth == 0) {
      while (at < document.size() && !EndsScalar(document[at])) ++at;
    } else {
      ++at;
    }
  } while (depth > 0);
  return at;
}

// The bytes of the value at At.
std::string_view ValueAt(const Reader& r) {
  return r.Document.substr(r.At, ValueEnd(r.Document, r.At) - r.At);
}

void SkipValue(Reader& r) { r.At += ValueAt(r).size(); }

// The text of the string at At, which is read.
std::string ReadString(Reader& r) {
  std::string_view token = ValueAt(r);
  r.At += token.size();
  return DecodeString(token.substr(1, token.size() - 2));
}

// ---------------------------------------------------------------------------------------------
// Mapping faults.

// The word for the kind of the value that begins with `first`.
std::string KindWord(char first) {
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

// Notes that a value of `kind` could not be decoded into `target`, unless a fault came before.
void NoteFault(Reader& r, const std::string& kind, std::string_view target) {
  if (r.FirstFault) return;
  std::string text = "cannot decode " + kind;
  for (std::size_t i = 0; i < r.Path.size(); ++i) {
    text += i == 0 ? " at " : ".";
    text += r.Path[i];
  }
  text += " into ";
  text += target;
  r.FirstFault = text;
}

// The value at At does not fit `target`: it is noted and skipped whole.
void Mismatch(Reader& r, std::string_view target) {
  NoteFault(r, KindWord(Peek(r)), target);
  SkipValue(r);
}

// ---------------------------------------------------------------------------------------------
// Member names.

// A member name folded for a comparison that ignores the case of ASCII letters, with the KELVIN
// SIGN read as K and the LONG S as S; nothing when the name holds any other non-ASCII character,
// as no field's name does.
std::optional<std::string> Folded(std::string_view name) {
  const std::string_view kelvin = "\xE2\x84\xAA", longS = "\xC5\xBF";
  std::string folded;
  for (std::size_t i = 0; i < name.size();) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') {
      folded += static_cast<char>(c - 'a' + 'A');
      ++i;
    } else if (static_cast<unsigned char>(c) < 0x80) {
      folded += c;
      ++i;
    } else if (name.substr(i, kelvin.size()) == kelvin) {
      folded += 'K';
      i += kelvin.size();
    } else if (name.substr(i, longS.size()) == longS) {
      folded += 'S';
      i += longS.size();
    } else {
      return std::nullopt;
    }
  }
  return folded;
}

// The position among `names` of the field that the member name `name` fills: the one it equals
// byte for byte, else the first it equals once both are folded; nothing when it fills none.
std::optional<std::size_t> FindField(const std::vector<std::string_view>& names,
                                     std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  std::optional<std::string> folded = Folded(name);
  if (!folded) return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (Folded(names[i]) == folded) return i;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Values by target.

// A record: each member of an object that names one of `names` goes to decodeField(position),
// with At at its value and the field's own name ending the path; other members are skipped.
// null leaves the record as it is; any other value does not fit `target`.
template <class DecodeField>
void DecodeRecord(Reader& r, const std::vector<std::string_view>& names, std::string_view target,
                  DecodeField decodeField) {
  if (Peek(r) == 'n') {
    SkipValue(r);
    return;
  }
  if (Peek(r) != '{') {
    Mismatch(r, target);
    return;
  }
  Open(r);
  if (Peek(r) != '}') {
    do {
      std::string name = ReadString(r);
      SkipWhitespace(r);
      ++r.At;  // the colon
      SkipWhitespace(r);
      std::optional<std::size_t> field = FindField(names, name);
      if (!field) {
        SkipValue(r);
        continue;
      }
      r.Path.push_back(names[*field]);
      decodeField(*field);
      r.Path.pop_back();
    } while (TakeComma(r));
  }
  Close(r);
}

// A text field: a string replaces it, null leaves it, any other value does not fit.
void DecodeText(Reader& r, std::string& field) {
  if (Peek(r) == '"') {
    field = ReadString(r);
  } else if (Peek(r) == 'n') {
    SkipValue(r);
  } else {
    Mismatch(r, "text");
  }
}

// A list: the elements of an array go to decodeElement(value at their position), over the values
// already in the store, which grows to reach them; afterwards the list is as long as the array.
// null and an array without elements empty the list and its store; any other value does not fit.
template <class Value, class DecodeElement>
void DecodeList(Reader& r, List<Value>& list, std::string_view target,
                DecodeElement decodeElement) {
  if (Peek(r) == 'n') {
    SkipValue(r);
    list = {};
    return;
  }
  if (Peek(r) != '[') {
    Mismatch(r, target);
    return;
  }
  Open(r);
  std::size_t position = 0;
  if (Peek(r) != ']') {
    do {
      if (position == list.Store.size()) list.Store.emplace_back();
      if (list.Length < position + 1) list.Length = position + 1;
      decodeElement(list.Store[position]);
      ++position;
    } while (TakeComma(r));
  }
  Close(r);
  if (position == 0) {
    list = {};
  } else {
    list.Length = position;
  }
}

// The digits of the point half-way between the largest double and 2^1024, which is below
// 10^309: a number of that magnitude or more rounds to no double.
constexpr std::string_view kOverflowDigits =
    "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797"
    "75872070963302864166928879109465555478519404026306574886715058206819089020007083836762738548"
    "45817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711"
    "559699508093042880177904174497792";

// Whether the JSON number `text` has a nearest double: its significant digits, without the zeros
// around them, and the power of ten that their first digit stands for are compared with the
// point above.
bool FitsDouble(std::string_view text) {
  std::size_t i = 0;
  if (text[i] == '-') ++i;
  std::string digits;  // every digit of the integer part and the fraction
  long long integerDigits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++integerDigits)
    digits += text[i];
  if (i < text.size() && text[i] == '.')
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits += text[i];
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = text[i] == '-';
    if (text[i] == '-' || text[i] == '+') ++i;
    for (; i < text.size(); ++i)
      if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    if (negative) exponent = -exponent;
  }
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return true;  // zero
  std::size_t last = digits.find_last_not_of('0');
  // The number is 0.<significant> times ten to the power `magnitude`.
  std::string significant = digits.substr(first, last + 1 - first);
  long long magnitude = integerDigits - static_cast<long long>(first) + exponent;
  const long long overflowMagnitude = static_cast<long long>(kOverflowDigits.size());
  if (magnitude != overflowMagnitude) return magnitude < overflowMagnitude;
  return significant < kOverflowDigits;
}

// The numbers in the text of a checked JSON value, in document order.
std::vector<std::string_view> NumbersIn(std::string_view value) {
  std::vector<std::string_view> numbers;
  const std::string_view numberBytes = "0123456789+-.eE";
  bool inString = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (inString) {
      if (c == '\\') ++i;
      if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = value.find_first_not_of(numberBytes, i);
      if (end == std::string_view::npos) end = value.size();
      numbers.push_back(value.substr(i, end - i));
      i = end - 1;
    }
  }
  return numbers;
}

// A merchant-defined value: any value is taken whole, and every number in it, however deep, must
// have a nearest double; one that has none is a fault and holds no value.
void DecodeMerchantValue(Reader& r, MerchantValue& value) {
  std::string_view text = ValueAt(r);
  r.At += text.size();
  bool numbersFit = true;
  for (std::string_view number : NumbersIn(text)) {
    if (FitsDouble(number)) continue;
    numbersFit = false;
    NoteFault(r, "number " + std::string(number), "a double-precision number");
  }
  bool loneNumber = text[0] == '-' || (text[0] >= '0' && text[0] <= '9');
  if (text == "null" || (loneNumber && !numbersFit)) {
    value.reset();
  } else {
    value = std::string(text);
  }
}

void DecodeCustomer(Reader& r, Customer& customer) {
  static const std::vector<std::string_view> billingNames = BillingNames(kBillingFields.size());
  static const std::vector<std::string_view> shippingNames = BillingNames(kShippingFieldCount);
  DecodeRecord(r, kCustomerNames, "a customer record", [&](std::size_t field) {
    switch (field) {
      case kVaultId:
        DecodeText(r, customer.VaultId);
        break;
      case kMerchantDefinedFields:
        DecodeList(r, customer.MerchantDefinedFields, "a list of merchant-defined values",
                   [&](MerchantValue& value) { DecodeMerchantValue(r, value); });
        break;
      case kBillingRecords:
        DecodeList(r, customer.BillingRecords, "a list of billing records",
                   [&](BillingTexts& record) {
                     DecodeRecord(r, billingNames, "a billing record",
                                  [&](std::size_t at) { DecodeText(r, record[at]); });
                   });
        break;
      case kShippingRecords:
        DecodeList(r, customer.ShippingRecords, "a list of shipping records",
                   [&](ShippingTexts& record) {
                     DecodeRecord(r, shippingNames, "a shipping record",
                                  [&](std::size_t at) { DecodeText(r, record[at]); });
                   });
        break;
    }
  });
}

// ---------------------------------------------------------------------------------------------
// The CSV text.

// A value as it stands, or in double quotes with its own double quotes doubled when it holds a
// comma, a double quote, a carriage return or a line feed.
std::string CsvValue(std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// The header, then for each customer and each of its billing records, in order: the customer's
// vault ID and the record's written fields, each followed by a comma, and a line feed.
std::string CsvText(const List<Customer>& vault) {
  std::string csv(kCsvHeader);
  for (std::size_t c = 0; c < vault.Length; ++c) {
    const Customer& customer = vault.Store[c];
    for (std::size_t b = 0; b < customer.BillingRecords.Length; ++b) {
      const BillingTexts& record = customer.BillingRecords.Store[b];
      csv += CsvValue(customer.VaultId) + ",";
      for (std::size_t f = 0; f < kBillingFields.size(); ++f)
        if (kBillingFields[f].Written) csv += CsvValue(record[f]) + ",";
      csv += "\n";
    }
  }
  return csv;
}

}  // namespace

Conversion ConvertDocument(std::string_view document) {
  if (vault2csv::Fault fault = CheckDocument(document).Fault)
    return {std::string(kCsvHeader), fault};
  Reader r{.Document = document};
  SkipWhitespace(r);
  // The top-level value is the list of customers: null leaves it empty.
  const bool whole = Peek(r) == '[' || Peek(r) == 'n';
  List<Customer> vault;
  DecodeList(r, vault, "the customer vault",
             [&](Customer& customer) { DecodeCustomer(r, customer); });
  return {CsvText(vault), r.FirstFault, whole};
}

}  // namespace vault2csv::model
