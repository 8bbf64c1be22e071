// Opening the input file, and the faults of opening it.
#include "input_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vault2csv {
namespace {

using namespace std::string_literals;

// Gives each test a folder of its own under the system's temporary directory; the test's name in
// the path keeps the tests here apart.
class OpenInputFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vault2csv-open-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(OpenInputFileTest, OpensAFileAndTellsItsSize) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
  // so all 1000 bytes are written before the file is opened again.
  std::ofstream(Path("in.json"), std::ios::binary) << std::string(1000, 'x');
  InputFile input = OpenInputFile(Path("in.json"));
  EXPECT_FALSE(input.Fault);
  EXPECT_EQ(input.Size, 1000u);
  EXPECT_TRUE(input.Identity);
  // Closed here, before TearDown removes the folder.
  EXPECT_FALSE(platform::CloseFile(input.File));
}

TEST_F(OpenInputFileTest, ReportsOpenFaults) {
#ifdef _WIN32
  // The system's own words: Windows and Wine each have theirs.
  const std::string notFound = platform::FileNotFoundReason();
#else
  const std::string notFound = "No such file or directory";
#endif
  // With value_or, a missing fault fails the comparison instead of dereferencing an empty
  // optional.
  EXPECT_EQ(OpenInputFile(Path("missing.json")).Fault.value_or(""),
            "open " + Path("missing.json") + ": " + notFound);
  EXPECT_EQ(OpenInputFile("").Fault.value_or(""), "open : " + notFound);
  // The s suffix keeps the zero byte and the b after it; a plain literal would stop at "a".
  EXPECT_EQ(OpenInputFile("a\0b"s).Fault.value_or(""), "open a\0b: invalid argument"s);
  // A directory opens: its fault comes with the first read.
  InputFile directory = OpenInputFile(dir_.string());
  // The message is evaluated only on failure, when Fault holds a value.
  EXPECT_FALSE(directory.Fault) << *directory.Fault;
  (void)platform::CloseFile(directory.File);
}

}  // namespace
}  // namespace vault2csv
