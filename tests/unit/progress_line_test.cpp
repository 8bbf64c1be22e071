// The progress line's text: amounts in decimal units, the share of a known size, the rate and
// the time left.
#include "progress_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform.h"

namespace vault2csv {
namespace {

struct TextCase {
  std::uint64_t Reached;
  std::optional<std::uint64_t> Size;
  double Seconds;
  std::string Expected;
};

TEST(ProgressText, SaysHowFarHowFastAndHowLongIsLeft) {
  const TextCase cases[] = {
      {1'200'000'000, 20'000'000'000, 1.5,
       "vault2csv: 1.2 GB of 20.0 GB (6%), 800.0 MB/s, 24 s left"},
      {999, 1000, 1, "vault2csv: 999 B of 1.0 kB (99%), 999 B/s, 0 s left"},
      {50'000'000, 10'000'000'000, 1,
       "vault2csv: 50.0 MB of 10.0 GB (0%), 50.0 MB/s, 3 min 19 s left"},
      {1'000'000, 10'000'000'000, 1,
       "vault2csv: 1.0 MB of 10.0 GB (0%), 1.0 MB/s, 2 h 46 min left"},
      // No size known (a pipe), or one that the input outgrew: what was read, and how fast.
      {1'200'000'000, std::nullopt, 2, "vault2csv: 1.2 GB read, 600.0 MB/s"},
      {5000, 0, 2, "vault2csv: 5.0 kB read, 2.5 kB/s"},
      {5000, 4000, 2, "vault2csv: 5.0 kB read, 2.5 kB/s"},
      {0, 100, 0, "vault2csv: 0 B of 100 B (0%), 0 B/s"},
  };
  for (const TextCase& c : cases)
    EXPECT_EQ(ProgressText(c.Reached, c.Size, c.Seconds), c.Expected) << c.Expected;
}

TEST(ProgressLine, WritesNothingWhenStandardErrorIsNoTerminal) {
  if (platform::StandardErrorIsTerminal()) GTEST_SKIP() << "standard error is a terminal here";
  ProgressLine line;
  StartProgressLine(line, 100);
  EXPECT_FALSE(line.Drawer.joinable());
  EndProgressLine(line);
}

}  // namespace
}  // namespace vault2csv
