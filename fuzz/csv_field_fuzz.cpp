// libFuzzer target for the quoting of the statistics file's fields. The input is a row of
// fields of any bytes. Every field must be quoted exactly when the plain rule says so, in
// exactly the plain form, and the row joined with commas must read back, with a plain
// reader of quoted fields, as the very fields it was made of.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzzCheck.h"
#include "pkg/statsFile/internal.h"
#include "pkg/statsFile/statsFile.h"

namespace {

using fuzzcheck::Check;

// The white-space characters a field may not start with unquoted, in UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

PLAIN bool PlainNeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\." || f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  for (std::string_view ws : kWhiteSpace) {
    if (f.substr(0, ws.size()) == ws) return true;
  }
  return false;
}

PLAIN std::string PlainField(std::string_view f) {
  if (!PlainNeedsQuotes(f)) return std::string(f);
  std::string out = "\"";
  for (char c : f) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

// Reads one line of comma-separated fields, quoted ones with doubled inner quotes; false
// when the text is not exactly one such line ending in a line feed.
PLAIN bool ReadRow(std::string_view text, std::vector<std::string>& fields) {
  size_t i = 0;
  for (;;) {
    std::string field;
    if (i < text.size() && text[i] == '"') {
      ++i;
      for (;;) {
        if (i >= text.size()) return false;
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field.push_back(text[i++]);
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\n') {
        if (text[i] == '"' || text[i] == '\r') return false;  // only inside quotes
        field.push_back(text[i++]);
      }
    }
    fields.push_back(std::move(field));
    if (i >= text.size()) return false;
    if (text[i] == '\n') return i + 1 == text.size();
    if (text[i] != ',') return false;
    ++i;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> fields;
  while (in.remaining_bytes() > 0 && fields.size() < 64) {
    fields.push_back(in.ConsumeRandomLengthString(512));
  }
  if (fields.empty()) fields.emplace_back();

  std::string row;
  for (size_t k = 0; k < fields.size(); ++k) {
    const std::string& f = fields[k];
    Check(statsFile::FieldNeedsQuotes(f) == PlainNeedsQuotes(f), "quoted exactly when needed");
    std::string one;
    statsFile::AppendField(one, f);
    Check(one == PlainField(f), "field in its plain quoted form");
    if (k > 0) row.push_back(',');
    const size_t before = row.size();
    statsFile::AppendField(row, f);
    Check(row.compare(before, std::string::npos, one) == 0, "appended after what is there");
  }
  row.push_back('\n');

  std::vector<std::string> back;
  Check(ReadRow(row, back), "the row reads back as one line");
  Check(back == fields, "the row reads back as its fields");
  return 0;
}
