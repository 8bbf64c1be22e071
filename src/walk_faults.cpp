// The faults of the document walk, worded as the program reports them: the byte and what the
// grammar expected there, and the entry the fault lies in or after.
#include <string>

#include "walk_steps.h"

namespace vault2csv::walk {
namespace {

// The byte as a fault shows it: printable ASCII as itself, others escaped.
std::string ShowByte(Byte byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (byte == '\'') return "\\'";
  if (byte == '\\') return "\\\\";
  if (byte >= 0x20 && byte <= 0x7E) return std::string(1, static_cast<char>(byte));
  if (byte >= 0x07 && byte <= 0x0D) return std::string("\\") + "abtnvfr"[byte - 0x07];
  if (byte < 0x20 || byte == 0x7F) return std::string("\\x") + kHex[byte >> 4] + kHex[byte & 15];
  if (byte <= 0xA0 || byte == 0xAD) return std::string("\\u00") + kHex[byte >> 4] + kHex[byte & 15];
  // The character whose code point is the byte, in UTF-8.
  return {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
}

}  // namespace

void Halt(DocumentWalk& w, std::string fault, std::uint64_t at, bool atEnd) {
  WalkStep step{.State = WalkState::Malformed, .Fault = std::move(fault), .FaultAt = at};
  const bool inVault = w.Depth >= 1 && RoleAt(w, 1) == ContainerRole::Vault;
  if (w.Depth == 0) {
    step.Entry = w.Entries;
    step.After = w.Entries > 0;
  } else if (inVault && w.Depth == 1 && w.Place == GrammarPlace::AfterValue) {
    step.Entry = w.Entries;
    step.After = true;
  } else if (inVault && w.Depth == 1 &&
             (w.Place == GrammarPlace::BeginValue || w.Place == GrammarPlace::BeginValueOrClose)) {
    // Where an entry would begin: a byte begins it, the end follows the one before.
    step.Entry = atEnd ? w.Entries : w.Entries + 1;
    step.After = atEnd && w.Entries > 0;
  } else if (inVault) {
    step.Entry = w.Entries;
    if (!w.Entry.CustomerVaultID.empty())
      step.VaultID = std::string(w.Entry.CustomerVaultID.View());
  }
  step.Stopped = !w.Emitting;
  w.Halted = std::move(step);
}

bool Fail(Walker& k, std::size_t at, const char* phrase) {
  Halt(k.W, "invalid character '" + ShowByte(k.Bytes[at]) + "' " + phrase, k.Origin + at, false);
  return false;
}

const char* AfterValuePhrase(const DocumentWalk& w) {
  if (w.Depth == 0) return "after top-level value";
  return IsObject(w, w.Depth) ? "after object key:value pair" : "after array element";
}

}  // namespace vault2csv::walk
