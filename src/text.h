// Text as the vault holds it: an eight-byte view of UTF-8 bytes that live in the input document
// or in the vault's text storage, and that storage.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace vault2csv {

struct TextStorage;

// Whether every address a program is given fits in 48 bits. On x86-64 it does: user memory lies
// below 2^47, and systems with five-level paging hand out higher addresses only to a program that
// asks for them, which this one does not. Other processors may give higher addresses or keep tags
// in the top bits of a pointer, so the program is not built for them until that has been looked
// at.
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr bool kAddressesFit48Bits = true;
#else
inline constexpr bool kAddressesFit48Bits = false;
#endif

/// UTF-8 text, viewed in the input document or in a vault's text storage, in eight bytes: a
/// vault holds tens of millions of texts, most a few bytes long, so a text is its address and its
/// length packed in one word. Addresses fit in 48 bits (above), which leaves 16 bits for the
/// length; a text of kLongText bytes or more has its address and length kept in the vault's text
/// storage, and the word points there. Texts are made by MakeText and read as string views.
class Text {
 public:
  static constexpr std::size_t kLongText = 0xFFFF;

  constexpr Text() = default;

  std::string_view View() const {
    const char* address = reinterpret_cast<const char*>(packed_ & kAddressBits);
    std::size_t size = static_cast<std::size_t>(packed_ >> kSizeShift);
    if (size != kLongText) return {address, size};
    Long text;
    std::memcpy(&text, address, sizeof text);
    return {text.Data, text.Size};
  }
  operator std::string_view() const { return View(); }
  const char* data() const { return View().data(); }
  std::size_t size() const { return View().size(); }
  bool empty() const { return packed_ >> kSizeShift == 0; }
  /// The size of a text shorter than kLongText, and kLongText for any other: read without a
  /// look at where a long text is.
  std::size_t SizeUpToLong() const { return static_cast<std::size_t>(packed_ >> kSizeShift); }

  friend bool operator==(Text a, std::string_view b) { return a.View() == b; }
  friend bool operator==(Text a, Text b) { return a.View() == b.View(); }
  friend Text MakeText(std::string_view view, TextStorage& storage);
  friend Text MakeLongText(std::string_view view, TextStorage& storage);

 private:
  static_assert(kAddressesFit48Bits, "texts pack a 48-bit address beside their length");
  static constexpr unsigned kSizeShift = 48;
  static constexpr std::uint64_t kAddressBits = (std::uint64_t{1} << kSizeShift) - 1;

  // The text of the `size` bytes at `address`; a size of kLongText says that `address` holds a
  // Long.
  static Text Pack(const char* address, std::size_t size) {
    auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address));
    assert((bits & ~kAddressBits) == 0 && "a text's address fits in 48 bits");
    Text text;
    text.packed_ = std::uint64_t{size} << kSizeShift | bits;
    return text;
  }

  // Where a long text is.
  struct Long {
    const char* Data;
    std::size_t Size;
  };

  std::uint64_t packed_ = 0;
};

/// Storage for decoded text that could not be a view into the document, and for where long
/// texts are: blocks that never move.
struct TextStorage {
  std::vector<std::unique_ptr<char[]>> Blocks;
  std::size_t BlockUsed = 0;
  std::size_t BlockCapacity = 0;
};

/// The text of a view of kLongText bytes or more: its address and length go into `storage`.
Text MakeLongText(std::string_view view, TextStorage& storage);

/// The text of `view`, whose bytes must outlive it; a long one takes a few bytes of `storage`.
inline Text MakeText(std::string_view view, TextStorage& storage) {
  if (view.size() >= Text::kLongText) return MakeLongText(view, storage);
  return Text::Pack(view.data(), view.size());
}

/// Room for `size` bytes of text in `storage`, valid as long as the storage.
char* AllocateText(TextStorage& storage, std::size_t size);

/// Empties `storage` for the texts to come, keeping one block of it for them.
void ReuseStorage(TextStorage& storage);

/// Gives back the unused tail of the most recent AllocateText.
void ShrinkLastText(TextStorage& storage, std::size_t unused);

}  // namespace vault2csv
