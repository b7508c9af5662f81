// What the classifier's tests reach beyond classifier.h: the reading of a parameter file word
// by word and the steps of a classification.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/ml/classifier.h"

namespace ml {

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

// (x[k] - mu[k]) / std[k] for every k, unguarded. A mean or deviation missing from a short
// list counts as NaN, so that nothing is ever read past the end of a list.
Features StdScaler(const Features& x, std::span<const double> mu, std::span<const double> sd);

// 0 + w[1]x[1] + ... + w[n]x[n], then + intercept, each step rounded on its own. A missing
// weight counts as NaN.
double NetInput(std::span<const double> w, double intercept, std::span<const double> x);

double Sigmoid(double z);               // 1 / (1 + exp(-z))
int BinaryClassifier(double z);         // 1 when z >= 0.5, else 0 (NaN gives 0)
std::string_view GetCategory(int num);  // "Malicious" for 1, "Benign" for 0

}  // namespace ml
