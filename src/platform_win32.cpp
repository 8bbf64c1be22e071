// The operating-system seam on Windows: wide-character file names, the system's message texts,
// console input typed as UTF-16 and handed out as UTF-8, and large blocks from VirtualAlloc.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <mutex>

#include "platform.h"

namespace vault2csv::platform {
namespace {

// The most one ReadFile or WriteFile call is given.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

// Below this a plain heap block serves; above it, whole pages straight from the system.
constexpr std::size_t kLargeThreshold = std::size_t{4} << 20;

// Ctrl+Z, which ends input typed at the console.
constexpr wchar_t kConsoleEndOfInput = 0x1A;

HANDLE Handle(FileHandle file) { return reinterpret_cast<HANDLE>(file.Value); }

FileHandle FromHandle(HANDLE handle) { return FileHandle{reinterpret_cast<std::intptr_t>(handle)}; }

std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  if (size > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(std::max(size, 0)), '\0');
  if (size > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size,
                        nullptr, nullptr);
  return narrow;
}

// The system's text for an error code in `language`; empty when it has none.
std::wstring SystemMessage(DWORD code, DWORD language) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message;
  if (length > 0 && buffer != nullptr) message.assign(buffer, length);
  if (buffer != nullptr) LocalFree(buffer);
  return message;
}

// The system's message for an error code: in US English where the system has it, else in the
// language it picks by default, without the line end it comes with.
std::string Reason(DWORD code) {
  std::wstring message = SystemMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (message.empty()) message = SystemMessage(code, 0);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n'))
    message.pop_back();
  if (message.empty()) return "winapi error #" + std::to_string(code);
  return Narrow(message);
}

bool IsConsole(HANDLE handle) {
  DWORD mode;
  return GetConsoleMode(handle, &mode) != 0;
}

bool IsDirectory(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A handle that only asks about a file (or a folder), sharing it with everyone.
HANDLE OpenToInspect(const std::wstring& path) {
  return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Whether `path` names a pipe, `\\.\pipe\NAME` or the like on another machine: such a name is
// only ever opened, never created or emptied.
bool NamesPipe(const std::wstring& path) {
  auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (path.size() < 2 || !separator(path[0]) || !separator(path[1])) return false;
  std::size_t host = 2;
  while (host < path.size() && !separator(path[host])) ++host;
  if (host == 2 || path.size() < host + 6) return false;
  std::wstring folder = path.substr(host + 1, 4);
  for (wchar_t& c : folder) c = static_cast<wchar_t>(std::towlower(c));
  return folder == L"pipe" && separator(path[host + 5]);
}

// Whether a failed read of a pipe is its end: its writer closed it or disconnected it.
bool IsPipeEnd(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_HANDLE_EOF;
}

enum class PipeState { HasData, Ended, Failed };

// A pipe left non-blocking by whoever shares it reports ERROR_NO_DATA while it is empty, not
// its end: this waits until bytes arrive or the writer is done. A pipe that is closing may give
// the same code, and its writer is then done too.
PipeState AwaitPipeData(HANDLE pipe) {
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      DWORD code = GetLastError();
      return IsPipeEnd(code) || code == ERROR_NO_DATA ? PipeState::Ended : PipeState::Failed;
    }
    if (available > 0) return PipeState::HasData;
    Sleep(1);
  }
}

// The full name of an open file, links followed; empty on failure (GetLastError tells why).
std::wstring FinalPath(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length);
  }
}

// Why the file `path` (in the system's form) cannot be opened for writing, if it cannot: what
// emptying it in place would meet.
std::optional<std::string> RefusedForWriting(const std::wstring& path) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Reason(GetLastError());
  CloseHandle(handle);
  return std::nullopt;
}

// The name of attempt `attempt` at a replacement of `target`: the target's own with a suffix of
// this process and the attempt, or (`shorter`, for a name too long for its folder) with as many
// characters cut from the end of the target's name as that suffix has, never half a surrogate
// pair, so that it is no longer than the target's own name.
std::wstring SiblingName(const std::wstring& target, unsigned attempt, bool shorter) {
  std::wstring suffix =
      L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(attempt) + L".tmp";
  std::size_t end = target.size();
  if (shorter) {
    const std::size_t nameStart = target.find_last_of(L"\\/") + 1;
    end -= std::min(end - nameStart, suffix.size());
    if (end > nameStart && IS_LOW_SURROGATE(target[end])) --end;
  }
  return target.substr(0, end) + suffix;
}

// Creates a new file beside `target` under a name that no file has yet (SiblingName), open for
// writing; gives its handle and `name`, or INVALID_HANDLE_VALUE (GetLastError tells why).
HANDLE CreateSibling(const std::wstring& target, bool shorter, std::wstring& name) {
  for (unsigned attempt = 0;; ++attempt) {
    name = SiblingName(target, attempt, shorter);
    // Open to deletion, so that an interrupt can remove it while it is still open.
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS || attempt == 100)
      return handle;
  }
}

// The full name of the file that `path` reaches, links followed, for a replacement to be renamed
// over; empty on failure (GetLastError tells why). Wine gives no final name longer than MAX_PATH
// (ERROR_MORE_DATA, which Windows never gives here): a file that is no link itself is then
// reached by the full form of its path, through any linked folder on the way.
std::wstring TargetPath(const std::wstring& path) {
  HANDLE existing = OpenToInspect(path);
  if (existing == INVALID_HANDLE_VALUE) return {};
  std::wstring target = FinalPath(existing);
  DWORD code = GetLastError();
  CloseHandle(existing);
  if (target.empty() && code == ERROR_MORE_DATA) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
      return path;
  }
  SetLastError(code);
  return target;
}

// What an interrupt undoes: the one state the program keeps for the whole process, as an
// interrupt comes at any moment, whatever step is under way. The steps that make something to
// undo note it here as they make it, under Lock. The system calls the console's handler on a
// thread of its own: it undoes everything noted under Lock and ends the process with Lock still
// held, so that nothing noted changes, and nothing guarded is written, after the undoing.
struct InterruptGuard {
  std::mutex Lock;
  std::wstring Temporary;  // under Lock: a replacement not yet renamed nor removed, or empty
  // The output cut back to Kept, or -1: written under Lock by the thread that writes the file,
  // before its first write and as it is closed; WriteFile, TruncateFile and CloseFile read it
  // without Lock to learn whether they must take Lock.
  std::atomic<std::intptr_t> Output{-1};
  std::string_view Kept;  // under Lock
  std::string Erase;      // under Lock: what takes the drawing on standard error away
  // Under Lock: the console mode of standard error before StartControlSequences changed it, to
  // be given back when the line ends or an interrupt comes.
  std::optional<DWORD> ErrorModeBefore;
};

// Never destroyed: an interrupt may come while the program ends.
InterruptGuard& Guard() {
  static InterruptGuard* const guard = new InterruptGuard;
  return *guard;
}

// Runs `step` on `file`, holding the guard's lock when `file` is the guarded output.
template <class Step>
auto Guarded(FileHandle file, Step step) {
  InterruptGuard& guard = Guard();
  if (file.Value == -1 || guard.Output.load(std::memory_order_acquire) != file.Value) return step();
  std::lock_guard hold(guard.Lock);
  return step();
}

// Hands `size` bytes to `file`, going on after a short write (see WriteFile).
std::optional<std::string> WriteWhole(HANDLE file, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    if (!::WriteFile(file, data, static_cast<DWORD>(std::min(size, kMaxPiece)), &written, nullptr))
      return Reason(GetLastError());
    if (written == 0) return Reason(ERROR_DISK_FULL);  // a file that takes nothing has no room
    data += written;
    size -= written;
  }
  return std::nullopt;
}

// Cuts `file` to its first `size` bytes; false when the system refuses.
bool Cut(HANDLE file, std::uint64_t size) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

// Undoes what the guard notes, for an interrupt; its lock is held. The replacement is open to
// deletion (FILE_SHARE_DELETE): it goes when its handle closes, with the process.
void UndoGuarded(InterruptGuard& guard) {
  if (!guard.Temporary.empty()) DeleteFileW(guard.Temporary.c_str());
  const std::intptr_t output = guard.Output.load(std::memory_order_relaxed);
  HANDLE file = reinterpret_cast<HANDLE>(output);
  if (output != -1 && Cut(file, 0)) (void)WriteWhole(file, guard.Kept.data(), guard.Kept.size());
  WriteStandardError(guard.Erase);
  if (guard.ErrorModeBefore) SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), *guard.ErrorModeBefore);
}

// The replacement is no longer for an interrupt to remove; the guard's lock is held.
void ForgetReplacement(InterruptGuard& guard, const std::wstring& temporary) {
  if (guard.Temporary == temporary) guard.Temporary.clear();
}

// The console's handler, on a thread the system starts for each event: it undoes what is
// guarded and ends the process as the console's own handler would, holding the guard's lock to
// the end.
BOOL WINAPI TakeInterrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
      event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT)
    return FALSE;
  InterruptGuard& guard = Guard();
  guard.Lock.lock();
  UndoGuarded(guard);
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

// Reads one line typed at the console into `input.Pending`, as UTF-8. Ctrl+Z ends the input:
// what was typed before it on the line is still handed out.
int ReadConsoleLine(HANDLE console, StandardInput& input) {
  wchar_t buffer[4096];
  DWORD count = 0;
  if (!ReadConsoleW(console, buffer, 4095, &count, nullptr)) return kInputFailure;
  if (count == 0) {
    input.Ended = true;
    return kEndOfInput;
  }
  // A character outside the basic plane arrives as two halves: keep them together.
  if (buffer[count - 1] >= 0xD800 && buffer[count - 1] <= 0xDBFF) {
    DWORD more = 0;
    if (ReadConsoleW(console, buffer + count, 1, &more, nullptr)) count += more;
  }
  std::wstring_view typed(buffer, count);
  if (std::size_t end = typed.find(kConsoleEndOfInput); end != std::wstring_view::npos) {
    typed = typed.substr(0, end);
    input.Ended = true;
  }
  input.Pending = Narrow(typed);
  input.Next = 0;
  return 0;
}

}  // namespace

// The system skips its own resolution for names in the long form, so it is done here first:
// against the current folder, of `/`, `.` and `..`.
std::wstring WidePath(const std::string& path) {
  auto startsWith = [](const std::wstring& text, const wchar_t* prefix) {
    return text.rfind(prefix, 0) == 0;
  };
  std::wstring wide = Widen(path);
  if (startsWith(wide, L"\\\\?\\") || startsWith(wide, L"\\\\.\\")) return wide;
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);  // with the closing zero
  if (size <= MAX_PATH) return wide;
  std::wstring full(size, L'\0');
  DWORD length = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return wide;
  full.resize(length);
  if (startsWith(full, L"\\\\?\\") || startsWith(full, L"\\\\.\\")) return full;  // a device
  // A network path, \\server\share\dir, takes the form \\?\UNC\server\share\dir.
  if (startsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

void PrepareProcess() {
  // No text-mode translation in the C library either: a line feed stays a single byte.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

void WatchInterrupts() { SetConsoleCtrlHandler(TakeInterrupt, TRUE); }

OpenResult OpenForReading(const std::string& path) {
  // Backup semantics let a directory open too; its first read then fails.
  HANDLE handle =
      CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {{}, Reason(GetLastError())};
  return {FromHandle(handle), std::nullopt};
}

OpenResult CreateForWriting(const std::string& path) {
  std::wstring wide = WidePath(path);
  HANDLE handle =
      CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  NamesPipe(wide) ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) return {FromHandle(handle), std::nullopt};
  DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED && IsDirectory(wide)) return {{}, std::string("is a directory")};
  return {{}, Reason(code)};
}

std::optional<std::uint64_t> FileSize(FileHandle file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(Handle(file)) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(Handle(file), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return std::nullopt;
  return (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
}

HoldingResult OpenHoldingFile() {
  std::wstring folder(MAX_PATH + 1, L'\0');
  DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
  if (length == 0 || length > folder.size()) return {{{}, Reason(GetLastError())}, {}};
  folder.resize(length);  // ends with a backslash
  // Named as typed: without the backslash, unless it is a drive's root (C:\).
  const std::string named = Narrow(length > 3 ? folder.substr(0, length - 1) : folder);
  // A name no file has yet: this process's number, the moment, and a count past any clash.
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  std::wstring stem = folder + L"vault2csv-hold-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(now.QuadPart) + L"-";
  for (unsigned attempt = 0;; ++attempt) {
    std::wstring name = stem + std::to_wstring(attempt) + L".tmp";
    HANDLE handle = CreateFileW(WidePath(Narrow(name)).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return {{FromHandle(handle), std::nullopt}, named};
    DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS || attempt == 100) return {{{}, Reason(code)}, named};
  }
}

ReadResult ReadFile(FileHandle file, char* buffer, std::size_t size) {
  for (;;) {
    DWORD count = 0;
    if (::ReadFile(Handle(file), buffer, static_cast<DWORD>(std::min(size, kMaxPiece)), &count,
                   nullptr))
      return {count, std::nullopt};
    DWORD code = GetLastError();
    // A pipe whose writer is done reports that instead of an ordinary end.
    if (IsPipeEnd(code)) return {0, std::nullopt};
    if (code != ERROR_NO_DATA) return {0, Reason(code)};
    PipeState state = AwaitPipeData(Handle(file));
    if (state == PipeState::Ended) return {0, std::nullopt};
    if (state == PipeState::Failed) return {0, Reason(code)};
  }
}

bool AwaitBytes(FileHandle file, std::chrono::milliseconds /*wait*/) {
  if (GetFileType(Handle(file)) != FILE_TYPE_PIPE) return true;
  DWORD available = 0;
  // A pipe whose writer is done, or that failed, cannot be peeked: the read tells which.
  return !PeekNamedPipe(Handle(file), nullptr, 0, nullptr, &available, nullptr) || available > 0;
}

ReadResult ReadFileAt(FileHandle file, std::uint64_t offset, char* buffer, std::size_t size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD count = 0;
  if (::ReadFile(Handle(file), buffer, static_cast<DWORD>(std::min(size, kMaxPiece)), &count, &at))
    return {count, std::nullopt};
  DWORD code = GetLastError();
  if (code == ERROR_HANDLE_EOF) return {0, std::nullopt};  // the offset lies past the end
  return {0, Reason(code)};
}

std::optional<std::string> WriteFile(FileHandle file, const char* data, std::size_t size) {
  if (file.Value == -1) return Reason(ERROR_INVALID_HANDLE);
  return Guarded(file, [&] { return WriteWhole(Handle(file), data, size); });
}

std::optional<std::string> CloseFile(FileHandle file) {
  if (file.Value == -1) return std::nullopt;
  return Guarded(file, [&]() -> std::optional<std::string> {
    // A guarded output is no longer guarded from its close on: its handle may be another
    // file's at once.
    std::intptr_t guarded = file.Value;
    Guard().Output.compare_exchange_strong(guarded, -1, std::memory_order_release);
    if (!CloseHandle(Handle(file))) return Reason(GetLastError());
    return std::nullopt;
  });
}

std::optional<std::string> RewindFile(FileHandle file) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(Handle(file), start, nullptr, FILE_BEGIN)) return Reason(GetLastError());
  return std::nullopt;
}

unsigned UsableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(__builtin_popcountll(process));
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

std::optional<std::string> TruncateFile(FileHandle file, std::uint64_t size) {
  return Guarded(file, [&]() -> std::optional<std::string> {
    if (!Cut(Handle(file), size)) return Reason(GetLastError());
    return std::nullopt;
  });
}

void GuardOutput(FileHandle file, std::string_view kept) {
  InterruptGuard& guard = Guard();
  std::lock_guard hold(guard.Lock);
  guard.Kept = kept;
  guard.Output.store(file.Value, std::memory_order_release);
}

std::optional<FileId> IdentifyFile(FileHandle file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(Handle(file), &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber,
                (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

std::optional<FileId> IdentifyPath(const std::string& path) {
  // A pipe is no file that the program reads, and opening it, even to ask, would take the one
  // connection its server may offer.
  std::wstring wide = WidePath(path);
  if (NamesPipe(wide)) return std::nullopt;
  HANDLE handle = OpenToInspect(wide);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<FileId> id = IdentifyFile(FromHandle(handle));
  CloseHandle(handle);
  return id;
}

ReplacementResult CreateReplacement(const std::string& path) {
  ReplacementResult result;
  std::wstring target = TargetPath(WidePath(path));
  if (target.empty()) {
    result.Reason = Reason(GetLastError());
    return result;
  }
  // Renaming over the file does not need the right to write it (a read-only file, one that
  // another program holds open without letting others write), but emptying it in place would:
  // a file that may not be written is not replaced either.
  if (std::optional<std::string> refused = RefusedForWriting(target)) {
    result.Reason = refused;
    return result;
  }
  // An interrupt that comes while the new file is made waits, and then removes it too.
  InterruptGuard& guard = Guard();
  std::lock_guard hold(guard.Lock);
  std::wstring name;
  HANDLE handle = CreateSibling(target, false, name);
  // A name too long for its folder fails with one code or another (Windows and Wine differ):
  // whatever the failure, the shorter name is tried once.
  if (handle == INVALID_HANDLE_VALUE) handle = CreateSibling(target, true, name);
  if (handle == INVALID_HANDLE_VALUE) {
    result.Reason = Reason(GetLastError());
    return result;
  }
  result.Made = {FromHandle(handle), Narrow(name), Narrow(target)};
  guard.Temporary = name;
  return result;
}

std::optional<std::string> CommitReplacement(const Replacement& replacement) {
  std::wstring temporary = Widen(replacement.Temporary);
  InterruptGuard& guard = Guard();
  std::lock_guard hold(guard.Lock);
  ForgetReplacement(guard, temporary);
  if (!MoveFileExW(temporary.c_str(), Widen(replacement.Target).c_str(),
                   MOVEFILE_REPLACE_EXISTING)) {
    std::string reason = Reason(GetLastError());
    DeleteFileW(temporary.c_str());
    return reason;
  }
  return std::nullopt;
}

void DiscardReplacement(const Replacement& replacement) {
  std::wstring temporary = Widen(replacement.Temporary);
  InterruptGuard& guard = Guard();
  std::lock_guard hold(guard.Lock);
  ForgetReplacement(guard, temporary);
  DeleteFileW(temporary.c_str());
}

std::string FileNotFoundReason() { return Reason(ERROR_FILE_NOT_FOUND); }

int ReadStandardInputByte(StandardInput& input) {
  if (input.Next < input.Pending.size())
    return static_cast<unsigned char>(input.Pending[input.Next++]);
  if (input.Ended) return kEndOfInput;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (IsConsole(in)) {
    // Typed text arrives a line at a time; hand it out byte by byte.
    for (;;) {
      int outcome = ReadConsoleLine(in, input);
      if (outcome != 0) return outcome;
      if (input.Next < input.Pending.size())
        return static_cast<unsigned char>(input.Pending[input.Next++]);
      if (input.Ended) return kEndOfInput;
    }
  }
  // One byte per call, so that nothing past an answer's line feed is taken from a shared pipe.
  char byte;
  ReadResult read = ReadFile(FromHandle(in), &byte, 1);
  if (read.Reason) return kInputFailure;
  return read.Count == 1 ? static_cast<unsigned char>(byte) : kEndOfInput;
}

void WriteStandardOutput(std::string_view bytes) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (IsConsole(out)) {
    // A console shows UTF-16 text whatever its code page; a line feed ends the line there.
    std::wstring text = Widen(bytes);
    DWORD written = 0;
    WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  DWORD written = 0;
  ::WriteFile(out, bytes.data(), static_cast<DWORD>(std::min(bytes.size(), kMaxPiece)), &written,
              nullptr);
}

bool StandardErrorIsTerminal() { return IsConsole(GetStdHandle(STD_ERROR_HANDLE)); }

std::optional<unsigned> StandardErrorColumns() {
  // The window's width, not the buffer's: a buffer wider than its window scrolls sideways,
  // and what lies past the window's edge is not seen.
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return std::nullopt;
  int width = info.srWindow.Right - info.srWindow.Left + 1;
  if (width <= 0) return std::nullopt;
  return static_cast<unsigned>(width);
}

void WriteStandardError(std::string_view bytes) {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  if (IsConsole(error)) {
    std::wstring text = Widen(bytes);
    WriteConsoleW(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  } else {
    ::WriteFile(error, bytes.data(), static_cast<DWORD>(std::min(bytes.size(), kMaxPiece)),
                &written, nullptr);
  }
}

bool StartControlSequences() {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(error, &mode)) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  // A console that does not know the mode (before Windows 10, or set to the legacy console)
  // refuses it.
  if (!SetConsoleMode(error, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
    return false;
  InterruptGuard& guard = Guard();
  std::lock_guard hold(guard.Lock);
  guard.ErrorModeBefore = mode;
  return true;
}

void EndControlSequences() {
  InterruptGuard& guard = Guard();
  std::lock_guard hold(guard.Lock);
  if (!guard.ErrorModeBefore) return;
  SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), *guard.ErrorModeBefore);
  guard.ErrorModeBefore.reset();
}

void DrawOnStandardError(std::string_view drawing, std::string_view erase) {
  InterruptGuard& guard = Guard();
  std::lock_guard hold(guard.Lock);
  WriteStandardError(drawing);
  guard.Erase.assign(erase);
}

char* AllocateLarge(std::size_t size) {
  if (size < kLargeThreshold)
    return static_cast<char*>(std::malloc(std::max<std::size_t>(size, 1)));
  return static_cast<char*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void FreeLarge(char* data, std::size_t size) {
  if (data == nullptr) return;
  if (size < kLargeThreshold) {
    std::free(data);
    return;
  }
  VirtualFree(data, 0, MEM_RELEASE);
}

char* GrowLarge(char* data, std::size_t size, std::size_t used, std::size_t newSize) {
  char* grown = AllocateLarge(newSize);
  if (grown == nullptr) return nullptr;
  if (used > 0) std::memcpy(grown, data, used);
  FreeLarge(data, size);
  return grown;
}

}  // namespace vault2csv::platform
