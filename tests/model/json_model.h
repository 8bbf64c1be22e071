// The model's own rules for the text of a document: the well-formedness check, with the first
// fault line and the place of its byte, and the decoding of a string's text. Written for clarity
// rather than speed, and sharing nothing with the program's check and decoder, so that tests and
// fuzz targets can hold those against it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "fault.h"

namespace vault2csv::model {

/// What the check says of a document.
struct CheckVerdict {
  vault2csv::Fault Fault;   // the first fault in byte order; none for a well-formed document
  std::size_t FaultAt = 0;  // the offset of the fault's offending byte; the document's length for
                            // a fault of its end (and for a well-formed document)
};

/// Checks that `document` is exactly one JSON value with optional whitespace around it, at most
/// 10000 arrays and objects open at once. A fault reads "invalid character '<byte>' <context>"
/// or "unexpected end of JSON input"; the end of the input reads as one space.
CheckVerdict CheckDocument(std::string_view document);

/// How a fault line shows one offending byte between its apostrophes.
std::string ShowByte(unsigned char byte);

/// The text of a string of a checked document, from `content`, the bytes between its quotation
/// marks: escapes resolved, surrogate pairs joined, and U+FFFD for every byte where no
/// well-formed UTF-8 sequence begins and for every unpaired surrogate escape.
std::string DecodeString(std::string_view content);

}  // namespace vault2csv::model
