// Synthetic customer vault documents for the benchmark: realistic exports (pretty-printed or
// compact) and pathological ones that stress one part of the reader each. Deterministic from a
// seed, and produced piece by piece so that a document of several GB never sits in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vault2csv::bench {

enum class DocumentKind {
  Pretty,        // realistic vault, two-space indentation
  Compact,       // realistic vault, no whitespace
  OneString,     // one string value as long as the document
  Escapes,       // text fields full of escapes and \u pairs
  ManyMembers,   // one customer object with about a million members
  RepeatedList,  // one customer with "billingRecords" repeated, lists of varying length
  DeepMerchant,  // merchant-defined values nested 9000 deep, again and again
  LongNumbers,   // customers each carrying 10 KB numbers
  // Degenerate documents, whose few bytes per element each stand for a whole record:
  EmptyBilling,   // one customer whose billing records are all empty objects: {},{},...
  NullBilling,    // one customer whose billing records are all null
  EmptyShipping,  // one customer, one billing record, shipping records all empty objects
  TinyCustomers,  // customers that are all empty objects: [{},{},...]
  SharedId,       // one customer whose 1 MB identifier leads every one of its rows, with 25
                  // billing records per MB of document (2,500 rows of 1 MB at 100 MB)
};

struct DocumentKindName {
  DocumentKind Kind;
  std::string_view Name;
};

inline constexpr DocumentKindName kDocumentKinds[] = {
    {DocumentKind::Pretty, "pretty"},
    {DocumentKind::Compact, "compact"},
    {DocumentKind::OneString, "one-string"},
    {DocumentKind::Escapes, "escapes"},
    {DocumentKind::ManyMembers, "many-members"},
    {DocumentKind::RepeatedList, "repeated-list"},
    {DocumentKind::DeepMerchant, "deep-merchant"},
    {DocumentKind::LongNumbers, "long-numbers"},
    {DocumentKind::EmptyBilling, "empty-billing"},
    {DocumentKind::NullBilling, "null-billing"},
    {DocumentKind::EmptyShipping, "empty-shipping"},
    {DocumentKind::TinyCustomers, "tiny-customers"},
    {DocumentKind::SharedId, "shared-id"},
};

std::optional<DocumentKind> FindDocumentKind(std::string_view name);

/// Receives the document in pieces, in order.
using DocumentSink = std::function<void(std::string_view)>;

/// Writes a document of `kind` of about `targetBytes` bytes (never less, a little more to close
/// the last customer) to `sink`. The same kind, size and seed always give the same bytes.
void GenerateDocument(DocumentKind kind, std::uint64_t targetBytes, std::uint64_t seed,
                      const DocumentSink& sink);

/// The same, kept in memory.
std::string GenerateDocumentText(DocumentKind kind, std::uint64_t targetBytes, std::uint64_t seed);

}  // namespace vault2csv::bench
