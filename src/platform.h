// The operating-system seam: files, standard streams, error texts and large memory blocks.
// Everything outside platform_*.cpp is portable and reaches the system only through here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vault2csv::platform {

/// An open file; `Value` is a descriptor or a handle, -1 when there is none.
struct FileHandle {
  std::intptr_t Value = -1;
};

/// An open attempt: a handle, or the system's reason for refusing.
struct OpenResult {
  FileHandle File;
  std::optional<std::string> Reason;
};

/// One read: `Count` bytes arrived; `Count == 0` without a reason is the end of the file.
struct ReadResult {
  std::size_t Count = 0;
  std::optional<std::string> Reason;
};

/// Called once at start: standard output in binary mode, a closed pipe and the file-size limit
/// not fatal (writes then fail with a reason), one heap for all threads, and so on.
void PrepareProcess();

/// Interrupts: SIGINT, SIGTERM and SIGHUP on POSIX systems; the console's Ctrl-C, Ctrl-Break,
/// close, log-off and shut-down events on Windows. From this call on, an interrupt first undoes
/// what is guarded (a replacement not yet committed or discarded, see CreateReplacement; the
/// output of GuardOutput; the drawing of DrawOnStandardError), and then ends the program as the
/// interrupt asks: POSIX: by the signal's default action, so that the exit status tells which;
/// Windows: with STATUS_CONTROL_C_EXIT, as the console's own handling does. A signal ignored
/// when the program starts (under nohup) stays ignored. Called once, at the start of main,
/// before any other thread starts: every thread then has the signals blocked, and one thread of
/// their own takes them.
void WatchInterrupts();

/// Opens an existing file for reading only, letting others read and write it meanwhile.
/// `path` is UTF-8, not empty and free of zero bytes.
OpenResult OpenForReading(const std::string& path);

/// Creates or truncates a file for writing only, permission bits 0666 (less the umask). A FIFO
/// waits here for a reader, as any writer of one does.
/// The reason is "is a directory" when the name is that of an existing directory.
OpenResult CreateForWriting(const std::string& path);

/// The size the system reports for an open file, when it reports one.
std::optional<std::uint64_t> FileSize(FileHandle file);

/// Whether the open file can be read again from an earlier place: a regular (disk) file that
/// reports a size greater than 0. Pipes, FIFOs, devices and files that report size 0 (such as
/// /proc files) cannot.
inline bool CanReadAgain(FileHandle file) {
  std::optional<std::uint64_t> size = FileSize(file);
  return size && *size > 0;
}

/// An unnamed temporary file for reading and writing, readable by this user alone, that is
/// gone however the program ends (even killed). POSIX: in $TMPDIR when it is set and usable,
/// else /tmp; opened O_TMPFILE with mode 0600, or where that fails, created with mkostemp
/// (0600) and unlinked at once. Windows: in the user's temp folder (GetTempPathW),
/// a fresh unique name, CreateFileW with GENERIC_READ|GENERIC_WRITE, no sharing but delete,
/// FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE. The reason is the system's message.
/// `Folder` is where the file is, or the last folder tried when none could be had, as a message
/// names it (on Windows without the trailing backslash); empty when the system told none.
struct HoldingResult : OpenResult {
  std::string Folder;
};
HoldingResult OpenHoldingFile();

/// Reads at most `size` bytes.
ReadResult ReadFile(FileHandle file, char* buffer, std::size_t size);

/// Whether a read of `file` gives bytes (or its end) within `wait`: a pipe, a FIFO or a terminal
/// holds bytes not yet read or is sent some in that time, or its writer is done. True at once for
/// a disk file, a device that never waits, and wherever the system cannot tell. POSIX: poll.
/// Windows: PeekNamedPipe on a pipe, which cannot wait: false at once while the pipe is empty;
/// true for any other file.
bool AwaitBytes(FileHandle file, std::chrono::milliseconds wait);

/// Reads at most `size` bytes from byte `offset` of a file that can be read again; threads may
/// read the same file so at once. Past the end it reads nothing.
ReadResult ReadFileAt(FileHandle file, std::uint64_t offset, char* buffer, std::size_t size);

/// Hands `size` bytes to the system in pieces of at most 1 GiB, going on after a short write,
/// until all are written or a write fails. Gives the system's reason for a failure.
[[nodiscard]] std::optional<std::string> WriteFile(FileHandle file, const char* data,
                                                   std::size_t size);

/// Closes a file; gives the system's reason when the close reports a failure (a network file
/// system or a quota may report a lost write only here). Closing no file does nothing.
std::optional<std::string> CloseFile(FileHandle file);

/// Moves back to the start of an open file, to read it again.
std::optional<std::string> RewindFile(FileHandle file);

/// How many processors this process may run on (at least 1).
unsigned UsableProcessors();

/// Cuts an open file (opened for writing) to its first `size` bytes; later writes go on from there.
std::optional<std::string> TruncateFile(FileHandle file, std::uint64_t size);

/// From now until `file` is closed, an interrupt leaves it holding `kept` alone (cut to nothing,
/// then `kept` written). Its writes and cuts wait while an interrupt is undone, so that none
/// lands after it. For an output that can be cut back (a disk file), written by one thread at a
/// time; `kept` lasts as long as the program.
void GuardOutput(FileHandle file, std::string_view kept);

/// What makes a file itself, whatever name reaches it: its device and its number there.
struct FileId {
  std::uint64_t Device = 0;
  std::uint64_t Index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

std::optional<FileId> IdentifyFile(FileHandle file);

/// The file that `path` reaches, links followed; none when there is no such file, and for a pipe
/// on Windows (`\\.\pipe\NAME`), which is never asked.
std::optional<FileId> IdentifyPath(const std::string& path);

/// A new file written beside an existing one and then renamed over it, so that the existing
/// one is replaced whole or not at all. `Temporary` and `Target` are the system's names.
struct Replacement {
  FileHandle File;
  std::string Temporary;
  std::string Target;
};

struct ReplacementResult {
  Replacement Made;
  std::optional<std::string> Reason;
};

/// Creates the new file in the folder of the file that `path` reaches (links followed), open
/// for writing, with that file's permission bits, and its owner and group as far as this
/// process may set them (POSIX). Its name is the file's with a few characters added (POSIX:
/// `NAME.XXXXXX`; Windows: `NAME.PROCESS-ATTEMPT.tmp`) or, where that would be too long a name,
/// with as many cut from the end of the file's name first. A file that cannot be opened for
/// writing (read-only, or held by a program that lets no one else write it) is not replaced:
/// the reason is that open's. Until it is committed or discarded, an interrupt removes it.
ReplacementResult CreateReplacement(const std::string& path);

/// Renames the closed replacement over its target.
std::optional<std::string> CommitReplacement(const Replacement& replacement);

/// Removes the closed replacement, leaving the target as it was.
void DiscardReplacement(const Replacement& replacement);

/// The system's message for "no such file", used for an empty name without asking the system.
std::string FileNotFoundReason();

/// Why a file name is refused without asking the system, if it is: an empty name is not found,
/// and a name holding a zero byte is an invalid argument (the system would cut it short there).
inline std::optional<std::string> RefusedFileName(const std::string& path) {
  if (path.empty()) return FileNotFoundReason();
  if (path.find('\0') != std::string::npos) return std::string("invalid argument");
  return std::nullopt;
}

inline constexpr int kEndOfInput = -1;
inline constexpr int kInputFailure = -2;

/// State of standard input between reads (a console may deliver a whole line at once, and may
/// have been told that input ends after it).
struct StandardInput {
  std::string Pending;
  std::size_t Next = 0;
  bool Ended = false;
};

/// The next byte of standard input (0..255), kEndOfInput or kInputFailure.
/// Never reads ahead of what it returns on a pipe or a file.
int ReadStandardInputByte(StandardInput& input);

/// Writes `bytes` to standard output in one write; the outcome is not examined.
void WriteStandardOutput(std::string_view bytes);

/// Whether standard error is a terminal (a console on Windows), where a person watches.
bool StandardErrorIsTerminal();

/// The width in columns of the terminal that standard error is, as it is now (a window may be
/// resized at any time); none when it is no terminal or does not tell. POSIX: the terminal's
/// window size (TIOCGWINSZ). Windows: the width of the console's window.
std::optional<unsigned> StandardErrorColumns();

/// Writes `bytes` to standard error; the outcome is not examined.
void WriteStandardError(std::string_view bytes);

/// Makes standard error, a terminal, act on the control sequences of ANSI terminals (ECMA-48)
/// where it can, and tells whether it does. POSIX: when TERM is set and names no "dumb"
/// terminal. Windows: when the console takes virtual-terminal sequences (Windows 10 and later),
/// which are turned on until EndControlSequences.
bool StartControlSequences();

/// Gives the console back the mode that StartControlSequences found (nothing on POSIX).
void EndControlSequences();

/// Writes `drawing` to standard error, and keeps `erase` to be written there if an interrupt
/// comes before the next drawing: what takes this one away again (empty when nothing need be).
void DrawOnStandardError(std::string_view drawing, std::string_view erase);

/// Memory for one large buffer, backed by huge pages where the system has them; nullptr when
/// there is not enough. Free it with FreeLarge and the same size.
char* AllocateLarge(std::size_t size);
void FreeLarge(char* data, std::size_t size);
/// A block of `newSize` bytes that begins with the first `used` bytes of `data`, a block of
/// `size` from AllocateLarge, which it takes the place of; nullptr when there is not enough
/// memory, and `data` then stays as it is. Where the system can, the pages of the block move
/// over instead of being copied: a buffer that grows by doubling then writes each byte once, and
/// never into memory it already had.
char* GrowLarge(char* data, std::size_t size, std::size_t used, std::size_t newSize);

struct LargeBlockRelease {
  std::size_t Capacity = 0;
  void operator()(char* data) const { FreeLarge(data, Capacity); }
};

/// A growable byte buffer in large-block memory: `Size` bytes filled out of `Capacity`.
struct ByteBuffer {
  std::unique_ptr<char, LargeBlockRelease> Data;
  std::size_t Size = 0;
  std::size_t Capacity = 0;
};

/// Gives `buffer` room for `capacity` bytes, keeping its content; false when memory runs out.
inline bool Reserve(ByteBuffer& buffer, std::size_t capacity) {
  if (capacity <= buffer.Capacity) return true;
  char* data = buffer.Data ? GrowLarge(buffer.Data.get(), buffer.Capacity, buffer.Size, capacity)
                           : AllocateLarge(capacity);
  if (data == nullptr) return false;
  (void)buffer.Data.release();  // freed, or moved into `data`
  buffer.Data = std::unique_ptr<char, LargeBlockRelease>(data, LargeBlockRelease{capacity});
  buffer.Capacity = capacity;
  return true;
}

inline std::string_view View(const ByteBuffer& buffer) { return {buffer.Data.get(), buffer.Size}; }

#ifdef _WIN32
/// The name the Windows file functions are given for a UTF-8 path: its wide form; for a path
/// whose full form does not fit in 260 characters with the closing zero, that full form written
/// `\\?\C:\...` or `\\?\UNC\server\...`, which has no such limit.
std::wstring WidePath(const std::string& path);
#endif

}  // namespace vault2csv::platform
