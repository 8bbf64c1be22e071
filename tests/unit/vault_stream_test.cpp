// A file converted as it is read, through windows down to a few bytes, gives what the plain
// model of converting the whole document gives: the same CSV bytes and the same fault lines.
#include "vault_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "csv_export.h"
#include "printing.h"
#include "vault_model.h"

namespace vault2csv {
namespace {

using namespace std::string_literals;

// Windows from two bytes up, so that every token and entry falls across an edge somewhere;
// billing lists held as records up to none, one or two of them, so that the records of longer
// lists are built again from their bytes, from the start or from the middle of an entry; and
// entries converted by two or three threads through windows of a few bytes each, cut where
// the entries seem to begin or where a scan of the window puts the cut.
const std::vector<StreamSizes> kSizes = {{.Chunk = 2, .DenseRecords = 0},
                                         {.Chunk = 5, .DenseRecords = 1},
                                         {.Chunk = 16, .DenseRecords = 2},
                                         {.Chunk = 64, .DenseRecords = 0},
                                         {},
                                         {.Chunk = 128, .DenseRecords = 2, .Threads = 2},
                                         {.Chunk = 256, .DenseRecords = 0, .Threads = 2},
                                         {.Chunk = 160, .DenseRecords = 1, .Threads = 3},
                                         {.Chunk = 40, .DenseRecords = 2, .Threads = 3}};

// The ways through the conversion that a user reaches by the output alone.
enum class Way {
  File,          // a file that can be created
  FifoFromFile,  // a FIFO (a named pipe on Windows) from a file: checked through, then read again
  FifoFromPipe,  // a FIFO from a pipe: neither is read again, so the rows are held back
  NotCreated,    // an output that cannot be created (a folder): the document's lines, then its own
  TheInput,      // the output names the input: replaced when converted whole, else left as it was
  PipeInPieces,  // a file from a pipe fed in pieces, with pauses between: each piece is walked
                 // as it comes, before the next
};

constexpr Way kWays[] = {Way::File,       Way::FifoFromFile, Way::FifoFromPipe,
                         Way::NotCreated, Way::TheInput,     Way::PipeInPieces};

const char* Name(Way way) {
  switch (way) {
    case Way::File:
      return "file";
    case Way::FifoFromFile:
      return "FIFO from a file";
    case Way::FifoFromPipe:
      return "FIFO from a pipe";
    case Way::NotCreated:
      return "output not created";
    case Way::TheInput:
      return "the input as output";
    case Way::PipeInPieces:
      return "pipe in pieces";
  }
  return "?";
}

struct Outcome {
  std::string Csv;  // what the output took; for the input as output, the input file afterwards
  Fault DecodeFault;
  Fault ReadFault;
  Fault OutputFault;
  FaultPlace Place;
};

// How long a pipe fed in pieces pauses after each: longer than a chunk from a pipe waits for
// more bytes, so that what came before the pause is walked while the rest has not come.
constexpr std::chrono::milliseconds kPause{5};

// Where the piece of a document of `size` bytes that begins at `at` ends, when it is fed in
// pieces: after its first byte, then halfway.
std::size_t PieceEnd(std::size_t size, std::size_t at) {
  for (std::size_t end : {std::size_t{1}, size / 2})
    if (end > at) return end;
  return size;
}

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class VaultStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vault2csv-stream-" + std::to_string(testing::UnitTest::GetInstance()->random_seed()) +
            "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "folder");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }

  // Converts `document`, from the file in.json or a pipe, into the output of `way`.
  Outcome Convert(const std::string& document, Way way, Kernels kernels, StreamSizes sizes,
                  bool locate = false, ReadProgress* progress = nullptr) {
    const std::string in = Path("in.json");
    std::ofstream(in, std::ios::binary | std::ios::trunc) << document;
    std::filesystem::remove(Path("out.csv"));
    std::string output = way == Way::TheInput     ? in
                         : way == Way::NotCreated ? Path("folder")
                                                  : Path("out.csv");
    std::string received;
    std::thread feeder, reader;
    InputFile input;
    if (way == Way::FifoFromPipe) {
      input.File = FeedPipe(document, feeder);
      sizes.HeldRows = 64;  // past a few bytes, the held rows go to the holding file
    } else if (way == Way::PipeInPieces) {
      input.File = FeedPipe(document, feeder, kPause);
    } else {
      input = OpenInputFile(in);
      EXPECT_FALSE(input.Fault);
    }
    if (way == Way::FifoFromFile || way == Way::FifoFromPipe) output = ReadFifo(received, reader);
    StreamedConversion streamed =
        StreamConversion(input, "in.json", output, kernels, sizes, progress, locate);
    (void)platform::CloseFile(input.File);
    if (feeder.joinable()) feeder.join();
    if (reader.joinable()) reader.join();
    if (way == Way::File || way == Way::PipeInPieces) received = ReadBytes(Path("out.csv"));
    if (way == Way::TheInput) received = ReadBytes(in);
    EXPECT_TRUE(std::filesystem::is_empty(Path("folder")));
    return {received, streamed.DecodeFault, streamed.ReadFault, streamed.OutputFault,
            streamed.Place};
  }

  // What the model's conversion of the whole document says the output of `way` gets.
  void ExpectAsModel(const Outcome& outcome, Way way, const std::string& document,
                     const model::Conversion& decoded, const std::string& where) {
    EXPECT_EQ(outcome.DecodeFault, decoded.Fault) << where;
    EXPECT_FALSE(outcome.ReadFault) << where;
    Fault outputFault;
    std::string csv = decoded.Csv;
    if (way == Way::NotCreated) {
      outputFault = "open " + Path("folder") + ": is a directory";
      csv.clear();
    } else if (way == Way::TheInput && !decoded.Whole) {
      outputFault = "write " + Path("in.json") +
                    ": not replaced, as the input file it names was not converted whole";
      csv = document;
    }
    EXPECT_EQ(outcome.OutputFault, outputFault) << where;
    // Compared, not printed: a CSV may be many MB.
    EXPECT_TRUE(outcome.Csv == csv) << where << "\nCSV: " << outcome.Csv.substr(0, 2000)
                                    << "\nexpected: " << csv.substr(0, 2000);
  }

  // Every way through the conversion, every pair of kernels and every window size gives what the
  // whole document gives: each way meets each pair of kernels and each size, and each pair each
  // size, in as many conversions as there are sizes times pairs.
  void ExpectAsWhole(const std::string& document) {
    const model::Conversion decoded = model::ConvertDocument(document);
    static const std::vector<Kernels> kernels = testing_support::EveryKernels();
    for (std::size_t j = 0; j < kSizes.size(); ++j) {
      for (std::size_t i = 0; i < kernels.size(); ++i) {
        const Way way = kWays[(i + j) % std::size(kWays)];
        const StreamSizes& sizes = kSizes[j];
        std::string where = std::string(Name(way)) + ", " + testing_support::Name(kernels[i]) +
                            ", window " + std::to_string(sizes.Chunk) + " threads " +
                            std::to_string(sizes.Threads) + ": " + document.substr(0, 200);
        ExpectAsModel(Convert(document, way, kernels[i], sizes), way, document, decoded, where);
      }
    }
  }

#ifndef _WIN32
  // The document through a pipe, which a thread of its own feeds, at once or (with a pause) in
  // pieces, pausing after each: the pipe's reading end.
  platform::FileHandle FeedPipe(const std::string& document, std::thread& feeder,
                                std::chrono::milliseconds pause = {}) {
    signal(SIGPIPE, SIG_IGN);  // the conversion stops reading at a certain fault
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    feeder = std::thread([&document, to = ends[1], pause] {
      for (std::size_t at = 0; at < document.size();) {
        const std::size_t end = pause.count() > 0 ? PieceEnd(document.size(), at) : document.size();
        ssize_t n = write(to, document.data() + at, end - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
        if (at == end && at < document.size()) std::this_thread::sleep_for(pause);
      }
      close(to);
    });
    return platform::FileHandle{ends[0]};
  }

  // A FIFO that a thread of its own reads to its end into `received`: its name.
  std::string ReadFifo(std::string& received, std::thread& reader) {
    const std::string fifo = Path("out.fifo");
    std::filesystem::remove(fifo);
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    reader = std::thread([fifo, &received] { received = ReadBytes(fifo); });
    return fifo;
  }
#else
  // The document through an anonymous pipe, which a thread of its own feeds, at once or (with a
  // pause) in pieces, pausing after each.
  platform::FileHandle FeedPipe(const std::string& document, std::thread& feeder,
                                std::chrono::milliseconds pause = {}) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    feeder = std::thread([&document, writeEnd, pause] {
      for (std::size_t at = 0; at < document.size();) {
        const std::size_t end = pause.count() > 0 ? PieceEnd(document.size(), at) : document.size();
        DWORD written = 0;
        DWORD piece = static_cast<DWORD>(std::min<std::size_t>(end - at, 4096));
        if (!WriteFile(writeEnd, document.data() + at, piece, &written, nullptr)) break;
        at += written;
        if (at == end && at < document.size()) std::this_thread::sleep_for(pause);
      }
      CloseHandle(writeEnd);
    });
    return platform::FileHandle{reinterpret_cast<std::intptr_t>(readEnd)};
  }

  // A named pipe that a thread of its own reads to its end into `received`: its name.
  std::string ReadFifo(std::string& received, std::thread& reader) {
    static int served = 0;
    const std::string name = "\\\\.\\pipe\\vault2csv-stream-" +
                             std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++served);
    HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                     0, nullptr);
    EXPECT_NE(server, INVALID_HANDLE_VALUE);
    reader = std::thread([server, &received] {
      ConnectNamedPipe(server, nullptr);
      char buffer[4096];
      DWORD got = 0;
      while (ReadFile(server, buffer, sizeof buffer, &got, nullptr) && got > 0)
        received.append(buffer, got);
      CloseHandle(server);
    });
    return name;
  }
#endif

  std::filesystem::path dir_;
};

TEST_F(VaultStreamTest, GivesTheRowsAndFaultsOfTheWholeDocument) {
  const std::string vault = R"([
  {"customerVaultId": "C1", "merchantDefinedFields": [1, {"a": [true, null]}, "x"],
   "billingRecords": [{"id": "B1", "firstName": "Zo\u00eb", "company": "A, \"B\""},
                      null, 5, {"city": "Oslo\n", "CITY": "Bergen"}],
   "shippingRecords": [{"id": "S1"}]},
  {"billingRecords": [{"id": "B2"}], "customerVaultId": "C2",
   "billingRecords": [{"firstName": "Ada"}, {}]},
  null, 17, "text", [], {}
]
)";
  for (const std::string& document : {
           vault,
           std::string("[]"),
           std::string(" \r\n\t[ \n] \n"),
           std::string("[null]"),
           std::string("[123456789, -0.5e+10, 1E400]"),
           std::string(R"([{"customerVaultId": 123}, {"customerVaultId": true}])"),
           std::string(R"([{"merchantDefinedFields": [1E400]}, {"customerVaultId": 1}])"),
           // faults in two members of one entry, which a window may hold apart: the first counts
           std::string(R"([{"customerVaultId": 1, "merchantDefinedFields": [1E400],
             "billingRecords": [{"id": "B1"}], "customerVaultId": "C1", "shippingRecords": 3}])"),
           std::string(R"([{"customerVaultId": "\ud83d\ude00\ud800x\\\/"}])"),
           // runs of records that set nothing, at a list's start, middle and end
           std::string(R"([{"customerVaultId":"C1","billingRecords":[ {} , null,{ },{
             },{"id":"B1"},null ,{}]}, {"billingRecords":[null,{}],"customerVaultId":"C2"},
             {"customerVaultId":"C3","billingRecords":[{},null],"billingRecords":[{"id":"B3"},
             {},{}]}])"),
       })
    ExpectAsWhole(document);
}

// A billing list named again in one entry is decoded over what the earlier arrays left: the
// streamed records, rebuilt from the arrays' bytes, must be those the whole document holds.
TEST_F(VaultStreamTest, BillingRecordsNamedAgainInOneEntry) {
  const std::string two = R"({"id": "B1", "firstName": "Ann"}, {"id": "B2", "email": "b@x"})";
  for (const std::string& lists : {
           // two records, then one naming only its city: the first keeps its other fields
           R"("billingRecords": [)" + two + R"(], "billingRecords": [{"city": "Oslo"}])",
           // three occurrences 2/1/2: the second record comes back as it was
           R"("billingRecords": [)" + two + R"(], "BillingRecords": [{"city": "Oslo"}],
              "billingRecords": [{"state": "NO"}, {"fax": "9"}])",
           // null and [] between occurrences drop what came before
           R"("billingRecords": [)" + two + R"(], "billingRecords": null,
              "billingRecords": [{}, {"company": "C"}])",
           R"("billingRecords": [)" + two + R"(], "billingRecords": [],
              "billingRecords": [{"city": "Oslo"}, 1, {}])",
           // elements that are no object leave their record as it was; a list of another kind
           // leaves the list as it was
           R"("billingRecords": [)" + two + R"(, {"id": "B3"}], "billingRecords": [null, 5,
              "x", [{"id": "no"}], true, {"ID": "B6", "id": null, "city": 7}],
              "billingRecords": {"id": "no"}, "billingRecords": "x")",
           // whitespace everywhere, and a longer list after shorter ones
           std::string("\"billingRecords\" : [ {\"id\":\"A\"} ] , \"billingRecords\" : [\n] ,"
                       " \"billingRecords\":[ {\"id\":\"B\"} , {} ],\"billingRecords\":[ {} ] ,"
                       " \"billingRecords\":[{\"city\":\"\\u00e9\"},{\"city\":\"b\\\"c\"},{},{}] "),
       }) {
    ExpectAsWhole(R"([{"customerVaultId": "C1", )" + lists + R"(}, {"billingRecords": [{}],)" +
                  lists + R"(, "customerVaultId": "C2"}])");
  }
}

TEST_F(VaultStreamTest, AMalformedDocumentLeavesTheHeaderAloneWhereverItsFault) {
  std::string rows;
  for (int i = 0; i < 200; ++i) rows += R"({"customerVaultId":"C","billingRecords":[{"id":"B"}]},)";
  for (const std::string& document : {
           "[" + rows + "{}]x",
           "[" + rows + "{}] \n ]",
           "[" + rows + "{}]\0"s,
           "[" + rows + "{}",
           "[" + rows + "{},",
           "[" + rows + "]",
           "[" + rows + "{} {}]",
           "[" + rows + "0.1.2]",
           "[" + rows + R"({"a":"\x"}])",
           "[" + rows + R"({"a":"\u12G4"}])",
           "[" + rows + R"({"a":tru})",
           "[" + rows + R"({"a":-})",
           "[" + rows + R"({"a":1.})",
           "[" + rows + R"({"a" 1})",
           "[" + rows + R"({"a":"b\)",
           "[" + rows + "{\"a\":\"\t\"}]",
           "[" + rows + "{\"a\":" + std::string(10001, '[') + "}]",
           "[" + rows + "\xef\xbb\xbf]",
           // faults in and after runs of records that set nothing
           "[" + rows + R"({"billingRecords":[{},null,{ },nul]}])",
           "[" + rows + R"({"billingRecords":[{},null {}]}])",
           "[" + rows + R"({"billingRecords":[{},{},]}])",
           "[" + rows + R"({"shippingRecords":[null,{},nullnull]}])",
       })
    ExpectAsWhole(document);
}

// Entries shared out among threads: strings full of the bytes that cut entries apart, faults of
// every kind in the middle of the document (after windows that converted well, before windows
// already read), and an entry too long for a thread's window.
TEST_F(VaultStreamTest, EntriesConvertedByThreadsKeepTheirOrderAndFaults) {
  auto entries = [](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i)
      text += R"({"customerVaultId":"C)" + std::to_string(i) +
              R"(","billingRecords":[{"id":"a,]}[{\"\\"},{"company":"x\\\",y"}]}, )";
    return text;
  };
  const std::string head = "[" + entries(0, 40), tail = entries(40, 80) + "{}]";
  for (const std::string& middle : {
           ""s,
           R"({"customerVaultId": 5}, {"billingRecords": [{"city": []}]}, )"s,
           R"({"a": "x)" + std::string(600, ',') + R"("}, )",
           "{]"s,
           "{\"a\": \"\t\"}, "s,
           R"({"a": "b\"}, )"s,
           "}, "s,
           "], "s,
           // runs of entries that set nothing, and what may end such a run
           "{}, null,{ },{\n}, {},{}, null , "s,
           "{}, null, {} {}, "s,
           "{},null,{}, nullx, {}, "s,
           "{},{},{}, 17, {}, "s,
       })
    ExpectAsWhole(head + middle + tail);
}

// Chunks of the full size on two and three threads, where a customer of 100,000 empty records
// (2.6 MB of rows, more than may wait) is followed by chunks of small customers whose rows wait
// for their turn, copied out of the buffer that grew for the large one: the rows keep their
// order, and a fault in the last chunk still leaves the header alone.
TEST_F(VaultStreamTest, RowsThatWaitForTheirTurnAfterManyRowsKeepTheirOrder) {
  std::string document = "[";
  for (int part = 0; part < 3; ++part) {
    document += R"({"customerVaultId":"H)" + std::to_string(part) + R"(","billingRecords":[)";
    for (int i = 0; i < 100000; ++i) document += "{},";
    document += R"({"id":"last"}]},)";
    for (int i = 0; i < 8000; ++i)
      document += R"({"customerVaultId":"L)" + std::to_string(i) +
                  R"(","billingRecords":[{"id":"b","firstName":"F"}]},)";
  }
  for (const std::string& end : {"{}]"s, "{]"s}) {
    const std::string whole = document + end;
    model::Conversion decoded = model::ConvertDocument(whole);
    for (unsigned threads : {2u, 3u}) {
      Outcome streamed = Convert(whole, Way::File, BestKernels(), {.Threads = threads});
      ExpectAsModel(streamed, Way::File, whole, decoded,
                    std::to_string(threads) + " threads, end " + end);
    }
  }
}

// Objects shaped like the entries inside every entry, where a cut guessed from the first
// member's name falls within an entry.
TEST_F(VaultStreamTest, ObjectsShapedLikeEntriesInsideThem) {
  std::string document = "[";
  for (int i = 0; i < 60; ++i)
    document += R"({"customerVaultId":"C)" + std::to_string(i) +
                R"(","billingRecords":[{"id":"b"}],)"
                R"("merchantDefinedFields":[{"customerVaultId":1}, {"customerVaultId":2}]},)";
  ExpectAsWhole(document + "{}]");
}

// Brackets, braces and commas inside strings, in runs that look like the ends of entries, fall
// across every chunk's edge and every tail's end: a cut that took them for the document's own
// would split an entry.
TEST_F(VaultStreamTest, TextShapedLikeEntriesInsideStrings) {
  std::string document = "[";
  for (int i = 0; i < 40; ++i)
    document += R"({"customerVaultId":"C)" + std::to_string(i) + R"(, ]}, {[","billingRecords":[)" +
                R"({"company":"}]}, [{, ,]} {\"}, [\\","id":"b"}]},)" + (i % 2 == 0 ? "\n" : "");
  ExpectAsWhole(document + "{}]");
}

TEST_F(VaultStreamTest, DeepestAllowedNestingInsideAnEntry) {
  std::string deep = std::string(9998, '[') + std::string(9998, ']');
  ExpectAsWhole(R"([{"merchantDefinedFields":)" + deep + R"(,"billingRecords":[{}]}])");
}

TEST_F(VaultStreamTest, ADocumentThatIsNoArrayGivesTheHeaderAndItsFault) {
  for (const char* document : {"", "  \n", "{}", "null", "\"[\"", "x[]", "\xef\xbb\xbf[]", "5 ",
                               "{\"a\":[1,{\"b\":\"\\u12\"}]}", "true false"})
    ExpectAsWhole(document);
}

// An output in a folder that is not there: the document is converted all the same, so its fault
// line is the one any output gives, even one that only converting a value finds (a number too
// large for a double), and the open line comes last.
TEST_F(VaultStreamTest, AnOutputInAMissingFolderComesLastAndGetsNothing) {
  const std::string output = Path("nodir/out.csv");
  for (const std::string document : {
           R"([{"customerVaultId":1}])",
           R"([{"customerVaultId":"1","merchantDefinedFields":[{"id":1,"value":1E400}]}])",
           R"([{"merchantDefinedFields":[1E400]},{"billingRecords":[{"city":7}]}])",
       }) {
    model::Conversion decoded = model::ConvertDocument(document);
    for (StreamSizes sizes : kSizes) {
      std::ofstream(Path("in.json"), std::ios::binary | std::ios::trunc) << document;
      InputFile input = OpenInputFile(Path("in.json"));
      StreamedConversion streamed =
          StreamConversion(input, "in.json", output, BestKernels(), sizes);
      EXPECT_EQ(streamed.DecodeFault, decoded.Fault) << document;
      EXPECT_TRUE(streamed.OutputFault.value_or("").starts_with("open " + output + ": "))
          << streamed.OutputFault.value_or("");
      EXPECT_FALSE(std::filesystem::exists(Path("nodir")));
    }
  }
}

// Where the fault lies: the offset of the byte the fault line names, and the entry that holds it
// (or that it follows) with the vault ID decoded before it, found alike through every window,
// on threads, from a pipe, and when a file is checked through before it is converted into a
// FIFO. Line and column are read again from a file only.
TEST_F(VaultStreamTest, TheFaultsPlaceIsTheSameHoweverTheDocumentIsRead) {
  struct Case {
    std::string Document;
    std::string At;  // the fault's byte begins this text; empty: the end of the input; "-": a
                     // value of the wrong kind, which has no offset
    std::uint64_t Entry;
    bool After;
    std::optional<std::string> VaultID;
  };
  std::string many;
  for (int i = 1; i <= 30; ++i)
    many += R"({"customerVaultId":"C)" + std::to_string(i) + R"(","billingRecords":[{"id":"B"}]},)";
  const std::vector<Case> cases = {
      {R"([{"customerVaultId":"A"},{"customerVaultId":"B","billingRecords":[1 2]}])", "2]}]", 2,
       false, "B"},
      {"[{\"customerVaultId\":\"A\"}\n {\"customerVaultId\":\"B\"}]", "{\"customerVaultId\":\"B", 1,
       true, std::nullopt},
      {R"([{"customerVaultId":"A"},{"customerVaultId":"B","billingRecords":[)", "", 2, false, "B"},
      {R"([{"customerVaultId":"A"},)", "", 1, true, std::nullopt},
      // a string element cut short by the end: an entry of its own, without the one before's ID
      {R"([{"customerVaultId":"A"},"])", "", 2, false, std::nullopt},
      {"[{\"customerVaultId\":\"A\"}]\n x", "x", 0, false, std::nullopt},
      {"\n\nx", "x", 0, false, std::nullopt},
      {R"([{"customerVaultId":"A"},{},{}, null,{},{"customerVaultId":"C", x}])", "x}", 6, false,
       "C"},
      {R"([{"billingRecords":[}],"customerVaultId":"A"}])", "}],", 1, false, std::nullopt},
      {R"([{"customerVaultId":"A"},{},{"customerVaultId":"B","billingRecords":[{"priority":5}]}])",
       "-", 3, false, "B"},
      {R"([{"billingRecords":[{"priority":5}],"customerVaultId":"B"}])", "-", 1, false, "B"},
      {R"([{"customerVaultId":5}])", "-", 1, false, std::nullopt},
      {"[" + many + R"({"customerVaultId":"X","billingRecords":[{"city":7}]},)" + many + "{}]", "-",
       31, false, "X"},
      {"[" + many + R"({"customerVaultId":"Y","billingRecords":[{"city":7}]},)" + many +
           R"({"customerVaultId":"Z","shippingRecords":[tru]}])",
       "]}]", 62, false, "Z"},
      {"[" + many + "{\"customerVaultId\":\"\\\"\\u0007\",\"billingRecords\":[\"\t\"]}]", "\t", 31,
       false, "\"\x07"},
  };
  for (const Case& c : cases) {
    FaultPlace expected{.Entry = c.Entry, .After = c.After, .VaultID = c.VaultID};
    if (c.At.empty()) {
      expected.Offset = c.Document.size();
      expected.AtEnd = true;
    } else if (c.At != "-") {
      ASSERT_NE(c.Document.rfind(c.At), std::string::npos) << c.At;
      expected.Offset = c.Document.rfind(c.At);
    }
    for (StreamSizes sizes : kSizes) {
      for (Way way : kWays) {
        std::string where = std::string(Name(way)) + ", window " + std::to_string(sizes.Chunk) +
                            " threads " + std::to_string(sizes.Threads) + ": " +
                            c.Document.substr(0, 120);
        const Outcome streamed =
            Convert(c.Document, way, BestKernels(), sizes, way == Way::FifoFromFile);
        EXPECT_TRUE(streamed.DecodeFault) << where;
        EXPECT_EQ(streamed.Place.Offset, expected.Offset) << where;
        EXPECT_EQ(streamed.Place.AtEnd, expected.AtEnd) << where;
        EXPECT_EQ(streamed.Place.Entry, expected.Entry) << where;
        EXPECT_EQ(streamed.Place.After, expected.After) << where;
        // An entry whose members each outgrow what the window holds of an entry is checked as
        // it passes, not decoded: its vault ID is not known before the fault.
        if (sizes.Chunk > 2 || streamed.Place.VaultID) {
          EXPECT_EQ(streamed.Place.VaultID, expected.VaultID) << where;
        }
      }
    }
  }
}

// The progress of a file read twice, checked through before it is converted into a FIFO, tells
// the second reading apart; a file read once is read in one reading.
TEST_F(VaultStreamTest, TheProgressSaysWhichReadingOfTheInputItIs) {
  const std::string document = R"([{"customerVaultId":"A","billingRecords":[{}]}])";
  for (auto [way, pass] : {std::pair{Way::FifoFromFile, ReadingPass::Convert},
                           std::pair{Way::File, ReadingPass::Only}}) {
    ReadProgress progress;
    Convert(document, way, BestKernels(), {.Chunk = 8}, false, &progress);
    EXPECT_EQ(progress.Pass, pass) << Name(way);
    EXPECT_EQ(progress.Reached, document.size()) << Name(way);
  }
}

// Line and column are counted from the input file read again up to the fault's byte.
TEST_F(VaultStreamTest, TheFaultsLineAndColumnAreReadFromTheFile) {
  Outcome located = Convert("[\n  {\"customerVaultId\": \"A\"},\r\n  {\"customerVaultId\": x}\n]",
                            Way::File, BestKernels(), {}, true);
  EXPECT_EQ(located.Place.Line, 3u);
  EXPECT_EQ(located.Place.Column, 23u);
  Outcome atEnd = Convert("[\n{}", Way::File, BestKernels(), {}, true);
  EXPECT_EQ(atEnd.Place.Line, 2u);
  EXPECT_EQ(atEnd.Place.Column, 3u);
  EXPECT_FALSE(Convert("[\n{}", Way::File, BestKernels(), {}).Place.Line) << "asked for alone";
}

// The public conformance corpus, when the environment names its folder: every file, streamed
// through a small window, gives what its whole document gives, the files taking the ways
// through the conversion and the pairs of kernels in turn.
TEST_F(VaultStreamTest, EveryCorpusFileAsWhole) {
  const char* folder = std::getenv("VAULT2CSV_JSON_CORPUS");
  if (folder == nullptr || *folder == '\0')
    GTEST_SKIP() << "VAULT2CSV_JSON_CORPUS is not set: the JSON conformance corpus is not run";
  const std::vector<Kernels> kernels = testing_support::EveryKernels();
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string document = ReadBytes(entry.path());
    const model::Conversion decoded = model::ConvertDocument(document);
    const Way way = kWays[n % std::size(kWays)];
    const Kernels pair = kernels[n++ % kernels.size()];
    for (StreamSizes sizes : {StreamSizes{.Chunk = 5, .DenseRecords = 0},
                              StreamSizes{.Chunk = 8, .DenseRecords = 0, .Threads = 2}}) {
      ExpectAsModel(Convert(document, way, pair, sizes), way, document, decoded,
                    entry.path().string() + ", " + Name(way) + ", " + testing_support::Name(pair));
    }
  }
}

}  // namespace
}  // namespace vault2csv
