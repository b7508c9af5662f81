/*
 * Checks a logger from the outside: how operands become one message, the plain and the terminal
 * line layouts, the clock behind the time pair, batches, concurrent writers and the fatal exit.
 * Log output is collected by a LogCapture made for one of the two layouts, and Take is called
 * after each step to get the lines of that step. Tests that end the process run their body in a
 * forked child and read its standard error through a pipe. Because lines carry the current time,
 * expected texts are either tried for each second between two clock reads or compared with the
 * time removed. The time zone and the allocation switch are process-wide, so the first is put back
 * after use and the second is set in a child.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <new>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"
#include "timepoint/timepoint.h"

namespace {

// Set in a child process: every allocation fails from then on.
bool gRefuseAllocations = false;

}  // namespace

// Replaces the global allocator of the whole test program, so that allocations made inside the
// logger and the standard library also meet the switch. The default array form of new ends up here
// too.
void* operator new(std::size_t n) {
  if (!gRefuseAllocations) {
    // malloc(0) may return null, which would look like a failure here, while new must give a
    // non-null pointer for size 0; hence one byte is asked for.
    if (void* p = std::malloc(n ? n : 1)) return p;
  }
  throw std::bad_alloc();
}
// Memory now comes from malloc, so both the unsized and the sized delete must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using logger::ErrorText;
using logger::Level;
using logger::Message;
using testsupport::LogCapture;

// The expected time text for a second, in the zone the process has at the moment of the call. A
// test that changes TZ must therefore build its expected text before it restores the old zone. The
// buffer holds 63 characters; the formats used here give at most 20.
std::string LocalTime(time_t t, const char* format) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// A blank goes between two neighbours when neither is a text. In "a", 1, 2, "b", 3 the one such
// pair is 1 and 2, which gives "a1 2b3". An ErrorText counts as a non-text: two of them are parted
// by a blank, while one after a plain text follows it directly.
TEST(LoggerMessage, BlankOnlyBetweenTwoNonTexts) {
  const std::string name = "flow";
  const struct {
    std::string got;
    const char* want;
  } cases[] = {
      {Message("Live Capture: ", true), "Live Capture: true"},
      {Message("Target max number packets: ", int64_t{42}), "Target max number packets: 42"},
      {Message(1, 2), "1 2"},
      {Message(int64_t{-1}, 2u, short{3}), "-1 2 3"},
      {Message("a", 1, 2, "b", 3), "a1 2b3"},
      {Message("Error decoding some part of the packet:", ErrorText{"truncated TCP header"}),
       "Error decoding some part of the packet:truncated TCP header"},
      {Message(ErrorText{"a"}, ErrorText{"b"}), "a b"},
      {Message(true, false), "true false"},
      {Message(0.5, timepoint::Duration{1500}), "0.5 1.5\u00b5s"},
      {Message("p ", 3.21e-05), "p 3.21e-05"},
      {Message(name, std::string_view(": "), "x"), "flow: x"},
      {Message("Start Main method"), "Start Main method"},
      {Message(), ""},
      {Message("", 1, "", 2), "12"},  // an empty text still separates two numbers
      {Message(timepoint::kZeroTime), "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A message stays bare when it consists of letters, digits and the marks - . _ / @ ^ +, as the
// third case shows; a blank, '=', ':', a quote, a control character or a byte outside ASCII brings
// quotes. An empty message leaves out the msg pair altogether. Inside quotes valid UTF-8 is kept
// as it is, while a stray byte such as 0xff is written as \xff.
TEST(LoggerPlainLayout, QuotingOfTheMessage) {
  const struct {
    Level level;
    std::string message;
    std::string tail;  // the line after the time pair
  } cases[] = {
      {Level::Info, "Live Capture: true", R"( level=info msg="Live Capture: true")"},
      {Level::Info, "Analyzing", " level=info msg=Analyzing"},
      {Level::Info, "a-b.c/d@e^f_g+h09AZ", " level=info msg=a-b.c/d@e^f_g+h09AZ"},
      {Level::Info, "", " level=info"},
      {Level::Info, " ", R"( level=info msg=" ")"},
      {Level::Info, "x=y", R"( level=info msg="x=y")"},
      {Level::Info, "a:b", R"( level=info msg="a:b")"},
      {Level::Info, "say \"hi\" \\ now", R"( level=info msg="say \"hi\" \\ now")"},
      {Level::Info, "tab\there\nnext\r", R"( level=info msg="tab\there\nnext\r")"},
      {Level::Info, "bell\x07", R"( level=info msg="bell\a")"},
      {Level::Info, "esc\x1b", R"( level=info msg="esc\x1b")"},
      {Level::Info, "caf\xc3\xa9", " level=info msg=\"caf\xc3\xa9\""},
      {Level::Info, "bad\xff", R"( level=info msg="bad\xff")"},
      {Level::Error, "mkdir flowOutput: permission denied",
       R"( level=error msg="mkdir flowOutput: permission denied")"},
      {Level::Warning, "w", " level=warning msg=w"},
      {Level::Fatal, "f", " level=fatal msg=f"},
      {Level::Panic, "p", " level=panic msg=p"},
  };
  LogCapture cap(false);
  // Group 3 is the tail that the cases list. The dot does not match a line feed and the whole
  // output has to match, so a message with a raw line feed, or a second line, fails here.
  const std::regex line(R"re(time="(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"(.*)\n)re");
  for (const auto& c : cases) {
    logger::Log(c.level, c.message);
    const std::string got = cap.Take();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got, m, line)) << got;
    EXPECT_EQ(m[3].str(), c.tail) << got;
  }
}

// The later Info line shows that the capture does receive output, so the empty result before it
// means the two levels were dropped.
TEST(LoggerPlainLayout, ThresholdDropsDebugAndTrace) {
  LogCapture cap(false);
  logger::Log(Level::Debug, "d");
  logger::Log(Level::Trace, "t");
  EXPECT_EQ(cap.Take(), "");
  logger::Info("shown");
  EXPECT_NE(cap.Take().find("msg=shown\n"), std::string::npos);
}

// The time pair is the local time of the call at whole seconds. Each zone is tried on a new
// thread, whose per-second cache is empty.
TEST(LoggerPlainLayout, TimeIsLocalRfc3339) {
  const char* old = getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv returned; afterwards
  // the pointer serves just to tell whether TZ was set.
  const std::string saved = old != nullptr ? old : "";
  // POSIX zone strings state what must be added to local time to reach UTC, so their sign is the
  // reverse of the usual one: "<+0530>-5:30" lies east of Greenwich and is written +05:30.
  const struct {
    const char* tz;
    const char* suffix;
  } cases[] = {
      {"UTC0", "Z"},
      {"<+0530>-5:30", "+05:30"},
      {"<-0330>3:30", "-03:30"},
      {"<+00>0", "Z"},  // a zone other than UTC at offset zero also gives Z
  };
  LogCapture cap(false);
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // localtime_r is not required to look at TZ again by itself, so a changed variable needs this
    // call to take effect.
    tzset();
    time_t before = 0;
    time_t after = 0;
    // The join comes before the two times and the captured line are read, so the thread's writes
    // are complete and visible by then.
    std::thread([&] {
      before = time(nullptr);
      logger::Info("tick");
      after = time(nullptr);
    }).join();
    const std::string got = cap.Take();
    bool matched = false;
    // The second may change while the line is made, so any second from before to after is
    // accepted, usually a single one.
    for (time_t t = before; t <= after; ++t) {
      const std::string want =
          "time=\"" + LocalTime(t, "%Y-%m-%dT%H:%M:%S") + c.suffix + "\" level=info msg=tick\n";
      matched = matched || got == want;
    }
    EXPECT_TRUE(matched) << c.tz << ": " << got;
  }
  // An unset TZ means the system's zone and an empty one does not, so a variable that was absent
  // is removed again instead of being set to "".
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Every line carries the second the precise clock shows while the line is made, also in the
// first milliseconds of a second, when a clock that lags by a tick would still show the last
// Under a hold, lines carry the second read when the hold was made, also once the clock has
// passed into the next second; lines after it read the clock again. Holds nest.
TEST(LoggerPlainLayout, LinesUnderAHoldCarryItsSecond) {
  LogCapture cap(false);
  auto second = [] {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
  };
  // Make the hold early in a second, so that it is surely made within that second.
  while (second().tv_nsec > 500000000) {
    struct timespec pause = {0, 5000000};
    nanosleep(&pause, nullptr);
  }
  std::string held;
  std::string later;
  time_t heldSecond = 0;
  {
    // Equal reads on both sides of the hold prove which second it took; with different ones the
    // expected text would be unknown, so the test stops there.
    const time_t before = second().tv_sec;
    const logger::TimeHold hold;
    const time_t after = second().tv_sec;
    ASSERT_EQ(before, after) << "the hold was made across a boundary";
    heldSecond = before;
    {
      const logger::TimeHold inner;
      // Stays under both holds until the real clock has moved on; without this wait a logger that
      // ignored the hold would pass as well.
      while (second().tv_sec == heldSecond) {
        struct timespec pause = {0, 20000000};
        nanosleep(&pause, nullptr);
      }
      logger::AppendLine(held, Level::Info, "inner");
    }
    // Made after the inner hold has ended but under the outer one: the end of a nested hold must
    // not let the clock be read again.
    logger::AppendLine(held, Level::Info, "outer");
  }
  logger::AppendLine(later, Level::Info, "after");
  const std::string was = "time=\"" + LocalTime(heldSecond, "%Y-%m-%dT%H:%M:%S");
  // The held text has two lines. The first match must be at position 0, and the search from
  // position 1 can then find just the time pair of the second line.
  EXPECT_EQ(held.find(was), 0u) << held;
  EXPECT_NE(held.find(was, 1), std::string::npos) << held;
  EXPECT_EQ(later.find(was), std::string::npos) << later;
}

// one. Lines are made across a boundary, each between two reads of the precise clock.
TEST(LoggerPlainLayout, TimeIsThePreciseSecondAcrossABoundary) {
  LogCapture cap(false);
  auto precise = [] {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
  };
  // From 20 ms before a second begins to 40 ms into it.
  while (precise().tv_nsec < 980000000) {
    struct timespec pause = {0, 5000000};
    nanosleep(&pause, nullptr);
  }
  const time_t first = precise().tv_sec;
  int checked = 0;
  int inNewSecond = 0;
  std::string line;
  for (;;) {
    const struct timespec before = precise();
    line.clear();
    logger::AppendLine(line, Level::Info, "tick");
    const struct timespec after = precise();
    // Tested before the line is checked, so a line finished more than 40 ms into the new second
    // ends the loop unexamined.
    if (after.tv_sec > first + 1 || (after.tv_sec == first + 1 && after.tv_nsec > 40000000)) {
      break;
    }
    std::string want;
    // Tries the second of either clock read. The loop leaves the matching text in want, or the
    // last one tried, on which the assertion below then fails.
    for (time_t t = before.tv_sec; t <= after.tv_sec; ++t) {
      want = "time=\"" + LocalTime(t, "%Y-%m-%dT%H:%M:%S");
      if (line.compare(0, want.size(), want) == 0) break;
    }
    ASSERT_EQ(line.compare(0, want.size(), want), 0)
        << line << " made between " << before.tv_sec << "." << before.tv_nsec << " and "
        << after.tv_sec << "." << after.tv_nsec;
    ++checked;
    // For these lines both reads lie in the new second, so the old second is no longer an accepted
    // answer. They are the ones that would expose a lagging clock.
    if (before.tv_sec == first + 1) ++inNewSecond;
  }
  // Guards against a run that proves nothing: with too few lines, or hardly any after the
  // boundary, the loop above could pass without having tested the change of second.
  EXPECT_GT(checked, 1000);
  EXPECT_GT(inNewSecond, 100);
}

TEST(LoggerTerminalLayout, ColoursTagsAndPadding) {
  // The message is filled up with blanks to 44 characters, between one leading blank and a closing
  // blank with a line feed. "Start Main method" has 17 characters, so 27 blanks follow; a message
  // of 50 characters is neither cut nor padded. A line feed that is kept counts as a character:
  // "abc\n" gets 40 blanks.
  const std::string pad44(44, ' ');
  const struct {
    Level level;
    std::string message;
    std::string want;  // after the elapsed seconds
  } cases[] = {
      {Level::Info, "Start Main method", " Start Main method" + std::string(44 - 17, ' ') + " \n"},
      {Level::Info, "", " " + pad44 + " \n"},
      {Level::Info, "abc\n", " abc" + std::string(41, ' ') + " \n"},  // one line feed removed
      {Level::Info, "abc\n\n", " abc\n" + std::string(40, ' ') + " \n"},
      // Padding counts characters: "h\u00e9llo \u00b5s" is 8 characters in 10 bytes.
      {Level::Info, "h\u00e9llo \u00b5s", " h\u00e9llo \u00b5s" + std::string(36, ' ') + " \n"},
      {Level::Info, "bad\xff", " bad\xff" + std::string(40, ' ') + " \n"},
      {Level::Info, std::string(44, 'x'), " " + std::string(44, 'x') + " \n"},
      {Level::Info, std::string(50, 'y'), " " + std::string(50, 'y') + " \n"},
      {Level::Error, "e", " e" + std::string(43, ' ') + " \n"},
  };
  // Runs parallel to cases by index, so a case added or moved there needs the same change here.
  // The last entry belongs to the Error case.
  const std::string tags[] = {"\x1b[36mINFO", "\x1b[36mINFO", "\x1b[36mINFO",
                              "\x1b[36mINFO", "\x1b[36mINFO", "\x1b[36mINFO",
                              "\x1b[36mINFO", "\x1b[36mINFO", "\x1b[31mERRO"};
  LogCapture cap(true);
  // The rest is matched with [\s\S] because a message may keep a line feed, which a dot would not
  // match.
  const std::regex head(R"re((\x1b\[\d\dm[A-Z]{4})\x1b\[0m\[(\d{4,})\]([\s\S]*))re");
  for (size_t i = 0; i < std::size(cases); ++i) {
    logger::Log(cases[i].level, cases[i].message);
    const std::string got = cap.Take();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got, m, head)) << got;
    EXPECT_EQ(m[1].str(), tags[i]);
    EXPECT_LT(std::stoll(m[2].str()), 3600);  // whole seconds since start, four digits
    EXPECT_EQ(m[3].str(), cases[i].want);
  }
}

TEST(LoggerTerminalLayout, EveryLevel) {
  const struct {
    Level level;
    const char* head;
  } cases[] = {
      {Level::Panic, "\x1b[31mPANI\x1b[0m["}, {Level::Fatal, "\x1b[31mFATA\x1b[0m["},
      {Level::Error, "\x1b[31mERRO\x1b[0m["}, {Level::Warning, "\x1b[33mWARN\x1b[0m["},
      {Level::Info, "\x1b[36mINFO\x1b[0m["},
  };
  LogCapture cap(true);
  for (const auto& c : cases) {
    logger::Log(c.level, "m");
    const std::string got = cap.Take();
    // The expected text ends at the bracket that opens the elapsed seconds, so the comparison
    // stops before the part that varies.
    EXPECT_EQ(got.substr(0, std::string(c.head).size()), c.head) << got;
  }
  logger::Log(Level::Debug, "m");
  logger::Log(Level::Trace, "m");
  EXPECT_EQ(cap.Take(), "");
}

// Without the time, which may change between two lines.
std::string WithoutTime(const std::string& lines) {
  // Replaces each match, so a text of several lines loses the time pair of each. Terminal lines
  // have no such pair and pass through unchanged.
  return std::regex_replace(lines, std::regex(R"re(time="[^"]*" )re"), "");
}

// A line whose message starts with a MessageStart is the line of the whole message: starts that
// decide the quoting, starts that do not (bare, empty, not ASCII, a byte that only the text
// after it completes), rests with escapes, in both layouts and through a batch with operands.
TEST(LoggerBatch, NumberLinesSameAsTheCheckedOnes) {
  // InfoNumber copies a number's text without the escape check: the lines must be the ones
  // Info makes, in both layouts, for every start (quoted, bare, non-ASCII, cut UTF-8).
  const std::string starts[] = {"Packet Size Mean: ",
                                "Flow Length Per Time(ms) : ",
                                "say \"",
                                "bare",
                                "",
                                "na\u00efve: ",
                                "cut \xc3",
                                " "};
  const double inf = std::numeric_limits<double>::infinity();
  // Covers the number forms that differ in shape: a signed zero, a long fraction, exponents of
  // both signs, the infinities and NaN.
  const double reals[] = {0.0, -0.0, 475.06666666666666, 1e-7, -2.5e+300, inf, -inf, std::nan("")};
  // The smallest int64_t is included because its magnitude does not fit in the type, which a
  // conversion that negates first would get wrong.
  const int64_t ints[] = {0, -1, 7126, std::numeric_limits<int64_t>::min()};
  // Nanoseconds, chosen to reach different units: 999 stays in ns, 131000 is 131µs, 78446000 is
  // 78.446ms and 3723500000000 is 1h2m3.5s.
  const int64_t durations[] = {0, 999, 131000, -1500, 78446000, 3723500000000};
  for (bool terminal : {false, true}) {
    LogCapture lines(terminal);
    for (const std::string& start : starts) {
      const logger::MessageStart made(start);
      // Runs the same calls twice, first through InfoNumber and then through Info, and compares
      // the two outputs. The inner blocks matter: a batch hands over its lines when destroyed, so
      // it has to end before Take.
      const auto both = [&](auto emit) {
        {
          logger::Batch batch;
          emit(batch, true);
        }
        std::string got = lines.Take();
        {
          logger::Batch batch;
          emit(batch, false);
        }
        std::string want = lines.Take();
        // The two runs may fall into different elapsed seconds, so the bracketed four digits are
        // removed from both.
        if (terminal) {
          got = std::regex_replace(got, std::regex(R"(\[\d{4}\])"), "");
          want = std::regex_replace(want, std::regex(R"(\[\d{4}\])"), "");
        }
        EXPECT_EQ(WithoutTime(got), WithoutTime(want))
            << (terminal ? "terminal: " : "plain: ") << start;
      };
      both([&](logger::Batch& b, bool fast) {
        for (double v : reals) fast ? b.InfoNumber(made, v) : b.Info(made, v);
        for (int64_t v : ints) fast ? b.InfoNumber(made, v) : b.Info(made, v);
        for (int64_t ns : durations) {
          // The wrapper type selects the duration text; a bare int64_t would be logged as an
          // integer.
          const timepoint::Duration d{ns};
          fast ? b.InfoNumber(made, d) : b.Info(made, d);
        }
      });
    }
  }
}

TEST(LoggerMessageStart, SameLineAsTheWholeMessage) {
  // The start "cut \xc3" ends in the first byte of a two-byte character, and the rest "\xa9 x"
  // supplies the second. Alone each is invalid UTF-8, together they read "é x", so what a start
  // looks like by itself cannot settle how the joined line is written.
  const std::string starts[] = {"Source IP: ",
                                "Flow Length Per Time(ms) : ",
                                "say \"",
                                "tab\t",
                                "bare",
                                "",
                                "na\u00efve: ",
                                "cut \xc3",
                                " "};
  const std::string rests[] = {"192.0.2.1", "", "a\"b\\c", "\xa9 x", "2.5\u00b5s", "x\ny"};
  for (bool terminal : {false, true}) {
    // AppendLine writes into a string, so here the layout alone is set and no output is captured.
    logger::SetTerminalForTesting(terminal);
    for (const std::string& start : starts) {
      const logger::MessageStart made(start);
      EXPECT_EQ(made.Text(), start);
      for (const std::string& rest : rests) {
        std::string got;
        std::string want;
        logger::AppendLine(got, Level::Info, made, rest);
        logger::AppendLine(want, Level::Info, start + rest);
        if (terminal) {  // the elapsed seconds, which may change between two lines
          got.replace(got.find('['), 6, "");
          want.replace(want.find('['), 6, "");
        }
        EXPECT_EQ(WithoutTime(got), WithoutTime(want))
            << (terminal ? "terminal: " : "plain: ") << start << "|" << rest;
      }
    }
  }
  // The same through a batch, which makes the rest in place after the start.
  for (bool terminal : {false, true}) {
    LogCapture lines(terminal);
    for (const std::string& start : starts) {
      const logger::MessageStart made(start);
      for (const std::string& rest : rests) {
        {
          logger::Batch batch;
          batch.Info(made, rest);
          batch.Info(made, rest, 7);
        }
        std::string got = lines.Take();
        {
          logger::Batch batch;
          batch.Info(start + rest);
          batch.Info(start + rest, 7);
        }
        std::string want = lines.Take();
        if (terminal) {
          got = std::regex_replace(got, std::regex(R"(\[\d{4}\])"), "");
          want = std::regex_replace(want, std::regex(R"(\[\d{4}\])"), "");
        }
        EXPECT_EQ(WithoutTime(got), WithoutTime(want))
            << (terminal ? "terminal: " : "plain: ") << start << "|" << rest;
      }
    }
  }
  LogCapture cap(false);
  const logger::MessageStart label("Flow IAT Mean: ");
  {
    logger::Batch batch;
    batch.Info(label, timepoint::Duration{131000});
    // With 1, 2, "x" and 0.5 after the label, one blank is due, between 1 and 2. The call without
    // operands must still give the label, with its trailing blank inside the quotes.
    batch.Info(label, 1, 2, "x", 0.5);
    batch.Info(label);
  }
  const std::string got = cap.Take();
  {
    logger::Batch batch;
    batch.Info("Flow IAT Mean: ", timepoint::Duration{131000});
    batch.Info("Flow IAT Mean: ", 1, 2, "x", 0.5);
    batch.Info("Flow IAT Mean: ");
  }
  EXPECT_EQ(WithoutTime(got), WithoutTime(cap.Take()));
  // The comparison above would miss a mistake that both paths share, so the text is also checked
  // against fixed lines.
  EXPECT_EQ(WithoutTime(got),
            "level=info msg=\"Flow IAT Mean: 131\u00b5s\"\n"
            "level=info msg=\"Flow IAT Mean: 1 2x0.5\"\n"
            "level=info msg=\"Flow IAT Mean: \"\n");
}

TEST(LoggerBatch, HoldsLinesUntilFlushOrDestruction) {
  LogCapture cap(false);
  {
    logger::Batch batch;
    batch.Info("Flow: ", "Malicious", " ", 0.5);
    batch.Info(" ");
    // Nothing may have reached the output yet, although two lines have been made.
    EXPECT_EQ(cap.Take(), "");
    batch.Flush();
    const std::string got = cap.Take();
    EXPECT_NE(got.find(R"(level=info msg="Flow: Malicious 0.5")"
                       "\n"),
              std::string::npos);
    EXPECT_NE(got.find(R"(level=info msg=" ")"
                       "\n"),
              std::string::npos);
    // Shows that a batch can still be used after a flush and holds lines again; this one arrives
    // when the block ends.
    batch.Info("last");
    EXPECT_EQ(cap.Take(), "");
  }
  EXPECT_NE(cap.Take().find("msg=last\n"), std::string::npos);
}

TEST(LoggerBatch, FlushesOnItsOwnWhenFull) {
  LogCapture cap(false);
  logger::Batch batch;
  const std::string text(100, 'z');
  size_t lines = 0;
  std::string got;
  // The bound keeps the loop finite if a batch never flushes by itself. A line here is about 145
  // bytes long, so 64 KiB is reached after roughly 450 lines.
  while (got.empty() && lines < 10000) {
    batch.Info(text);
    ++lines;
    got = cap.Take();
  }
  // About 64 KiB of whole lines arrive at once, the rest waits for the flush.
  EXPECT_GE(got.size(), 64u * 1024);
  // The upper limit leaves room for a few lines past 64 KiB, not for a buffer that keeps growing.
  EXPECT_LT(got.size(), 66u * 1024);
  EXPECT_EQ(got.back(), '\n');
  batch.Flush();
  got += cap.Take();
  size_t count = 0;
  // The early part and the flushed rest together must hold as many line feeds as lines were
  // logged, so none is lost or written twice at the point where the batch flushed.
  for (char c : got) count += c == '\n';
  EXPECT_EQ(count, lines);
}

// Lines from many threads, single and batched, arrive whole.
TEST(LoggerConcurrency, LinesNeverInterleave) {
  LogCapture cap(false);
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread owns its batch, which is flushed when the lambda returns. The joins below
      // therefore come before Take, or batched lines could still be missing.
      logger::Batch batch;
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0) {
          logger::Info("thread ", t, " single ", i);
        } else {
          batch.Info("thread ", t, " batched ", i);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string got = cap.Take();
  // Matched against whole lines, so a line broken into by another fails. A single digit stands for
  // the thread, which limits kThreads to 10. The order is left unchecked, as batched lines arrive
  // later than single ones made after them.
  const std::regex line(R"re(time="[^"]+" level=info msg="thread (\d) (single|batched) (\d+)")re");
  std::vector<int> seen(kThreads, 0);
  size_t start = 0;
  int total = 0;
  while (start < got.size()) {
    const size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string one = got.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    ++seen[std::stoi(m[1].str())];
    ++total;
    start = end + 1;
  }
  // With 4 threads of 3000 lines the total must be 12000; the count for each thread also rules out
  // that a loss in one is hidden by a surplus in another.
  EXPECT_EQ(total, kThreads * kLines);
  for (int n : seen) EXPECT_EQ(n, kLines);
}

// The status is the child's exit status, or 128 plus the signal number if a signal ended it; err
// is what it wrote to standard error.
struct ChildResult {
  int status = -1;
  std::string err;
};

// Runs body in a child process whose standard error is a pipe.
ChildResult RunInChild(const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    // Points the logger at the descriptor that now leads into the pipe, so its output does not go
    // to one set earlier in the parent.
    logger::SetOutputForTesting(STDERR_FILENO);
    body();
    // Reached when body returns instead of ending the process; 99 tells that apart from the
    // expected 1. _exit keeps the child from running the parent's exit handlers or writing out
    // copies of its stdio buffers.
    _exit(99);
  }
  // The parent must give up its own write end, since read reports the end of the data after the
  // last writer has closed; otherwise the loop below would wait forever.
  close(fds[1]);
  ChildResult r;
  char buf[4096];
  // The pipe is drained before waitpid: a child that writes more than the pipe holds would block,
  // and a parent already waiting for it would never read.
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A crash cannot pass for an ordinary failure: signal 11, for example, gives 139.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// The line is the local date and time, a blank and the message, without level or quotes. A message
// that already ends in a line feed gets no second one, and an empty message still ends its line.
TEST(LoggerFatal, PlainLineThenStatusOne) {
  const struct {
    std::function<void()> body;
    const char* want;
  } cases[] = {
      {[] { logger::Fatal("packets/foo.pcap: No such file or directory"); },
       "packets/foo.pcap: No such file or directory\n"},
      {[] { logger::Fatal(ErrorText{"dial udp: network is unreachable"}); },
       "dial udp: network is unreachable\n"},
      {[] { logger::Fatal("ends with a line feed\n"); }, "ends with a line feed\n"},
      {[] { logger::Fatal("count ", 3, 4); }, "count 3 4\n"},
      {[] { logger::FatalMessage(""); }, "\n"},
      // The report of a failed allocation is made without one.
      {[] {
         // Runs in the child, whose memory is a copy, so the parent's switch stays false. From
         // here on an allocation through new throws, so the expected line and status 1 show that
         // the report needs none.
         gRefuseAllocations = true;
         logger::FatalMessage("out of memory");
       },
       "out of memory\n"},
  };
  for (const auto& c : cases) {
    // Read around the whole life of the child, so the second its line carries lies between the
    // two.
    const time_t before = time(nullptr);
    const ChildResult r = RunInChild(c.body);
    const time_t after = time(nullptr);
    EXPECT_EQ(r.status, 1);
    bool matched = false;
    for (time_t t = before; t <= after; ++t) {
      matched = matched || r.err == LocalTime(t, "%Y/%m/%d %H:%M:%S ") + c.want;
    }
    EXPECT_TRUE(matched) << r.err;
  }
}

TEST(LoggerFatal, EndsAtOnceWithoutFlushing) {
  // An array rather than a pointer to a literal, because mkstemp writes the chosen name over the X
  // characters.
  char path[] = "/tmp/logger_fatal_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const ChildResult r = RunInChild([&] {
    FILE* f = std::fopen(path, "w");
    // The text is much shorter than a stdio buffer, so it stays in the child's memory. An ordinary
    // exit would flush it to the file; the missing fclose is what the test depends on.
    std::fputs("buffered, never flushed", f);
    logger::Fatal("stop");
  });
  EXPECT_EQ(r.status, 1);
  FILE* f = std::fopen(path, "r");
  ASSERT_NE(f, nullptr);
  // End of file at the first read means the file is empty: the buffered text was dropped.
  EXPECT_EQ(std::fgetc(f), EOF);
  std::fclose(f);
  std::remove(path);
}

}  // namespace
