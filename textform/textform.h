// Text forms of the values that appear in log messages: integers, reals, durations,
// timestamps, booleans; and the fixed six-decimal form of the statistics file.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace textform {

// A signed count of nanoseconds, as a value of its own so that it prints as a duration
// ("1.5ms") and not as an integer.
struct Duration {
  int64_t ns = 0;
};

// A capture time: nanoseconds since the Unix epoch, shown in the process's local time zone.
// The zero time (the first instant of year 1, UTC) is held as a sentinel value.
struct Timestamp {
  static constexpr int64_t kZeroNs = std::numeric_limits<int64_t>::min();
  int64_t ns = kZeroNs;

  bool IsZero() const { return ns == kZeroNs; }
  friend bool operator==(Timestamp, Timestamp) = default;
};

inline constexpr Timestamp kZeroTime{};

// a - b in nanoseconds. The zero time counts as the first instant of year 1; results
// beyond the 64-bit range saturate at its ends.
int64_t Sub(Timestamp a, Timestamp b);

// Each Append* adds the text form to the end of out.
void AppendInt(std::string& out, int64_t v);
void AppendReal(std::string& out, double v);        // shortest round-trip digits, 1e+06, +Inf, NaN
void AppendDuration(std::string& out, int64_t ns);  // 0s, 999ns, 1.5µs, 12.345678ms, 2m3.5s
void AppendTimestamp(std::string& out, Timestamp t);  // 2023-04-05 10:20:30.123456 +0200 CEST
void AppendBool(std::string& out, bool v);            // true, false
void AppendFixed6(std::string& out, double v);        // 0.666667, -1.250000 (locale independent)

// Convenience forms returning a new text.
std::string Int(int64_t v);
std::string Real(double v);
std::string DurationText(int64_t ns);
std::string TimestampText(Timestamp t);
std::string Fixed6(double v);

}  // namespace textform
