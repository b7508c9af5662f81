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
#include "pkg/common/flowFields.h"
#include "pkg/common/flowRecord.h"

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

// Converts one whole word to the nearest single-precision value (ties to even). Accepted:
// decimal numbers with optional sign, point and exponent; 0x/0X hexadecimal mantissas with
// a mandatory p/P binary exponent; single underscores between digits (or after the 0x
// prefix); inf and infinity with optional sign, nan without sign, in any letter case.
// Magnitudes that round beyond the largest finite value give nothing; tiny ones become
// zero or subnormal.
std::optional<float> ParseParameterWord(std::string_view word);

// Reads the words of an open descriptor and appends every one that converts, until out
// holds limit numbers. An overlong word or a read error ends the reading silently, keeping
// what was read before.
void ReadParameterWords(int fd, std::vector<double>& out, size_t limit = SIZE_MAX);

// Reads one parameter file, up to limit numbers; an open failure is logged at info level
// ("open <path>: <reason>") and gives an empty list. The open never blocks, and anything
// but a regular file (a directory, a FIFO, a device) gives an empty list without a message.
std::vector<double> ReadParameterFile(const char* path, size_t limit = SIZE_MAX);

// Reads the four files in the order weights, intercept, mean, std.
Model ModelParameters();

// Nothing when the model can classify (39 weights, means and deviations, one intercept);
// otherwise the text naming each short file and how many numbers it holds.
std::optional<std::string> IncompleteModelText(const Model& m);

using Features = std::array<double, common::kNumFeatures>;

// (x[k] - mu[k]) / std[k] for every k, unguarded. A mean or deviation missing from a short
// list counts as NaN, so that nothing is ever read past the end of a list.
Features StdScaler(const Features& x, std::span<const double> mu, std::span<const double> sd);

// 0 + w[1]x[1] + ... + w[n]x[n], then + intercept, each step rounded on its own. A missing
// weight counts as NaN.
double NetInput(std::span<const double> w, double intercept, std::span<const double> x);

double Sigmoid(double z);           // 1 / (1 + exp(-z))
int BinaryClassifier(double z);     // 1 when z >= 0.5, else 0 (NaN gives 0)
std::string_view GetCategory(int num);  // "Malicious" for 1, "Benign" for 0

struct Verdict {
  double p = 0;
  std::string_view yPred;
};

// Classifies the flow whose feature vector (common::FeatureVector) is x.
Verdict Classify(const Model& m, const Features& x);

// The flow's rate per whole millisecond of its duration for an integer slot, unguarded
// (a duration under 1 ms gives +Inf, or NaN for a count of 0).
double RatePerMs(const common::FlowRecord& r, int slot);

// Logs the 51 report lines of a classified flow: "<key>: <yPred> <p>", a blank line, the 41
// labelled slots, the six millisecond rates and two blank lines. scratch is reused for the
// messages.
void LogFlowReport(logger::Batch& batch, std::string_view key, const common::FlowRecord& r,
                   const Verdict& v, std::string& scratch);

}  // namespace ml
