// The operating-system seam, through its own interface: names beyond ASCII, long paths, files
// shared while open, what a directory gives, the system's texts, large blocks, and the width of
// the terminal that standard error is.
#include "platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace vault2csv::platform {
namespace {

class PlatformFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() /
        ("vault2csv-platform-" + std::to_string(testing::UnitTest::GetInstance()->random_seed()) +
         "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The UTF-8 path of `name` (given as UTF-8) in the test's folder.
  std::string Path(const std::string& name) {
    std::u8string folder = dir_.u8string();
    return std::string(folder.begin(), folder.end()) + "/" + name;
  }
  std::size_t Entries() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
  }
  // Writes `content` as the file `name` of the test's folder.
  void Put(const std::string& name, std::string_view content);
  // What the file `name` of the test's folder holds.
  std::string Content(const std::string& name);
  std::filesystem::path dir_;
};

// Reads `file` to its end, `piece` bytes at most at a time.
std::string ReadWhole(FileHandle file, std::size_t piece = 64) {
  std::string content;
  std::vector<char> buffer(piece);
  for (;;) {
    ReadResult read = ReadFile(file, buffer.data(), buffer.size());
    EXPECT_FALSE(read.Reason) << *read.Reason;
    if (read.Reason || read.Count == 0) return content;
    content.append(buffer.data(), read.Count);
  }
}

void PlatformFileTest::Put(const std::string& name, std::string_view content) {
  OpenResult created = CreateForWriting(Path(name));
  ASSERT_FALSE(created.Reason) << *created.Reason;
  EXPECT_FALSE(WriteFile(created.File, content.data(), content.size()));
  EXPECT_FALSE(CloseFile(created.File));
}

std::string PlatformFileTest::Content(const std::string& name) {
  OpenResult opened = OpenForReading(Path(name));
  EXPECT_FALSE(opened.Reason) << name << ": " << opened.Reason.value_or("");
  std::string content = ReadWhole(opened.File);
  CloseFile(opened.File);
  return content;
}

// Bytes that differ from one place to the next, so that a piece read from the wrong place shows.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// The variable that names the folder of temporary files, set for a test's length.
class TemporaryFolderChosen {
 public:
#ifdef _WIN32
  explicit TemporaryFolderChosen(const std::filesystem::path& folder) {
    wchar_t before[MAX_PATH + 1];
    DWORD length = GetEnvironmentVariableW(L"TMP", before, MAX_PATH + 1);
    if (length > 0 && length <= MAX_PATH) before_ = std::wstring(before, length);
    SetEnvironmentVariableW(L"TMP", folder.wstring().c_str());
  }
  ~TemporaryFolderChosen() {
    SetEnvironmentVariableW(L"TMP", before_ ? before_->c_str() : nullptr);
  }

 private:
  std::optional<std::wstring> before_;
#else
  explicit TemporaryFolderChosen(const std::filesystem::path& folder) {
    if (const char* before = std::getenv("TMPDIR")) before_ = before;
    setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TemporaryFolderChosen() {
    if (before_) {
      setenv("TMPDIR", before_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> before_;
#endif
};

TEST_F(PlatformFileTest, NamesBeyondAsciiReachTheFileSystemIntact) {
  const std::string name = "zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80.csv";
  OpenResult created = CreateForWriting(Path(name));
  ASSERT_FALSE(created.Reason) << *created.Reason;
  EXPECT_FALSE(WriteFile(created.File, "a,b\n", 4));
  EXPECT_FALSE(CloseFile(created.File));

  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
  std::u8string listed = std::filesystem::directory_iterator(dir_)->path().filename().u8string();
  EXPECT_EQ(std::string(listed.begin(), listed.end()), name);

  OpenResult opened = OpenForReading(Path(name));
  ASSERT_FALSE(opened.Reason) << *opened.Reason;
  EXPECT_EQ(FileSize(opened.File), std::optional<std::uint64_t>(4));
  EXPECT_EQ(ReadWhole(opened.File), "a,b\n");
  CloseFile(opened.File);
}

TEST_F(PlatformFileTest, FilesStayOpenToOthersForReadingAndWriting) {
  OpenResult first = CreateForWriting(Path("shared.csv"));
  ASSERT_FALSE(first.Reason) << *first.Reason;
  EXPECT_FALSE(WriteFile(first.File, "12345", 5));
  OpenResult reader = OpenForReading(Path("shared.csv"));
  ASSERT_FALSE(reader.Reason) << *reader.Reason;
  // Emptied and written again while both others still hold it.
  OpenResult second = CreateForWriting(Path("shared.csv"));
  ASSERT_FALSE(second.Reason) << *second.Reason;
  EXPECT_FALSE(WriteFile(second.File, "xy", 2));
  EXPECT_EQ(ReadWhole(reader.File), "xy");
  CloseFile(second.File);
  CloseFile(reader.File);
  CloseFile(first.File);
}

// Windows takes such paths only in its long form, which the program makes of them; the same
// file is reached by an absolute path with either separator, through a folder and back, and
// relative to the current folder.
TEST_F(PlatformFileTest, PathsLongerThan260CharactersReachTheirFile) {
  const std::string name = std::string(236, 'n') + ".csv";
  std::filesystem::create_directory(dir_ / "sub");
  ASSERT_GT(Path(name).size(), 260u);
  OpenResult created = CreateForWriting(Path(name));
  ASSERT_FALSE(created.Reason) << *created.Reason;
  EXPECT_FALSE(WriteFile(created.File, "long", 4));
  EXPECT_FALSE(CloseFile(created.File));
  std::optional<FileId> id = IdentifyPath(Path(name));
  ASSERT_TRUE(id);

  const std::filesystem::path start = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  for (const std::string& path : {Path(name), Path("sub/../" + name), name, "sub/../" + name}) {
    EXPECT_EQ(IdentifyPath(path), id) << path;
    OpenResult opened = OpenForReading(path);
    EXPECT_FALSE(opened.Reason) << path << ": " << opened.Reason.value_or("");
    if (opened.Reason) continue;
    EXPECT_EQ(ReadWhole(opened.File), "long") << path;
    CloseFile(opened.File);
  }
  OpenResult again = CreateForWriting("./" + name);
  std::filesystem::current_path(start);
  ASSERT_FALSE(again.Reason) << *again.Reason;
  EXPECT_FALSE(WriteFile(again.File, "again", 5));
  EXPECT_FALSE(CloseFile(again.File));

  EXPECT_EQ(std::filesystem::file_size(dir_ / name), 5u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2);  // and "sub"
}

TEST_F(PlatformFileTest, DirectoriesOpenForReadingButGiveNoBytes) {
  std::string folder = Path("folder");
  std::filesystem::create_directory(dir_ / "folder");
  OpenResult opened = OpenForReading(folder);
  ASSERT_FALSE(opened.Reason) << *opened.Reason;
  EXPECT_EQ(FileSize(opened.File), std::nullopt);
  char buffer[16];
  ReadResult read = ReadFile(opened.File, buffer, sizeof buffer);
  EXPECT_TRUE(read.Reason);
  EXPECT_EQ(read.Count, 0u);
  CloseFile(opened.File);
  EXPECT_EQ(CreateForWriting(folder).Reason.value_or(""), "is a directory");
}

TEST_F(PlatformFileTest, ATruncatedFileGoesOnFromItsNewEnd) {
  OpenResult created = CreateForWriting(Path("cut.csv"));
  ASSERT_FALSE(created.Reason) << *created.Reason;
  EXPECT_FALSE(WriteFile(created.File, "abcdef", 6));
  EXPECT_FALSE(TruncateFile(created.File, 3));
  EXPECT_FALSE(WriteFile(created.File, "xy", 2));
  EXPECT_FALSE(CloseFile(created.File));
  OpenResult opened = OpenForReading(Path("cut.csv"));
  ASSERT_FALSE(opened.Reason) << *opened.Reason;
  EXPECT_EQ(ReadWhole(opened.File), "abcxy");
  CloseFile(opened.File);
}

TEST_F(PlatformFileTest, EveryNameOfAFileGivesItsIdentity) {
  for (const char* name : {"a.json", "b.json"}) {
    OpenResult created = CreateForWriting(Path(name));
    ASSERT_FALSE(created.Reason) << *created.Reason;
    EXPECT_FALSE(CloseFile(created.File));
  }
  OpenResult opened = OpenForReading(Path("a.json"));
  ASSERT_FALSE(opened.Reason) << *opened.Reason;
  std::optional<FileId> a = IdentifyFile(opened.File);
  EXPECT_FALSE(CloseFile(opened.File));
  ASSERT_TRUE(a);
  EXPECT_EQ(IdentifyPath(Path("a.json")), a);
  EXPECT_EQ(IdentifyPath(Path("./a.json")), a);
  EXPECT_EQ(IdentifyPath(Path("../") + dir_.filename().string() + "/a.json"), a);
  EXPECT_NE(IdentifyPath(Path("b.json")), a);
  EXPECT_EQ(IdentifyPath(Path("missing.json")), std::nullopt);
}

TEST_F(PlatformFileTest, AReplacementTakesTheFilesPlaceOnlyWhenCommitted) {
  Put("doc.json", "old");
  for (bool commit : {false, true}) {
    ReplacementResult made = CreateReplacement(Path("./doc.json"));
    ASSERT_FALSE(made.Reason) << *made.Reason;
    EXPECT_EQ(Content("doc.json"), "old");
    EXPECT_FALSE(WriteFile(made.Made.File, "new", 3));
    EXPECT_FALSE(CloseFile(made.Made.File));
    if (commit) {
      EXPECT_FALSE(CommitReplacement(made.Made));
    } else {
      DiscardReplacement(made.Made);
    }
    EXPECT_EQ(Content("doc.json"), commit ? "new" : "old");
    EXPECT_EQ(Entries(), 1u);
  }
  EXPECT_TRUE(CreateReplacement(Path("missing.json")).Reason);
}

// A name of up to 255 bytes, the most a file system takes, leaves no room for what the
// replacement's name adds: it is cut short in the same folder instead, never inside a character.
TEST_F(PlatformFileTest, AReplacementOfALongNameHasAShorterNameBesideIt) {
  std::string accents;
  for (int i = 0; i < 127; ++i) accents += "\xc3\xa9";  // 254 bytes of é
  for (const std::string& name : {std::string(249, 'n'), std::string(255, 'n'), "x" + accents}) {
    Put(name, "old");
    ReplacementResult made = CreateReplacement(Path(name));
    ASSERT_FALSE(made.Reason) << name.size() << " bytes: " << *made.Reason;
    const auto temporary = std::filesystem::u8path(made.Made.Temporary);
    const auto target = std::filesystem::u8path(made.Made.Target);
    EXPECT_EQ(temporary.parent_path(), target.parent_path()) << name;
    const std::u8string filename = temporary.filename().u8string();
    const std::string given(filename.begin(), filename.end());
    EXPECT_LE(given.size(), name.size()) << name;
    // What is kept of the name ends where a character does.
    const std::size_t kept = static_cast<std::size_t>(
        std::mismatch(given.begin(), given.end(), name.begin(), name.end()).first - given.begin());
    EXPECT_TRUE(kept == name.size() || (static_cast<unsigned char>(name[kept]) & 0xC0) != 0x80)
        << name.size() << " bytes, " << kept << " kept";
    EXPECT_FALSE(WriteFile(made.Made.File, "new", 3));
    EXPECT_FALSE(CloseFile(made.Made.File));
    EXPECT_FALSE(CommitReplacement(made.Made)) << name;
    EXPECT_EQ(Content(name), "new") << name.size() << " bytes";
    EXPECT_EQ(Entries(), 1u) << name.size() << " bytes";
    std::filesystem::remove(target);
  }
}

#ifdef _WIN32
// A file that a direct open may not write is not replaced either, with that open's reason, and
// stays as it was: one held open by a program that lets no one else write it, and one marked
// read-only (which Wine run as root lets anyone write: both ways then succeed alike). Each is
// compared with a twin of its own, opened directly.
TEST_F(PlatformFileTest, AReplacementIsRefusedAsADirectOpenIs) {
  for (bool held : {true, false}) {
    std::vector<HANDLE> holders;
    for (const char* name : {"doc.json", "twin.json"}) {
      Put(name, "old");
      std::wstring path = WidePath(Path(name));
      if (held) {
        holders.push_back(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_NE(holders.back(), INVALID_HANDLE_VALUE) << GetLastError();
      } else {
        ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY)) << GetLastError();
      }
    }
    OpenResult direct = CreateForWriting(Path("twin.json"));
    ReplacementResult made = CreateReplacement(Path("doc.json"));
    EXPECT_EQ(made.Reason, direct.Reason) << (held ? "held" : "read-only");
    if (held) {
      EXPECT_TRUE(direct.Reason);
    }
    if (!made.Reason) {
      CloseFile(made.Made.File);
      DiscardReplacement(made.Made);
    }
    CloseFile(direct.File);
    for (HANDLE holder : holders) CloseHandle(holder);
    EXPECT_EQ(Content("doc.json"), "old");
    EXPECT_EQ(Entries(), 2u);
    for (const char* name : {"doc.json", "twin.json"}) {
      SetFileAttributesW(WidePath(Path(name)).c_str(), FILE_ATTRIBUTE_NORMAL);
      std::filesystem::remove(dir_ / name);
    }
  }
}
#else
// An ordinary user (the tests drop to nobody when they run as root) may rename over a file of
// mode 0444 in a folder open to all, but not write it: its replacement is refused with the
// reason a direct open of its twin gives, and the file and the folder stay as they were.
TEST_F(PlatformFileTest, AReplacementIsRefusedAsADirectOpenIs) {
  for (const char* name : {"doc.json", "twin.json"}) {
    Put(name, "old");
    std::filesystem::permissions(dir_ / name, std::filesystem::perms(0444));
  }
  std::filesystem::permissions(dir_, std::filesystem::perms::all);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    OpenResult direct = CreateForWriting(Path("twin.json"));
    ReplacementResult made = CreateReplacement(Path("doc.json"));
    std::string report = direct.Reason.value_or("") + "\n" + made.Reason.value_or("");
    _exit(write(ends[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0
                                                                                              : 1);
  }
  close(ends[1]);
  std::string report = ReadWhole(FileHandle{ends[0]});
  close(ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot become nobody here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(report, "Permission denied\nPermission denied");
  EXPECT_EQ(Content("doc.json"), "old");
  EXPECT_EQ(Entries(), 2u);
}

// The replacement has its file's owner, group and mode: as root, those of a file of nobody's
// (65534) of mode 0640; as anyone else, the mode of their own file.
TEST_F(PlatformFileTest, AReplacementKeepsTheFilesOwnerGroupAndMode) {
  Put("doc.json", "old");
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(Path("doc.json").c_str(), 65534, 65534), 0) << std::strerror(errno);
  }
  ASSERT_EQ(chmod(Path("doc.json").c_str(), 0640), 0);
  struct stat before;
  ASSERT_EQ(stat(Path("doc.json").c_str(), &before), 0);
  ReplacementResult made = CreateReplacement(Path("doc.json"));
  ASSERT_FALSE(made.Reason) << *made.Reason;
  EXPECT_FALSE(CloseFile(made.Made.File));
  EXPECT_FALSE(CommitReplacement(made.Made));
  struct stat after;
  ASSERT_EQ(stat(Path("doc.json").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  if (root) {
    EXPECT_EQ(after.st_uid, 65534u);
  }
}
#endif

// What the holding file is given comes back from its start and from any place in it, and no
// one finds it by name: on POSIX it has none, on Windows its name cannot be opened and goes
// when it is closed. It tells the folder it is in, for a message to name.
TEST_F(PlatformFileTest, AHoldingFileGivesBackItsBytesAndLeavesNothing) {
  TemporaryFolderChosen chosen(dir_);
  HoldingResult held = OpenHoldingFile();
  ASSERT_FALSE(held.Reason) << *held.Reason;
  std::u8string folder = dir_.u8string();
  EXPECT_EQ(held.Folder, std::string(folder.begin(), folder.end()));
#ifdef _WIN32
  ASSERT_EQ(Entries(), 1u);
  std::u8string name = std::filesystem::directory_iterator(dir_)->path().u8string();
  OpenResult other = OpenForReading(std::string(name.begin(), name.end()));
  EXPECT_TRUE(other.Reason);
  CloseFile(other.File);
#else
  EXPECT_EQ(Entries(), 0u);
#endif
  const std::string bytes = Pattern((std::size_t{3} << 20) + 17);
  EXPECT_FALSE(WriteFile(held.File, bytes.data(), 1000));
  EXPECT_FALSE(WriteFile(held.File, bytes.data() + 1000, bytes.size() - 1000));
  EXPECT_TRUE(CanReadAgain(held.File));
  EXPECT_FALSE(RewindFile(held.File));
  EXPECT_TRUE(ReadWhole(held.File, std::size_t{1} << 16) == bytes);  // too long to print
  const std::size_t middle = (std::size_t{2} << 20) + 5;
  char piece[100];
  ReadResult read = ReadFileAt(held.File, middle, piece, sizeof piece);
  EXPECT_EQ(std::string(piece, read.Count), bytes.substr(middle, sizeof piece));
  read = ReadFileAt(held.File, bytes.size() + 10, piece, sizeof piece);
  EXPECT_EQ(read.Count, 0u);
  EXPECT_FALSE(read.Reason);
  EXPECT_FALSE(CloseFile(held.File));
  EXPECT_EQ(Entries(), 0u);
}

#ifndef _WIN32
TEST_F(PlatformFileTest, AHoldingFileIsTheUsersAloneInTheChosenFolderOrElseTmp) {
  const struct {
    std::filesystem::path Chosen, Expected;
  } cases[] = {{dir_, dir_}, {dir_ / "missing", "/tmp"}, {"", "/tmp"}};
  for (const auto& c : cases) {
    TemporaryFolderChosen chosen(c.Chosen);
    HoldingResult held = OpenHoldingFile();
    ASSERT_FALSE(held.Reason) << c.Chosen << ": " << *held.Reason;
    EXPECT_EQ(held.Folder, c.Expected.string());
    struct stat info;
    ASSERT_EQ(fstat(static_cast<int>(held.File.Value), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << c.Chosen;
    EXPECT_EQ(info.st_nlink, 0u) << c.Chosen;
#ifdef __linux__
    // The system still tells the folder of a file without a name, through its descriptor.
    std::filesystem::path link = "/proc/self/fd/" + std::to_string(held.File.Value);
    EXPECT_EQ(std::filesystem::read_symlink(link).parent_path(),
              std::filesystem::canonical(c.Expected))
        << c.Chosen;
#endif
    EXPECT_FALSE(CloseFile(held.File));
  }
  EXPECT_EQ(Entries(), 0u);
}

TEST_F(PlatformFileTest, AHoldingFileGoesWithAKilledProcess) {
  TemporaryFolderChosen chosen(dir_);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HoldingResult held = OpenHoldingFile();
    if (held.Reason || WriteFile(held.File, "held", 4)) _exit(1);
    raise(SIGKILL);
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(Entries(), 0u);
}
#endif

#ifndef _WIN32
// An interrupt, by each signal watched, removes a replacement not yet committed, leaves a guarded
// output holding what it keeps alone though rows are still being written to it, erases the
// drawing on standard error, and ends the process by that signal; a signal ignored from the
// start stays ignored. Each runs in a child process of its own.
TEST_F(PlatformFileTest, AnInterruptUndoesWhatIsGuardedAndEndsByItsSignal) {
  const struct {
    int Signal;
    bool IgnoredBefore;
  } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGHUP, true}};
  for (const auto& c : cases) {
    Put("doc.json", "old");
    int ends[2];  // the child's standard error
    ASSERT_EQ(pipe(ends), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.IgnoredBefore) signal(c.Signal, SIG_IGN);
      dup2(ends[1], STDERR_FILENO);
      WatchInterrupts();
      ReplacementResult made = CreateReplacement(Path("doc.json"));
      OpenResult output = CreateForWriting(Path("out.csv"));
      if (made.Reason || output.Reason) _exit(3);
      GuardOutput(output.File, "header\n");
      if (WriteFile(made.Made.File, "new", 3) || WriteFile(output.File, "header\nrow\n", 11))
        _exit(4);
      DrawOnStandardError("\rdrawn", "\r     \r");
      kill(getpid(), c.Signal);
      for (int row = 0; row < 100; ++row) {  // for a tenth of a second
        if (WriteFile(output.File, "row\n", 4)) _exit(5);
        usleep(1000);
      }
      _exit(0);
    }
    close(ends[1]);
    std::string shown = ReadWhole(FileHandle{ends[0]});
    close(ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (c.IgnoredBefore) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(Entries(), 3u);  // the replacement, left by a child that never ended it
      EXPECT_EQ(Content("out.csv").size(), 11u + 100 * 4);
      EXPECT_EQ(shown, "\rdrawn");
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.Signal)
          << c.Signal << ": " << status;
      EXPECT_EQ(Content("out.csv"), "header\n") << c.Signal;
      EXPECT_EQ(Content("doc.json"), "old") << c.Signal;
      EXPECT_EQ(Entries(), 2u) << c.Signal;
      EXPECT_EQ(shown, "\rdrawn\r     \r") << c.Signal;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      std::filesystem::remove(entry.path());
  }
}
#endif

#ifdef _WIN32
// A temp folder that does not exist gives no holding file, and the folder it names is that one.
TEST_F(PlatformFileTest, AHoldingFileInAMissingFolderNamesThatFolder) {
  TemporaryFolderChosen chosen(dir_ / "missing");
  HoldingResult held = OpenHoldingFile();
  EXPECT_TRUE(held.Reason);
  std::u8string folder = (dir_ / "missing").u8string();
  EXPECT_EQ(held.Folder, std::string(folder.begin(), folder.end()));
  EXPECT_EQ(Entries(), 0u);
}

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

TEST(WindowsPathTest, LongPathsTakeTheLongFormResolved) {
  const std::string longName(300, 'n');
  const struct {
    std::string Path, Expected;
  } cases[] = {
      {"C:\\data\\" + longName, "\\\\?\\C:\\data\\" + longName},
      {"C:/data/./old/../" + longName, "\\\\?\\C:\\data\\" + longName},
      {"\\\\server\\share\\" + longName, "\\\\?\\UNC\\server\\share\\" + longName},
      // Already in the long form, or short enough: given to the system as typed.
      {"\\\\?\\C:\\data\\" + longName, "\\\\?\\C:\\data\\" + longName},
      {"C:/data/./short.csv", "C:/data/./short.csv"},
      {"short.csv", "short.csv"},
  };
  for (const auto& c : cases) EXPECT_EQ(WidePath(c.Path), Wide(c.Expected)) << c.Path;

  // A relative path is long when the current folder makes it so.
  std::filesystem::path start = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::wstring expected = L"\\\\?\\" + std::filesystem::current_path().wstring() + L"\\" +
                          Wide(longName.substr(0, 250));
  EXPECT_EQ(WidePath(longName.substr(0, 250)), expected);
  std::filesystem::current_path(start);
}

FileHandle Wrap(HANDLE handle) { return FileHandle{reinterpret_cast<std::intptr_t>(handle)}; }

// The server end of a named pipe made here, one instance carrying bytes; the program's side is
// the client.
struct ServedPipe {
  std::string Name;
  HANDLE Server;
};

ServedPipe ServePipe(const std::string& purpose, DWORD direction) {
  std::string name =
      "\\\\.\\pipe\\vault2csv-" + std::to_string(GetCurrentProcessId()) + "-" + purpose;
  return {name,
          CreateNamedPipeA(name.c_str(), direction, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                           1, 4096, 4096, 0, nullptr)};
}

// Its writer closes the pipe, or flushes and disconnects it: either way that is its end, after
// every byte written, many times the pipe's own buffer.
TEST(WindowsPipeTest, ANamedPipeIsReadToItsEndHoweverItsWriterStops) {
  const std::string bytes = Pattern(200000);
  for (bool disconnect : {false, true}) {
    ServedPipe pipe = ServePipe(disconnect ? "disconnected" : "closed", PIPE_ACCESS_OUTBOUND);
    ASSERT_NE(pipe.Server, INVALID_HANDLE_VALUE) << GetLastError();
    OpenResult opened = OpenForReading(pipe.Name);
    if (opened.Reason) CloseHandle(pipe.Server);
    ASSERT_FALSE(opened.Reason) << *opened.Reason;
    EXPECT_EQ(FileSize(opened.File), std::nullopt);
    EXPECT_FALSE(CanReadAgain(opened.File));
    std::thread writer([&] {
      ConnectNamedPipe(pipe.Server, nullptr);  // the reader is there already
      for (std::size_t at = 0; at < bytes.size(); at += 1000) {
        DWORD written = 0;
        ::WriteFile(pipe.Server, bytes.data() + at,
                    static_cast<DWORD>(std::min<std::size_t>(1000, bytes.size() - at)), &written,
                    nullptr);
      }
      if (disconnect) {
        FlushFileBuffers(pipe.Server);
        DisconnectNamedPipe(pipe.Server);
      }
      CloseHandle(pipe.Server);
    });
    EXPECT_TRUE(ReadWhole(opened.File, 4096) == bytes) << pipe.Name;
    EXPECT_FALSE(CloseFile(opened.File));
    writer.join();
  }
}

// Asked first whether it is the input file (it is not), the pipe still has its one connection
// free for the output.
TEST(WindowsPipeTest, ANamedPipeTakesTheOutput) {
  ServedPipe pipe = ServePipe("output", PIPE_ACCESS_INBOUND);
  ASSERT_NE(pipe.Server, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(IdentifyPath(pipe.Name), std::nullopt);
  OpenResult created = CreateForWriting(pipe.Name);
  if (created.Reason) CloseHandle(pipe.Server);
  ASSERT_FALSE(created.Reason) << *created.Reason;
  EXPECT_EQ(FileSize(created.File), std::nullopt);
  std::string received;
  std::thread reader([&] {
    ConnectNamedPipe(pipe.Server, nullptr);
    received = ReadWhole(Wrap(pipe.Server), 4096);
    CloseHandle(pipe.Server);
  });
  const std::string bytes = Pattern(200000);
  EXPECT_FALSE(WriteFile(created.File, bytes.data(), bytes.size()));
  EXPECT_FALSE(CloseFile(created.File));
  reader.join();
  EXPECT_TRUE(received == bytes);
}

// Whoever shares a pipe may have left it non-blocking: it then reports that it is empty, which
// is not its end, and the read waits for what comes.
TEST(WindowsPipeTest, AnEmptyPipeLeftNonBlockingIsNotItsEnd) {
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  if (!SetNamedPipeHandleState(readEnd, &mode, nullptr, nullptr)) {
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    GTEST_SKIP() << "this system keeps the pipe blocking: " << GetLastError();
  }
  std::thread writer([&] {
    for (const char* part : {"la", "te"}) {
      Sleep(30);
      DWORD written = 0;
      ::WriteFile(writeEnd, part, 2, &written, nullptr);
    }
    CloseHandle(writeEnd);
  });
  EXPECT_EQ(ReadWhole(Wrap(readEnd)), "late");
  writer.join();
  CloseHandle(readEnd);
}
#endif

// An anonymous pipe: its reading end for the program, its writing end for the test.
struct TestPipe {
  FileHandle Read;
  std::intptr_t Write = -1;
  TestPipe() {
#ifdef _WIN32
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    Read.Value = reinterpret_cast<std::intptr_t>(readEnd);
    Write = reinterpret_cast<std::intptr_t>(writeEnd);
#else
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    Read.Value = ends[0];
    Write = ends[1];
#endif
  }
  void Send(const std::string& bytes) const {
#ifdef _WIN32
    DWORD written = 0;
    ::WriteFile(reinterpret_cast<HANDLE>(Write), bytes.data(), static_cast<DWORD>(bytes.size()),
                &written, nullptr);
#else
    EXPECT_EQ(write(static_cast<int>(Write), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
#endif
  }
  void CloseWriter() {
    (void)CloseFile(FileHandle{Write});
    Write = -1;
  }
  ~TestPipe() {
    CloseWriter();
    (void)CloseFile(Read);
  }
};

// A pipe gives bytes at once while it holds some or its writer is done, and not while it is
// empty and its writer goes on; a disk file always does.
TEST_F(PlatformFileTest, BytesAreAwaitedWhereTheyAreSent) {
  constexpr std::chrono::milliseconds kNone{0};
  TestPipe pipe;
  EXPECT_FALSE(AwaitBytes(pipe.Read, kNone)) << "empty";
  pipe.Send("ab");
  EXPECT_TRUE(AwaitBytes(pipe.Read, kNone)) << "two bytes sent";
  char bytes[4];
  EXPECT_EQ(ReadFile(pipe.Read, bytes, 1).Count, 1u);
  EXPECT_TRUE(AwaitBytes(pipe.Read, kNone)) << "one byte left";
  EXPECT_EQ(ReadFile(pipe.Read, bytes, sizeof bytes).Count, 1u);
  EXPECT_FALSE(AwaitBytes(pipe.Read, kNone)) << "read empty";
#ifndef _WIN32
  // Where the system can wait for them, bytes sent while it waits are awaited.
  std::thread late([&pipe] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pipe.Send("c");
  });
  EXPECT_TRUE(AwaitBytes(pipe.Read, std::chrono::seconds(30))) << "sent while it waits";
  late.join();
  EXPECT_EQ(ReadFile(pipe.Read, bytes, sizeof bytes).Count, 1u);
#endif
  pipe.CloseWriter();
  EXPECT_TRUE(AwaitBytes(pipe.Read, kNone)) << "its writer done";
  EXPECT_EQ(ReadFile(pipe.Read, bytes, sizeof bytes).Count, 0u);

  std::ofstream(dir_ / "file") << "x";
  OpenResult opened = OpenForReading(Path("file"));
  ASSERT_FALSE(opened.Reason) << *opened.Reason;
  EXPECT_TRUE(AwaitBytes(opened.File, kNone)) << "a file";
  (void)CloseFile(opened.File);
}

TEST(PlatformTest, SystemTextsAreSingleLines) {
  std::string missing = FileNotFoundReason();
  ASSERT_FALSE(missing.empty());
  EXPECT_EQ(missing.find_first_of("\r\n"), std::string::npos) << missing;
  EXPECT_EQ(missing.find("winapi error"), std::string::npos) << missing;
  OpenResult opened = OpenForReading("vault2csv-no-such-file.json");
  EXPECT_EQ(opened.Reason.value_or(""), missing);
}

#ifndef _WIN32
// The width is asked of standard error itself, each time anew: a pseudo-terminal put in its
// place and resized between the questions, then a pipe, which has none.
TEST(PlatformTest, StandardErrorColumnsAreTheTerminalsWidthAsItIsNow) {
  int controller = posix_openpt(O_RDWR | O_NOCTTY);
  if (controller < 0) GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
  ASSERT_EQ(grantpt(controller), 0);
  ASSERT_EQ(unlockpt(controller), 0);
  int terminal = open(ptsname(controller), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0) << std::strerror(errno);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  // Nothing may be printed while standard error is swapped: the answers are kept for later.
  std::vector<std::optional<unsigned>> seen;
  dup2(terminal, STDERR_FILENO);
  for (unsigned short columns : {40, 132, 0}) {
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = columns;
    ioctl(terminal, TIOCSWINSZ, &size);
    seen.push_back(StandardErrorColumns());
  }
  dup2(ends[1], STDERR_FILENO);
  seen.push_back(StandardErrorColumns());
  dup2(saved, STDERR_FILENO);
  for (int fd : {saved, ends[0], ends[1], terminal, controller}) close(fd);
  const std::vector<std::optional<unsigned>> expected = {40u, 132u, std::nullopt, std::nullopt};
  EXPECT_EQ(seen, expected);
}
#endif

TEST(PlatformTest, LargeBlocksKeepTheirContentWhenGrown) {
  ByteBuffer buffer;
  ASSERT_TRUE(Reserve(buffer, 100));
  for (int i = 0; i < 100; ++i) buffer.Data.get()[i] = static_cast<char>(i);
  buffer.Size = 100;
  std::size_t last = 0;  // the last byte of the block before, written and kept
  for (std::size_t capacity :
       {std::size_t{5} << 20, std::size_t{64} << 20, (std::size_t{64} << 20) + 12345}) {
    ASSERT_TRUE(Reserve(buffer, capacity));
    if (last != 0) {
      ASSERT_EQ(buffer.Data.get()[last], 'z') << "at " << last;
    }
    buffer.Data.get()[capacity - 1] = 'z';  // the whole block is usable
    for (int i = 0; i < 100; ++i) ASSERT_EQ(buffer.Data.get()[i], static_cast<char>(i));
    last = capacity - 1;
    buffer.Size = capacity;
  }
}

}  // namespace
}  // namespace vault2csv::platform
