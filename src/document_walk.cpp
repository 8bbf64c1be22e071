// The document walk: the grammar over each window with the vault's layout as its listener, and
// what a window's end and the input's end mean for them: the texts that view the window are
// kept, and a fault is placed in the entry it lies in or after.
#include "document_walk.h"

#include <new>

namespace vault2csv {
namespace {

using grammar::Walked;

// Stops the walk at `fault`, of the byte at document offset `at` (the input's length at its
// end), telling which entry it lies in or after from where the walk stands.
void Halt(DocumentWalk& walk, std::string fault, std::uint64_t at, bool atEnd) {
  const grammar::Grammar& g = walk.Grammar;
  const VaultListener& v = walk.Vault;
  WalkStep step{.State = WalkState::Malformed, .Fault = std::move(fault), .FaultAt = at};
  const bool inVault = g.Depth >= 1 && v.Depth >= 1 && v.Roles[1] == ContainerRole::Vault;
  const bool beginning =
      g.Place == GrammarPlace::BeginValue || g.Place == GrammarPlace::BeginValueOrClose;
  // A string, number or literal under way in the top-level array is an entry of its own, which
  // the listener hears of only as it ends.
  const bool inToken = g.Place == GrammarPlace::InString || g.Place == GrammarPlace::InScalar;
  if (g.Depth == 0) {
    step.Entry = v.Entries;
    step.After = v.Entries > 0;
  } else if (inVault && g.Depth == 1 && g.Place == GrammarPlace::AfterValue) {
    step.Entry = v.Entries;
    step.After = true;
  } else if (inVault && g.Depth == 1 && inToken) {
    step.Entry = v.Entries + 1;
  } else if (inVault && g.Depth == 1 && beginning) {
    // Where an entry would begin: a byte begins it, the end follows the one before.
    step.Entry = atEnd ? v.Entries : v.Entries + 1;
    step.After = atEnd && v.Entries > 0;
  } else if (inVault) {
    step.Entry = v.Entries;
    if (!v.Entry.CustomerVaultID.empty())
      step.VaultID = std::string(v.Entry.CustomerVaultID.View());
  }
  step.Stopped = !v.Emitting;
  walk.Halted = std::move(step);
}

// The number or literal that the input's end ends.
void EndScalar(DocumentWalk& walk) {
  grammar::Grammar& g = walk.Grammar;
  grammar::CheckingListener<VaultListener> checking{walk.Vault, g.CheckNumbers};
  auto tell = [&](auto& l) {
    if (g.Scalar == ScalarPlace::LiteralDone) {
      l.Literal(g.Literal == 2);
    } else {
      l.Number(g.Gathering ? std::string_view(g.Pending) : std::string_view());
    }
  };
  if (g.CheckedFrom != 0) {
    tell(checking);
  } else {
    tell(walk.Vault);
  }
  g.Gathering = false;
  g.Place = GrammarPlace::AfterValue;
}

}  // namespace

DocumentWalk StartDocumentWalk(ScanKind scan, std::size_t denseRecords) {
  DocumentWalk walk;
  walk.Vault.Scan = scan;
  walk.Vault.DenseRecords = denseRecords;
  return walk;
}

DocumentWalk StartEntriesWalk(bool afterComma, std::uint64_t entriesBefore, std::uint64_t origin,
                              ScanKind scan, std::size_t denseRecords) {
  DocumentWalk walk = StartDocumentWalk(scan, denseRecords);
  walk.Grammar.Depth = 1;
  walk.Grammar.Place = afterComma ? GrammarPlace::BeginValue : GrammarPlace::BeginValueOrClose;
  walk.Vault.Depth = 1;
  walk.Vault.Roles[1] = ContainerRole::Vault;
  walk.Vault.Next = ValueRole::Customer;
  walk.Vault.Entries = entriesBefore;
  walk.End = origin;
  return walk;
}

WalkStep WalkWindow(DocumentWalk& walk, std::string_view window, const WindowIndex& index,
                    std::uint64_t origin, OnEntry onEntry) {
  if (walk.Halted) return *walk.Halted;
  grammar::Window k{reinterpret_cast<const grammar::Byte*>(window.data()), window.size(),
                    index.Entries.get(), origin};
  walk.End = origin + window.size();
  walk.Vault.Emit = onEntry;
  if (grammar::WalkFrom(walk.Grammar, walk.Vault, k) == Walked::Fault) {
    Halt(walk, std::move(*walk.Grammar.Fault), walk.Grammar.FaultAt, false);
    return *walk.Halted;
  }
  // The entry under way keeps its texts: the window's bytes go.
  VaultListener& v = walk.Vault;
  if (v.Depth >= 2 && v.Roles[1] == ContainerRole::Vault && !v.OutOfMemory) {
    try {
      KeepEntryTexts(v.Entry, window.data(), window.data() + window.size());
    } catch (const std::bad_alloc&) {
      GiveUpKeeping(v);
    }
  }
  return {.State = WalkState::Going, .Stopped = !v.Emitting};
}

WalkStep FinishWalk(DocumentWalk& walk) {
  if (walk.Halted) return *walk.Halted;
  grammar::Grammar& g = walk.Grammar;
  // The end reads as one space.
  const char* phrase = nullptr;
  if (g.Place == GrammarPlace::InScalar) {
    phrase = grammar::ScalarByte(g, ' ');
    if (phrase == grammar::kEnded) {
      phrase = nullptr;
      EndScalar(walk);
    }
  } else if (g.Place == GrammarPlace::InString) {
    if (g.String == StringPlace::AfterBackslash) phrase = "in string escape code";
    if (g.String == StringPlace::InHexDigits) phrase = "in \\u hexadecimal character escape";
  }
  if (phrase != nullptr) {
    Halt(walk, std::string("invalid character ' ' ") + phrase, walk.End, true);
  } else if (g.Place != GrammarPlace::AfterValue || g.Depth != 0) {
    Halt(walk, "unexpected end of JSON input", walk.End, true);
  } else {
    return {.State = WalkState::Complete, .Stopped = !walk.Vault.Emitting};
  }
  return *walk.Halted;
}

DocumentWalk CheckingOnly(DocumentWalk walk) {
  walk.Vault.CheckOnly = true;
  walk.Vault.Emitting = false;
  return walk;
}

}  // namespace vault2csv
