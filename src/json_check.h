// The text level of the customer vault document: the well-formedness check that every
// document passes before anything is decoded, and the decoding of JSON strings into UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "structs.h"
#include "text_scan.h"

namespace vault2csv {

/// The most arrays and objects that may be open at one moment.
inline constexpr std::size_t kMaxDepth = 10000;

/// Checks that `document` is exactly one JSON value with optional whitespace around it.
/// Gives the first fault in byte order, e.g. "invalid character 'x' after array element" or
/// "unexpected end of JSON input".
/// `scan` chooses the byte scanning; every kind gives the same result.
Fault CheckDocument(std::string_view document, ScanKind scan = kBestScan);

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
std::size_t CheckValue(std::string_view text, std::size_t depthAround, ScanKind scan = kBestScan,
                       const NumberSink* numbers = nullptr);

/// How a fault line shows one offending byte between its apostrophes.
std::string ShowByte(unsigned char byte);

/// The length of the well-formed UTF-8 sequence at the start of `bytes`, or 0 when none begins
/// there (over-long forms, encoded surrogates and code points above U+10FFFF are ill-formed).
std::size_t Utf8SequenceLength(std::string_view bytes);

bool IsWellFormedUtf8(std::string_view bytes);

/// The text of a JSON string of a checked document; `content` is what stands between its
/// quotation marks. Escapes are resolved, and every byte that begins no well-formed UTF-8
/// sequence, like every unpaired surrogate escape, becomes U+FFFD. When nothing needs doing the
/// result is `content` itself; otherwise it is kept in `storage`. `scan` chooses the byte
/// scanning; every kind gives the same text.
Text DecodeString(std::string_view content, TextStorage& storage, ScanKind scan);
Text DecodeString(std::string_view content, TextStorage& storage);

/// The same decoding, appended to `out` (for member names, which are only looked at).
void AppendDecodedString(std::string_view content, std::string& out, ScanKind scan);
void AppendDecodedString(std::string_view content, std::string& out);

/// Room for `size` bytes of text in `storage`, valid as long as the storage.
char* AllocateText(TextStorage& storage, std::size_t size);

/// Gives back the unused tail of the most recent AllocateText.
void ShrinkLastText(TextStorage& storage, std::size_t unused);

}  // namespace vault2csv
