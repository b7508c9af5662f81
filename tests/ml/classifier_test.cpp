// The model operations in their exact arithmetic, and the 51-line flow report.
#include "pkg/ml/classifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "pkg/ml/internal.h"
#include "pkg/slots/slots.h"
#include "support/support.h"

namespace {

using slots::Key;

// The means of 0 and deviations of 1 leave each feature as it is, and the zero weights turn every
// finite feature into 0, so the net input is the intercept alone. That lets a test choose the
// probability through one number. An infinite or NaN feature would still spoil the sum, since 0
// times either is NaN.
ml::Model NeutralModel(double intercept) {
  ml::Model m;
  m.wt.assign(39, 0.0);
  m.meanScale.assign(39, 0.0);
  m.stdScale.assign(39, 1.0);
  m.intercept = intercept;
  m.interceptCount = 1;
  return m;
}

// A value of a flow's row, as a checkpoint hands it to the report and the classifier.
void SetInt(ml::ReportRow& row, int slot, int64_t v) {
  // The values array starts at kFirstValueSlot, so a slot number is shifted down before indexing.
  // No bound is checked here: a slot below the first value slot would index before the array.
  row.values[slot - ml::ReportRow::kFirstValueSlot].integer = v;
}
// Packet size means and deviations go through here. IAT means and deviations are whole nanoseconds
// and go through SetInt instead.
void SetReal(ml::ReportRow& row, int slot, double v) {
  row.values[slot - ml::ReportRow::kFirstValueSlot].real = v;
}

void SetIdentity(ml::ReportRow& r) {
  r.texts = {"192.0.2.1", "198.51.100.7", "TCP", "40000", "443(https)"};
}

// A flow of 20 packets (12 forward) lasting 2.5 s.
void FillFlow(ml::ReportRow& r) {
  SetIdentity(r);
  // Durations are stored in nanoseconds. A value above zero keeps the rates finite, for example 20
  // packets over 2500 ms give 0.008.
  SetInt(r, Key("flowDuration"), 2'500'000'000);
  SetInt(r, Key("flowLength"), 20);
  SetInt(r, Key("fwdFlowLength"), 12);
  SetInt(r, Key("bwdFlowLength"), 8);
  SetInt(r, Key("packetSizeTotal"), 1500);
  SetInt(r, Key("fwdPacketSizeTotal"), 900);
  SetInt(r, Key("bwdPacketSizeTotal"), 600);
}

// One model and the verdict it must give. All cases share one feature vector, so only the model
// differs between them.
struct VerdictRow {
  const char* name;
  ml::Model model;
  std::string line1;  // what the report's first line shows after the key
};

TEST(Classify, EdgeCasesOfTheProbability) {
  ml::Model zeroStd = NeutralModel(0);
  // The scaled value becomes (20 - 20) / 0, which is NaN. Its weight of 0 does not remove it,
  // because 0 * NaN is NaN, so the whole sum and the probability are NaN too.
  zeroStd.stdScale[1] = 0;  // feature 2 (flowLength 20) equals its mean below
  zeroStd.meanScale[1] = 20;
  ml::Model fortyWeights = NeutralModel(0);
  fortyWeights.wt.push_back(1e30);  // a 40th number never takes part
  // This is the inverse of the sigmoid, log(p / (1 - p)), about -10.35 here, so the classifier
  // should come back to p = 0.0000321.
  ml::Model tiny = NeutralModel(std::log(0.0000321 / (1 - 0.0000321)));
  const VerdictRow rows[] = {
      {"z = 0", NeutralModel(0), "Malicious 0.5"},
      {"intercept -800", NeutralModel(-800), "Benign 0"},
      {"intercept 40", NeutralModel(40), "Malicious 1"},
      {"zero deviation at the mean", zeroStd, "Benign NaN"},
      {"40 weights", fortyWeights, "Malicious 0.5"},
  };
  ml::ReportRow r;
  FillFlow(r);
  // The vector is not scaled yet; Classify applies the scale lists of the model it is given. One
  // vector can therefore serve all the models.
  const ml::Features f = ml::FeatureVectorOf(r);
  for (const VerdictRow& row : rows) {
    SCOPED_TRACE(row.name);
    const ml::Verdict v = ml::Classify(row.model, f);
    std::string text(v.yPred);
    // Comparing text lets the NaN case share the loop, since a NaN never equals itself as a
    // number.
    text += " " + textform::Real(v.p);
    EXPECT_EQ(text, row.line1);
  }
  // This model stays out of the table because log and exp both round: p returns close to 0.0000321
  // but perhaps not to the last digit, hence the tolerance.
  const ml::Verdict small = ml::Classify(tiny, f);
  EXPECT_EQ(small.yPred, "Benign");
  EXPECT_NEAR(small.p, 0.0000321, 1e-15);
}

// The comparisons use EXPECT_EQ on doubles without tolerance, so a changed order of operations or
// a different rounding shows up as a failure.
TEST(ModelOperations, ExactArithmetic) {
  // Terms are added one by one from the first: 1e16 + 1 rounds back to 1e16.
  const std::vector<double> w = {1e16, 1, -1e16};
  const std::vector<double> x = {1, 1, 1};
  // Doubles near 1e16 are 2 apart, so the 1 is lost, the two large terms cancel, and 0 + 0.5
  // remains. Cancelling the large terms first would give 1.5, and starting from the intercept
  // would give 0.
  EXPECT_EQ(ml::NetInput(w, 0.5, x), 0.5);
  // Each product is rounded before it is added: a fused multiply-add would leave the
  // rounding error of 0.1 * 0.1 behind.
  EXPECT_EQ(ml::NetInput(std::vector<double>{0.1, 0.1}, 0, std::vector<double>{-0.1, 0.1}), 0.0);
  // The intercept comes last: (0 + 1e16 * 1) + 1 ...
  EXPECT_EQ(ml::NetInput(std::vector<double>{1}, 1, std::vector<double>{1e16}), 1e16);

  // Three entries carry the cases: an ordinary value, 5 over a zero deviation, and a value equal
  // to its mean over a zero deviation.
  ml::Features v{};
  v[0] = 0.3;
  v[1] = 5;
  v[2] = 1;
  std::vector<double> mu(39, 0.0), sd(39, 1.0);
  mu[0] = 0.1;
  sd[0] = 0.2;
  sd[1] = 0;
  mu[2] = 1;
  sd[2] = 0;
  const ml::Features s = ml::StdScaler(v, mu, sd);
  EXPECT_EQ(s[0], (0.3 - 0.1) / 0.2);  // the difference first, then the division
  // The two forms differ in the last digit: 0.9999999999999999 for the difference first,
  // 0.9999999999999998 for two divisions.
  EXPECT_NE(s[0], 0.3 / 0.2 - 0.1 / 0.2);
  // A zero deviation is not replaced by 1 or skipped: 5 / 0 gives infinity, and (1 - 1) / 0 gives
  // NaN.
  EXPECT_EQ(s[1], std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(s[2]));

  // Short lists are never read past their end: the missing entries count as NaN.
  const ml::Features t = ml::StdScaler(v, std::vector<double>{0.0}, sd);
  // The mean list has a single entry, so only index 0 can be scaled, as (0.3 - 0) / 0.2.
  EXPECT_EQ(t[0], 0.3 / 0.2);
  EXPECT_TRUE(std::isnan(t[1]) && std::isnan(t[38]));
  // One weight for two inputs gives NaN, not a partial sum. Extra weights, as in the 40-weight
  // model above, are ignored.
  EXPECT_TRUE(std::isnan(ml::NetInput(std::vector<double>{1}, 0, std::vector<double>{1, 1})));

  EXPECT_EQ(ml::Sigmoid(0), 0.5);
  // exp(800) overflows to infinity, and 1 / infinity is exactly 0.
  EXPECT_EQ(ml::Sigmoid(-800), 0.0);
  // exp(-40) is about 4e-18, too small to change 1 when added to it, so the result is exactly 1.
  EXPECT_EQ(ml::Sigmoid(40), 1.0);
  EXPECT_EQ(ml::Sigmoid(1), 1.0 / (1.0 + std::exp(-1.0)));
  EXPECT_EQ(ml::BinaryClassifier(0.5), 1);
  // nextafter gives the largest double below 0.5, which pins the threshold between two
  // neighbouring doubles, with 0.5 itself in class 1.
  EXPECT_EQ(ml::BinaryClassifier(std::nextafter(0.5, 0.0)), 0);
  EXPECT_EQ(ml::BinaryClassifier(NAN), 0);
  EXPECT_EQ(ml::GetCategory(1), "Malicious");
  EXPECT_EQ(ml::GetCategory(0), "Benign");
}

// The messages (the msg values as the log writes them) of the report of r.
std::vector<std::string> ReportMessages(const ml::ReportRow& r, const ml::Verdict& v) {
  testsupport::LogCapture log;
  {
    // The inner block destroys the batch before the captured lines are read, so output written as
    // late as its destructor is included.
    logger::Batch batch;
    ml::LogFlowReport(batch, "192.0.2.1--198.51.100.7--TCP--40000--443(https)", r, v);
  }
  const std::string head = "time=T level=info msg=";
  std::vector<std::string> out;
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    // The cut goes by length alone, even after a head mismatch was recorded above. The quotes
    // around the message stay in the result, which is why the expected strings contain them.
    out.push_back(line.substr(head.size()));
  }
  return out;
}

TEST(FlowReport, AllLinesOfOneFlow) {
  // The report prints flow times in the local zone, so the zone must be fixed before it runs.
  // tzset makes the C library read the changed variable, and the setting lasts for the rest of the
  // process.
  setenv("TZ", "UTC", 1);
  tzset();
  ml::ReportRow r;
  FillFlow(r);
  SetReal(r, Key("packetSizeMean"), 75);
  SetReal(r, Key("packetSizeStd"), 12.25);
  SetInt(r, Key("packetSizeMin"), 60);
  SetInt(r, Key("packetSizeMax"), 90);
  SetReal(r, Key("fwdPacketSizeMean"), 75);
  SetReal(r, Key("bwdPacketSizeMean"), 0.0001);
  SetReal(r, Key("fwdPacketSizeStd"), 0.5);
  SetReal(r, Key("bwdPacketSizeStd"), 1e-05);
  SetInt(r, Key("fwdPacketSizeMin"), 61);
  SetInt(r, Key("bwdPacketSizeMin"), 62);
  SetInt(r, Key("fwdPacketSizeMax"), 89);
  SetInt(r, Key("bwdPacketSizeMax"), -1);
  SetInt(r, Key("IATTotal"), 2'500'000'000);
  SetInt(r, Key("IATMean"), 131'000);
  SetInt(r, Key("IATStd"), 1'500);
  SetInt(r, Key("IATMin"), 999);
  SetInt(r, Key("IATMax"), 12'345'678);
  SetInt(r, Key("fwdIATTotal"), 60'000'000'000);
  SetInt(r, Key("bwdIATTotal"), 123'500'000'000);
  SetInt(r, Key("fwdIATMean"), 3'600'000'000'000);
  SetInt(r, Key("bwdIATMean"), -1'500'000);
  SetInt(r, Key("fwdIATStd"), 0);
  SetInt(r, Key("bwdIATStd"), 250'000);
  SetInt(r, Key("fwdIATMin"), 1'000);
  // This is 26 h 3 min 4 s plus 5 ns: hours do not roll over into days, and the fraction keeps all
  // nine digits.
  SetInt(r, Key("bwdIATMin"), 93'784'000'000'005);
  SetInt(r, Key("fwdIATMax"), 1'500'000'000);
  SetInt(r, Key("bwdIATMax"), 2'000'000);
  // Unix seconds times 1e9 give nanoseconds. The LL suffix keeps the product in 64 bits.
  SetInt(r, Key("flowStartTime"), 1680682830LL * 1'000'000'000);
  SetInt(r, Key("flowPrevTime"), 1680682830LL * 1'000'000'000 + 123'456'000);
  const std::vector<std::string> want = {
      "\"192.0.2.1--198.51.100.7--TCP--40000--443(https): Malicious 0.5\"",
      "\" \"",
      "\"Source IP: 192.0.2.1\"",
      "\"Dest IP: 198.51.100.7\"",
      "\"Protocol: TCP\"",
      "\"Source Port: 40000\"",
      "\"Dest Port: 443(https)\"",
      "\"Flow Duration: 2.5s\"",
      "\"Flow Length: 20\"",
      "\"Forward Flow Length: 12\"",
      "\"Backward Flow Length: 8\"",
      "\"Packet Size Total: 1500\"",
      "\"Packet Size Mean: 75\"",
      "\"Packet Size Std: 12.25\"",
      "\"Packet Size Min: 60\"",
      "\"Packet Size Max: 90\"",
      "\"Forward Packet Size Total: 900\"",
      "\"Backward Packet Size Total: 600\"",
      "\"Forward Packet Size Mean: 75\"",
      "\"Backward Packet Size Mean: 0.0001\"",
      "\"Forward Packet Size Std: 0.5\"",
      "\"Backward Packet Size Std: 1e-05\"",
      "\"Forward Packet Size Min: 61\"",
      "\"Backward Packet Size Min: 62\"",
      "\"Forward Packet Size Max: 89\"",
      "\"Backward Packet Size Max: -1\"",
      "\"IAT Total: 2.5s\"",
      "\"IAT Mean: 131µs\"",
      "\"IAT Std: 1.5µs\"",
      "\"IAT Min: 999ns\"",
      "\"IAT Max: 12.345678ms\"",
      "\"Forward IAT Total: 1m0s\"",
      "\"Backward IAT Total: 2m3.5s\"",
      "\"Forward IAT Mean: 1h0m0s\"",
      "\"Backward IAT Mean: -1.5ms\"",
      "\"Forward IAT Std: 0s\"",
      "\"Backward IAT Std: 250µs\"",
      "\"Forward IAT Min: 1µs\"",
      "\"Backward IAT Min: 26h3m4.000000005s\"",
      "\"Forward IAT Max: 1.5s\"",
      "\"Backward IAT Max: 2ms\"",
      "\"Flow Start Time: 2023-04-05 08:20:30 +0000 UTC\"",
      "\"Flow Latest Time: 2023-04-05 08:20:30.123456 +0000 UTC\"",
      "\"Flow Length Per Time(ms) : 0.008\"",
      "\"Forward Flow Length Per Time(ms) : 0.0048\"",
      "\"Backward Flow Length Per Time(ms) : 0.0032\"",
      "\"Packet Size Per Time(ms) : 0.6\"",
      "\"Forward Packet Size Per Time(ms) : 0.36\"",
      "\"Backward Packet Size Per Time(ms) : 0.24\"",
      "\" \"",
      "\" \"",
  };
  const std::vector<std::string> got = ReportMessages(r, {0.5, "Malicious"});
  // The loop below indexes got by the length of want, so a short report has to stop the test here.
  ASSERT_EQ(got.size(), 51u);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
}

struct RateRow {
  const char* name;
  int64_t durationNs;
  const char* line44;
  const char* line46;  // the backward count, 0 here
};

// The duration is cut to whole milliseconds before dividing: 1.999 ms counts as 1, giving 20 / 1 =
// 20. At 0.9 ms the divisor is 0, so 20 packets give +Inf and 0 packets give NaN.
TEST(FlowReport, RatesPerWholeMillisecond) {
  const RateRow rows[] = {
      {"0.9 ms", 900'000, "+Inf", "NaN"},
      {"1.999 ms", 1'999'000, "20", "0"},
      {"2.5 s", 2'500'000'000, "0.008", "0"},
      {"exactly 1 ms", 1'000'000, "20", "0"},
  };
  for (const RateRow& row : rows) {
    SCOPED_TRACE(row.name);
    ml::ReportRow r;
    FillFlow(r);
    SetInt(r, Key("bwdFlowLength"), 0);
    SetInt(r, Key("flowDuration"), row.durationNs);
    const auto got = ReportMessages(r, {0.5, "Malicious"});
    ASSERT_EQ(got.size(), 51u);
    EXPECT_EQ(got[43], "\"Flow Length Per Time(ms) : " + std::string(row.line44) + "\"");
    EXPECT_EQ(got[45], "\"Backward Flow Length Per Time(ms) : " + std::string(row.line46) + "\"");
  }
}

TEST(FlowReport, FirstLineShowsEveryDigitOfTheProbability) {
  ml::ReportRow r;
  FillFlow(r);
  // Small values switch to exponent form below 0.0001, and long ones keep all their digits, here
  // sixteen.
  struct {
    double p;
    const char* yPred;
    const char* line;
  } rows[] = {
      {0.0000321, "Benign", "\"192.0.2.1--198.51.100.7--TCP--40000--443(https): Benign 3.21e-05\""},
      {0.0001, "Benign", "\"192.0.2.1--198.51.100.7--TCP--40000--443(https): Benign 0.0001\""},
      {0.7310585786300049, "Malicious",
       "\"192.0.2.1--198.51.100.7--TCP--40000--443(https): Malicious 0.7310585786300049\""},
  };
  for (const auto& row : rows) {
    const auto got = ReportMessages(r, {row.p, row.yPred});
    ASSERT_EQ(got.size(), 51u);
    EXPECT_EQ(got[0], row.line);
  }
}

}  // namespace
