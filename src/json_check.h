// The well-formedness check of the customer vault document: every document passes it before
// anything it holds is converted.
#pragma once

#include <cstddef>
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

/// How a fault line shows one offending byte between its apostrophes.
std::string ShowByte(unsigned char byte);

}  // namespace vault2csv
