// The decoding of JSON strings into UTF-8 text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "text.h"
#include "text_scan.h"

namespace vault2csv {

/// The text of a JSON string of a checked document; `content` is what stands between its
/// quotation marks. Escapes are resolved, and every byte that begins no well-formed UTF-8
/// sequence, like every unpaired surrogate escape, becomes U+FFFD. When nothing needs doing the
/// result is `content` itself; otherwise it is kept in `storage`. `scan` chooses the byte
/// scanning; every kind gives the same text. (Content that the grammar refuses gives an empty
/// text: DecodeCheckedString tells it.)
Text DecodeString(std::string_view content, TextStorage& storage, ScanKind scan = BestScan());

/// The same decoding of the content of a string of a document not yet checked: nothing when the
/// content holds a byte that the grammar refuses inside a string (a byte below 0x20, or a
/// backslash that begins no escape of the grammar), which the caller's check then tells.
std::optional<Text> DecodeCheckedString(std::string_view content, TextStorage& storage,
                                        ScanKind scan);

/// The same decoding, appended to `out` (for member names, which are only looked at).
void AppendDecodedString(std::string_view content, std::string& out, ScanKind scan = BestScan());

}  // namespace vault2csv
