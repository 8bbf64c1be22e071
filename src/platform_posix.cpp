// The operating-system seam on POSIX systems (Linux and the like).
#include <errno.h>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform.h"

namespace vault2csv::platform {
namespace {

// The system's own message for an error code. No locale is ever set, so it is the "C" text.
std::string Reason(int code) { return std::strerror(code); }

int Descriptor(FileHandle file) { return static_cast<int>(file.Value); }

// Below this a plain heap block serves; above it, whole pages with huge pages asked for.
constexpr std::size_t kLargeThreshold = std::size_t{4} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t MappedSize(std::size_t size) { return (size + kHugePage - 1) / kHugePage * kHugePage; }

// Waits until `fd` is ready for `events`: standard streams may have been left non-blocking
// by whoever shares them, and then report EAGAIN instead of waiting themselves.
void AwaitReady(int fd, short events) {
  struct pollfd entry = {fd, events, 0};
  while (poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

bool MustWait(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

// A holding file in `folder` that has no name there from the start, or -1 (errno tells why):
// where the system or the file system has no such thing, a named one removed at once.
int OpenUnnamedIn(const std::string& folder) {
  int fd = -1;
#ifdef O_TMPFILE
  do {
    fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
#endif
  std::string name = folder + "/vault2csv-hold.XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

// What an interrupt undoes: the one state the program keeps for the whole process, as an
// interrupt comes at any moment, whatever step is under way. The steps that make something to
// undo note it here as they make it, under Lock. The watched signals are blocked in every
// thread, and one thread of their own takes them (sigwait): it undoes everything noted under
// Lock and ends the process by the signal with Lock still held, so that nothing noted changes,
// and nothing guarded is written, after the undoing. Doing it on a thread, not in a handler,
// lets it wait for a write under way and use any call.
struct InterruptGuard {
  std::mutex Lock;
  std::string Temporary;  // under Lock: a replacement not yet renamed nor removed, or empty
  // The output cut back to Kept, or -1: written under Lock by the thread that writes the file,
  // before its first write and as it is closed; WriteFile, TruncateFile and CloseFile read it
  // without Lock to learn whether they must take Lock.
  std::atomic<int> Output{-1};
  std::string_view Kept;  // under Lock
  std::string Erase;      // under Lock: what takes the drawing on standard error away
  sigset_t Watched{};     // set before the watcher starts, and only read after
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
  if (file.Value < 0 || guard.Output.load(std::memory_order_acquire) != Descriptor(file))
    return step();
  std::lock_guard hold(guard.Lock);
  return step();
}

// Hands `size` bytes to `fd`, going on after a short write (see WriteFile).
std::optional<std::string> WriteWhole(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    std::size_t piece = std::min(size, std::size_t{1} << 30);
    ssize_t n = write(fd, data, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Reason(errno);
    if (n == 0) return Reason(ENOSPC);  // a file that takes nothing has no room left
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Undoes what the guard notes, for an interrupt; its lock is held.
void UndoGuarded(InterruptGuard& guard) {
  if (!guard.Temporary.empty()) unlink(guard.Temporary.c_str());
  const int output = guard.Output.load(std::memory_order_relaxed);
  if (output >= 0 && ftruncate(output, 0) == 0 && lseek(output, 0, SEEK_SET) == 0)
    (void)WriteWhole(output, guard.Kept.data(), guard.Kept.size());
  (void)WriteWhole(STDERR_FILENO, guard.Erase.data(), guard.Erase.size());
}

// The replacement is no longer for an interrupt to remove; the guard's lock is held.
void ForgetReplacement(InterruptGuard& guard, const Replacement& replacement) {
  if (guard.Temporary == replacement.Temporary) guard.Temporary.clear();
}

// The thread that takes the watched signals: it waits for one, undoes what is guarded and ends
// the process by that signal's default action, holding the guard's lock to the end.
void* TakeInterrupts(void*) {
  InterruptGuard& guard = Guard();
  int number = 0;
  while (sigwait(&guard.Watched, &number) != 0) {
  }
  guard.Lock.lock();
  UndoGuarded(guard);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(number, &action, nullptr);
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, number);
  pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
  raise(number);  // delivered to this thread at once, which ends the process
  _exit(128 + number);
}

// Why `path` cannot be opened for writing, if it cannot: what emptying it in place would meet.
std::optional<std::string> RefusedForWriting(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Reason(errno);
  close(fd);
  return std::nullopt;
}

// The template of the name, for mkostemp, that a replacement of `target` is made under: the
// target's own with six random characters after it, or (`shorter`, for a name too long for its
// folder) with as many bytes cut from the end of the target's name as that adds, back to the
// start of a UTF-8 character, so that it is no longer than the target's own name.
std::string SiblingTemplate(const std::string& target, bool shorter) {
  constexpr std::string_view kRandom = ".XXXXXX";
  std::size_t end = target.size();
  if (shorter) {
    const std::size_t nameStart = target.rfind('/') + 1;
    end -= std::min(end - nameStart, kRandom.size());
    while (end > nameStart && (static_cast<unsigned char>(target[end]) & 0xC0) == 0x80) --end;
  }
  return target.substr(0, end).append(kRandom);
}

// Gives the new file `fd` the owner, group and permission bits of the file `info` describes,
// as far as this process may: anyone may keep their own user and a group of theirs, root any.
// The bits come last, as a change of owner clears the set-user and set-group bits.
void KeepOwnerAndMode(int fd, const struct stat& info) {
  if (fchown(fd, info.st_uid, info.st_gid) != 0)
    (void)fchown(fd, static_cast<uid_t>(-1), info.st_gid);
  fchmod(fd, info.st_mode & 07777);  // mkostemp gave 0600
}

}  // namespace

void PrepareProcess() {
  // A reader that went away, or a file that reached the size limit, must not end the
  // conversion: the write fails instead, and its reason is reported.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
#ifdef M_ARENA_MAX
  // The threads' own allocations are few and small: they share one heap instead of each taking
  // address space for a heap of its own, which under an address-space limit would leave less
  // for the document.
  mallopt(M_ARENA_MAX, 1);
#endif
  // A closed standard stream is reopened on /dev/null, so that no file the program opens
  // takes its number: a line meant for a closed standard output must not land in the CSV file.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null = open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  }
}

void WatchInterrupts() {
  InterruptGuard& guard = Guard();
  sigemptyset(&guard.Watched);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction before;
    if (sigaction(number, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
      sigaddset(&guard.Watched, number);
  }
  pthread_sigmask(SIG_BLOCK, &guard.Watched, nullptr);
  // The watcher needs little stack, and takes little of an address-space limit.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, std::max<std::size_t>(PTHREAD_STACK_MIN, 64 << 10));
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t watcher;
  const bool started = pthread_create(&watcher, &attributes, TakeInterrupts, nullptr) == 0;
  pthread_attr_destroy(&attributes);
  // Without a thread to take them, the signals end the program at once, undoing nothing.
  if (!started) pthread_sigmask(SIG_UNBLOCK, &guard.Watched, nullptr);
}

OpenResult OpenForReading(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {{}, Reason(errno)};
  return {FileHandle{fd}, std::nullopt};
}

OpenResult CreateForWriting(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return {FileHandle{fd}, std::nullopt};
  int code = errno;
  struct stat info;
  if (code == EISDIR || (code == EACCES && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)))
    return {{}, std::string("is a directory")};
  return {{}, Reason(code)};
}

std::optional<std::uint64_t> FileSize(FileHandle file) {
  struct stat info;
  if (fstat(Descriptor(file), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

HoldingResult OpenHoldingFile() {
  const char* chosen = std::getenv("TMPDIR");
  if (chosen != nullptr && *chosen != '\0') {
    int fd = OpenUnnamedIn(chosen);
    if (fd >= 0) return {{FileHandle{fd}, std::nullopt}, chosen};
  }
  int fd = OpenUnnamedIn("/tmp");
  if (fd < 0) return {{{}, Reason(errno)}, "/tmp"};
  return {{FileHandle{fd}, std::nullopt}, "/tmp"};
}

ReadResult ReadFile(FileHandle file, char* buffer, std::size_t size) {
  // One read call takes at most 1 GiB, as some systems refuse larger ones.
  size = std::min(size, std::size_t{1} << 30);
  for (;;) {
    ssize_t n = read(Descriptor(file), buffer, size);
    if (n >= 0) return {static_cast<std::size_t>(n), std::nullopt};
    if (errno != EINTR) return {0, Reason(errno)};
  }
}

bool AwaitBytes(FileHandle file, std::chrono::milliseconds wait) {
  struct pollfd entry = {Descriptor(file), POLLIN, 0};
  const int timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 1 << 30));
  int ready;
  do {
    ready = poll(&entry, 1, timeout);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;  // a poll that failed: the read tells why
}

ReadResult ReadFileAt(FileHandle file, std::uint64_t offset, char* buffer, std::size_t size) {
  size = std::min(size, std::size_t{1} << 30);
  for (;;) {
    ssize_t n = pread(Descriptor(file), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return {static_cast<std::size_t>(n), std::nullopt};
    if (errno != EINTR) return {0, Reason(errno)};
  }
}

std::optional<std::string> WriteFile(FileHandle file, const char* data, std::size_t size) {
  if (file.Value < 0) return Reason(EBADF);
  return Guarded(file, [&] { return WriteWhole(Descriptor(file), data, size); });
}

std::optional<std::string> CloseFile(FileHandle file) {
  if (file.Value < 0) return std::nullopt;
  return Guarded(file, [&]() -> std::optional<std::string> {
    // A guarded output is no longer guarded from its close on: its number may be another
    // file's at once.
    int guarded = Descriptor(file);
    Guard().Output.compare_exchange_strong(guarded, -1, std::memory_order_release);
    // The descriptor is gone after close whatever it reports, so it is never closed twice;
    // an interrupted close is not a lost write.
    if (close(Descriptor(file)) != 0 && errno != EINTR) return Reason(errno);
    return std::nullopt;
  });
}

std::optional<std::string> RewindFile(FileHandle file) {
  if (lseek(Descriptor(file), 0, SEEK_SET) < 0) return Reason(errno);
  return std::nullopt;
}

unsigned UsableProcessors() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

std::optional<std::string> TruncateFile(FileHandle file, std::uint64_t size) {
  return Guarded(file, [&]() -> std::optional<std::string> {
    int outcome;
    do {
      outcome = ftruncate(Descriptor(file), static_cast<off_t>(size));
    } while (outcome != 0 && errno == EINTR);
    if (outcome != 0) return Reason(errno);
    if (lseek(Descriptor(file), static_cast<off_t>(size), SEEK_SET) < 0) return Reason(errno);
    return std::nullopt;
  });
}

void GuardOutput(FileHandle file, std::string_view kept) {
  InterruptGuard& guard = Guard();
  std::lock_guard hold(guard.Lock);
  guard.Kept = kept;
  guard.Output.store(Descriptor(file), std::memory_order_release);
}

std::optional<FileId> IdentifyFile(FileHandle file) {
  struct stat info;
  if (fstat(Descriptor(file), &info) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<FileId> IdentifyPath(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

ReplacementResult CreateReplacement(const std::string& path) {
  ReplacementResult result;
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    result.Reason = Reason(errno);
    return result;
  }
  result.Made.Target = resolved;
  std::free(resolved);
  struct stat info;
  if (stat(result.Made.Target.c_str(), &info) != 0) {
    result.Reason = Reason(errno);
    return result;
  }
  // The right to write the file itself is not needed to rename over it, but emptying it in
  // place would need it: a file that may not be written is not replaced either.
  if (std::optional<std::string> refused = RefusedForWriting(result.Made.Target)) {
    result.Reason = refused;
    return result;
  }
  // An interrupt that comes while the new file is made waits, and then removes it too.
  InterruptGuard& guard = Guard();
  std::lock_guard hold(guard.Lock);
  std::string name = SiblingTemplate(result.Made.Target, false);
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0 && errno == ENAMETOOLONG) {
    name = SiblingTemplate(result.Made.Target, true);
    fd = mkostemp(name.data(), O_CLOEXEC);
  }
  if (fd < 0) {
    result.Reason = Reason(errno);
    return result;
  }
  KeepOwnerAndMode(fd, info);
  result.Made.File = FileHandle{fd};
  result.Made.Temporary = name;
  guard.Temporary = name;
  return result;
}

std::optional<std::string> CommitReplacement(const Replacement& replacement) {
  InterruptGuard& guard = Guard();
  std::lock_guard hold(guard.Lock);
  ForgetReplacement(guard, replacement);
  if (rename(replacement.Temporary.c_str(), replacement.Target.c_str()) != 0) {
    std::string reason = Reason(errno);
    unlink(replacement.Temporary.c_str());
    return reason;
  }
  return std::nullopt;
}

void DiscardReplacement(const Replacement& replacement) {
  InterruptGuard& guard = Guard();
  std::lock_guard hold(guard.Lock);
  ForgetReplacement(guard, replacement);
  unlink(replacement.Temporary.c_str());
}

std::string FileNotFoundReason() { return Reason(ENOENT); }

int ReadStandardInputByte(StandardInput& /*input*/) {
  // One byte per call, so that nothing past an answer's line feed is taken from a shared pipe.
  for (;;) {
    unsigned char byte;
    ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n == 1) return byte;
    if (n == 0) return kEndOfInput;
    if (MustWait(errno)) {
      AwaitReady(STDIN_FILENO, POLLIN);
    } else if (errno != EINTR) {
      return kInputFailure;
    }
  }
}

void WriteStandardOutput(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && MustWait(errno)) {
      AwaitReady(STDOUT_FILENO, POLLOUT);
    } else if (n == 0 || errno != EINTR) {
      return;  // a closed or full standard output loses the line, nothing more
    }
  }
}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::optional<unsigned> StandardErrorColumns() {
  struct winsize size {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

void WriteStandardError(std::string_view bytes) {
  (void)WriteWhole(STDERR_FILENO, bytes.data(), bytes.size());
}

void DrawOnStandardError(std::string_view drawing, std::string_view erase) {
  InterruptGuard& guard = Guard();
  std::lock_guard hold(guard.Lock);
  WriteStandardError(drawing);
  guard.Erase.assign(erase);
}

bool StartControlSequences() {
  const char* terminal = std::getenv("TERM");
  return terminal != nullptr && *terminal != '\0' && std::strcmp(terminal, "dumb") != 0;
}

void EndControlSequences() {}

char* AllocateLarge(std::size_t size) {
  if (size < kLargeThreshold)
    return static_cast<char*>(std::malloc(std::max<std::size_t>(size, 1)));
  // Map one huge page more than needed, so that the block can start on a huge-page boundary.
  std::size_t mapped = MappedSize(size);
  if (mapped + kHugePage < mapped) return nullptr;
  void* raw =
      mmap(nullptr, mapped + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto address = reinterpret_cast<std::uintptr_t>(raw);
  std::uintptr_t aligned = (address + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > address) munmap(raw, aligned - address);
  std::uintptr_t tail = aligned + mapped;
  std::uintptr_t mapEnd = address + mapped + kHugePage;
  if (mapEnd > tail) munmap(reinterpret_cast<void*>(tail), mapEnd - tail);
#ifdef MADV_HUGEPAGE
  madvise(reinterpret_cast<void*>(aligned), mapped, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<char*>(aligned);
}

void FreeLarge(char* data, std::size_t size) {
  if (data == nullptr) return;
  if (size < kLargeThreshold) {
    std::free(data);
    return;
  }
  munmap(data, MappedSize(size));
}

char* GrowLarge(char* data, std::size_t size, std::size_t used, std::size_t newSize) {
  char* grown = AllocateLarge(newSize);
  if (grown == nullptr) return nullptr;
#ifdef MREMAP_FIXED
  // The old mapping moves over the start of the new one, which it replaces: no byte is copied,
  // and the new block's pages past it are still untouched.
  if (size >= kLargeThreshold && newSize >= kLargeThreshold &&
      mremap(data, MappedSize(size), MappedSize(size), MREMAP_MAYMOVE | MREMAP_FIXED, grown) !=
          MAP_FAILED)
    return grown;
#endif
  if (used > 0) std::memcpy(grown, data, used);
  FreeLarge(data, size);
  return grown;
}

}  // namespace vault2csv::platform
