// Text forms of the values that appear in log messages: integers, reals, durations,
// timestamps, booleans; and the fixed six-decimal form of the statistics file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "timepoint/timepoint.h"

namespace textform {

// Each Append* adds the text form to the end of out.
void AppendInt(std::string& out, int64_t v);
void AppendReal(std::string& out, double v);        // shortest round-trip digits, 1e+06, +Inf, NaN
void AppendDuration(std::string& out, int64_t ns);  // 0s, 999ns, 1.5µs, 12.345678ms, 2m3.5s
void AppendTimestamp(std::string& out,
                     timepoint::Timestamp t);   // 2023-04-05 10:20:30.123456 +0200 CEST
void AppendBool(std::string& out, bool v);      // true, false
void AppendFixed6(std::string& out, double v);  // 0.666667, -1.250000 (locale independent)

// The most bytes of a six-decimal form: the largest double has 309 integer digits.
inline constexpr size_t kMaxFixed6Bytes = 1 + 309 + 7;
// Writes the six-decimal form of v at p (room for kMaxFixed6Bytes); returns its end.
char* PutFixed6(char* p, double v);

// Convenience forms returning a new text.
std::string Int(int64_t v);
std::string Real(double v);
std::string DurationText(int64_t ns);
std::string TimestampText(timepoint::Timestamp t);
std::string Fixed6(double v);

}  // namespace textform
