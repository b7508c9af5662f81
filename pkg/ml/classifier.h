// The logistic flow classifier: its parameter files, the model operations and the report
// of a classified flow.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "pkg/common/flowRecord.h"
#include "pkg/slots/slots.h"

namespace ml {

// The parameter files, relative to the working directory, in the order they are read.
inline constexpr const char* kWeightsPath = "ml/parameters/weights.txt";
inline constexpr const char* kInterceptPath = "ml/parameters/intercept.txt";
inline constexpr const char* kMeanPath = "ml/parameters/mean.txt";
inline constexpr const char* kStdPath = "ml/parameters/std.txt";

// A word of a parameter file that is longer than this, counting the white-space character
// that ends it, ends the reading of its file.
inline constexpr size_t kMaxWordBytes = 65536;

// The model, fixed for the run: the numbers of weights.txt, mean.txt and std.txt up to the
// 39 the classifier uses (each single precision widened to double) and the first number of
// intercept.txt. Reading a file stops at the last number used: the rest cannot change the
// model, and a file of a billion numbers would otherwise be read and held in full.
struct Model {
  std::vector<double> wt;
  std::vector<double> meanScale;
  std::vector<double> stdScale;
  double intercept = 0;
  size_t interceptCount = 0;  // numbers read from intercept.txt (0 or 1); intercept is 0 when none
};

// Reads the four files in the order weights, intercept, mean, std.
Model ModelParameters();

// Nothing when the model can classify (39 weights, means and deviations, one intercept);
// otherwise the text naming each short file and how many numbers it holds.
std::optional<std::string> IncompleteModelText(const Model& m);

// A flow's feature vector: the statistics of slots::kStatisticSlots, then the counts of
// slots::kRateSlots per nanosecond of its duration.
using Features = std::array<double, slots::kNumFeatures>;

struct Verdict {
  double p = 0;
  std::string_view yPred;
};

// Classifies the flow whose feature vector (FeatureVectorOf) is x.
Verdict Classify(const Model& m, const Features& x);

// What a flow's report and its feature vector read from its record, as plain values: the
// five identity texts (slots 0 to 4) and the values of the labelled slots 5 to 40, each in
// its slot's kind. A checkpoint hands these on instead of the live record, which goes on
// changing.
struct ReportRow {
  static constexpr int kFirstValueSlot = 5;
  static constexpr int kNumValues = slots::kNumLabels - kFirstValueSlot;
  std::array<std::string_view, 5> texts;  // views of the caller's texts
  std::array<common::FlowValue, kNumValues> values;

  int64_t Integer(int slot) const { return values[slot - kFirstValueSlot].integer; }
  double Real(int slot) const { return values[slot - kFirstValueSlot].real; }
};

// The row of a complete record with the flow's five identity texts (which it views).
ReportRow ReportRowOf(const common::FlowRecord& r, std::span<const std::string_view, 5> texts);

// The feature vector of the row's flow. The rates are unguarded: a zero duration gives +Inf,
// or NaN for a zero count.
Features FeatureVectorOf(const ReportRow& row);

// Logs the 51 report lines of a classified flow: "<key>: <yPred> <p>", a blank line, the 41
// labelled slots, the six millisecond rates and two blank lines.
void LogFlowReport(logger::Batch& batch, std::string_view key, const ReportRow& row,
                   const Verdict& v);

}  // namespace ml
