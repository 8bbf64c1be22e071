// Reading the input file whole, and the faults of opening and reading it.
#include "input_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vault2csv {
namespace {

using namespace std::string_literals;

class ReadVaultImportTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vault2csv-read-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(ReadVaultImportTest, ReadsAFileWhole) {
  for (std::size_t size : {0, 1, 511, 512, 513, 100000}) {
    std::string content(size, 'x');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7);
    std::ofstream(Path("in.json"), std::ios::binary) << content;
    VaultImport read = ReadVaultImport(Path("in.json"));
    EXPECT_FALSE(read.Fault);
    EXPECT_EQ(std::string(platform::View(read.Bytes)), content) << size;
  }
}

TEST_F(ReadVaultImportTest, ReportsOpenAndReadFaults) {
#ifdef _WIN32
  // The system's own words: Windows and Wine each have theirs.
  const std::string notFound = platform::FileNotFoundReason();
  const std::vector<std::string> directoryRead = {"Incorrect function.", "Invalid function."};
#else
  const std::string notFound = "No such file or directory";
  const std::vector<std::string> directoryRead = {"Is a directory"};
#endif
  EXPECT_EQ(ReadVaultImport(Path("missing.json")).Fault.value_or(""),
            "open " + Path("missing.json") + ": " + notFound);
  EXPECT_EQ(ReadVaultImport("").Fault.value_or(""), "open : " + notFound);
  EXPECT_EQ(ReadVaultImport("a\0b"s).Fault.value_or(""), "open a\0b: invalid argument"s);
  VaultImport directory = ReadVaultImport(dir_.string());
  std::string fault = directory.Fault.value_or("");
  bool known = false;
  for (const std::string& reason : directoryRead)
    known = known || fault == "read " + dir_.string() + ": " + reason;
  EXPECT_TRUE(known) << fault;
  EXPECT_EQ(directory.Bytes.Size, 0u);
}

}  // namespace
}  // namespace vault2csv
