// The operating-system seam on POSIX systems (Linux and the like).
#include <errno.h>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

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

}  // namespace

void PrepareProcess() {
  // A reader that went away, or a file that reached the size limit, must not end the
  // conversion: the write fails instead, and its reason is reported.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
#ifdef M_ARENA_MAX
  // The threads' own allocations are few and small: they share one heap instead of each taking
  // 64 MiB of address space for its own, which under an address-space limit left less for the
  // document (a 60 MB customer ID needed 600 MiB of it on eight threads, 400 MiB so).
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

OpenResult OpenHoldingFile() {
  const char* chosen = std::getenv("TMPDIR");
  if (chosen != nullptr && *chosen != '\0') {
    int fd = OpenUnnamedIn(chosen);
    if (fd >= 0) return {FileHandle{fd}, std::nullopt};
  }
  int fd = OpenUnnamedIn("/tmp");
  if (fd < 0) return {{}, Reason(errno)};
  return {FileHandle{fd}, std::nullopt};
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
  while (size > 0) {
    std::size_t piece = std::min(size, std::size_t{1} << 30);
    ssize_t n = write(Descriptor(file), data, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Reason(errno);
    if (n == 0) return Reason(ENOSPC);  // a file that takes nothing has no room left
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> CloseFile(FileHandle file) {
  if (file.Value < 0) return std::nullopt;
  // The descriptor is gone after close whatever it reports, so it is never closed twice;
  // an interrupted close is not a lost write.
  if (close(Descriptor(file)) != 0 && errno != EINTR) return Reason(errno);
  return std::nullopt;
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
  int outcome;
  do {
    outcome = ftruncate(Descriptor(file), static_cast<off_t>(size));
  } while (outcome != 0 && errno == EINTR);
  if (outcome != 0) return Reason(errno);
  if (lseek(Descriptor(file), static_cast<off_t>(size), SEEK_SET) < 0) return Reason(errno);
  return std::nullopt;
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
  std::string name = result.Made.Target + ".XXXXXX";
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    result.Reason = Reason(errno);
    return result;
  }
  fchmod(fd, info.st_mode & 07777);  // as the file it replaces; mkostemp gave 0600
  result.Made.File = FileHandle{fd};
  result.Made.Temporary = name;
  return result;
}

std::optional<std::string> CommitReplacement(const Replacement& replacement) {
  if (rename(replacement.Temporary.c_str(), replacement.Target.c_str()) != 0) {
    std::string reason = Reason(errno);
    unlink(replacement.Temporary.c_str());
    return reason;
  }
  return std::nullopt;
}

void DiscardReplacement(const Replacement& replacement) { unlink(replacement.Temporary.c_str()); }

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
  while (!bytes.empty()) {
    ssize_t n = write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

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
