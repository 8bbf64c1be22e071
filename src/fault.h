// The outcome of an operation that can fail, as every step of the program gives it back.
#pragma once

#include <optional>
#include <string>

namespace vault2csv {

/// Absent on success, else a one-line description.
using Fault = std::optional<std::string>;

}  // namespace vault2csv
