// Texts: eight bytes that give back the bytes they were made from, whatever their length.
#include "text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vault2csv {
namespace {

TEST(Text, GivesBackItsBytesOnEitherSideOfTheLongTextLength) {
  static_assert(sizeof(Text) == 8);
  std::string bytes(Text::kLongText + 3, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  TextStorage storage;
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, Text::kLongText - 1, Text::kLongText,
                             Text::kLongText + 1}) {
    std::string_view view(bytes.data() + 1, length);  // an odd address
    Text text = MakeText(view, storage);
    EXPECT_EQ(text.data(), view.data()) << length;
    EXPECT_EQ(text.size(), length);
    EXPECT_EQ(text.empty(), length == 0);
    EXPECT_EQ(text, view);
  }
  EXPECT_EQ(storage.Blocks.size(), 1u);  // the two long texts: where they are, not their bytes
}

#ifndef NDEBUG
TEST(TextDeathTest, ADebugBuildRefusesAnAddressBeyond48Bits) {
  TextStorage storage;
  std::string_view high(reinterpret_cast<const char*>(std::uintptr_t{1} << 48), 1);
  EXPECT_DEATH(MakeText(high, storage), "48 bits");
}
#endif

}  // namespace
}  // namespace vault2csv
