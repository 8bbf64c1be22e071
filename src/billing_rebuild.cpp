// The records of a billing list too long to hold, built again one at a time from the bytes of
// its arrays, read once more after the walk has checked them: each record is what the elements at
// its position in those arrays make of it, the oldest array first. The bytes are well-formed, so
// they are only followed here, never checked again; but nothing is read past the bytes given,
// and an element that they cut short is asked for again from its start.
#include <cctype>
#include <cstring>

#include "document_walk.h"
#include "json_strings.h"
#include "member_names.h"
#include "record_fields.h"

namespace vault2csv {
namespace {

constexpr auto kBillingNames = IndexNames(kBillingFields);

// A cursor over bytes known well-formed; `Cut` once it has needed a byte past their end.
struct Reader {
  const char* P;
  const char* End;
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
Text StoredText(std::string_view content, bool plain, TextStorage& storage) {
  Text text = plain ? MakeText(content, storage) : DecodeString(content, storage);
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
      AppendDecodedString(key, name);
      key = name;
    }
    const int field = FindField(key, kBillingNames);
    SkipBlanks(r);
    if (!More(r)) return;
    ++r.P;  // :
    SkipBlanks(r);
    if (!More(r)) return;
    if (field >= 0 && *r.P == '"') {
      std::string_view value = ReadString(r, plain);
      if (r.Cut) return;
      record.*kBillingFields[static_cast<std::size_t>(field)].Member =
          StoredText(value, plain, storage);
    } else {
      SkipValue(r);  // null, or a value that did not fit
      if (r.Cut) return;
    }
  }
}

// What reading an array's next element gave.
enum class ElementRead { Taken, ArrayEnded, Cut };

// From `at` (an array's bracket, or just after its last element taken): the next element goes
// into `record`, and `at` moves just past it.
ElementRead ReadElement(std::string_view bytes, std::size_t& at, BillingRecord& record,
                        TextStorage& storage) {
  Reader r{bytes.data() + at, bytes.data() + bytes.size()};
  SkipBlanks(r);
  if (!More(r)) return ElementRead::Cut;
  if (*r.P == ']') return ElementRead::ArrayEnded;
  ++r.P;  // [ or ,
  SkipBlanks(r);
  if (!More(r)) return ElementRead::Cut;
  if (*r.P == ']') return ElementRead::ArrayEnded;
  ReadRecord(r, record, storage);
  if (r.Cut) return ElementRead::Cut;
  at = static_cast<std::size_t>(r.P - bytes.data());
  return ElementRead::Taken;
}

}  // namespace

BillingRebuild StartBillingRebuild(const CustomerEntry& entry) {
  BillingRebuild rebuild;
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
  while (rebuild.Array < rebuild.Cursors.size()) {
    const std::uint64_t cursor = rebuild.Cursors[rebuild.Array];
    if (cursor < origin || cursor - origin >= bytes.size()) return {.NeedFrom = cursor};
    std::size_t at = static_cast<std::size_t>(cursor - origin);
    switch (ReadElement(bytes, at, rebuild.Record, rebuild.Storage)) {
      case ElementRead::Cut:
        return {.NeedFrom = cursor};
      case ElementRead::ArrayEnded:
        rebuild.Cursors.erase(rebuild.Cursors.begin() + static_cast<std::ptrdiff_t>(rebuild.Array));
        break;
      case ElementRead::Taken:
        rebuild.Cursors[rebuild.Array++] = origin + at;
        break;
    }
  }
  rebuild.Array = 0;
  ++rebuild.Next;
  return {.Record = &rebuild.Record};
}

}  // namespace vault2csv
