// Values that nothing keeps, walked in a tight loop. Inside an array or object that is only
// checked (a merchant-defined value, a member that names no field, a value that did not fit its
// place, and whatever lies in them) the grammar needs nothing but the depth, the kind of each
// open container and the place between two tokens: this loop judges the common tokens there as
// the document walk does, with those in registers. It takes a plain string closed in the window,
// a number or literal that the window holds whole, and a bracket, brace, colon or comma where
// the grammar wants one. Before any other token (a fault, a string to decode, a token that the
// window's end cuts, a merchant-defined number whose magnitude needs a closer look, a container
// past the deepest nesting) and before the bracket or brace that closes the outermost container
// only checked, it stops with the walk standing where the grammar does, and the document walk
// takes that token. A state machine: one label for each place between tokens.
#include "walk_steps.h"

namespace vault2csv::walk {

void PassUnkeptValues(Walker& k) {
  DocumentWalk& w = k.W;
  const Byte* bytes = k.Bytes;
  const std::uint32_t* index = k.Index;
  const std::size_t outermost = w.UnmappedFrom;
  const bool merchant = w.UnmappedRole == ContainerRole::UnmappedMerchant;
  const bool gathersNumbers = merchant && !w.CheckOnly;  // as TakeScalar gathers them
  std::uint64_t* objectBits = w.ObjectBits;
  std::size_t depth = w.Depth, n = k.Next, at = 0;
  GrammarPlace place = w.Place;
  Byte b = 0;
  // Takes entry `n` into `at` and `b`; false at the end entry.
  auto look = [&] {
    const std::uint32_t entry = index[n];
    if (entry & kIndexEnd) return false;
    at = entry & kOffsetBits;
    b = bytes[at];
    return true;
  };
  auto isObject = [&] { return (objectBits[depth / 64] >> (depth % 64)) & 1; };
  switch (place) {
    case GrammarPlace::BeginValue:
    case GrammarPlace::BeginValueOrClose:
      goto value;
    case GrammarPlace::BeginKey:
    case GrammarPlace::BeginKeyOrClose:
      goto key;
    case GrammarPlace::AfterKey:
      goto colon;
    case GrammarPlace::AfterValue:
      goto afterValue;
    default:
      return;  // inside a token: the walk resumes it
  }

value:  // place: BeginValue or BeginValueOrClose
  if (!look()) goto stop;
  switch (b) {
    case '"':
      if (index[n + 1] & ~kOffsetBits) goto stop;  // to decode, or not closed in the window
      n += 2;
      goto afterValue;
    case '{':
    case '[': {
      if (depth == kMaxNesting) goto stop;
      ++depth;
      ++n;
      const std::uint64_t bit = std::uint64_t{1} << (depth % 64);
      if (b == '{') {
        objectBits[depth / 64] |= bit;
        place = GrammarPlace::BeginKeyOrClose;
        goto key;
      }
      objectBits[depth / 64] &= ~bit;
      place = GrammarPlace::BeginValueOrClose;
      goto value;
    }
    case ']':
      if (place != GrammarPlace::BeginValueOrClose || depth == outermost) goto stop;
      ++n;
      --depth;
      goto afterValue;
    case 't':
    case 'f':
    case 'n': {
      const std::size_t end = LiteralEnd(bytes, at, k.Size);
      if (end == 0 || !EndsRun(bytes[end])) goto stop;
      ++n;
      goto afterValue;
    }
    default: {
      bool exponent = false;
      const std::size_t end = NumberEnd(bytes, at, k.Size, exponent);
      if (end == 0 || (gathersNumbers && (exponent || end - at >= kShortNumber))) goto stop;
      ++n;
      goto afterValue;
    }
  }

key:  // place: BeginKey or BeginKeyOrClose
  if (!look()) goto stop;
  if (b == '}') {
    if (place != GrammarPlace::BeginKeyOrClose || depth == outermost) goto stop;
    ++n;
    --depth;
    goto afterValue;
  }
  if (b != '"' || (index[n + 1] & ~kOffsetBits)) goto stop;
  n += 2;
  place = GrammarPlace::AfterKey;
colon:
  if (!look() || b != ':') goto stop;
  ++n;
  place = GrammarPlace::BeginValue;
  goto value;

afterValue:
  place = GrammarPlace::AfterValue;
  if (!look()) goto stop;
  if (b == ',') {
    ++n;
    if (isObject()) {
      place = GrammarPlace::BeginKey;
      goto key;
    }
    place = GrammarPlace::BeginValue;
    goto value;
  }
  if (b != (isObject() ? '}' : ']') || depth == outermost) goto stop;
  ++n;
  --depth;
  goto afterValue;

stop:
  w.Depth = depth;
  w.Place = place;
  w.Next = merchant ? ValueRole::MerchantValue : ValueRole::Unmapped;
  k.Next = n;
}

}  // namespace vault2csv::walk
