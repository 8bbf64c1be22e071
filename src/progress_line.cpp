// The progress line on standard error: drawn by a thread of its own, woken four times a second,
// so that the conversion pays one atomic maximum per read and nothing else.
#include "progress_line.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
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

// The time left, rounded up so that it never promises less than the estimate: "under 1 s left",
// "9 s left", "3 min 20 s left", "1 h 5 min left".
std::string TimeLeft(double seconds) {
  if (seconds < 1) return "under 1 s left";
  char text[48];
  auto s = static_cast<unsigned long long>(std::ceil(seconds));
  if (s < 60) {
    std::snprintf(text, sizeof text, "%llu s left", s);
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%llu min %llu s left", s / 60, s % 60);
  } else {
    auto minutes = static_cast<unsigned long long>(std::ceil(seconds / 60));
    std::snprintf(text, sizeof text, "%llu h %llu min left", minutes / 60, minutes % 60);
  }
  return text;
}

// The columns the line may take: one less than the terminal's width, so that writing the last
// of them leaves the cursor on the line's own row.
std::size_t UsableColumns(std::optional<unsigned> columns) {
  unsigned width = columns.value_or(kAssumedColumns);
  return width > 0 ? width - 1 : 0;
}

// Goes to the start of the cursor's row and erases from there to the end of the screen (a
// carriage return, then ECMA-48 ED 0).
constexpr std::string_view kEraseFromRowStart = "\r\x1b[J";

// Draws the line until the conversion ends, then erases it. The terminal's width is asked at
// each drawing, so that the line follows a resized window; a terminal that takes control
// sequences has each drawing erased whole, however a shrunk window rewrapped it.
void Draw(ProgressLine& line) {
  constexpr auto kFirst = std::chrono::seconds(1);
  constexpr auto kEvery = std::chrono::milliseconds(250);
  Clock::time_point start = Clock::now();
  ReadingPass pass = ReadingPass::Only;
  std::size_t covered = 0;
  std::unique_lock lock(line.Lock);
  if (line.Wake.wait_for(lock, kFirst, [&] { return line.Done; })) return;
  const LineErasing erasing =
      platform::StartControlSequences() ? LineErasing::Sequences : LineErasing::Blanks;
  do {
    const ReadingPass now = line.Progress.Pass.load(std::memory_order_acquire);
    if (now != pass) {  // the input is read again from its start
      const auto started = line.Progress.PassStarted.load(std::memory_order_relaxed);
      start = Clock::time_point(Clock::duration(started));
    }
    pass = now;
    std::uint64_t reached = line.Progress.Reached.load(std::memory_order_relaxed);
    std::string text = ProgressText(
        reached, line.Size, std::chrono::duration<double>(Clock::now() - start).count(), pass);
    const std::optional<unsigned> columns = platform::StandardErrorColumns();
    LineDrawing drawing = Redraw(text, covered, columns, erasing);
    covered = drawing.Covered;
    // An interrupt erases the line as it stands.
    platform::DrawOnStandardError(drawing.Bytes, Erase(covered, columns, erasing));
  } while (!line.Wake.wait_for(lock, kEvery, [&] { return line.Done; }));
  platform::DrawOnStandardError(Erase(covered, platform::StandardErrorColumns(), erasing), {});
  platform::EndControlSequences();
}

}  // namespace

std::string ProgressText(std::uint64_t reached, std::optional<std::uint64_t> size, double seconds,
                         ReadingPass pass) {
  double rate = seconds > 0 ? static_cast<double>(reached) / seconds : 0;
  std::string rateText = Amount(rate) + "/s";
  std::string text = pass == ReadingPass::Check     ? "vault2csv: checking, "
                     : pass == ReadingPass::Convert ? "vault2csv: converting, "
                                                    : "vault2csv: ";
  text += Amount(static_cast<double>(reached));
  // A size of 0 (a /proc file) or one that the input outgrew tells nothing of what is left.
  if (!size || *size == 0 || reached > *size) return text + " read, " + rateText;
  text += " of " + Amount(static_cast<double>(*size));
  text += " (" + std::to_string(reached * 100 / *size) + "%), " + rateText;
  const bool checking = pass == ReadingPass::Check;
  if (reached == *size) return text + (checking ? ", finishing the check" : ", finishing");
  if (rate > 0) {
    text += ", " + TimeLeft(static_cast<double>(*size - reached) / rate);
    if (checking) text += " to check";
  }
  return text;
}

LineDrawing Redraw(std::string_view text, std::size_t covered, std::optional<unsigned> columns,
                   LineErasing erasing) {
  const std::size_t usable = UsableColumns(columns);
  text = text.substr(0, usable);
  if (erasing == LineErasing::Sequences) {
    LineDrawing drawing{.Bytes = std::string(kEraseFromRowStart), .Covered = text.size()};
    drawing.Bytes += text;
    drawing.Bytes += '\r';
    return drawing;
  }
  LineDrawing drawing{.Bytes = "\r", .Covered = text.size()};
  drawing.Bytes += text;
  std::size_t blanked = std::min(covered, usable);
  if (blanked > text.size()) drawing.Bytes.append(blanked - text.size(), ' ');
  // A drawing before that reached past the usable columns (the window shrank) may have left a
  // character in the last column, which is never written: it stays covered, for a drawing or
  // the erasure in a wider window to blank.
  if (covered > usable) drawing.Covered = std::max(drawing.Covered, usable + 1);
  return drawing;
}

std::string Erase(std::size_t covered, std::optional<unsigned> columns, LineErasing erasing) {
  if (erasing == LineErasing::Sequences) return covered == 0 ? "" : std::string(kEraseFromRowStart);
  std::size_t blanked = std::min(covered, UsableColumns(columns));
  if (blanked == 0) return {};
  std::string erase(blanked + 2, ' ');
  erase.front() = erase.back() = '\r';
  return erase;
}

void StartProgressLine(ProgressLine& line, std::optional<std::uint64_t> size) {
  if (line.Drawer.joinable() || !platform::StandardErrorIsTerminal()) return;
  line.Size = size;
  try {
    line.Drawer = std::thread([&line] { Draw(line); });
  } catch (const std::system_error&) {
    // No thread to draw it: the conversion goes on without the line.
  } catch (const std::bad_alloc&) {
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
