// The fault's place as one line for a person at a terminal, and its line and column found by
// reading the input again up to it.
#include "fault_location.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "utf8.h"

namespace vault2csv {
namespace {

// How much of a vault ID the line shows: enough for any real one, while an ID of megabytes
// still gives one short line.
constexpr std::size_t kShownIdBytes = 64;

std::string EntryText(const FaultPlace& place) {
  std::string text =
      (place.After ? "after customer entry " : "in customer entry ") + std::to_string(place.Entry);
  if (place.VaultID) text += " (vault ID " + ShowVaultID(*place.VaultID) + ")";
  return text;
}

}  // namespace

std::string ShowVaultID(std::string_view id) {
  std::string shown = "\"";
  std::size_t i = 0;
  while (i < id.size()) {
    if (i >= kShownIdBytes) {
      shown += "...";
      break;
    }
    auto c = static_cast<unsigned char>(id[i]);
    std::size_t length = std::max<std::size_t>(1, Utf8SequenceLength(id.substr(i)));
    char escaped[8];
    if (c == '"' || c == '\\') {
      shown += '\\';
      shown += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    } else if (c == 0xC2 && length == 2 && static_cast<unsigned char>(id[i + 1]) < 0xA0) {
      // U+0080 to U+009F: control characters that a terminal may act on.
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(id[i + 1]));
      shown += escaped;
    } else {
      shown.append(id.substr(i, length));
    }
    i += length;
  }
  return shown + "\"";
}

std::string DescribeFaultPlace(const FaultPlace& place) {
  std::string text = "vault2csv: ";
  if (place.Offset) {
    text += "the fault is at offset " + std::to_string(*place.Offset);
    if (place.Line && place.Column)
      text += " (line " + std::to_string(*place.Line) + ", column " +
              std::to_string(*place.Column) + ")";
    if (place.AtEnd) text += ", at the end of the input";
    if (place.Entry > 0) text += ", " + EntryText(place);
    return text;
  }
  if (place.Entry == 0) return {};
  return text + "the value is " + EntryText(place);
}

void FindLineAndColumn(platform::FileHandle file, FaultPlace& place) {
  if (!place.Offset || !platform::CanReadAgain(file) || platform::RewindFile(file)) return;
  std::vector<char> buffer(std::size_t{1} << 20);
  std::uint64_t left = *place.Offset;
  std::uint64_t lineFeeds = 0;
  std::uint64_t sinceLineFeed = 0;  // the bytes after the last line feed
  while (left > 0) {
    platform::ReadResult read =
        platform::ReadFile(file, buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
    if (read.Reason || read.Count == 0) return;  // it changed since it was converted
    const char* begin = buffer.data();
    const char* end = begin + read.Count;
    lineFeeds += static_cast<std::uint64_t>(std::count(begin, end, '\n'));
    const char* last =
        std::find(std::make_reverse_iterator(end), std::make_reverse_iterator(begin), '\n').base();
    sinceLineFeed =
        last == begin ? sinceLineFeed + read.Count : static_cast<std::uint64_t>(end - last);
    left -= read.Count;
  }
  place.Line = lineFeeds + 1;
  place.Column = sinceLineFeed + 1;
}

}  // namespace vault2csv
