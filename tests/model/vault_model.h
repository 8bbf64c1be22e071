// A plain model of converting a customer vault document whole: the CSV text and the fault line
// that the conversion must give, written for clarity rather than speed, so that tests and fuzz
// targets can hold the program's conversion against it.
#pragma once

#include <string>
#include <string_view>

#include "fault.h"

namespace vault2csv::model {

struct Conversion {
  std::string Csv;         // the header line and a row per visible billing record
  vault2csv::Fault Fault;  // the one fault line about the document, if any
  // Every record the document holds is in the CSV: it is well-formed and its top level is the
  // list of customers (an array, or null for none). An input file named as its own output is
  // replaced by its CSV then alone.
  bool Whole = false;
};

/// The CSV text (the header alone for a malformed document) and the document's fault line (the
/// well-formedness check's fault, else the first mapping fault in document order, else none) of
/// converting `document` whole.
Conversion ConvertDocument(std::string_view document);

}  // namespace vault2csv::model
