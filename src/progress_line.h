// The progress line: for a person who watches a long conversion at a terminal, one line on
// standard error, redrawn a few times a second, that tells how much of the input has been read
// (of how much, when its size is known), how fast, and how long is left. It is cut to the
// terminal's width, asked at each drawing, and erased before anything else is printed, so that
// the console ends as it would without it. When standard error is no terminal (a script, a
// pipe, a file), nothing is written at all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vault2csv {

/// Which reading of the input is under way. A file converted into an output that cannot be cut
/// back is read twice: checked through first, then read again and converted.
enum class ReadingPass : unsigned char {
  Only,     // the input is read once, and converted as it is read
  Check,    // the first of two readings: the document is checked
  Convert,  // the second: it is converted
};

/// How far the conversion has read its input: the offset in the document just past the last
/// byte read in this reading, which reading it is, and when it started (on the steady clock;
/// the line's own start for the first). The threads that read raise the offset; a new reading
/// from the input's start sets it back.
struct ReadProgress {
  std::atomic<std::uint64_t> Reached{0};
  std::atomic<ReadingPass> Pass{ReadingPass::Only};
  std::atomic<std::chrono::steady_clock::rep> PassStarted{0};
};

/// Starts `pass`, a reading of the input from its start; nothing when there is no progress to
/// tell.
inline void StartReadingPass(ReadProgress* progress, ReadingPass pass) {
  if (progress == nullptr) return;
  progress->Reached.store(0, std::memory_order_relaxed);
  progress->PassStarted.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                              std::memory_order_relaxed);
  progress->Pass.store(pass, std::memory_order_release);  // seen with the two above
}

/// Raises `progress` to `reached`; nothing when there is no progress to tell.
inline void NoteRead(ReadProgress* progress, std::uint64_t reached) {
  if (progress == nullptr) return;
  std::uint64_t seen = progress->Reached.load(std::memory_order_relaxed);
  while (seen < reached &&
         !progress->Reached.compare_exchange_weak(seen, reached, std::memory_order_relaxed)) {
  }
}

/// The line's text for `reached` bytes read in `seconds` of the reading `pass`, of `size` when
/// the input's size is known: "vault2csv: 1.2 GB of 20.0 GB (6%), 850 MB/s, 22 s left", or
/// without the size "vault2csv: 1.2 GB read, 850 MB/s". The time left is that of reading the
/// rest at the rate so far, rounded up: "under 1 s left" for less than a second, and
/// "finishing" once the whole input has been read (the conversion then still has the entries
/// read last to convert). When the input is read twice, the line says which reading it is
/// ("checking, ", then "converting, " after the name), and while it is checked, that the time
/// left is the check's ("22 s left to check"). The text is ASCII: one column a byte.
std::string ProgressText(std::uint64_t reached, std::optional<std::uint64_t> size, double seconds,
                         ReadingPass pass = ReadingPass::Only);

/// The width taken for a terminal that does not tell its own.
inline constexpr unsigned kAssumedColumns = 80;

/// One drawing of the line: the bytes to write, and how many columns the line then covers (may
/// show something of it).
struct LineDrawing {
  std::string Bytes;
  std::size_t Covered = 0;
};

/// How a drawing takes the place of the one before.
enum class LineErasing : unsigned char {
  /// Blanks over what is left of it on the cursor's row, the cursor left after the text: for a
  /// terminal that takes no control sequences.
  Blanks,
  /// The cursor is put back at the line's start after each drawing, and each drawing first
  /// erases from there to the end of the screen (ESC [ J): a drawing that a terminal rewrapped
  /// into several rows when its window shrank still begins at the cursor, so all of it goes.
  Sequences,
};

/// Draws `text` over a line that covers `covered` columns of a terminal `columns` wide (none:
/// the terminal does not tell): a carriage return, the text cut to one column less than the
/// width, so that the cursor never moves on to a new row, and the drawing before taken away as
/// `erasing` says (with Blanks, within that width).
LineDrawing Redraw(std::string_view text, std::size_t covered, std::optional<unsigned> columns,
                   LineErasing erasing = LineErasing::Blanks);

/// Erases a line that covers `covered` columns, the cursor left at the start of its row: with
/// Blanks, blanks over them, within the width, between two carriage returns; with Sequences, a
/// carriage return and ESC [ J. Nothing when it covers none.
std::string Erase(std::size_t covered, std::optional<unsigned> columns,
                  LineErasing erasing = LineErasing::Blanks);

/// The line, and the thread that draws it while the conversion runs.
struct ProgressLine {
  ReadProgress Progress;
  std::optional<std::uint64_t> Size;
  std::mutex Lock;
  std::condition_variable Wake;
  bool Done = false;
  std::thread Drawer;

  ProgressLine() = default;
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine();  // ends the line, however the program leaves
};

/// Starts the line when standard error is a terminal; the first drawing comes after about a
/// second, so that a short conversion shows nothing. `size` is the input's size, when known.
void StartProgressLine(ProgressLine& line, std::optional<std::uint64_t> size);

/// Stops drawing and erases the line. Harmless when it never started, and when called again.
void EndProgressLine(ProgressLine& line);

}  // namespace vault2csv
