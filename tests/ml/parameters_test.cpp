// The model parameter files: word syntax and rounding, the word reader's white space and
// word limit, open failures and the reading order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "pkg/ml/classifier.h"
#include "pkg/ml/internal.h"
#include "support/support.h"

namespace {

// Checks the reading of model numbers at three levels. Single words go straight to
// ml::ParseParameterWord, whole texts pass through a temporary file and its descriptor to
// ml::ReadParameterWords, and sets of files are laid out in a temporary directory that is the
// working directory while ml::ModelParameters or ml::ReadParameterFile runs. Failures to open a
// file surface as log lines, so in those tests the log capture has to exist before the load. What
// a load leaves short is then checked through the text of ml::IncompleteModelText.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Two NaNs count as equal whatever their sign or payload, since the bytes are compared only when
// neither side is NaN.
bool SameFloat(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;  // tells -0 from 0
}

// An empty optional means that the word yields no number, either because its syntax is wrong or
// because its value overflows binary32.
struct WordRow {
  const char* word;
  std::optional<float> value;
};

TEST(ParameterWord, SyntaxAndRounding) {
  const float fltMax = std::numeric_limits<float>::max();
  // The smallest subnormal is 2^-149, about 1.4013e-45, and half of it is about 7.006e-46. So
  // 7.1e-46 rounds up to 2^-149 while 7e-46 becomes 0. At the other end 3.40282357e38 lies more
  // than half an ulp above the largest float and yields no number.
  const WordRow rows[] = {
      // Plain decimals, rounded to the nearest binary32.
      {"0.5", 0.5f},
      {"-1.25e-3", -0.00124999997206032276153564453125f},
      {"2", 2.0f},
      {"0.1", 0.100000001490116119384765625f},
      {"+3", 3.0f},
      {"1.", 1.0f},
      {".5", 0.5f},
      {"1E+2", 100.0f},
      {"-0", -0.0f},
      {"16777217", 16777216.0f},  // halfway: to the even neighbour
      {"16777219", 16777220.0f},
      {"1"
       "0000000000"
       "0000000000"
       "0000000000"
       "0000000000"
       "e-40",
       1.0f},
      // Range: overflow skipped, underflow kept as zero or subnormal.
      {"1e39", std::nullopt},
      {"-1e39", std::nullopt},
      {"1000e36", std::nullopt},
      {"3.4028235e38", fltMax},
      {"3.4028235677973366e38", fltMax},  // just under half an ulp above the largest
      {"3.40282357e38", std::nullopt},
      {"1e-50", 0.0f},
      {"-1e-50", -0.0f},
      {"0.0001e-50", 0.0f},
      {"1e-45", 0x1p-149f},
      {"7.1e-46", 0x1p-149f},
      {"7e-46", 0.0f},
      {"1e-99999999999", 0.0f},
      {"1e99999999999", std::nullopt},
      // Special words.
      {"nan", kNaN},
      {"NaN", kNaN},
      {"NAN", kNaN},
      {"+nan", std::nullopt},
      {"-nan", std::nullopt},
      {"inf", kInf},
      {"+INF", kInf},
      {"-Infinity", -kInf},
      {"infinity", kInf},
      {"infin", std::nullopt},
      {"infinityx", std::nullopt},
      {"nanx", std::nullopt},
      // Hexadecimal mantissas need a binary exponent.
      {"0x1p-2", 0.25f},
      {"0X1.8P1", 3.0f},
      {"0x.8p0", 0.5f},
      {"-0x1p0", -1.0f},
      {"0x1000001p0", 16777216.0f},
      {"0x19a03.95p-144", 0x1.9a0398p-128f},  // subnormal, rounded up
      {"0x1p200", std::nullopt},
      {"0x1p-200", 0.0f},
      {"-0x1p-200", -0.0f},
      {"0x10000p-170", 0.0f},
      {"0x1", std::nullopt},
      {"0x", std::nullopt},
      {"0xp1", std::nullopt},
      {"0x1p", std::nullopt},
      {"0x1e1", std::nullopt},
      // Underscores between digits only (the 0x prefix counts as a digit).
      {"1_000", 1000.0f},
      {"1e1_0", 1e10f},
      {"0x1_0p0", 16.0f},
      {"0x_1p0", 1.0f},
      {"0x1p1_0", 1024.0f},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"+_1", std::nullopt},
      {"1_.5", std::nullopt},
      {"1._5", std::nullopt},
      {"1e_1", std::nullopt},
      {"1_e1", std::nullopt},
      {"0x1_p0", std::nullopt},
      // Not numbers, or numbers with something after them.
      {"", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"--1", std::nullopt},
      {"1..2", std::nullopt},
      {"1.5abc", std::nullopt},
      {"1,2", std::nullopt},
      {"0.5,0.25,1", std::nullopt},
      {"weight:", std::nullopt},
      {"1f", std::nullopt},
  };
  for (const WordRow& row : rows) {
    SCOPED_TRACE(row.word);
    const std::optional<float> got = ml::ParseParameterWord(row.word);
    // Ends the test when only one side has a value, so both optionals are set where they are
    // dereferenced below.
    ASSERT_EQ(got.has_value(), row.value.has_value());
    if (got) {
      EXPECT_TRUE(SameFloat(*got, *row.value)) << *got;
    }
  }
}

// Writes the text to a file of its own and returns the numbers read back from it. The descriptor
// is opened and closed here; the reader only gets it to read from.
std::vector<double> ReadText(const std::string& text) {
  const std::string dir = testsupport::MakeTempDir();
  const std::string path = dir + "/p.txt";
  testsupport::WriteFile(path, text);
  const int fd = ::open(path.c_str(), O_RDONLY);
  // A fatal ASSERT would not compile here, because googletest allows it only in functions that
  // return void.
  EXPECT_GE(fd, 0);
  std::vector<double> out;
  ml::ReadParameterWords(fd, out);
  ::close(fd);
  std::filesystem::remove_all(dir);
  return out;
}

// The lists must agree in length, order and bits, so 0 and -0 differ. Where a NaN is wanted, any
// NaN will do.
bool SameList(const std::vector<double>& got, const std::vector<double>& want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i]) ? !std::isnan(got[i]) : std::memcmp(&got[i], &want[i], 8) != 0) {
      return false;
    }
  }
  return true;
}

// std::to_string prints reals with six decimals, so 0x1p-149 shows as 0.000000. A failure can
// therefore print a list that looks right.
std::string Dump(const std::vector<double>& xs) {
  std::string s = "[";
  for (double x : xs) s += std::to_string(x) + " ";
  return s + "]";
}

struct FileRow {
  std::string name;
  std::string text;
  std::vector<double> want;
};

TEST(ParameterFile, WordsAndWhiteSpace) {
  const double nan = NAN;
  const double inf = INFINITY;
  // 65533 bytes plus the three UTF-8 bytes of U+3000 make 65536, the most that a word and the
  // white space after it may take together. One more zero makes 65537, and the word is no longer
  // read.
  const std::string zeros65533(65533, '0');
  // A word that is no number is skipped and reading goes on, but a word over the limit ends the
  // reading: "1 ", 65536 zeros and " 2" give only 1, and the 2 is lost. Some literals are split
  // after a hex escape because the escape would otherwise take in the digit that follows, as in
  // \xff and 2.
  const FileRow rows[] = {
      {"line break and tab", "0.5\n-1.25e-3\t2", {0.5, -0.00124999997206032276153564453125, 2}},
      {"comma separated", "0.5,0.25,1", {}},
      {"mixed words", "weight: 0.5", {0.5}},
      {"specials",
       "nan NaN inf -Infinity +nan 1e39 1e-50 1e-45",
       {nan, nan, inf, -inf, 0, 0x1p-149}},
      {"empty", "", {}},
      {"white space only", " \t\r\n\v\f ", {}},
      {"leading and trailing space", "  \n 1 \n\n 2\n\n", {1, 2}},
      {"every Unicode space",
       "1\u00852\u00a03\u16804\u20005\u20016\u20027\u20038\u20049\u200510\u200611\u200712"
       "\u200813\u200914\u200a15\u202816\u202917\u202f18\u205f19\u300020",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
      {"zero width space is no white space", "1\u200b2 3", {3}},
      {"invalid byte is a word character",
       "1\xff"
       "2 4",
       {4}},
      {"lone lead byte before a space", "1\xe2 5", {5}},
      {"invalid byte before a space",
       "7 \xc2\xc2\x85"
       "8",
       {7, 8}},
      {"cut space at the end", "9 1\xe3\x80", {9}},
      {"other punctuation", "1;2 3", {3}},
      {"word of 65535 bytes at the end", "1 " + std::string(65535, '0'), {1, 0}},
      {"word of 65536 bytes at the end", "1 " + std::string(65536, '0'), {1}},
      {"65535 bytes and a blank", "1 " + std::string(65535, '0') + " 2", {1, 0, 2}},
      {"65536 bytes and a blank", "1 " + std::string(65536, '0') + " 2", {1}},
      {"65533 bytes and a 3-byte space",
       "1 " + zeros65533 +
           "\u3000"
           "2",
       {1, 0, 2}},
      {"65534 bytes and a 3-byte space",
       "1 " + zeros65533 +
           "0\u3000"
           "2",
       {1}},
  };
  for (const FileRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<double> got = ReadText(row.text);
    EXPECT_TRUE(SameList(got, row.want)) << Dump(got);
  }
}

// A white-space character cut by the reader's chunk boundaries is still found, at every
// offset around the boundaries.
TEST(ParameterFile, SpaceAcrossReadBoundaries) {
  // With 16382 zeros, the three-byte space covers offsets 16382 to 16384, so it straddles the
  // 16384th byte. The neighbouring lengths put the shorter spaces and the cuts at other bytes
  // there too.
  for (size_t zeros = 16380; zeros <= 16386; ++zeros) {
    for (const char* space : {"\u3000", "\u00a0", " "}) {
      // The byte length, 3, 2 or 1, tells the three spaces apart in the trace.
      SCOPED_TRACE(std::to_string(zeros) + " " + std::to_string(std::strlen(space)));
      // The second long word ends in 1, so its value hangs on its last byte: if that byte were
      // lost or split off, the list would no longer be 0, 7, 1, 3.
      const std::string text = std::string(zeros, '0') + space + "7" + space +
                               std::string(zeros, '0') + "1" + space + "3";
      EXPECT_TRUE(SameList(ReadText(text), {0, 7, 1, 3}));
    }
  }
}

// Runs f with the working directory set to dir.
template <class F>
void InDirectory(const std::string& dir, F f) {
  // The working directory belongs to the whole process, so the old one is saved and set back once
  // f returns. The parameter paths are relative, which is why the load has to run inside f.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  f();
  std::filesystem::current_path(old);
}

// Gives n lines with the same value, each ended by a line break, so n is also the count of numbers
// in the file.
std::string Lines(size_t n, const char* value) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += std::string(value) + "\n";
  return s;
}

// Nothing is written into the directory, so each of the four opens fails. The order of the log
// lines then shows the reading order.
TEST(ModelParameters, AllFilesMissingInReadingOrder) {
  const std::string dir = testsupport::MakeTempDir();
  ml::Model m;
  testsupport::LogCapture log;
  InDirectory(dir, [&] { m = ml::ModelParameters(); });
  const auto lines = log.Lines();
  const std::vector<std::string> want = {
      "time=T level=info msg=\"open ml/parameters/weights.txt: no such file or directory\"",
      "time=T level=info msg=\"open ml/parameters/intercept.txt: no such file or directory\"",
      "time=T level=info msg=\"open ml/parameters/mean.txt: no such file or directory\"",
      "time=T level=info msg=\"open ml/parameters/std.txt: no such file or directory\"",
  };
  // The sizes must match before the loop indexes the captured lines.
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]);
  EXPECT_TRUE(m.wt.empty() && m.meanScale.empty() && m.stdScale.empty());
  EXPECT_EQ(m.interceptCount, 0u);
  // value_or turns an absent message into an empty text, so a model wrongly taken as complete
  // fails the comparison instead of throwing.
  EXPECT_EQ(ml::IncompleteModelText(m).value_or(""),
            "incomplete model: ml/parameters/weights.txt holds 0 numbers, 39 needed; "
            "ml/parameters/intercept.txt holds 0 numbers, 1 needed; "
            "ml/parameters/mean.txt holds 0 numbers, 39 needed; "
            "ml/parameters/std.txt holds 0 numbers, 39 needed");
  std::filesystem::remove_all(dir);
}

// Mixes a missing file with files that hold too many or too few numbers. Only the missing one is
// logged; the 38 numbers of std.txt show up later, in the text about the incomplete model.
TEST(ModelParameters, MissingMeanOthersLoad) {
  const std::string dir = testsupport::MakeTempDir();
  // Nothing here creates ml/parameters, so the test relies on WriteFile to make the directories
  // above the file.
  testsupport::WriteFile(dir + "/ml/parameters/weights.txt", Lines(40, "0.25"));
  testsupport::WriteFile(dir + "/ml/parameters/intercept.txt", "-1.5 7 8\n");
  testsupport::WriteFile(dir + "/ml/parameters/std.txt", Lines(38, "2"));
  ml::Model m;
  testsupport::LogCapture log;
  InDirectory(dir, [&] { m = ml::ModelParameters(); });
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "time=T level=info msg=\"open ml/parameters/mean.txt: no such file or directory\"");
  EXPECT_EQ(m.wt.size(), 39u);  // only the 39 that take part are kept
  EXPECT_EQ(m.wt[38], 0.25);
  EXPECT_EQ(m.intercept, -1.5);  // the first of several
  // The count stays 1 although the file holds three numbers.
  EXPECT_EQ(m.interceptCount, 1u);
  EXPECT_EQ(m.stdScale.size(), 38u);
  EXPECT_EQ(ml::IncompleteModelText(m).value_or(""),
            "incomplete model: ml/parameters/mean.txt holds 0 numbers, 39 needed; "
            "ml/parameters/std.txt holds 38 numbers, 39 needed");
  std::filesystem::remove_all(dir);
}

TEST(ModelParameters, CompleteModelAndUnreadableFiles) {
  const std::string dir = testsupport::MakeTempDir();
  testsupport::WriteFile(dir + "/ml/parameters/weights.txt", Lines(39, "1"));
  testsupport::WriteFile(dir + "/ml/parameters/intercept.txt", "1");
  testsupport::WriteFile(dir + "/ml/parameters/mean.txt", Lines(39, "0"));
  testsupport::WriteFile(dir + "/ml/parameters/std.txt", Lines(39, "1"));
  ml::Model m;
  {
    // The inner block ends this capture before the second one further down starts.
    testsupport::LogCapture log;
    InDirectory(dir, [&] { m = ml::ModelParameters(); });
    EXPECT_TRUE(log.Lines().empty());
  }
  EXPECT_FALSE(ml::IncompleteModelText(m).has_value());
  // An intercept of 0.0 with a count of 1 is complete: the count decides, not the value.
  EXPECT_EQ(ml::IncompleteModelText(ml::Model{m.wt, m.meanScale, m.stdScale, 0.0, 1}),
            std::nullopt);

  // A directory in place of a file: no message, no numbers. A dangling link: the open line.
  std::filesystem::remove(dir + "/ml/parameters/mean.txt");
  // POSIX lets a directory be opened for reading and fails only the read, which is why this case
  // leaves no open line in the log.
  std::filesystem::create_directory(dir + "/ml/parameters/mean.txt");
  std::filesystem::remove(dir + "/ml/parameters/intercept.txt");
  // The link's target is looked up beside the link, where no such file exists, so the open fails
  // as for a missing file.
  std::filesystem::create_symlink("nowhere.txt", dir + "/ml/parameters/intercept.txt");
  testsupport::LogCapture log;
  // The model from the first load is replaced as a whole. The 39 means it held must not survive,
  // as the empty meanScale below confirms.
  InDirectory(dir, [&] { m = ml::ModelParameters(); });
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "time=T level=info msg=\"open ml/parameters/intercept.txt: no such file or directory\"");
  EXPECT_TRUE(m.meanScale.empty());
  EXPECT_EQ(ml::IncompleteModelText(m).value_or(""),
            "incomplete model: ml/parameters/intercept.txt holds 0 numbers, 1 needed; "
            "ml/parameters/mean.txt holds 0 numbers, 39 needed");

  // One number is "1 number".
  ml::Model one = m;
  // The copy already has its 39 std values. Filling in the means and the intercept count leaves
  // the weights, now a single number, as the only shortage.
  one.wt.assign(1, 0.0);
  one.meanScale.assign(39, 0.0);
  one.interceptCount = 1;
  EXPECT_EQ(ml::IncompleteModelText(one).value_or(""),
            "incomplete model: ml/parameters/weights.txt holds 1 number, 39 needed");
  std::filesystem::remove_all(dir);
}

TEST(ModelParameters, UnreadableFileIsLoggedWithItsReason) {
  // Permission bits do not stop root from reading, so mode 0 would cause no failure there.
  if (::geteuid() == 0) {
    // root opens any file; the reason text is still checked through a path below a file.
    const std::string dir = testsupport::MakeTempDir();
    // With ml as a plain file, the path ml/parameters/std.txt cannot be walked, and the open fails
    // with "not a directory".
    testsupport::WriteFile(dir + "/ml", "not a directory");
    testsupport::LogCapture log;
    InDirectory(dir, [&] { (void)ml::ReadParameterFile(ml::kStdPath); });
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "time=T level=info msg=\"open ml/parameters/std.txt: not a directory\"");
    std::filesystem::remove_all(dir);
    return;
  }
  const std::string dir = testsupport::MakeTempDir();
  // The file holds a valid number, so the mode 0 set next is the only reason for the open to fail.
  testsupport::WriteFile(dir + "/ml/parameters/std.txt", "1");
  ::chmod((dir + "/ml/parameters/std.txt").c_str(), 0);
  testsupport::LogCapture log;
  InDirectory(dir, [&] { (void)ml::ReadParameterFile(ml::kStdPath); });
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "time=T level=info msg=\"open ml/parameters/std.txt: permission denied\"");
  // Deleting the file works in spite of its mode, since that needs write permission on its
  // directory and not on the file.
  std::filesystem::remove_all(dir);
}

}  // namespace
