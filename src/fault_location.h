// Where the document's fault lies, for a person at a terminal: the offset of the byte the fault
// line names, its line and column, and the customer entry that holds it (with its vault ID once
// that is known), or for a value of the wrong kind the entry that holds the value. A multi-GB
// export is otherwise impossible to search for one byte. The conversion notes the offset and the
// entry as it goes, at the cost of a count per entry; line and column are found only after a
// fault, by reading the input again up to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"

namespace vault2csv {

/// Where the document's fault is. Empty (no Offset, no Entry) when there is nothing to tell.
struct FaultPlace {
  // The offset of the byte a well-formedness fault names, from 0 at the input's first byte; the
  // input's length when the input ended too early. None for a value of the wrong kind.
  std::optional<std::uint64_t> Offset{};
  bool AtEnd = false;
  std::optional<std::uint64_t> Line{};    // from 1: the line feeds before the byte, plus one
  std::optional<std::uint64_t> Column{};  // from 1: the bytes before it on its line, plus one
  // The entry of the top-level array that holds the fault (from 1), or the one it follows when
  // it lies between two entries (After). 0: outside every entry.
  std::uint64_t Entry = 0;
  bool After = false;
  std::optional<std::string> VaultID{};  // the entry's vault ID, once known
};

/// The line that tells `place`, without its line feed: "vault2csv: the fault is at offset 1234
/// (line 5, column 7), in customer entry 12 (vault ID "C-12")", or for a value of the wrong kind
/// "vault2csv: the value is in customer entry 12 (vault ID "C-12")". Empty when there is nothing
/// to tell.
std::string DescribeFaultPlace(const FaultPlace& place);

/// A vault ID as the line shows it: in double quotes, a quotation mark or backslash escaped with
/// a backslash, control characters as \xNN (U+0080 to U+009F as \u0080), cut after 64 bytes
/// with "...", so that no byte of the document can steer the terminal.
std::string ShowVaultID(std::string_view id);

/// Fills in the line and column of `place.Offset` by reading `file` from its start up to it.
/// Nothing when the file cannot be read again (a pipe) or ends before the offset.
void FindLineAndColumn(platform::FileHandle file, FaultPlace& place);

}  // namespace vault2csv
