// The decoding of JSON strings into UTF-8 text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "text.h"
#include "text_scan.h"

namespace vault2csv {

/// The text of a JSON string; `content` is what stands between its quotation marks. Escapes are
/// resolved, and every byte that begins no well-formed UTF-8 sequence, like every unpaired
/// surrogate escape, becomes U+FFFD. When nothing needs doing the result is `content` itself;
/// otherwise it is kept in `storage`. `scan` chooses the byte scanning; every kind gives the same
/// text. Nothing when the content holds a byte that the grammar refuses inside a string (a byte
/// below 0x20, or a backslash that begins no escape of the grammar), which the caller's check
/// then tells.
std::optional<Text> DecodeCheckedString(std::string_view content, TextStorage& storage,
                                        ScanKind scan);

/// The length of the escape that begins `rest`, a backslash, when the grammar takes it: 2 for a
/// backslash and one of " \ / b f n r t, 6 for \u and four hexadecimal digits; 0 for any other,
/// or one that `rest` cuts short.
std::size_t WholeEscapeLength(std::string_view rest);

/// The same decoding, appended to `out` (for member names, which are only looked at).
void AppendDecodedString(std::string_view content, std::string& out, ScanKind scan);

}  // namespace vault2csv
