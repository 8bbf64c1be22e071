// The document walk's grammar: a state machine over the entries of a window's structural index.
//
// Between two tokens the walk stands at a GrammarPlace; each index entry is one token's first
// byte (a structural character, a quotation mark, or the first byte of a run of other bytes),
// judged by that place exactly as a byte-at-a-time check would judge it, since the bytes that the
// index passes over between two entries are blanks. A string takes two entries, its opening and
// closing quotation marks, and its bytes are looked at only when the index flags it slow; a
// number or literal is read byte by byte from its run's first byte. Whatever the grammar meets
// goes to the vault's layout (walk_layout.h) as it is met. Numbers and literals are followed in
// walk_scalars.cpp, and faults worded in walk_faults.cpp.
#include "document_walk.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>

#include "json_strings.h"
#include "member_names.h"
#include "record_fields.h"
#include "walk_layout.h"
#include "walk_steps.h"

namespace vault2csv {
namespace {

using namespace walk;

// The billing fields' names as the walk looks for them where it expects them (a shipping
// record's fields are the first of them).
static_assert(std::ranges::all_of(kBillingFields, [](auto& field) {
  return field.Name.size() >= 2 && field.Name.size() <= 23;
}));
constexpr auto kBillingNameWords = [] {
  std::array<NameWords, kBillingFields.size()> words{};
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = WordsOf(kBillingFields[i].Name);
  return words;
}();

// A member name gathered across windows longer than this (six bytes for each character, as a
// \u escape) decodes longer than any field name: it names none.
constexpr std::size_t kLongestRawName = 6 * kLongestName;

// ---------------------------------------------------------------------------------------------
// Containers.

// The bracket or brace at `at` opens an array or object, in the value's role.
bool Open(Walker& k, std::size_t at, Byte b) {
  DocumentWalk& w = k.W;
  if (w.Depth == kMaxNesting) return Fail(k, at, "exceeded max depth");
  const bool object = b == '{';
  const ContainerRole role =
      walk::StartValue(w, object ? ValueKind::Object : ValueKind::Array, k.Origin + at);
  const std::size_t depth = ++w.Depth;
  const std::uint64_t bit = std::uint64_t{1} << (depth % 64);
  w.ObjectBits[depth / 64] =
      object ? w.ObjectBits[depth / 64] | bit : w.ObjectBits[depth / 64] & ~bit;
  if (w.UnmappedFrom == 0) {
    if (role == ContainerRole::Unmapped || role == ContainerRole::UnmappedMerchant) {
      w.UnmappedFrom = depth;
      w.UnmappedRole = role;
    } else {
      w.Roles[depth] = role;  // mapped containers lie at most four deep
    }
  }
  if (object) {
    w.Place = GrammarPlace::BeginKeyOrClose;
    if (depth < std::size(w.ExpectedFields)) w.ExpectedFields[depth] = 0;
  } else {
    w.Place = GrammarPlace::BeginValueOrClose;
    w.Next = walk::ElementRole(walk::RoleAt(w, depth));
  }
  return true;
}

// The bracket or brace that closes the innermost container.
void Close(Walker& k) {
  DocumentWalk& w = k.W;
  walk::EndContainer(w, walk::RoleAt(w, w.Depth));
  if (w.UnmappedFrom == w.Depth) w.UnmappedFrom = 0;
  --w.Depth;
  ValueDone(k);
}

// Whether the element at `at`, whose first index entry is the one before `next`, is an empty
// object or null that the window holds whole; `next` then moves past it.
bool IsEmptyElement(const Walker& k, std::size_t at, std::size_t& next, bool objects) {
  const Byte* bytes = k.Bytes;
  if (bytes[at] == '{') {
    const std::uint32_t close = k.Index[next];
    if (!objects || (close & kIndexEnd) || bytes[close & kOffsetBits] != '}') return false;
    ++next;
    return true;
  }
  // null, and the byte after it ends its run.
  return bytes[at] == 'n' && k.Size - at > 4 && std::memcmp(bytes + at, "null", 4) == 0 &&
         EndsRun(bytes[at + 4]);
}

// How many times the empty object (`period` 3) or null (5) at `at` and a comma follow one another
// from there on, each with a byte of the window after it.
std::size_t Repeats(const Walker& k, std::size_t at, std::size_t period) {
  const std::string_view pattern =
      period == 3
          ? "{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},"
          : "null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,";
  const Byte *p = k.Bytes + at, *end = k.Bytes + k.Size;
  std::size_t n = 0;
  for (const std::size_t size : {pattern.size(), period})
    for (; end - p > std::ptrdiff_t(size) && std::memcmp(p, pattern.data(), size) == 0; p += size)
      n += size / period;
  return n;
}

// Elements of the array open at w.Depth that are each an empty object or null, the first at
// `at`: a run of them is counted rather than taken one by one (an empty object is two adjacent
// index entries, null one), and the walk stands after the last. False when the element at `at`
// is none of them. Where `{},` or `null,` repeats with nothing between, each of its structural
// characters and runs is an index entry: the run is measured on its bytes alone.
bool PassEmptyElements(Walker& k, std::size_t at) {
  DocumentWalk& w = k.W;
  const bool objects = w.Depth < kMaxNesting;  // else `{` is a fault however it goes on
  std::size_t next = k.Next, count = 0;
  while (IsEmptyElement(k, at, next, objects)) {
    ++count;
    k.Next = next;
    // A comma, and the next element's first entry.
    const std::uint32_t comma = k.Index[next];
    if ((comma & kIndexEnd) || k.Bytes[comma & kOffsetBits] != ',') break;
    const std::uint32_t first = k.Index[next + 1];
    if (first & kIndexEnd) break;
    at = first & kOffsetBits;
    next += 2;
    const std::size_t period = k.Bytes[at] == '{' ? 3 : 5;
    const std::size_t same = period == 5 || objects ? Repeats(k, at, period) : 0;
    if (same > 1) {  // the last is taken at the loop's start, with what follows it
      count += same - 1;
      at += (same - 1) * period;
      next += (same - 1) * (period == 3 ? 3 : 2);
    }
  }
  if (count == 0) return false;
  walk::TakeEmptyElements(w, count);
  w.Place = GrammarPlace::AfterValue;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Strings.

// The first byte from `p` to `to` that is a backslash or a control byte (or `to`): eight bytes
// at a time while none of them is.
std::size_t PassPlainBytes(const Byte* bytes, std::size_t p, std::size_t to) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  for (; to - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + p, 8);
    const std::uint64_t backslashes = word ^ (kOnes * '\\');
    // The high bit of each byte below 0x20, and of each zero byte where a backslash was (a byte
    // of 0x80 or above is neither, and is left out).
    const std::uint64_t stops = ((word - kOnes * 0x20) | (backslashes - kOnes)) & ~word & kHighs;
    if (stops != 0) break;
  }
  while (p < to && bytes[p] >= 0x20 && bytes[p] != '\\') ++p;
  return p;
}

// Checks the string's bytes from `from` to `to` in the window, from where the string stands
// (w.String), and gathers them when the string is gathered.
bool FollowString(Walker& k, std::size_t from, std::size_t to) {
  DocumentWalk& w = k.W;
  const char* chars = reinterpret_cast<const char*>(k.Bytes);
  for (std::size_t p = from; p < to; ++p) {
    if (w.String == StringPlace::Text) {
      p = PassPlainBytes(k.Bytes, p, to);
      // A whole escape, where the window holds it, is passed at once.
      for (std::size_t length = 0;
           p < to && chars[p] == '\\' && (length = WholeEscapeLength({chars + p, to - p})) != 0;)
        p = PassPlainBytes(k.Bytes, p + length, to);
      if (p == to) break;
    }
    const Byte b = k.Bytes[p];
    switch (w.String) {
      case StringPlace::Text:
        if (b == '\\') {
          w.String = StringPlace::AfterBackslash;
        } else if (b < 0x20) {
          return Fail(k, p, "in string literal");
        }
        break;
      case StringPlace::AfterBackslash:
        // The byte after a backslash, judged by the decoder's rule; a `u` wants four digits.
        if (const char escape[] = {'\\', static_cast<char>(b)};
            WholeEscapeLength({escape, 2}) == 2) {
          w.String = StringPlace::Text;
        } else if (b == 'u') {
          w.String = StringPlace::InHexDigits;
          w.HexDigitsLeft = 4;
        } else {
          return Fail(k, p, "in string escape code");
        }
        break;
      case StringPlace::InHexDigits:
        if (!IsHexDigit(b)) return Fail(k, p, "in \\u hexadecimal character escape");
        if (--w.HexDigitsLeft == 0) w.String = StringPlace::Text;
        break;
    }
  }
  if (w.Gathering) {
    const char* bytes = chars + from;
    std::size_t size = to - from;
    if (size == 0) {
      // Nothing to gather: the window ends at the string's first byte.
    } else if (!w.StringIsName) {
      platform::ByteBuffer& gathered = w.Gathered;
      // Its room doubles, in powers of two: a text of 60 MB takes 64 MiB wherever it begins.
      if (gathered.Capacity - gathered.Size < size &&
          !platform::Reserve(gathered, std::bit_ceil(gathered.Size + size))) {
        walk::GiveUpKeeping(w);  // a kept text longer than memory
        return true;
      }
      std::memcpy(gathered.Data.get() + gathered.Size, bytes, size);
      gathered.Size += size;
    } else if (w.Pending.size() + size > kLongestRawName) {
      w.PendingTooLong = true;
      w.Gathering = false;
    } else {
      w.Pending.append(bytes, size);
    }
  }
  return true;
}

// The text of `content`, decoded, which lies in the window, or else is what w.Gathered holds:
// a text that needs no decoding is then held where it was gathered.
Text KeptText(DocumentWalk& w, std::string_view content, bool plain, bool viewable) {
  if (plain && viewable) return MakeText(content, w.Entry.Storage);
  Text text = DecodeCheckedString(content, w.Entry.Storage, w.Scan).value_or(Text{});
  if (!viewable) {
    if (!text.empty() && text.View().data() == content.data()) {
      w.HeldTexts.push_back(std::move(w.Gathered));
    }
    w.Gathered = {};
  }
  return text;
}

// A string has ended, its content `content` (plain: its own text; viewable: it lies in the
// window, not in w.Pending).
void EndString(Walker& k, std::string_view content, bool plain, bool viewable) {
  DocumentWalk& w = k.W;
  if (w.StringIsName) {
    const ContainerRole role = walk::RoleAt(w, w.Depth);
    if (!walk::NamesFields(role)) {
      w.Next = walk::UnnamedRole(role);
    } else if (w.PendingTooLong) {
      w.Next = ValueRole::Unmapped;
    } else if (plain) {
      walk::TakeName(w, role, content);
    } else {
      w.Scratch.clear();
      AppendDecodedString(content, w.Scratch, w.Scan);
      walk::TakeName(w, role, w.Scratch);
    }
    w.Place = GrammarPlace::AfterKey;
    return;
  }
  if (w.KeepString) {
    try {
      walk::TakeText(w, KeptText(w, content, plain, viewable));
    } catch (const std::bad_alloc&) {
      walk::GiveUpKeeping(w);
    }
  }
  ValueDone(k);
}

// The string whose opening quotation mark is at `open`: a member name, or a value in the role
// that StartValue has seen. Its closing quotation mark is the next index entry, unless the
// window ends first.
bool TakeString(Walker& k, std::size_t open, bool name) {
  DocumentWalk& w = k.W;
  w.StringIsName = name;
  const std::uint32_t close = k.Index[k.Next];
  if (close & kIndexEnd) {
    w.Place = GrammarPlace::InString;
    w.String = StringPlace::Text;
    w.Gathering = name ? walk::NamesFields(walk::RoleAt(w, w.Depth)) : w.KeepString;
    w.PendingTooLong = false;
    w.Pending.clear();
    w.Gathered.Size = 0;
    return FollowString(k, open + 1, k.Size);
  }
  ++k.Next;
  const std::size_t end = close & kOffsetBits;
  const std::string_view content(reinterpret_cast<const char*>(k.Bytes) + open + 1, end - open - 1);
  // A kept text is checked and decoded in one pass; where that finds a fault, the check below
  // tells which.
  if ((close & kSlowString) && !name && w.KeepString) {
    std::optional<Text> text;
    try {
      text = DecodeCheckedString(content, w.Entry.Storage, w.Scan);
    } catch (const std::bad_alloc&) {
      walk::GiveUpKeeping(w);
    }
    if (text || w.OutOfMemory) {
      if (text) walk::TakeText(w, *text);
      ValueDone(k);
      return true;
    }
  }
  if (close & kSlowString) {
    w.String = StringPlace::Text;
    w.Gathering = false;
    if (!FollowString(k, open + 1, end)) return false;
    if (w.String == StringPlace::InHexDigits)
      return Fail(k, end, "in \\u hexadecimal character escape");
  }
  w.PendingTooLong = false;
  EndString(k, content, !(close & kSlowString), true);
  return true;
}

// A string that an earlier window began: its bytes up to its closing quotation mark, the first
// index entry, or the whole window.
bool ResumeString(Walker& k) {
  DocumentWalk& w = k.W;
  const std::uint32_t close = k.Index[0];
  const std::size_t end = close & kIndexEnd ? k.Size : close & kOffsetBits;
  if (!FollowString(k, 0, end)) return false;
  if (close & kIndexEnd) return true;
  k.Next = 1;
  if (w.String == StringPlace::InHexDigits)
    return Fail(k, end, "in \\u hexadecimal character escape");
  EndString(k, w.StringIsName ? std::string_view(w.Pending) : platform::View(w.Gathered), false,
            false);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The walk over a window's index.

// The common case of a member's value, taken in a few steps: a plain string closed in the
// window, kept as a billing record's text field or only checked (a shipping record's field, a
// member that names no field, a merchant-defined value). False for any other value.
bool TakePlainString(Walker& k, std::size_t open) {
  DocumentWalk& w = k.W;
  const std::uint32_t close = k.Index[k.Next];
  if (close >= kIndexEnd) return false;
  Text* kept = nullptr;
  switch (w.Next) {
    case ValueRole::BillingText:
      if (w.CurrentRecord != kNoRecord && HasCsvColumn(w.Field))
        kept = &(w.Entry.BillingRecords.Store[w.CurrentRecord].*kBillingFields[w.Field].Member);
      break;
    case ValueRole::VaultId:
      if (!w.OutOfMemory) kept = &w.Entry.CustomerVaultID;
      break;
    case ValueRole::ShippingText:
    case ValueRole::Unmapped:
    case ValueRole::MerchantValue:
      break;
    default:
      return false;
  }
  ++k.Next;
  if (kept != nullptr) {
    try {
      *kept = MakeText({reinterpret_cast<const char*>(k.Bytes) + open + 1, close - open - 1},
                       w.Entry.Storage);
    } catch (const std::bad_alloc&) {
      walk::GiveUpKeeping(w);
    }
  }
  // No entry of the top-level array ends with such a value.
  w.Place = GrammarPlace::AfterValue;
  return true;
}

// A member name that is plain and closed in the window, looked up where it lies.
bool TakePlainName(Walker& k, std::size_t open) {
  DocumentWalk& w = k.W;
  const std::uint32_t close = k.Index[k.Next];
  if (close >= kIndexEnd) return false;
  ++k.Next;
  const ContainerRole role = walk::RoleAt(w, w.Depth);
  if (walk::NamesFields(role)) {
    walk::TakeName(w, role, {reinterpret_cast<const char*>(k.Bytes) + open + 1, close - open - 1});
  } else {
    w.Next = walk::UnnamedRole(role);
  }
  return true;
}

// How PassRecordMembers left a record.
enum class MembersPassed : unsigned char {
  Name,        // at the member name whose opening quotation mark is at `open`, not taken
  Closed,      // the record has closed: the walk stands after it
  NextName,    // after a comma, at the next entry (not a plain member name)
  AfterValue,  // after a member's value, at the next entry (neither a comma nor a brace)
};

// The members of a billing or shipping record in their common form, taken here several at once:
// a plain member name that is the name of the field after the one before, its colon, a plain
// string value, and a comma or the closing brace, all in the window. The first member's
// opening quotation mark is at `open`. Any other member, and anything else, is left to the walk
// where it stands. Kept out of the walk's state machine: compiled into it, its loop has fewer
// registers to hold its values in.
[[gnu::noinline]] MembersPassed PassRecordMembers(Walker& k, std::size_t& open) {
  DocumentWalk& w = k.W;
  const bool billing = walk::RoleAt(w, 4) == ContainerRole::BillingRecord;
  BillingRecord* record = billing && w.CurrentRecord != kNoRecord
                              ? &w.Entry.BillingRecords.Store[w.CurrentRecord]
                              : nullptr;
  const std::size_t fields = billing ? kBillingFields.size() : kShippingFields.size();
  const std::uint32_t* index = k.Index;
  const Byte* bytes = k.Bytes;
  const char* text = reinterpret_cast<const char*>(bytes);
  std::size_t expected = w.ExpectedFields[4];
  std::size_t n = k.Next;  // the entry after the name's opening quotation mark
  MembersPassed passed = MembersPassed::Name;
  // The entries of one member: the name's closing quotation mark, the colon, the value's two
  // quotation marks and what follows the value. None of them may be the end entry, nor flag a
  // string to decode.
  while (k.Count - n > 4) {
    const std::uint32_t nameClose = index[n], colon = index[n + 1], valueOpen = index[n + 2],
                        valueClose = index[n + 3], after = index[n + 4];
    if ((nameClose & kSlowString) != 0 || bytes[colon] != ':' || bytes[valueOpen] != '"' ||
        expected >= fields)
      break;
    // A value to decode is taken here when it is kept, checked and decoded in one pass.
    const bool kept = record != nullptr && HasCsvColumn(expected);
    if ((valueClose & kSlowString) != 0 && !kept) break;
    // From the name's opening quotation mark to what follows the value, the window holds the
    // name and six bytes more, eight at least.
    if (nameClose - open - 1 != kBillingFields[expected].Name.size() ||
        !HasNameAt(kBillingNameWords[expected], text + open))
      break;
    if (kept) {
      const std::size_t valueEnd = valueClose & kOffsetBits;
      const std::string_view value(text + valueOpen + 1, valueEnd - valueOpen - 1);
      try {
        if ((valueClose & kSlowString) == 0) {
          record->*kBillingFields[expected].Member = MakeText(value, w.Entry.Storage);
        } else if (std::optional<Text> decoded =
                       DecodeCheckedString(value, w.Entry.Storage, w.Scan)) {
          record->*kBillingFields[expected].Member = *decoded;
        } else {
          break;  // a fault in the value, which the walk tells
        }
      } catch (const std::bad_alloc&) {
        walk::GiveUpKeeping(w);
        record = nullptr;
      }
    }
    ++expected;
    n += 4;
    const Byte follows = bytes[after & kOffsetBits];
    if (follows == '}') {
      passed = MembersPassed::Closed;
      ++n;
      break;
    }
    if (follows != ',') {
      passed = MembersPassed::AfterValue;
      break;
    }
    ++n;
    if (n == k.Count || bytes[index[n] & kOffsetBits] != '"') {
      passed = MembersPassed::NextName;
      break;
    }
    open = index[n] & kOffsetBits;
    ++n;
  }
  w.ExpectedFields[4] = static_cast<unsigned char>(expected);
  k.Next = n;
  if (passed == MembersPassed::Closed) Close(k);
  return passed;
}

// The state machine over the index entries of the window, from k.Next to the end entry. Each
// entry is the first byte of a token, taken where the grammar stands; a string or a number or
// literal is taken whole here, unless the window ends inside it (then the walk stands InString
// or InScalar, and the next window resumes it before its first entry). A long function, as a
// state machine is: one label for each place, entered from w.Place, and each token goes straight
// to the place it leads to, so that each place's branches are foreseen on their own. Each place
// is noted in w.Place as the walk reaches it, for a fault's place and the window's end.
bool WalkEntries(Walker& k) {
  DocumentWalk& w = k.W;
  std::size_t at = 0;
  Byte b = 0;
  // Takes the next entry into `at` and `b`; false at the end entry.
  auto next = [&k, &at, &b] {
    const std::uint32_t entry = k.Index[k.Next];
    if (entry & kIndexEnd) return false;
    ++k.Next;
    at = entry & kOffsetBits;
    b = k.Bytes[at];
    return true;
  };
  if (w.UnmappedFrom != 0) PassUnkeptValues(k);
dispatch:
  switch (w.Place) {
    case GrammarPlace::BeginValueOrClose:
      goto beginValueOrClose;
    case GrammarPlace::BeginValue:
      goto beginValue;
    case GrammarPlace::BeginKeyOrClose:
      goto beginKeyOrClose;
    case GrammarPlace::BeginKey:
      goto beginKey;
    case GrammarPlace::AfterKey:
      goto afterKey;
    case GrammarPlace::AfterValue:
      goto afterValue;
    case GrammarPlace::InString:
    case GrammarPlace::InScalar:
      return true;  // resumed before the first entry, and only the end entry follows them
  }
  return true;

beginValueOrClose:
  w.Place = GrammarPlace::BeginValueOrClose;
  if (!next()) return true;
  if (b == ']') {
    Close(k);
    goto afterValue;
  }
  goto value;

beginValue:
  w.Place = GrammarPlace::BeginValue;
  if (!next()) return true;
value:
  if (b == '"') {
    if (TakePlainString(k, at)) goto afterValue;
    walk::StartValue(w, ValueKind::String, k.Origin + at);
    if (!TakeString(k, at, false)) return false;
    if (w.Place == GrammarPlace::InString) return true;
    goto afterValue;
  }
  if (b == '{' || b == '[') {
    if ((b == '{' && w.Depth > 0 && !IsObject(w, w.Depth) && PassEmptyElements(k, at)))
      goto afterValue;
    if (!Open(k, at, b)) return false;
    if (w.UnmappedFrom != 0) {  // a value that nothing keeps, or one inside it
      PassUnkeptValues(k);
      goto dispatch;
    }
    if (b == '{') goto beginKeyOrClose;
    goto beginValueOrClose;
  }
  if (b == 'n' && w.Depth > 0 && !IsObject(w, w.Depth) && PassEmptyElements(k, at)) goto afterValue;
  if (!TakeScalar(k, at, b)) return false;
  if (w.Place == GrammarPlace::InScalar) return true;
  goto afterValue;

beginKeyOrClose:
  w.Place = GrammarPlace::BeginKeyOrClose;
  if (!next()) return true;
  if (b == '}') {
    Close(k);
    goto afterValue;
  }
  goto key;

beginKey:
  w.Place = GrammarPlace::BeginKey;
  if (!next()) return true;
key:
  if (b != '"') return Fail(k, at, "looking for beginning of object key string");
  if (w.Depth == 4 && walk::NamesFields(walk::RoleAt(w, 4)) &&
      walk::RoleAt(w, 4) != ContainerRole::Customer) {
    switch (PassRecordMembers(k, at)) {
      case MembersPassed::Name:
        break;
      case MembersPassed::Closed:
        goto afterValue;
      case MembersPassed::NextName:
        goto beginKey;
      case MembersPassed::AfterValue:
        goto afterValue;
    }
  }
  if (TakePlainName(k, at)) goto afterKey;
  if (!TakeString(k, at, true)) return false;
  if (w.Place == GrammarPlace::InString) return true;

afterKey:
  w.Place = GrammarPlace::AfterKey;
  if (!next()) return true;
  if (b != ':') return Fail(k, at, "after object key");
  goto beginValue;

afterValue:
  w.Place = GrammarPlace::AfterValue;
  if (!next()) return true;
  if (w.Depth == 0) return Fail(k, at, "after top-level value");
  if (IsObject(w, w.Depth)) {
    if (b == ',') goto beginKey;
    if (b != '}') return Fail(k, at, "after object key:value pair");
  } else {
    if (b == ',') {
      w.Next = walk::ElementRole(walk::RoleAt(w, w.Depth));
      if (w.Depth == 1 && w.StopAfterEntry) {
        w.Place = GrammarPlace::BeginValue;
        w.EntryEndCut = k.Origin + at + 1;
        return true;
      }
      goto beginValue;
    }
    if (b != ']') return Fail(k, at, "after array element");
  }
  Close(k);
  goto afterValue;
}

}  // namespace

DocumentWalk StartDocumentWalk(ScanKind scan, std::size_t denseRecords) {
  DocumentWalk walk;
  walk.Scan = scan;
  walk.DenseRecords = denseRecords;
  return walk;
}

DocumentWalk StartEntriesWalk(bool afterComma, std::uint64_t entriesBefore, std::uint64_t origin,
                              ScanKind scan, std::size_t denseRecords) {
  DocumentWalk walk;
  walk.Scan = scan;
  walk.DenseRecords = denseRecords;
  walk.Depth = 1;
  walk.Roles[1] = ContainerRole::Vault;
  walk.Place = afterComma ? GrammarPlace::BeginValue : GrammarPlace::BeginValueOrClose;
  walk.Next = ValueRole::Customer;
  walk.Entries = entriesBefore;
  walk.End = origin;
  return walk;
}

WalkStep WalkWindow(DocumentWalk& walk, std::string_view window, const WindowIndex& index,
                    std::uint64_t origin, OnEntry onEntry) {
  if (walk.Halted) return *walk.Halted;
  Walker k{walk,          reinterpret_cast<const Byte*>(window.data()),
           window.size(), index.Entries.get(),
           index.Count,   origin,
           onEntry};
  walk.End = origin + window.size();
  bool going = true;
  if (walk.Place == GrammarPlace::InString) {
    going = ResumeString(k);
  } else if (walk.Place == GrammarPlace::InScalar) {
    going = FollowScalar(k, 0, 0);
  }
  if (going) going = WalkEntries(k);
  if (!going) return *walk.Halted;
  // The entry under way keeps its texts: the window's bytes go.
  if (walk.Depth >= 2 && walk::RoleAt(walk, 1) == ContainerRole::Vault &&
      walk::RoleAt(walk, 2) == ContainerRole::Customer && !walk.OutOfMemory) {
    try {
      walk::KeepEntryTexts(walk.Entry, window.data(), window.data() + window.size());
    } catch (const std::bad_alloc&) {
      walk::GiveUpKeeping(walk);
    }
  }
  return {.State = WalkState::Going, .Stopped = !walk.Emitting};
}

WalkStep FinishWalk(DocumentWalk& walk) {
  if (walk.Halted) return *walk.Halted;
  // The end reads as one space.
  const char* phrase = nullptr;
  if (walk.Place == GrammarPlace::InScalar) {
    phrase = ScalarByte(walk, ' ');
    if (phrase == kEnded) {
      phrase = nullptr;
      walk.Place = GrammarPlace::AfterValue;
    }
  } else if (walk.Place == GrammarPlace::InString) {
    if (walk.String == StringPlace::AfterBackslash) phrase = "in string escape code";
    if (walk.String == StringPlace::InHexDigits) phrase = "in \\u hexadecimal character escape";
  }
  if (phrase != nullptr) {
    Halt(walk, std::string("invalid character ' ' ") + phrase, walk.End, true);
  } else if (walk.Place != GrammarPlace::AfterValue || walk.Depth != 0) {
    Halt(walk, "unexpected end of JSON input", walk.End, true);
  } else {
    return {.State = WalkState::Complete, .Stopped = !walk.Emitting};
  }
  return *walk.Halted;
}

DocumentWalk CheckingOnly(DocumentWalk walk) {
  walk.CheckOnly = true;
  walk.Emitting = false;
  return walk;
}

}  // namespace vault2csv
