// The records of a billing list too long to hold, built again one at a time from the bytes of
// its arrays, read once more after the walk has checked them: each record is what the elements at
// its position in those arrays make of it, the oldest array first. The bytes are well-formed, so
// they are only followed here, never checked again; but nothing is read past the bytes given,
// and an element that they cut short is asked for again from its start.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "document_walk.h"
#include "json_strings.h"
#include "member_names.h"
#include "record_fields.h"

namespace vault2csv {
namespace {

constexpr auto kBillingNames = IndexNames(kBillingFields);

// A cursor over bytes known well-formed; `Cut` once it has needed a byte past their end. Strings
// are decoded with `Scan`.
struct Reader {
  const char* P;
  const char* End;
  ScanKind Scan = ScanKind::Scalar;
  bool Cut = false;
};

bool More(Reader& r) {
  if (r.P != r.End) return true;
  r.Cut = true;
  return false;
}

void SkipBlanks(Reader& r) {
  while (r.P != r.End && (*r.P == ' ' || *r.P == '\t' || *r.P == '\n' || *r.P == '\r')) ++r.P;
}

// The content of the string whose opening quotation mark is at P, which moves past its closing
// one; `plain` when it holds no backslash and no byte of 0x80 or above.
std::string_view ReadString(Reader& r, bool& plain) {
  const char* start = ++r.P;
  plain = true;
  while (r.P != r.End && *r.P != '"') {
    if (*r.P == '\\') {
      plain = false;
      if (++r.P == r.End) break;
    } else if (static_cast<unsigned char>(*r.P) >= 0x80) {
      plain = false;
    }
    ++r.P;
  }
  if (!More(r)) return {};
  std::string_view content(start, static_cast<std::size_t>(r.P - start));
  ++r.P;
  return content;
}

// Passes the value at P, however deep.
void SkipValue(Reader& r) {
  std::size_t depth = 0;
  do {
    if (!More(r)) return;
    const char c = *r.P;
    if (c == '"') {
      bool plain;
      ReadString(r, plain);
      if (r.Cut) return;
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (depth == 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ',' &&
               c != ':') {
      // A number or literal: it ends at the first byte that cannot belong to it, which must be
      // there.
      while (r.P != r.End && (std::isalnum(static_cast<unsigned char>(*r.P)) || *r.P == '-' ||
                              *r.P == '+' || *r.P == '.'))
        ++r.P;
      More(r);
      return;
    }
    ++r.P;
  } while (depth > 0);
}

// The text of `content`, in `storage` whatever it is (the bytes it views go).
Text StoredText(std::string_view content, bool plain, TextStorage& storage, ScanKind scan) {
  Text text = plain ? MakeText(content, storage)
                    : DecodeCheckedString(content, storage, scan).value_or(Text{});
  std::string_view view = text.View();
  if (view.empty() || view.data() < content.data() ||
      view.data() >= content.data() + content.size())
    return text;
  char* copy = AllocateText(storage, view.size());
  std::memcpy(copy, view.data(), view.size());
  return MakeText({copy, view.size()}, storage);
}

// Decodes the billing record element at P into `record`.
void ReadRecord(Reader& r, BillingRecord& record, TextStorage& storage) {
  if (*r.P != '{') {
    SkipValue(r);
    return;
  }
  ++r.P;
  std::string name;
  for (;;) {
    SkipBlanks(r);
    if (!More(r)) return;
    if (*r.P == '}') {
      ++r.P;
      return;
    }
    if (*r.P == ',') {
      ++r.P;
      continue;
    }
    bool plain;
    std::string_view key = ReadString(r, plain);
    if (r.Cut) return;
    if (!plain) {
      name.clear();
      AppendDecodedString(key, name, r.Scan);
      key = name;
    }
    const int field = FindField(key, kBillingNames);
    SkipBlanks(r);
    if (!More(r)) return;
    ++r.P;  // :
    SkipBlanks(r);
    if (!More(r)) return;
    if (field >= 0 && HasCsvColumn(static_cast<std::size_t>(field)) && *r.P == '"') {
      std::string_view value = ReadString(r, plain);
      if (r.Cut) return;
      record.*kBillingFields[static_cast<std::size_t>(field)].Member =
          StoredText(value, plain, storage, r.Scan);
    } else {
      SkipValue(r);  // null, a value that did not fit, or a field without a column
      if (r.Cut) return;
    }
  }
}

// What reading an array's next element gave.
enum class ElementRead { Taken, ArrayEnded, Cut };

// From `at` (an array's bracket, or just after its last element taken): where the next element
// begins, or ArrayEnded or Cut.
ElementRead FindElement(std::string_view bytes, std::size_t& at) {
  Reader r{bytes.data() + at, bytes.data() + bytes.size()};
  SkipBlanks(r);
  if (!More(r)) return ElementRead::Cut;
  if (*r.P == ']') return ElementRead::ArrayEnded;
  ++r.P;  // [ or ,
  SkipBlanks(r);
  if (!More(r)) return ElementRead::Cut;
  if (*r.P == ']') return ElementRead::ArrayEnded;
  at = static_cast<std::size_t>(r.P - bytes.data());
  return ElementRead::Taken;
}

// From `at` (an array's bracket, or just after its last element taken): the next element goes
// into `record`, `start` becomes where it begins and `at` where it ends.
ElementRead ReadElement(std::string_view bytes, std::size_t& at, std::size_t& start,
                        BillingRecord& record, TextStorage& storage, ScanKind scan) {
  start = at;
  const ElementRead found = FindElement(bytes, start);
  if (found != ElementRead::Taken) return found;
  Reader r{bytes.data() + start, bytes.data() + bytes.size(), scan};
  ReadRecord(r, record, storage);
  if (r.Cut) return ElementRead::Cut;
  at = static_cast<std::size_t>(r.P - bytes.data());
  return ElementRead::Taken;
}

// Whether the element after `at` (just past an element taken) is the `size` bytes at `element`
// again, all in `bytes`; `at` then moves past it. Such an element makes of its record what the
// one before made of the record before. A number could go on past the same bytes, so numbers are
// never taken for the same.
bool SameElementNext(std::string_view bytes, std::size_t& at, std::size_t element,
                     std::size_t size) {
  std::size_t start = at;
  if (FindElement(bytes, start) != ElementRead::Taken || bytes.size() - start < size) return false;
  const char first = bytes[element];
  if (first == '-' || (first >= '0' && first <= '9')) return false;
  if (std::memcmp(bytes.data() + start, bytes.data() + element, size) != 0) return false;
  at = start + size;
  return true;
}

// How many bytes from `later` on are the bytes from `earlier` on again (earlier < later), up to
// the end of `bytes`.
std::size_t SameRun(std::string_view bytes, std::size_t earlier, std::size_t later) {
  constexpr std::size_t kBlock = 256;
  const char* a = bytes.data() + earlier;
  const char* b = bytes.data() + later;
  const std::size_t size = bytes.size() - later;
  std::size_t n = 0;
  while (size - n >= kBlock && std::memcmp(a + n, b + n, kBlock) == 0) n += kBlock;
  while (n < size && a[n] == b[n]) ++n;
  return n;
}

// How many positions after the record just built give the same record again: those where each
// array gives the same element bytes as at the position before, and none has ended. The arrays'
// cursors move past them. Once a position has given the same elements, the bytes from there on
// that repeat those of the position before (each array's with its own stride) hold more of them,
// and are passed at once.
std::size_t CountSameRecords(BillingRebuild& rebuild, std::string_view bytes,
                             std::uint64_t origin) {
  std::size_t same = 0;
  std::vector<std::uint64_t>& ahead = rebuild.Ahead;
  while (rebuild.Next + 1 + same < rebuild.Length) {
    ahead.clear();
    for (std::size_t a = 0; a < rebuild.Cursors.size(); ++a) {
      std::size_t at = static_cast<std::size_t>(rebuild.Cursors[a] - origin);
      const auto [element, size] = rebuild.Elements[a];
      if (!SameElementNext(bytes, at, element, size)) return same;
      ahead.push_back(origin + at);
    }
    ++same;
    // The elements that repeat with the stride from the last one to this one.
    std::size_t more = rebuild.Length - (rebuild.Next + 1 + same);
    for (std::size_t a = 0; a < ahead.size() && more > 0; ++a) {
      const auto [element, size] = rebuild.Elements[a];
      const std::size_t end = static_cast<std::size_t>(ahead[a] - origin);
      const std::size_t stride = end - size - element;
      more = std::min(more, SameRun(bytes, element + size, end) / stride);
    }
    for (std::size_t a = 0; a < ahead.size(); ++a) {
      const std::size_t size = rebuild.Elements[a].second;
      const std::size_t end = static_cast<std::size_t>(ahead[a] - origin);
      const std::size_t stride = end - size - rebuild.Elements[a].first;
      rebuild.Elements[a].first = end - size + more * stride;
      rebuild.Cursors[a] = origin + end + more * stride;
    }
    same += more;
  }
  return same;
}

}  // namespace

BillingRebuild StartBillingRebuild(const CustomerEntry& entry, ScanKind scan) {
  BillingRebuild rebuild;
  rebuild.Scan = scan;
  rebuild.Cursors.assign(entry.BillingArrays.begin(), entry.BillingArrays.end());
  rebuild.Length = entry.BillingLength;
  return rebuild;
}

RebuildStep NextRebuiltRecord(BillingRebuild& rebuild, std::string_view bytes,
                              std::uint64_t origin) {
  if (rebuild.Next >= rebuild.Length) return {};
  if (rebuild.Array == 0) {
    rebuild.Record = {};
    ReuseStorage(rebuild.Storage);
  }
  // Each array that reaches this position gives its element, the oldest first; one that has
  // ended drops out. An element cut short is read again whole, from its start: it sets the same
  // fields to the same texts.
  // A record begun with other bytes has its first elements there: it is told alone.
  const bool whole = rebuild.Array == 0;
  rebuild.Elements.resize(rebuild.Cursors.size());
  while (rebuild.Array < rebuild.Cursors.size()) {
    const std::uint64_t cursor = rebuild.Cursors[rebuild.Array];
    if (cursor < origin || cursor - origin >= bytes.size()) return {.NeedFrom = cursor};
    std::size_t at = static_cast<std::size_t>(cursor - origin), start = 0;
    switch (ReadElement(bytes, at, start, rebuild.Record, rebuild.Storage, rebuild.Scan)) {
      case ElementRead::Cut:
        return {.NeedFrom = cursor};
      case ElementRead::ArrayEnded:
        rebuild.Cursors.erase(rebuild.Cursors.begin() + static_cast<std::ptrdiff_t>(rebuild.Array));
        rebuild.Elements.erase(rebuild.Elements.begin() +
                               static_cast<std::ptrdiff_t>(rebuild.Array));
        break;
      case ElementRead::Taken:
        rebuild.Elements[rebuild.Array] = {start, at - start};
        rebuild.Cursors[rebuild.Array++] = origin + at;
        break;
    }
  }
  rebuild.Array = 0;
  // The positions after it that give the same record are told with it, to be written as copies
  // of its row.
  const std::size_t copies = 1 + (whole ? CountSameRecords(rebuild, bytes, origin) : 0);
  rebuild.Next += copies;
  return {.Record = &rebuild.Record, .Copies = copies};
}

}  // namespace vault2csv
