// The records of a long billing list built again: each array's bytes read again a window at a
// time, indexed, and walked by the grammar one element at a time, with a listener that sets the
// fields of the record under way. For each position, the arrays that reach it give their element
// in turn, the oldest first; the window follows one array at a time, and is read again from an
// array's next element when another array's was read between.
#include "billing_rebuild.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "json_grammar.h"
#include "json_strings.h"
#include "member_names.h"
#include "platform.h"
#include "record_fields.h"
#include "structural_index.h"

namespace vault2csv {
namespace {

constexpr auto kBillingNames = IndexNames(kBillingFields);
constexpr char kChanged[] = "the input changed while it was read";

// Hears the elements of a billing array: the members of an element that is an object set the
// fields of the record; anything else it holds is only checked. A comma of the array stops the
// walk after each element, or, where the list has one array alone, hands the element's record
// on and lets the walk go on.
struct ElementListener {
  BillingRecord* Record = nullptr;
  TextStorage* Storage = nullptr;
  ScanKind Scan = ScanKind::Scalar;
  std::size_t Depth = 1;            // 1: in the array; 2: in an element that is an object
  int Field = -1;                   // the field that the member under way sets, or -1
  bool Element = false;             // an element began
  std::uint64_t After = 0;          // where the walk stopped: just after the element's comma
  std::string Scratch{};            // a member name decoded for its lookup
  platform::ByteBuffer Gathered{};  // a text that spans windows
  bool OutOfMemory = false;
  const OnRecord* Streams = nullptr;  // where each record goes at its comma, when it streams
  std::size_t Streamed = 0;           // the records handed on at commas
  bool Stopped = false;               // onRecord asked to stop
  bool Set = false;                   // a field of the record has been set

  grammar::Container Open(bool object, std::uint64_t) {
    Began();
    Field = -1;
    if (Depth != 1 || !object) return grammar::Container::Check;
    Depth = 2;
    return grammar::Container::Listen;
  }
  void Empty(bool, std::uint64_t) {
    Began();
    Field = -1;
  }
  void Close(std::uint64_t) { --Depth; }
  void Name(std::string_view content, bool plain, bool tooLong) {
    Field = -1;
    if (tooLong) return;
    if (!plain) {
      Scratch.clear();
      AppendDecodedString(content, Scratch, Scan);
      content = Scratch;
    }
    const int field = FindField(content, kBillingNames);
    if (field >= 0 && HasCsvColumn(static_cast<std::size_t>(field))) Field = field;
  }
  bool KeepsString() const { return Depth == 2 && Field >= 0; }
  bool String(std::string_view content, bool plain) {
    Began();
    return !KeepsString() || Keep(content, plain);
  }
  void StringPiece(std::string_view bytes) {
    if (OutOfMemory || bytes.empty()) return;
    if (Gathered.Capacity - Gathered.Size < bytes.size() &&
        !platform::Reserve(Gathered, std::bit_ceil(Gathered.Size + bytes.size()))) {
      OutOfMemory = true;
      return;
    }
    std::memcpy(Gathered.Data.get() + Gathered.Size, bytes.data(), bytes.size());
    Gathered.Size += bytes.size();
  }
  void LongString() {
    if (KeepsString() && !OutOfMemory) Keep(platform::View(Gathered), false);
    Gathered.Size = 0;
  }
  bool WantsNumberText() const { return false; }
  void Number(std::string_view) {
    Began();
    Field = -1;
  }
  void Literal(bool) {
    Began();
    Field = -1;
  }
  void CheckedDone() { Field = -1; }
  bool StopAtComma(std::uint64_t after) {
    After = after;
    if (Streams == nullptr) return true;
    ++Streamed;
    Stopped = !Streams->Call(Streams->Context, *Record);
    if (Set) {
      *Record = {};
      ReuseStorage(*Storage);
      Set = false;
    }
    return Stopped;
  }
  void CheckedNumber(std::string_view) {}

  void Began() { Element = Element || Depth == 1; }

  // The text of the member's string value, kept in the record's storage: the window's bytes go.
  // False when it holds a fault, which the grammar names.
  bool Keep(std::string_view content, bool plain) {
    try {
      std::optional<Text> text =
          plain ? MakeText(content, *Storage) : DecodeCheckedString(content, *Storage, Scan);
      if (!text) return false;
      const std::string_view view = text->View();
      if (!view.empty() && view.data() >= content.data() &&
          view.data() < content.data() + content.size()) {
        char* copy = AllocateText(*Storage, view.size());
        std::memcpy(copy, view.data(), view.size());
        *text = MakeText({copy, view.size()}, *Storage);
      }
      Record->*kBillingFields[static_cast<std::size_t>(Field)].Member = *text;
      Set = true;
    } catch (const std::bad_alloc&) {
      OutOfMemory = true;
    }
    Field = -1;
    return true;
  }
};

// The window that the arrays' bytes are read into, its index, and the grammar over it, for the
// array `Array`.
struct ArrayReader {
  IndexKernel Kernel;
  std::size_t Room;
  BytesAgain Bytes;
  platform::ByteBuffer Window{};
  WindowIndex Index{};
  IndexCarry Carry{};
  grammar::Grammar Grammar{};
  grammar::Window Tokens{};
  std::uint64_t Origin = 0;  // the document offset of the window's first byte
  std::size_t Array = static_cast<std::size_t>(-1);
};

// Where an array's next element begins, and how many of its elements were taken.
struct Cursor {
  std::uint64_t At;
  std::size_t Taken = 0;
};

// Reads the window of `array` from document offset `at`, up to the array's end, and indexes it.
std::optional<std::string> ReadWindow(ArrayReader& r, const BillingArray& array, std::uint64_t at) {
  const std::size_t size =
      static_cast<std::size_t>(std::min<std::uint64_t>(r.Room, array.Close + 1 - at));
  if (!platform::Reserve(r.Window, size)) return "out of memory";
  std::optional<std::string> failure;
  for (std::size_t got = 0; got < size;) {
    const std::size_t n =
        r.Bytes.Read(r.Bytes.Context, at + got, r.Window.Data.get() + got, size - got, failure);
    if (failure) return failure;
    if (n == 0) return kChanged;  // the input ends before the array did
    got += n;
  }
  r.Window.Size = size;
  r.Origin = at;
  try {
    StartWindow(r.Index, size);
    IndexPiece(r.Index, r.Carry, platform::View(r.Window), r.Kernel);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
  r.Tokens = {reinterpret_cast<const grammar::Byte*>(r.Window.Data.get()), size,
              r.Index.Entries.get(), at};
  return std::nullopt;
}

// Walks the next element of array `a` onto the listener's record; when the listener streams,
// every element of the array, the last one's record left for the caller.
std::optional<std::string> TakeElement(ArrayReader& r, const std::vector<BillingArray>& arrays,
                                       std::size_t a, Cursor& cursor, ElementListener& l) {
  const BillingArray& array = arrays[a];
  if (r.Array != a) {
    // The element begins just after the array's bracket or a comma of it: outside any string.
    r.Array = a;
    r.Carry = {};
    r.Grammar = {};
    r.Grammar.Depth = 1;
    r.Grammar.Place =
        cursor.Taken == 0 ? GrammarPlace::BeginValueOrClose : GrammarPlace::BeginValue;
    if (std::optional<std::string> failure = ReadWindow(r, array, cursor.At)) return failure;
  }
  l.Depth = 1;
  l.Element = false;
  for (;;) {
    const grammar::Walked walked = grammar::WalkFrom(r.Grammar, l, r.Tokens);
    if (l.OutOfMemory) return "out of memory";
    if (walked == grammar::Walked::Fault) return kChanged;
    const bool arrayEnd = r.Origin + r.Window.Size == array.Close + 1;
    if (walked == grammar::Walked::Stopped || r.Grammar.Depth == 0) {
      // After the element's comma, or its array's closing bracket at the array's end.
      const bool closed = r.Grammar.Depth == 0;
      cursor.Taken += l.Streamed + 1;
      l.Streamed = 0;
      if (l.Stopped) return std::nullopt;
      if (!l.Element || (closed && !arrayEnd) || cursor.Taken > array.Elements ||
          closed != (cursor.Taken == array.Elements))
        return kChanged;
      cursor.At = l.After;
      return std::nullopt;
    }
    if (arrayEnd) return kChanged;  // the array's end has come, and it did not close there
    if (std::optional<std::string> failure = ReadWindow(r, array, r.Origin + r.Window.Size))
      return failure;
  }
}

}  // namespace

std::optional<std::string> RebuildBillingRecords(const CustomerEntry& entry, Kernels kernels,
                                                 std::size_t window, BytesAgain bytes,
                                                 OnRecord onRecord) {
  const std::vector<BillingArray>& arrays = entry.BillingArrays;
  try {
    ArrayReader reader{
        .Kernel = kernels.Index, .Room = std::max<std::size_t>(window, 1), .Bytes = bytes};
    std::vector<Cursor> cursors;
    for (const BillingArray& array : arrays) cursors.push_back({.At = array.Open + 1});
    BillingRecord record;
    TextStorage storage;
    ElementListener listener{.Record = &record, .Storage = &storage, .Scan = kernels.Scan};
    if (arrays.size() == 1) {
      // One array: its elements are walked as they come, each record handed on at its comma.
      listener.Streams = &onRecord;
      std::optional<std::string> failure = TakeElement(reader, arrays, 0, cursors[0], listener);
      if (failure || listener.Stopped) return failure;
      onRecord.Call(onRecord.Context, record);
      return std::nullopt;
    }
    for (std::size_t position = 0; position < entry.BillingLength; ++position) {
      record = {};
      ReuseStorage(storage);
      for (std::size_t a = 0; a < arrays.size(); ++a) {
        if (position >= arrays[a].Elements) continue;  // an array that has ended drops out
        if (std::optional<std::string> failure =
                TakeElement(reader, arrays, a, cursors[a], listener))
          return failure;
      }
      if (!onRecord.Call(onRecord.Context, record)) return std::nullopt;
    }
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
  return std::nullopt;
}

}  // namespace vault2csv
