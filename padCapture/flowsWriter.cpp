/*
 * Turns a flows table in columns and one verdict line per flow into a CSV file and a JSON-lines
 * file. ReadColumns and ReadVerdicts each load a whole file and keep offsets or views into it;
 * Write then checks that the two fit together before it opens an output. Both outputs are made row
 * by row through EachField, which fixes the order of the fields and leaves their spelling to
 * callbacks. The two writers run at once over the same tables, which they only read; the column
 * layout and the time texts are cached per thread.
 */
#include "padCapture/flowsWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "padCapture/flowsTable.h"
#include "textform/textform.h"

namespace flowsWriter {

namespace {

// Appends to out, so a caller passes an empty string. The size from fstat only reserves room; the
// loop reads until read gives 0.
std::optional<std::string> ReadWhole(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return flowsTable::ErrorText("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close may change errno, so the cause of the failed read is taken first.
      const int err = errno;
      ::close(fd);
      return flowsTable::ErrorText("read", path, err);
    }
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  return std::nullopt;
}

// The four fields of a verdict line.
struct VerdictFields {
  std::string_view flowLabel, probability, finding, label;
};
// Cuts at the first three commas and leaves the rest, commas included, to label: 1,0.93,7,a,b
// gives 1, 0.93, 7 and "a,b". With fewer commas, npos is clipped to the line's end and the
// remaining fields come out empty.
VerdictFields Split(std::string_view line) {
  VerdictFields v;
  std::string_view* parts[] = {&v.flowLabel, &v.probability, &v.finding, &v.label};
  for (int i = 0; i < 3; ++i) {
    const size_t comma = std::min(line.find(','), line.size());
    *parts[i] = line.substr(0, comma);
    line.remove_prefix(std::min(comma + 1, line.size()));
  }
  v.label = line;
  return v;
}

// Whether a probability text is a finite number (what a JSON number can hold).
bool FiniteNumber(std::string_view text) {
  // strtod needs a terminated text, which a view is not, hence the bounded copy. The whole text
  // must be used up: 0.5x stops at the x and is refused, and isfinite turns away nan and inf.
  if (text.empty() || text.size() > 64) return false;
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  char* end = nullptr;
  const double v = std::strtod(buf, &end);
  return end == buf + text.size() && std::isfinite(v);
}

void AppendHex4(std::string& out, uint32_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int s = 12; s >= 0; s -= 4) out.push_back(kHex[(v >> s) & 0xf]);
}

// The next code point of UTF-8 text at i (advanced); a byte that starts no sequence stands
// for itself.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits tell the length: 110 two bytes, 1110 three, 11110 four. A sequence
  // that would run past the end of the text also falls back to its single byte, so s[i + k] stays
  // inside.
  const int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (n == 1 || i + n > s.size()) {
    ++i;
    return b;
  }
  // Keeps the lead byte's own bits, then adds six per following byte: C3 A9 gives 3, then 3 << 6 |
  // 0x29 = 0xE9.
  uint32_t cp = b & (0x7f >> n);
  for (int k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += n;
  return cp;
}

// ISO 8601 times as flowsTable::AppendIsoTime writes them; the date and clock of the last
// second asked for are kept (a flow's times are mostly near the previous flow's).
class IsoTimes {
 public:
  void Append(std::string& out, int64_t ns) {
    int64_t sec = ns / 1000000000;
    int64_t frac = ns % 1000000000;
    // Division rounds towards zero, so a time before the epoch leaves a negative fraction: -1 ns
    // becomes second -1 and fraction 999999999.
    if (frac < 0) {
      frac += 1000000000;
      --sec;
    }
    if (!cached_ || sec != second_) {
      prefix_.clear();
      flowsTable::AppendIsoTime(prefix_, sec * 1000000000);
      prefix_.resize(prefix_.size() - 11);  // ".000000000Z"
      second_ = sec;
      cached_ = true;
    }
    out.append(prefix_);
    char digits[11] = {'.', 0, 0, 0, 0, 0, 0, 0, 0, 0, 'Z'};
    for (int i = 9; i >= 1; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
    out.append(digits, sizeof digits);
  }

 private:
  bool cached_ = false;
  int64_t second_ = 0;
  std::string prefix_;
};

// The row's column values in the table's CSV order are found by name once.
struct Layout {
  int key, src, dst, protocol, clientIp;
  std::vector<int> numbers;  // src_port ... handshake, in the CSV's order (times apart)
  int firstNs, lastNs;
};

}  // namespace

int Columns::Index(std::string_view name) const {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// strnlen is bounded by the width because a text as wide as its column has no NUL after it. The
// view points into bytes and lasts only as long as they do.
std::string_view Columns::Text(int column, size_t r) const {
  const size_t w = width[column];
  const char* p = bytes.data() + at[column] + r * w;
  return std::string_view(p, strnlen(p, w));
}

// Put together from the highest byte down, so neither the host's byte order nor alignment matters:
// bytes 02 01 and six zeros give 258.
int64_t Columns::Number(int column, size_t r) const {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at[column] + r * 8);
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = u << 8 | p[i];
  return static_cast<int64_t>(u);
}

// out must come in empty, as the bytes and the columns are appended to it. No value is read here:
// the head only yields each column's start and width.
std::optional<std::string> ReadColumns(const std::string& path, Columns& out) {
  if (auto e = ReadWhole(path, out.bytes)) return e;
  const std::string_view all = out.bytes;
  const auto bad = [&path] { return path + ": not a flows table in columns"; };
  size_t pos = 0;
  auto line = [&](std::string_view& l) {
    const size_t nl = all.find('\n', pos);
    if (nl == std::string_view::npos) return false;
    l = all.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  std::string_view l;
  if (!line(l) || l != flowsTable::kColumnsMagic) return bad();
  if (!line(l) || l.substr(0, 5) != "rows ") return bad();
  out.rows = std::strtoull(std::string(l.substr(5)).c_str(), nullptr, 10);
  std::vector<std::pair<std::string, size_t>> kinds;
  // Ends at the empty line that closes the head. If the text runs out first, line leaves l at the
  // last non-empty line, which the check after the loop refuses.
  while (line(l) && !l.empty()) {
    const size_t blank = l.find(' ');
    if (blank == std::string_view::npos) return bad();
    const std::string_view kind = l.substr(blank + 1);
    size_t w = 0;
    if (kind == "<i8") {
      w = 0;
    } else if (kind.size() > 1 && kind[0] == 'S') {
      w = std::strtoull(std::string(kind.substr(1)).c_str(), nullptr, 10);
      // A width of 0 marks a number column, so a text column cannot have it.
      if (w == 0) return bad();
    } else {
      return bad();
    }
    kinds.emplace_back(std::string(l.substr(0, blank)), w);
  }
  if (!l.empty()) return bad();
  // Columns lie back to back: with 3 rows, an S5 column and an <i8 one start at pos and pos + 15
  // and end at pos + 39. In a shorter file Text and Number would read past bytes, so the end must
  // match exactly.
  size_t at = pos;
  for (const auto& [name, w] : kinds) {
    out.names.push_back(name);
    out.at.push_back(at);
    out.width.push_back(w);
    at += out.rows * (w == 0 ? 8 : w);
  }
  if (at != all.size()) return path + ": not a flows table in columns (cut short or too long)";
  return std::nullopt;
}

std::optional<std::string> ReadVerdicts(const std::string& path, Verdicts& out) {
  if (auto e = ReadWhole(path, out.text)) return e;
  std::string_view all = out.text;
  while (!all.empty()) {
    const size_t nl = all.find('\n');
    if (nl == std::string_view::npos) return path + ": the last line has no line feed";
    // Views into out.text, which must not change or move from now on. An empty file gives no lines
    // and no error.
    out.lines.push_back(all.substr(0, nl));
    all.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

namespace {

// Looks the columns up once per thread and table, not once per row. The cache goes by the table's
// address alone, so a Columns must be complete before its first use here and keep its columns
// afterwards. Being thread_local, it needs no lock between the two writers.
const Layout* LayoutOf(const Columns& c) {
  thread_local const Columns* of = nullptr;
  thread_local Layout layout;
  if (of != &c) {
    layout.key = c.Index("flow");
    layout.src = c.Index("src_ip");
    layout.dst = c.Index("dst_ip");
    layout.protocol = c.Index("protocol");
    layout.clientIp = c.Index("client_ip");
    layout.firstNs = c.Index("first_ns");
    layout.lastNs = c.Index("last_ns");
    layout.numbers.clear();
    for (size_t i = 0; i < c.names.size(); ++i) {
      if (c.width[i] == 0) layout.numbers.push_back(static_cast<int>(i));
    }
    of = &c;
  }
  return &layout;
}

// The CSV's columns: the key, the addresses, the protocol, the ports, the client, the counts,
// the ISO times after payload_bytes' two sides, then the rest of the numbers.
template <typename Text, typename Number, typename Time>
void EachField(const Columns& c, size_t r, Text text, Number number, Time time) {
  const Layout& l = *LayoutOf(c);
  text("flow", c.Text(l.key, r), true);
  text("src_ip", c.Text(l.src, r), false);
  text("dst_ip", c.Text(l.dst, r), false);
  text("protocol", c.Text(l.protocol, r), false);
  // k runs on through all three loops, so each number column is given once, with the client and
  // the ISO times slipped in between.
  size_t k = 0;
  for (; k < 2; ++k) number(c.names[l.numbers[k]], c.Number(l.numbers[k], r));
  text("client_ip", c.Text(l.clientIp, r), false);
  // This loop has no bound of its own: first_ns has to be among the number columns.
  for (; c.names[l.numbers[k]] != "first_ns"; ++k) {
    number(c.names[l.numbers[k]], c.Number(l.numbers[k], r));
  }
  time("first_time", c.Number(l.firstNs, r));
  time("last_time", c.Number(l.lastNs, r));
  for (; k < l.numbers.size(); ++k) number(c.names[l.numbers[k]], c.Number(l.numbers[k], r));
}

}  // namespace

void AppendCsvRow(std::string& out, const Columns& c, size_t r, std::string_view verdicts) {
  EachField(
      c, r,
      [&out](std::string_view, std::string_view t, bool key) {
        // key is true for the flow column alone. The other texts go out as they stand, so a comma
        // in one would shift the fields after it.
        if (key) {
          flowsTable::AppendQuoted(out, t);
        } else {
          out.append(t);
        }
        out.push_back(',');
      },
      [&out](std::string_view, int64_t v) {
        textform::AppendInt(out, v);
        out.push_back(',');
      },
      [&out](std::string_view, int64_t ns) {
        thread_local IsoTimes times;
        times.Append(out, ns);
        out.push_back(',');
      });
  // the last number (handshake) has its comma already: the verdicts follow it
  out.append(verdicts);
  out.push_back('\n');
}

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const uint32_t cp = NextCodePoint(text, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (cp >= 0x20 && cp < 0x7f) {
          out.push_back(static_cast<char>(cp));
        } else if (cp < 0x10000) {  // controls, DEL and the rest of the first plane
          AppendHex4(out, cp);
        } else {
          // Past the first plane JSON needs a surrogate pair: U+1F600 leaves 0xF600, whose top
          // bits 0x3D give d83d and whose low ten bits 0x200 give de00.
          const uint32_t v = cp - 0x10000;
          AppendHex4(out, 0xd800 | (v >> 10));
          AppendHex4(out, 0xdc00 | (v & 0x3ff));
        }
    }
  }
  out.push_back('"');
}

void AppendJsonRow(std::string& out, const Columns& c, size_t r, std::string_view verdicts) {
  char sep = '{';
  const auto name = [&out, &sep](std::string_view n) {
    out.push_back(sep);
    if (sep == ',') out.push_back(' ');
    sep = ',';
    out.push_back('"');
    out.append(n);
    out += "\": ";
  };
  EachField(
      c, r,
      [&](std::string_view n, std::string_view t, bool key) {
        name(n);
        if (key) {
          AppendJsonString(out, t);
        } else {
          out.push_back('"');
          out.append(t);
          out.push_back('"');
        }
      },
      [&](std::string_view n, int64_t v) {
        name(n);
        textform::AppendInt(out, v);
      },
      [&](std::string_view n, int64_t ns) {
        thread_local IsoTimes times;
        name(n);
        out.push_back('"');
        times.Append(out, ns);
        out.push_back('"');
      });
  const VerdictFields v = Split(verdicts);
  name("flow_label");
  if (v.flowLabel.empty()) {
    out += "null";
  } else {
    out.push_back('"');
    out.append(v.flowLabel);
    out.push_back('"');
  }
  name("flow_probability");
  out.append(FiniteNumber(v.probability) ? v.probability : "null");
  name("finding");
  // finding goes in without quotes, so its text must be a JSON value already.
  out.append(v.finding.empty() ? "null" : v.finding);
  name("label");
  out.push_back('"');
  out.append(v.label);
  out += "\"}\n";
}

namespace {

template <typename Row>
std::optional<std::string> WriteRows(const std::string& path, std::string_view header, size_t rows,
                                     Row row) {
  return flowsTable::WriteThrough(path, [&](int fd) {
    flowsTable::BlockWriter out(fd);
    out.Block().append(header);
    // Flush is asked before each row, so a failed write ends the loop; Flush(true) writes what is
    // left and tells WriteThrough whether the new file is complete.
    for (size_t r = 0; r < rows && out.Flush(); ++r) row(out.Block(), r);
    return out.Flush(true);
  });
}

}  // namespace

std::optional<std::string> Write(const Columns& c, const Verdicts& v, const std::string& csvPath,
                                 const std::string& jsonPath) {
  if (v.lines.size() != c.rows) {
    return "the verdicts have " + std::to_string(v.lines.size()) + " lines for " +
           std::to_string(c.rows) + " flows";
  }
  const Layout& layout = *LayoutOf(c);
  // A missing column would make EachField index with -1, and its first loop takes two numbers
  // without asking.
  if (layout.key < 0 || layout.src < 0 || layout.dst < 0 || layout.protocol < 0 ||
      layout.clientIp < 0 || layout.firstNs < 0 || layout.lastNs < 0 || layout.numbers.size() < 3) {
    return "the flows table in columns lacks a column";
  }
  std::string header(flowsTable::Header());
  header.pop_back();
  header += ",flow_label,flow_probability,finding,label\n";
  std::optional<std::string> jsonError;
  // The thread borrows c, v and jsonError from this call, which therefore has to join it before
  // returning. jsonError is read only after that, so it needs no lock.
  std::thread json([&] {
    jsonError = WriteRows(jsonPath, "", c.rows, [&](std::string& out, size_t r) {
      AppendJsonRow(out, c, r, v.lines[r]);
    });
  });
  auto csvError = WriteRows(csvPath, header, c.rows, [&](std::string& out, size_t r) {
    AppendCsvRow(out, c, r, v.lines[r]);
  });
  json.join();
  // The CSV's error wins when both fail. Each file is renamed on its own, so one can be in place
  // although the other failed.
  return csvError ? csvError : jsonError;
}

}  // namespace flowsWriter
