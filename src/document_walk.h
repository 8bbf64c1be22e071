// The document walk: the JSON grammar (json_grammar.h) over the structural index of each window
// (structural_index.h), which checks the document exactly, with the vault's layout as its
// listener (vault_listener.h), which decodes in the same pass what the CSV file needs: for each
// entry of the top-level array, its vault ID and its billing records, by the member-name mapping
// rules. Everything else (shipping records, merchant-defined values, members that name no field,
// the top-level value when it is no array) is checked by the grammar only, except that the
// mapping faults of such values are noted too.
//
// A window may end anywhere: inside a string, a number, a literal, a member name, an escape or a
// value nested 10000 deep. All that the walk knows between two windows is in a DocumentWalk,
// whose containers are a stack of bits, so that a value that is only checked costs no memory
// however deep or long it is. The entry being decoded keeps its texts in its own storage before
// the window's bytes go.
//
// How it is used: StartDocumentWalk (or StartEntriesWalk for a run of whole entries cut at a
// comma of the top-level array), then WalkWindow for each window in turn, with the window's
// index built over exactly its bytes, and FinishWalk once the input has ended. Each entry is
// handed to onEntry as soon as it closes, so that its rows are written at once; a list of more
// than `denseRecords` billing records is not held as records but as where its arrays lie in the
// document, and billing_rebuild.h builds its records again from those bytes, read once more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fault.h"
#include "json_grammar.h"
#include "platform.h"
#include "structs.h"
#include "structural_index.h"
#include "text_scan.h"
#include "vault_listener.h"

namespace vault2csv {

/// How a walk over a window ended.
enum class WalkState : unsigned char {
  Going,      // the window is walked; the walk goes on with the next one
  Malformed,  // the document is not well-formed: Fault says how, and the walk stops there
  Complete,   // (FinishWalk) the document is one complete value
};

struct WalkStep {
  WalkState State = WalkState::Going;
  /// For Malformed: the fault line, and the document offset of the byte it names (the input's
  /// length for a fault of its end).
  vault2csv::Fault Fault{};
  std::uint64_t FaultAt = 0;
  /// The entry of the top-level array that holds the fault (from 1), or with After the one it
  /// follows (0: before the first); 0 and not After outside the top-level array.
  std::uint64_t Entry = 0;
  bool After = false;
  std::optional<std::string> VaultID{};  // the vault ID decoded before the fault in that entry
  /// onEntry asked to stop (in this window or an earlier one): no entry has been handed over
  /// since; the walk goes on checking the document.
  bool Stopped = false;
};

/// Everything the walk knows between two windows: the grammar's place and the vault's layout,
/// plain data, copied or moved freely.
struct DocumentWalk {
  grammar::Grammar Grammar;
  VaultListener Vault;
  std::uint64_t End = 0;           // the document offset after the last window walked
  std::optional<WalkStep> Halted;  // the fault the walk stopped at
};

/// The walk at the start of a document: whitespace, then the top-level value.
/// Strings are decoded with `scan`.
DocumentWalk StartDocumentWalk(ScanKind scan, std::size_t denseRecords = kDenseBillingRecords);

/// The walk inside the top-level array, `origin` bytes into the document: just after its
/// opening bracket (`afterComma` false) or just after a comma between two entries, with
/// `entriesBefore` entries before. This is how a thread starts a run of whole entries.
DocumentWalk StartEntriesWalk(bool afterComma, std::uint64_t entriesBefore, std::uint64_t origin,
                              ScanKind scan, std::size_t denseRecords = kDenseBillingRecords);

/// Walks the whole `window`, which starts `origin` bytes into the document and follows the
/// window walked before, with its index built over exactly these bytes (its carry going on from
/// the window before). Calls onEntry as each entry of the top-level array closes. Stops at the
/// first fault, and gives the same fault again when called after it.
WalkStep WalkWindow(DocumentWalk& walk, std::string_view window, const WindowIndex& index,
                    std::uint64_t origin, OnEntry onEntry);

/// The input has ended after the windows walked: the fault of its end (the end reads as one
/// space), or Complete.
WalkStep FinishWalk(DocumentWalk& walk);

/// The same walk keeping nothing of the entries but their vault IDs (for the place of a fault):
/// no records, no billing texts, no merchant-defined numbers. It checks the document in the
/// memory of its state (after memory ran out, or to check a document before it is converted).
/// Entries are still counted, and mapping faults of kinds noted.
DocumentWalk CheckingOnly(DocumentWalk walk);

}  // namespace vault2csv
