// The vault's text storage: blocks that never move, and the texts too long to pack.
#include "text.h"

namespace vault2csv {
namespace {

constexpr std::size_t kTextBlockSize = std::size_t{1} << 20;

}  // namespace

char* AllocateText(TextStorage& storage, std::size_t size) {
  if (storage.Blocks.empty() || storage.BlockCapacity - storage.BlockUsed < size) {
    // Blocks start small, for the many documents with little decoded text, and grow to
    // kTextBlockSize.
    std::size_t block =
        storage.Blocks.size() < 8 ? std::size_t{4096} << storage.Blocks.size() : kTextBlockSize;
    std::size_t capacity = size > block ? size : block;
    storage.Blocks.push_back(std::unique_ptr<char[]>(new char[capacity]));
    storage.BlockCapacity = capacity;
    storage.BlockUsed = 0;
  }
  char* at = storage.Blocks.back().get() + storage.BlockUsed;
  storage.BlockUsed += size;
  return at;
}

void ReuseStorage(TextStorage& storage) {
  if (storage.Blocks.size() == 1) {
    storage.BlockUsed = 0;
  } else {
    storage = {};
  }
}

void ShrinkLastText(TextStorage& storage, std::size_t unused) { storage.BlockUsed -= unused; }

Text MakeLongText(std::string_view view, TextStorage& storage) {
  Text::Long where{view.data(), view.size()};
  char* at = AllocateText(storage, sizeof where);
  std::memcpy(at, &where, sizeof where);
  return Text::Pack(at, Text::kLongText);
}

}  // namespace vault2csv
