// The records of a billing list too long to hold as records (!CustomerEntry::Dense), built
// again one at a time from the bytes of its arrays, read once more and walked again by the
// grammar: each record is what the elements at its position in those arrays make of it, the
// oldest array first. Bytes that are not those the first walk saw (another count of elements,
// another end, a fault) are told, never turned into rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kernels.h"
#include "structs.h"

namespace vault2csv {

/// Where the bytes read again come from: Read(context, at, out, size, failure) reads at most
/// `size` bytes of the document from offset `at` into `out` and gives how many (0 at the input's
/// end, or with `failure` set when it could not).
struct BytesAgain {
  std::size_t (*Read)(void* context, std::uint64_t at, char* out, std::size_t size,
                      std::optional<std::string>& failure);
  void* Context;
};

/// Receives each record built again, in the list's order; its texts are valid during the call.
/// Gives false to stop.
struct OnRecord {
  bool (*Call)(void* context, const BillingRecord& record);
  void* Context;
};

/// A BytesAgain that calls `f(at, out, size, failure)`, and an OnRecord that calls `f(record)`;
/// `f` must outlive them.
template <class F>
BytesAgain BytesFrom(F& f) {
  return {[](void* context, std::uint64_t at, char* out, std::size_t size,
             std::optional<std::string>& failure) -> std::size_t {
            return (*static_cast<F*>(context))(at, out, size, failure);
          },
          &f};
}
template <class F>
OnRecord RecordCallback(F& f) {
  return {[](void* context, const BillingRecord& record) {
            return static_cast<bool>((*static_cast<F*>(context))(record));
          },
          &f};
}

/// Builds each billing record of `entry` again from its arrays' bytes, read a window of up to
/// `window` bytes at a time, and hands it to `onRecord`. Gives why it stopped short: the bytes
/// could not be read, memory ran out ("out of memory"), or they are not those the walk saw ("the
/// input changed while it was read"); nothing when every record was handed on or onRecord asked
/// to stop.
std::optional<std::string> RebuildBillingRecords(const CustomerEntry& entry, Kernels kernels,
                                                 std::size_t window, BytesAgain bytes,
                                                 OnRecord onRecord);

}  // namespace vault2csv
