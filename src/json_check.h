// The well-formedness check of the customer vault document: every document passes it before
// anything it holds is converted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fault.h"
#include "text_scan.h"

namespace vault2csv {

/// The most arrays and objects that may be open at one moment.
inline constexpr std::size_t kMaxDepth = 10000;

/// Checks that `document` is exactly one JSON value with optional whitespace around it.
/// Gives the first fault in byte order, e.g. "invalid character 'x' after array element" or
/// "unexpected end of JSON input".
/// `scan` chooses the byte scanning; every kind gives the same result.
Fault CheckDocument(std::string_view document, ScanKind scan = BestScan());

inline constexpr std::size_t kMalformed = static_cast<std::size_t>(-1);

/// Where a check hands the text of every number it has passed.
struct NumberSink {
  void (*Take)(void* context, std::string_view number);
  void* Context;
};

/// Checks the one value that begins at the first byte of `text`, inside `depthAround` open
/// arrays and objects: gives its length, or kMalformed when the document cannot be well-formed
/// with that value at that place. Each number in the value goes to `numbers`, when given, as
/// soon as it has been checked.
std::size_t CheckValue(std::string_view text, std::size_t depthAround, ScanKind scan = BestScan(),
                       const NumberSink* numbers = nullptr);

/// Where a check given its text a piece at a time stands between two pieces.
enum class CheckStand : unsigned char {
  ValueStart,  // at the first byte of the value that a value check checks
  Value,       // at a value (a member name when AtName), perhaps after whitespace
  Opened,      // just inside an array or object: whitespace, then its first element or its end
  AfterName,   // after a member name: whitespace, then its colon
  AfterValue,  // after a value: whitespace, then a comma, a closing bracket or the document's end
  String,      // inside a string (a member name when AtName)
  Number,      // inside a number
  Literal,     // inside true, false or null
  Complete,    // a value check whose value has ended, or a document check that FinishCheck passed
  Failed,      // Fault holds the first fault
};

/// A check that is given its text a piece at a time. Bounded: the open containers' bits, where it
/// stands in the grammar, and its progress inside a token that a piece's end cut (a string with a
/// pending backslash or \u digits, a number, a literal, a member name awaiting its colon).
struct JsonCheck {
  /// The arrays and objects open, outermost first, one bit each (set for an object). Only the
  /// bits below Depth are ever read; StartDocumentCheck and StartValueCheck clear them all, so
  /// that a check may be copied whole.
  std::uint64_t Bits[kMaxDepth / 64 + 1];
  std::size_t Depth = 0;
  std::size_t MaxDepth = kMaxDepth;  // the most that may be open within the value checked
  unsigned char Inner = 0;           // the innermost container: 0 an array, 1 an object
  CheckStand Stand = CheckStand::Value;
  bool AtName = false;        // at (or inside) a member name rather than a value
  bool WholeDocument = true;  // whitespace may surround the value, and nothing follow it
  unsigned char Token = 0;    // how far a cut token got: a step of its kind's grammar, a literal's
                              // first letter
  unsigned char Left = 0;     // the \u digits still due, or the letters of a literal passed
  vault2csv::Fault Fault;     // when Failed
};

/// A check of a whole document: one value with optional whitespace around it, nothing after.
JsonCheck StartDocumentCheck();
/// A check of the one value that begins at the first byte given (no whitespace before it), inside
/// `depthAround` open arrays and objects; it ends just after that value.
JsonCheck StartValueCheck(std::size_t depthAround);

struct CheckStep {
  std::size_t Taken = 0;   // the bytes of the piece passed: all of them, unless the value ended
                           // (a value check: Complete) or the piece holds the fault, whose
                           // offending byte is then the one at Taken
  bool Complete = false;   // a value check whose value ended after Taken bytes; a document check
                           // never says so before FinishCheck
  vault2csv::Fault Fault;  // the first fault, certain whatever bytes follow
};

/// Checks the next piece, from where the pieces before it left the check. `numbers` (may be
/// nullptr) receives each number that lies whole in this piece and ends before its last byte;
/// a number that a piece's end cuts, or that the end of the input ends, is not given to it.
/// After a fault or completion, further pieces are not looked at: the step says the same again.
CheckStep CheckPiece(JsonCheck& check, std::string_view piece, ScanKind scan = BestScan(),
                     const NumberSink* numbers = nullptr);

/// The input ended after the pieces given. Document check: Complete and no fault when the
/// document is well-formed, else the end-of-input fault exactly as CheckDocument gives it (the
/// end reads as a space where a byte of a token is due: "invalid character ' ' in string escape
/// code", else "unexpected end of JSON input"). Value check: Complete when the value is complete
/// at the end (a number or literal running to the end of the text ends there), else the same
/// end-of-input fault. Taken is 0.
CheckStep FinishCheck(JsonCheck& check);

/// How a fault line shows one offending byte between its apostrophes.
std::string ShowByte(unsigned char byte);

}  // namespace vault2csv
