// The front door's flows.csv and flows.jsonl, written from the padding tool's table in columns
// (flowsTable::WriteColumns) and each flow's verdict columns, without a text per field in the
// caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flowsWriter {

// The table in columns, as read back: the texts are views into the file's bytes.
struct Columns {
  std::string bytes;  // the whole file
  size_t rows = 0;
  std::vector<std::string> names;  // in the file's order
  // Per column (the file's order): where its data starts in bytes, and its width (texts) or 0
  // (64-bit numbers).
  std::vector<size_t> at;
  std::vector<size_t> width;

  // The column called name, or -1.
  int Index(std::string_view name) const;
  // Row r of a text column: its text without the padding.
  std::string_view Text(int column, size_t r) const;
  int64_t Number(int column, size_t r) const;
};

// Reads a file of flowsTable::WriteColumns; an error text naming the file on failure.
std::optional<std::string> ReadColumns(const std::string& path, Columns& out);

// One line per flow, in the table's order: flow_label,flow_probability,finding,label (the
// texts of flows.csv's verdict columns). The views point into text.
struct Verdicts {
  std::string text;
  std::vector<std::string_view> lines;  // without their line feeds
};
std::optional<std::string> ReadVerdicts(const std::string& path, Verdicts& out);

// flows.csv's line of row r (the padding tool's CSV row, then ",", the verdict line, "\n").
void AppendCsvRow(std::string& out, const Columns& c, size_t r, std::string_view verdicts);
// flows.jsonl's line of row r: the table's columns (numbers as numbers, ISO times), then the
// verdicts (null for a flow not judged, a probability that is not a finite number, no finding).
void AppendJsonRow(std::string& out, const Columns& c, size_t r, std::string_view verdicts);
// A JSON string of text (UTF-8): the escapes of a JSON writer that keeps to ASCII.
void AppendJsonString(std::string& out, std::string_view text);

// Writes flows.csv (csvPath) and flows.jsonl (jsonPath), each through a new file renamed into
// place once whole, on two threads; an error text naming the file on failure. The verdicts
// must have one line per row.
std::optional<std::string> Write(const Columns& c, const Verdicts& v, const std::string& csvPath,
                                 const std::string& jsonPath);

}  // namespace flowsWriter
