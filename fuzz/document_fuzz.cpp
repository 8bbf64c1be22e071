// Fuzz target: arbitrary bytes as a customer vault document, through the well-formedness check,
// the string decoding and the decoder of the top-level array's entries, held against the model's
// own check and decoding.
//
// Properties: the check gives the model's verdict and fault, which reads "unexpected end of JSON
// input" or "invalid character '<byte>' <phrase>" for a byte of the document (or the space that
// stands for its end) and a phrase of the grammar; the check gives the same verdict when one more
// space follows the document, and stops at the fault's own byte, whatever follows it (checked
// over every prefix of short documents), and gives the same fault, with the piece that holds its
// byte (the byte where the model places it), when it is given the document in pieces; scalar and
// SIMD scanning give the same verdict and fault; every string of a well-formed document (member
// names too) decodes to the model's text. The entries of a top-level array, each decoded on its
// own: the decoder refuses an entry exactly where the check refuses it, and ends it where the
// check does; every decoded text is well-formed UTF-8; a mapping fault is one line and no check
// fault; every scanning, with billing lists held as records or built again from their bytes,
// gives the same rows and faults; and for a well-formed document those are the rows and the
// first fault of the plain model of the whole conversion.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv_export.h"
#include "fuzz_support.h"
#include "json_check.h"
#include "json_model.h"
#include "json_strings.h"
#include "record_fields.h"
#include "vault_decoder.h"
#include "vault_model.h"

namespace vault2csv::fuzzing {
namespace {

constexpr std::array<std::string_view, 22> kPhrases = {
    "looking for beginning of value",
    "looking for beginning of object key string",
    "after object key",
    "after object key:value pair",
    "after array element",
    "after top-level value",
    "in string literal",
    "in string escape code",
    "in \\u hexadecimal character escape",
    "in numeric literal",
    "after decimal point in numeric literal",
    "in exponent of numeric literal",
    "in literal true (expecting 'r')",
    "in literal true (expecting 'u')",
    "in literal true (expecting 'e')",
    "in literal false (expecting 'a')",
    "in literal false (expecting 'l')",
    "in literal false (expecting 's')",
    "in literal false (expecting 'e')",
    "in literal null (expecting 'u')",
    "in literal null (expecting 'l')",
    "exceeded max depth",
};

constexpr int kUnexpectedEnd = -1;

// The byte that an "invalid character" fault names, kUnexpectedEnd for the other form, and
// nothing when `fault` has neither form.
std::optional<int> OffendingByte(const std::string& fault) {
  if (fault == "unexpected end of JSON input") return kUnexpectedEnd;
  constexpr std::string_view kPrefix = "invalid character '";
  if (fault.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  for (std::string_view phrase : kPhrases) {
    std::string suffix = "' " + std::string(phrase);
    if (fault.size() < kPrefix.size() + suffix.size() ||
        fault.compare(fault.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string shown = fault.substr(kPrefix.size(), fault.size() - kPrefix.size() - suffix.size());
    for (int byte = 0; byte < 256; ++byte) {
      bool bracket = byte == '[' || byte == '{';
      if (ShowByte(static_cast<unsigned char>(byte)) == shown &&
          (phrase != "exceeded max depth" || bracket))
        return byte;
    }
  }
  return std::nullopt;
}

// Whether `fault` is one of the two forms, naming a byte that the document holds.
bool IsCheckFault(const std::string& fault, std::string_view document) {
  std::optional<int> byte = OffendingByte(fault);
  return byte && (*byte == kUnexpectedEnd || *byte == ' ' ||
                  document.find(static_cast<char>(*byte)) != std::string_view::npos);
}

bool IsEndFault(const Fault& fault) {
  if (!fault) return false;
  std::optional<int> byte = OffendingByte(*fault);
  return byte && (*byte == kUnexpectedEnd || *byte == ' ');
}

// The check reads bytes in order and stops at the first fault: every prefix of the document
// that ends before the fault gives no fault or one that the end of input may raise (an
// unexpected end, or the space that stands for the end), and once a prefix holds the byte
// that a fault names, every longer prefix gives that same fault.
void RequireFaultAtItsByte(std::string_view document, const Fault& checked) {
  const bool atEnd = !checked || IsEndFault(checked);
  bool reached = false;
  for (std::size_t n = 0; n <= document.size(); ++n) {
    Fault fault = CheckDocument(document.substr(0, n));
    if (reached) {
      Require(fault == checked, "the bytes after the fault are not examined");
    } else if (!atEnd && fault == checked) {
      Require(n > 0 && static_cast<unsigned char>(document[n - 1]) == *OffendingByte(*fault),
              "the fault names the byte where it arose");
      reached = true;
    } else {
      Require(!fault || IsEndFault(fault), "a prefix before the fault only runs out");
    }
  }
  Require(reached || atEnd, "the whole document gives its own fault");
}

// What a check given `text` in pieces says: the value's length (kMalformed at a fault), the fault,
// and the place of the byte where it arose (npos for a fault of the input's end).
struct PiecewiseVerdict {
  std::size_t Length = kMalformed;
  vault2csv::Fault Fault;
  std::size_t FaultAt = std::string_view::npos;
};

// Gives `check` the text in pieces whose lengths `lengths` chooses, each in a buffer of its own
// that is gone before the next comes; a piece passes whole unless the check stops in it.
template <class Lengths>
PiecewiseVerdict CheckInPieces(JsonCheck check, std::string_view text, ScanKind scan,
                               Lengths lengths) {
  PiecewiseVerdict verdict;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t length = std::min(lengths(), text.size() - start);
    std::string piece(text.substr(start, length));
    CheckStep step = CheckPiece(check, piece, scan);
    if (step.Fault || step.Complete) {
      Require(step.Fault ? step.Taken < length : step.Taken <= length,
              "a check stops within the piece it stops in");
      if (step.Fault) verdict.FaultAt = start + step.Taken;
      verdict.Fault = step.Fault;
      verdict.Length = step.Fault ? kMalformed : start + step.Taken;
      Require(CheckPiece(check, "[", scan).Fault == step.Fault &&
                  FinishCheck(check).Fault == step.Fault,
              "a check that has stopped stays as it stopped");
      return verdict;
    }
    Require(step.Taken == length, "a piece passes whole unless the check stops in it");
    start += length;
  }
  CheckStep last = FinishCheck(check);
  Require(last.Complete != last.Fault.has_value(), "the end of the input completes or faults");
  verdict.Fault = last.Fault;
  verdict.Length = last.Complete ? text.size() : kMalformed;
  return verdict;
}

// The document given in pieces cut at places that its own bytes choose, mostly a few bytes long
// and some of up to 64 (long enough for the blocks of the string check), with the scanning they
// choose too, gives the fault that the check of the whole gives, and gives it with the piece that
// holds the fault's byte, at `modelFaultAt` (the document's length for a fault of its end); the
// same holds for the document read as one value.
void RequireSameInPieces(std::string_view document, const Fault& checked,
                         std::size_t modelFaultAt) {
  std::uint64_t state = 14695981039346656037u;
  for (char c : document) state = (state ^ static_cast<unsigned char>(c)) * 1099511628211u;
  const std::vector<ScanKind> kinds = ScanKinds();
  const ScanKind scan = kinds[state % kinds.size()];
  auto lengths = [state]() mutable {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::size_t>(state % 4 == 0 ? (state >> 8) % 65 : (state >> 8) % 4);
  };
  auto whole = [] { return std::size_t{1} << 30; };

  PiecewiseVerdict one = CheckInPieces(StartDocumentCheck(), document, scan, whole);
  Require(one.Fault == checked, "the check in one piece gives the check's fault");
  if (one.FaultAt != std::string_view::npos)
    Require(static_cast<unsigned char>(document[one.FaultAt]) == OffendingByte(*checked),
            "a check stops at the byte that its fault names");
  if (checked)
    Require((one.FaultAt == std::string_view::npos ? document.size() : one.FaultAt) == modelFaultAt,
            "a check stops at the byte where the model places its fault");
  PiecewiseVerdict pieces = CheckInPieces(StartDocumentCheck(), document, scan, lengths);
  Require(pieces.Fault == checked, "the check in pieces gives the check's fault");
  Require(pieces.FaultAt == one.FaultAt, "the fault comes with the piece that holds its byte");

  std::size_t value = CheckValue(document, 0, scan);
  Require(CheckInPieces(StartValueCheck(0), document, scan, lengths).Length == value,
          "a value check in pieces gives what CheckValue gives");
}

template <class Record, std::size_t N>
void RequireWellFormedTexts(const Record& record, const std::array<TextField<Record>, N>& fields) {
  for (const TextField<Record>& field : fields)
    Require(IsUtf8(record.*field.Member), "a decoded record field is well-formed UTF-8");
}

std::size_t SkipBlanks(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
    ++at;
  return at;
}

// What the entry decoder makes of the entries of a top-level array, each decoded on its own
// with the bytes that follow it, up to the first entry that it refuses.
struct DecodedEntries {
  bool Array = false;    // the document opens a top-level array
  bool Refused = false;  // an entry was refused: the document is malformed there
  std::string Csv;       // the header and the rows of the entries
  Fault FirstFault;      // the first mapping fault among them
  bool operator==(const DecodedEntries&) const = default;
};

DecodedEntries DecodeEntries(std::string_view document, ScanKind scan, std::size_t denseRecords) {
  DecodedEntries result;
  std::size_t at = SkipBlanks(document, 0);
  if (at == document.size() || document[at] != '[') return result;
  result.Array = true;
  platform::ByteBuffer csv;
  Require(platform::Reserve(csv, kCsvHeader.size()), "a small CSV text fits in memory");
  std::memcpy(csv.Data.get(), kCsvHeader.data(), kCsvHeader.size());
  csv.Size = kCsvHeader.size();
  at = SkipBlanks(document, at + 1);
  CustomerEntry entry;
  BillingRecordReader reader;
  bool more = at == document.size() || document[at] != ']';
  while (more) {
    std::string_view text = document.substr(at);
    std::size_t checked = CheckValue(text, 1, scan);
    EntryDecoding decoded = DecodeCustomerEntry(text, entry, scan, denseRecords);
    Require(decoded.Length == checked, "the entry decoder refuses what the check refuses");
    if (checked == kMalformed) {
      result.Refused = true;
      break;
    }
    if (!result.FirstFault) result.FirstFault = decoded.Fault;
    Require(IsUtf8(entry.CustomerVaultID), "a customer vault ID is well-formed UTF-8");
    for (const BillingRecord& record : entry.BillingRecords.Store)
      RequireWellFormedTexts(record, kBillingFields);
    reader.Next = 0;
    for (BillingStep step; (step = NextBillingRecord(text, entry, reader, scan)).Record;) {
      RequireWellFormedTexts(*step.Record, kBillingFields);
      Require(AppendCsvRow(csv, entry.CustomerVaultID, *step.Record, scan, step.Count),
              "a small CSV text fits in memory");
    }
    at = SkipBlanks(document, at + checked);
    more = at < document.size() && document[at] == ',';
    if (more) at = SkipBlanks(document, at + 1);
  }
  result.Csv = platform::View(csv);
  return result;
}

// The contents of the strings of a well-formed document, member names too, in document order.
std::vector<std::string_view> StringsIn(std::string_view document) {
  std::vector<std::string_view> strings;
  for (std::size_t at = 0; at < document.size(); ++at) {
    if (document[at] != '"') continue;
    std::size_t end = at + 1;
    while (document[end] != '"') end += document[end] == '\\' ? 2 : 1;
    strings.push_back(document.substr(at + 1, end - at - 1));
    at = end;
  }
  return strings;
}

}  // namespace
}  // namespace vault2csv::fuzzing

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vault2csv::fuzzing::NoteScanKinds();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vault2csv;
  using namespace vault2csv::fuzzing;
  std::string_view document(reinterpret_cast<const char*>(data), size);

  Fault checked = CheckDocument(document);
  const model::CheckVerdict modelled = model::CheckDocument(document);
  Require(checked == modelled.Fault, "the check gives the model's verdict and fault");
  if (checked) Require(IsCheckFault(*checked, document), "a check fault has one of the two forms");

  // The end of the input reads as one space, so a real space there changes nothing.
  std::string spaced(document);
  spaced += ' ';
  Require(CheckDocument(spaced) == checked, "one more space at the end keeps the verdict");

  if (size <= 256) RequireFaultAtItsByte(document, checked);
  RequireSameInPieces(document, checked, modelled.FaultAt);

  // Every byte scanning gives the same verdict and fault as the fastest one.
  for (ScanKind scan : ScanKinds())
    Require(CheckDocument(document, scan) == checked, "every scanning agrees on the check");

  // Every string of a well-formed document: its text by each decoder and by the model.
  if (!checked) {
    for (std::string_view content : StringsIn(document)) {
      const std::string expected = model::DecodeString(content);
      TextStorage storage;
      for (ScanKind scan : ScanKinds())
        Require(DecodeString(content, storage, scan) == expected, "a string decodes as modelled");
      std::string appended = "x";
      AppendDecodedString(content, appended);
      Require(appended.substr(1) == expected, "a string appended decodes as modelled");
    }
  }

  // The entries of a top-level array, with every scanning, with billing lists held as records
  // and built again from their bytes.
  const DecodedEntries entries = DecodeEntries(document, BestScan(), kDenseBillingRecords);
  for (ScanKind scan : ScanKinds())
    for (std::size_t dense : {kDenseBillingRecords, std::size_t{0}, std::size_t{1}})
      Require(DecodeEntries(document, scan, dense) == entries,
              "every scanning decodes the same entries, whether lists are held or not");
  if (entries.FirstFault) {
    Require(!IsCheckFault(*entries.FirstFault, document),
            "an entry that passes the check decodes, at most with a mapping fault");
    Require(entries.FirstFault->find('\n') == std::string::npos, "a mapping fault is one line");
  }
  if (!checked && entries.Array) {
    Require(!entries.Refused, "no entry of a well-formed document is refused");
    const model::Conversion whole = model::ConvertDocument(document);
    Require(entries.Csv == whole.Csv && entries.FirstFault == whole.Fault,
            "the entries give the rows and the first fault of the whole document");
  }
  return 0;
}
