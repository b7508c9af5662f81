// The flow statistics file: a header of 39 names and a line per selected flow (its key, its
// five identity texts and the first 33 numbers of its feature vector), rewritten at every
// checkpoint.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/slots/slots.h"

namespace statsFile {

inline constexpr size_t kBufferBytes = 4096;
inline constexpr int kNumColumns = slots::kNumColumns;
// The texts of a line (the key and the five identity texts) and its numbers.
inline constexpr int kNumTextColumns = 1 + slots::kNumTexts;
inline constexpr int kNumNumberColumns = kNumColumns - kNumTextColumns;

// The line of one saved flow: its key text, its five identity texts (source and destination
// address, protocol, source and destination port) and its statistics, the first numbers of
// its feature vector. Views of the caller's texts and numbers.
struct StatsRow {
  std::string_view key;
  std::array<std::string_view, 5> texts;
  std::span<const double, kNumNumberColumns> numbers;
};

// A failed file operation: the fatal line's message and the operation's error text.
struct SaveError {
  std::string message;  // "Cannot create file" or "Cannot write to file"
  std::string error;    // "open <path>: <reason>", "write <path>: <reason>", ...
};

// Writes name + ".csv" completely. The rows go to a new file beside the old one, which is
// renamed over it only when it is complete and closed: a failure leaves the old file as it
// was and removes the new one.
std::optional<SaveError> WriteStatsFile(std::span<const StatsRow> rows, std::string_view name);

// The rows of a rewrite one at a time: the line of row i, its views valid until the next
// call. Asked for each row in order, once per written copy of the file.
using RowSource = std::function<StatsRow(size_t i)>;

// WriteStatsFile for count rows from a source.
std::optional<SaveError> WriteStatsFile(size_t count, const RowSource& rowAt,
                                        std::string_view name);

}  // namespace statsFile
