// The steps that the document walk's grammar shares between its files: the window under way,
// the byte classes of the grammar, the end of a value, and the faults. document_walk.cpp walks
// the index; walk_scalars.cpp follows numbers and literals byte by byte; walk_unkept.cpp takes
// the values that nothing keeps in a tight loop; walk_faults.cpp words the faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "document_walk.h"
#include "member_names.h"
#include "walk_layout.h"

namespace vault2csv::walk {

using Byte = unsigned char;

// A window being walked.
struct Walker {
  DocumentWalk& W;
  const Byte* Bytes;
  std::size_t Size;
  const std::uint32_t* Index;
  std::size_t Count;  // the index entries before the end entry
  std::uint64_t Origin;
  OnEntry Emit;
  std::size_t Next = 0;  // the index entry to take next
};

inline bool IsBlank(Byte b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }

inline bool IsDigit(Byte b) { return b >= '0' && b <= '9'; }

inline bool IsHexDigit(Byte b) {
  return IsDigit(b) || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
}

// Whether `b` ends a run of other bytes in the index: a blank, a structural character or a
// quotation mark.
inline bool EndsRun(Byte b) {
  return IsBlank(b) || b == '{' || b == '}' || b == '[' || b == ']' || b == ':' || b == ',' ||
         b == '"';
}

inline bool IsObject(const DocumentWalk& w, std::size_t depth) {
  return (w.ObjectBits[depth / 64] >> (depth % 64)) & 1;
}

// An entry of the top-level array is complete: its mapping fault learns its vault ID, and it
// goes to onEntry when it holds anything to write.
inline void EmitEntry(Walker& k) {
  DocumentWalk& w = k.W;
  const CustomerEntry& entry = w.Entry;
  if (w.FirstMapping.Fault && w.FirstMapping.Entry == w.Entries && !entry.CustomerVaultID.empty())
    w.FirstMapping.VaultID = std::string(entry.CustomerVaultID.View());
  if (w.Emitting && HasRows(entry) && !k.Emit.Call(k.Emit.Context, entry, w.Entries))
    w.Emitting = false;
}

// A value has ended: the walk stands after it.
inline void ValueDone(Walker& k) {
  DocumentWalk& w = k.W;
  w.Place = GrammarPlace::AfterValue;
  if (w.Depth == 1 && RoleAt(w, 1) == ContainerRole::Vault) EmitEntry(k);
}

// Stops the walk at `fault`, of the byte at document offset `at` (the input's length at its
// end), telling which entry it lies in or after from where the walk stands.
void Halt(DocumentWalk& w, std::string fault, std::uint64_t at, bool atEnd);

// The byte at `at` in the window is a fault of `phrase`; gives false, to stop.
bool Fail(Walker& k, std::size_t at, const char* phrase);

// The phrase of a byte that cannot follow a value where the walk stands.
const char* AfterValuePhrase(const DocumentWalk& w);

// What a byte does to the number or literal under way (ScalarByte): it belongs to it, or it
// does not and the value ended before it; any other answer is a fault's phrase.
inline constexpr const char* kTaken = nullptr;
inline constexpr char kEndedMark[] = "";
inline constexpr const char* kEnded = kEndedMark;

// Takes the byte `b` where the number or literal stands: kTaken, kEnded or a fault's phrase.
const char* ScalarByte(DocumentWalk& w, Byte b);

// The number or literal under way, from `from` in the window, where its bytes from `start` on
// are gathered when they are (a merchant-defined number). It ends at the first byte that does
// not belong to it, which must end its run; or the window ends first.
bool FollowScalar(Walker& k, std::size_t start, std::size_t from);

// A value that begins with the first byte of a run, at `at`: a number or a literal.
bool TakeScalar(Walker& k, std::size_t at, Byte b);

// A number without an exponent and shorter than this is below 10^308.
inline constexpr std::size_t kShortNumber = 300;

// The end of the number at `at`, -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, when the window
// holds it whole and the byte after it ends its run; else 0. `exponent` tells whether it has one.
std::size_t NumberEnd(const Byte* bytes, std::size_t at, std::size_t size, bool& exponent);

// The end of the literal that the letter at `at` (t, f or n) begins, when the window holds its
// letters and a byte after them; else 0. Whether that byte ends its run is the caller's to ask.
inline std::size_t LiteralEnd(const Byte* bytes, std::size_t at, std::size_t size) {
  const std::string_view word = bytes[at] == 't' ? "true" : bytes[at] == 'f' ? "false" : "null";
  return size - at > word.size() &&
                 SameBytes(word.data(), reinterpret_cast<const char*>(bytes) + at, word.size())
             ? at + word.size()
             : 0;
}

// Inside an array or object only checked (w.UnmappedFrom), takes the tokens from k.Next on in
// their common forms, and stops before the first other one, or before the closing of the
// outermost such container, with the walk standing there (walk_unkept.cpp).
void PassUnkeptValues(Walker& k);

}  // namespace vault2csv::walk
