// The flow statistics file: field quoting, number texts, whole files, and failures that
// must leave the previous file as it was.
#include "pkg/statsFile/statsFile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/slots/slots.h"
#include "pkg/statsFile/internal.h"
#include "support/support.h"

namespace {

using slots::Key;

// Six texts come first, then 33 numbers. IATTotal has a slot but no column, so it is absent here.
const std::string kHeaderLine =
    "fiveTuple,srcIP,dstIP,protocol,srcPort,dstPort,flowDuration,flowLength,fwdFlowLength,"
    "bwdFlowLength,packetSizeTotal,packetSizeMean,packetSizeStd,packetSizeMin,packetSizeMax,"
    "fwdPacketSizeTotal,bwdPacketSizeTotal,fwdPacketSizeMean,bwdPacketSizeMean,fwdPacketSizeStd,"
    "bwdPacketSizeStd,fwdPacketSizeMin,bwdPacketSizeMin,fwdPacketSizeMax,bwdPacketSizeMax,IATMean,"
    "IATStd,IATMin,IATMax,fwdIATTotal,bwdIATTotal,fwdIATMean,bwdIATMean,fwdIATStd,bwdIATStd,"
    "fwdIATMin,bwdIATMin,fwdIATMax,bwdIATMax\n";

// A field is quoted when it holds a comma, a quote, CR or LF, when it starts with white space, or
// when it is exactly \. and nothing more. Quotes inside are doubled, so say "hi" becomes "say
// ""hi""". White space at the end or in the middle needs no quotes, and an empty field stays
// empty.
TEST(CsvField, Quoting) {
  const struct {
    const char* field;
    const char* written;
  } rows[] = {
      {"", ""},
      {"plain", "plain"},
      {"443(https)", "443(https)"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"cr\rlf\n", "\"cr\rlf\n\""},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\u00a0lead", "\"\u00a0lead\""},
      {"\u0085lead", "\"\u0085lead\""},
      {"\u3000lead", "\"\u3000lead\""},
      {"\u2028", "\"\u2028\""},
      {"\u200blead", "\u200blead"},  // zero width space: no white space
      {"trail ", "trail "},
      {"in side", "in side"},
      {"\xff lead", "\xff lead"},
      {"\xc2", "\xc2"},
  };
  // The rows with raw bytes are not valid UTF-8. A lone \xc2 is the first byte of both U+0085 and
  // U+00A0, so it must not be taken for either of them when the second byte is absent.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field);
    std::string out;
    statsFile::AppendField(out, row.field);
    EXPECT_EQ(out, row.written);
  }
}

TEST(CsvRow, FormatRow) {
  // FormatRow turns values into texts but doesn't quote them, which is why a,b comes out bare;
  // quoting is the work of AppendField.
  const std::vector<statsFile::RowValue> row = {std::string_view("192.0.2.1"),
                                                std::string_view("a,b"),
                                                12.0,
                                                1.5e9,
                                                2.0 / 3,
                                                -1.25,
                                                0.0,
                                                250.0,
                                                40.0,
                                                2.5,
                                                0.0000005,
                                                0.0000015,
                                                -0.0,
                                                -7.0,
                                                9007199254740992.0,
                                                1e20,
                                                -0.0000004};
  // Numbers get six decimals and no exponent, even 1e20. 0.0000005 gives 0.000000, where rounding
  // the decimal text half up would give 0.000001. The minus sign stays on -0.0 and on a negative
  // number that rounds to zero.
  const std::vector<std::string> want = {"192.0.2.1",
                                         "a,b",
                                         "12.000000",
                                         "1500000000.000000",
                                         "0.666667",
                                         "-1.250000",
                                         "0.000000",
                                         "250.000000",
                                         "40.000000",
                                         "2.500000",
                                         "0.000000",
                                         "0.000002",
                                         "-0.000000",
                                         "-7.000000",
                                         "9007199254740992.000000",
                                         "100000000000000000000.000000",
                                         "-0.000000"};
  EXPECT_EQ(statsFile::FormatRow(row), want);
}

// A flow's line as the file takes it: its identity texts and the first numbers of its
// feature vector.
struct Flow {
  // The texts are views, so the strings behind them have to outlive the flow; the tests pass
  // literals.
  std::array<std::string_view, 5> texts;
  // The numbers start at zero, so a column that a test doesn't set is written as 0.000000.
  std::array<double, statsFile::kNumNumberColumns> numbers{};
};

// Where a slot's number stands among a line's numbers (-1: it has none).
int Column(int slot) {
  // The text columns come first in the file, so taking off their count turns a file column into an
  // index into numbers. flowDuration, the first number, gives 0.
  return slots::kTable[slot].column < 0 ? -1
                                        : slots::kTable[slot].column - statsFile::kNumTextColumns;
}

// A flow of 12 packets (7 forward) lasting 1.5 s.
void FillFlow(Flow& f, std::string_view srcIP = "192.0.2.1") {
  f.texts = {srcIP, "198.51.100.7", "TCP", "40000", "443(https)"};
  // Times are in nanoseconds, so 1.5 s is 1'500'000'000.
  f.numbers[Column(Key("flowDuration"))] = 1'500'000'000;
  f.numbers[Column(Key("flowLength"))] = 12;
  f.numbers[Column(Key("fwdFlowLength"))] = 7;
  f.numbers[Column(Key("bwdFlowLength"))] = 5;
  f.numbers[Column(Key("packetSizeTotal"))] = 1000;
  // 1000 / 12 is written as 83.333333, and the 2.0 / 3 below as 0.666667, so the file's rounding
  // is tested as well.
  f.numbers[Column(Key("packetSizeMean"))] = 1000.0 / 12;
  f.numbers[Column(Key("packetSizeStd"))] = 2.0 / 3;
  f.numbers[Column(Key("packetSizeMin"))] = 60;
  f.numbers[Column(Key("packetSizeMax"))] = 90;
  f.numbers[Column(Key("bwdPacketSizeMax"))] = 88;
  // A slot without a column gives -1, which must not be used as an index.
  EXPECT_EQ(Column(Key("IATTotal")), -1);  // no column
  f.numbers[Column(Key("IATMean"))] = 136'000;
  f.numbers[Column(Key("fwdIATMin"))] = -250;
  f.numbers[Column(Key("bwdIATMax"))] = 1'500'000'000;
}

// The line of a flow under a key.
statsFile::StatsRow RowOf(std::string_view key, const Flow& f) {
  // The row holds a span over the flow's numbers and not a copy, so the flow has to stay alive and
  // in place until the file is written.
  return {key, f.texts, std::span<const double, statsFile::kNumNumberColumns>(f.numbers)};
}

// The 33 numbers of FillFlow in column order, with the line's end. 88 is the 19th,
// bwdPacketSizeMax, and -250 the 30th, fwdIATMin; the columns FillFlow leaves alone are zeros.
const std::string kFlowTail =
    "1500000000.000000,12.000000,7.000000,5.000000,1000.000000,83.333333,0.666667,60.000000,"
    "90.000000,0.000000,0.000000,0.000000,0.000000,0.000000,0.000000,0.000000,0.000000,0.000000,"
    "88.000000,136000.000000,0.000000,0.000000,0.000000,0.000000,0.000000,0.000000,0.000000,"
    "0.000000,0.000000,-250.000000,0.000000,0.000000,1500000000.000000\n";

class StatsFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::MakeTempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // WriteStatsFile takes the name without its ending and adds .csv itself, so the tests write to
  // Name() and read from Path().
  std::string Name() const { return dir_ + "/x_flow_stats"; }
  std::string Path() const { return Name() + ".csv"; }

  // Names in the directory, to see that no new file was left behind.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    // The order of a directory's entries isn't defined, so a test that expects more than one name
    // would have to sort them first.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  std::string dir_;
};

TEST_F(StatsFile, EmptySaveGivesTheHeaderAlone) {
  // No flows is not an error: the file is still made, and a reader finds the column names in it.
  ASSERT_EQ(statsFile::WriteStatsFile({}, Name()), std::nullopt);
  EXPECT_EQ(testsupport::ReadFile(Path()), kHeaderLine);
  EXPECT_EQ(Entries(), std::vector<std::string>{"x_flow_stats.csv"});
}

TEST_F(StatsFile, RowsAndQuotedTexts) {
  Flow plain, blank;
  FillFlow(plain);
  // The leading space makes the source address a quoted field, while its neighbours in the same
  // line stay bare.
  FillFlow(blank, " 192.0.2.9");
  const statsFile::StatsRow flows[] = {
      RowOf("192.0.2.1--198.51.100.7--TCP--40000--443(https)", plain),
      RowOf("key,with \"quotes\"", blank),
  };
  ASSERT_EQ(statsFile::WriteStatsFile(flows, Name()), std::nullopt);
  EXPECT_EQ(testsupport::ReadFile(Path()),
            kHeaderLine +
                "192.0.2.1--198.51.100.7--TCP--40000--443(https),192.0.2.1,198.51.100.7,TCP,40000,"
                "443(https)," +
                kFlowTail +
                "\"key,with \"\"quotes\"\"\",\" 192.0.2.9\",198.51.100.7,TCP,40000,443(https)," +
                kFlowTail);
}

TEST_F(StatsFile, SecondCallReplacesTheFirst) {
  // The 300 flows are made at once and the container doesn't grow afterwards, so the spans taken
  // in the loop stay valid.
  std::deque<Flow> records(300);
  std::vector<statsFile::StatsRow> flows;
  for (size_t i = 0; i < records.size(); ++i) {
    FillFlow(records[i]);
    flows.push_back(RowOf("k", records[i]));
  }
  ASSERT_EQ(statsFile::WriteStatsFile(flows, Name()), std::nullopt);
  const std::string first = testsupport::ReadFile(Path());
  EXPECT_GT(first.size(), 3 * statsFile::kBufferBytes);  // several full blocks and a rest
  // A line takes 46 bytes up to the numbers and 331 for the numbers, 377 in all, so 300 lines make
  // 113100 bytes after the header. A block lost or written twice would change the size.
  EXPECT_EQ(first.size(), kHeaderLine.size() + 300 * (std::string("k,192.0.2.1,198.51.100.7,TCP,"
                                                                  "40000,443(https),")
                                                          .size() +
                                                      kFlowTail.size()));
  flows.erase(flows.begin() + 1, flows.end());
  flows[0].key = "only";
  // The second file is far shorter than the first, so any rest of the old content would show in
  // the comparison.
  ASSERT_EQ(statsFile::WriteStatsFile(flows, Name()), std::nullopt);
  EXPECT_EQ(testsupport::ReadFile(Path()),
            kHeaderLine + "only,192.0.2.1,198.51.100.7,TCP,40000,443(https)," + kFlowTail);
  EXPECT_EQ(Entries(), std::vector<std::string>{"x_flow_stats.csv"});
}

// A new file's mode follows the umask; a rewritten file keeps the bits it had.
TEST_F(StatsFile, ModeFollowsTheUmaskOrThePreviousFile) {
  // The umask belongs to the whole process, so the old one is kept and put back at the end of the
  // test.
  const mode_t old = ::umask(0);
  ASSERT_EQ(statsFile::WriteStatsFile({}, Name()), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // The file has to go first, or the next save would keep its 0666 instead of following the new
  // umask.
  std::filesystem::remove(Path());
  ::umask(027);
  ASSERT_EQ(statsFile::WriteStatsFile({}, Name()), std::nullopt);
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // 0666 without the bits of 027 is 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ::umask(0);
  // With the umask at 0 a new file would get 0666, so finding one of these modes after the save
  // shows that it came from the previous file.
  for (mode_t bits : {0600u, 0604u, 0660u}) {
    ASSERT_EQ(::chmod(Path().c_str(), bits), 0);
    ASSERT_EQ(statsFile::WriteStatsFile({}, Name()), std::nullopt);
    ASSERT_EQ(::stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, bits);
  }
  ::umask(old);
  EXPECT_EQ(Entries(), std::vector<std::string>{"x_flow_stats.csv"});
}

// A write that fails half way (here: over the file size limit) reports the .csv path,
// removes the new file and leaves the previous file whole.
TEST_F(StatsFile, FailedWriteKeepsThePreviousFile) {
  Flow r;
  FillFlow(r);
  const statsFile::StatsRow one[] = {RowOf("old", r)};
  ASSERT_EQ(statsFile::WriteStatsFile(one, Name()), std::nullopt);
  const std::string before = testsupport::ReadFile(Path());

  // At 379 bytes a line, 200 lines make 75800 bytes, far over the limit of 10000 set below.
  std::vector<statsFile::StatsRow> many(200, RowOf("new", r));
  struct rlimit oldLimit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
  // By default SIGXFSZ ends the process. With the signal ignored, the write fails with EFBIG and
  // the code under test can report it.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = oldLimit;
  // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
  // without privileges. That happens right after the save, before any check can end the test.
  small.rlim_cur = 10000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto err = statsFile::WriteStatsFile(many, Name());
  ::setrlimit(RLIMIT_FSIZE, &oldLimit);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "Cannot write to file");
  // The error names the .csv path the caller knows, and the system's text starts with a small
  // letter.
  EXPECT_EQ(err->error, "write " + Path() + ": file too large");
  EXPECT_EQ(testsupport::ReadFile(Path()), before);
  EXPECT_EQ(Entries(), std::vector<std::string>{"x_flow_stats.csv"});
}

TEST_F(StatsFile, CreateFailures) {
  // A directory where the file should be: refused like an open of it, and left alone.
  std::filesystem::create_directory(Path());
  // The directory stands at the final path, and the save has to fail without removing or replacing
  // it.
  auto err = statsFile::WriteStatsFile({}, Name());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "Cannot create file");
  EXPECT_EQ(err->error, "open " + Path() + ": is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(Path()));
  EXPECT_EQ(Entries(), std::vector<std::string>{"x_flow_stats.csv"});

  err = statsFile::WriteStatsFile({}, dir_ + "/missing/x");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "Cannot create file");
  EXPECT_EQ(err->error, "open " + dir_ + "/missing/x.csv: no such file or directory");

  if (::geteuid() != 0) {  // root may write anywhere
    const std::string ro = dir_ + "/ro";
    // Mode 0555 allows the directory to be searched but not written to, so the path resolves and
    // creating the file is what fails.
    std::filesystem::create_directory(ro);
    ::chmod(ro.c_str(), 0555);
    err = statsFile::WriteStatsFile({}, ro + "/x");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->error, "open " + ro + "/x.csv: permission denied");
    ::chmod(ro.c_str(), 0755);
  }
}

TEST(CheckErrorFileSave, FatalLineAndStatus) {
  statsFile::CheckErrorFileSave("Cannot write to file", std::nullopt);  // returns
  // The call ends the process, so EXPECT_EXIT runs it in a child and matches what that wrote to
  // stderr. The message and the error are joined with nothing between them, which gives
  // "filewrite" in the pattern.
  EXPECT_EXIT(statsFile::CheckErrorFileSave("Cannot write to file",
                                            "write a b.csv: no space left on device"),
              ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Cannot write to filewrite "
              "a b.csv: no space left on device\n$");
  const std::string dir = testsupport::MakeTempDir();
  // A failed save's error gives the fatal line.
  const auto err = statsFile::WriteStatsFile({}, dir + "/none/x");
  ASSERT_TRUE(err.has_value());
  // The two parts of a real save error are passed on as they are, so the fatal line reads "Cannot
  // create file" directly followed by "open" and the path.
  EXPECT_EXIT(statsFile::CheckErrorFileSave(err->message, err->error), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} Cannot create fileopen " + dir +
                  "/none/x.csv: no such file or directory\n$");
  std::filesystem::remove_all(dir);
}

}  // namespace
