// The progress line on standard error: drawn by a thread of its own, woken four times a second,
// so that the conversion pays one atomic maximum per read and nothing else.
#include "progress_line.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "platform.h"

namespace vault2csv {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes in decimal units, one decimal: "850 B", "12.3 kB", "1.2 GB".
std::string Amount(double bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB"};
  std::size_t unit = 0;
  while (bytes >= 1000 && unit + 1 < std::size(kUnits)) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

// A duration in whole seconds: "9 s", "3 min 20 s", "1 h 5 min".
std::string Duration(double seconds) {
  auto s = static_cast<unsigned long long>(seconds + 0.5);
  char text[40];
  if (s < 60) {
    std::snprintf(text, sizeof text, "%llu s", s);
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%llu min %llu s", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%llu h %llu min", s / 3600, s / 60 % 60);
  }
  return text;
}

// Draws the line until the conversion ends, then erases it. The line is short enough for any
// console, so that a carriage return always comes back to its start.
void Draw(ProgressLine& line) {
  constexpr auto kFirst = std::chrono::seconds(1);
  constexpr auto kEvery = std::chrono::milliseconds(250);
  Clock::time_point start = Clock::now();
  std::uint64_t last = 0;
  std::size_t drawn = 0;
  std::unique_lock lock(line.Lock);
  if (line.Wake.wait_for(lock, kFirst, [&] { return line.Done; })) return;
  do {
    std::uint64_t reached = line.Progress.Reached.load(std::memory_order_relaxed);
    if (reached < last) start = Clock::now();  // the input is read again from its start
    last = reached;
    std::string text = ProgressText(reached, line.Size,
                                    std::chrono::duration<double>(Clock::now() - start).count());
    std::string shown(1, '\r');
    shown += text;
    if (text.size() < drawn) shown.append(drawn - text.size(), ' ');
    drawn = text.size();
    platform::WriteStandardError(shown);
  } while (!line.Wake.wait_for(lock, kEvery, [&] { return line.Done; }));
  // Blanks over the last drawing, between two carriage returns.
  std::string erase(drawn + 2, ' ');
  erase.front() = erase.back() = '\r';
  platform::WriteStandardError(erase);
}

}  // namespace

std::string ProgressText(std::uint64_t reached, std::optional<std::uint64_t> size, double seconds) {
  double rate = seconds > 0 ? static_cast<double>(reached) / seconds : 0;
  std::string text = "vault2csv: " + Amount(static_cast<double>(reached));
  if (size && *size > 0 && reached <= *size) {
    text += " of " + Amount(static_cast<double>(*size));
    text += " (" + std::to_string(reached * 100 / *size) + "%)";
  } else {
    text += " read";
  }
  text += ", " + Amount(rate) + "/s";
  if (size && *size > 0 && reached <= *size && rate > 0)
    text += ", " + Duration(static_cast<double>(*size - reached) / rate) + " left";
  return text;
}

void StartProgressLine(ProgressLine& line, std::optional<std::uint64_t> size) {
  if (line.Drawer.joinable() || !platform::StandardErrorIsTerminal()) return;
  line.Size = size;
  try {
    line.Drawer = std::thread([&line] { Draw(line); });
  } catch (const std::system_error&) {
    // No thread to draw it: the conversion goes on without the line.
  }
}

void EndProgressLine(ProgressLine& line) {
  if (!line.Drawer.joinable()) return;
  {
    std::lock_guard lock(line.Lock);
    line.Done = true;
  }
  line.Wake.notify_all();
  line.Drawer.join();
}

ProgressLine::~ProgressLine() { EndProgressLine(*this); }

}  // namespace vault2csv
