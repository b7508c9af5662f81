#include "pkg/fileProcess/fileProcess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <ctime>

#include "logger/logger.h"
#include "pkg/common/flowFields.h"
#include "pkg/common/osError.h"
#include "pkg/common/whiteSpace.h"
#include "textform/textform.h"

namespace fileProcess {

const std::array<std::string_view, kNumColumns> kHeader = {
    "fiveTuple",          "srcIP",              "dstIP",             "protocol",
    "srcPort",            "dstPort",            "flowDuration",      "flowLength",
    "fwdFlowLength",      "bwdFlowLength",      "packetSizeTotal",   "packetSizeMean",
    "packetSizeStd",      "packetSizeMin",      "packetSizeMax",     "fwdPacketSizeTotal",
    "bwdPacketSizeTotal", "fwdPacketSizeMean",  "bwdPacketSizeMean", "fwdPacketSizeStd",
    "bwdPacketSizeStd",   "fwdPacketSizeMin",   "bwdPacketSizeMin",  "fwdPacketSizeMax",
    "bwdPacketSizeMax",   "IATMean",            "IATStd",            "IATMin",
    "IATMax",             "fwdIATTotal",        "bwdIATTotal",       "fwdIATMean",
    "bwdIATMean",         "fwdIATStd",          "bwdIATStd",         "fwdIATMin",
    "bwdIATMin",          "fwdIATMax",          "bwdIATMax",
};

namespace {

// The six-decimal form of a number. Whole numbers within 2^53 (counts, sizes, nanoseconds:
// most of a row) are their digits and six zeros, the very text of the general form, which
// is kept for the rest (fractions, larger magnitudes, negative zero).
void AppendNumber(std::string& out, double v) {
  constexpr double kExactInts = 9007199254740992.0;  // 2^53
  if (v >= -kExactInts && v <= kExactInts && v == static_cast<double>(static_cast<int64_t>(v)) &&
      !(v == 0 && std::signbit(v))) {
    textform::AppendInt(out, static_cast<int64_t>(v));
    out.append(".000000");
    return;
  }
  textform::AppendFixed6(out, v);
}

}  // namespace

std::vector<std::string> ModifyArrTypeFileSave(std::span<const RowValue> row) {
  std::vector<std::string> out;
  out.reserve(row.size());
  for (const RowValue& v : row) {
    if (const auto* text = std::get_if<std::string_view>(&v)) {
      out.emplace_back(*text);
    } else {
      std::string number;
      AppendNumber(number, std::get<double>(v));
      out.push_back(std::move(number));
    }
  }
  return out;
}

bool FieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  for (char c : field) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return common::StartsWithWhiteSpace(field);
}

void AppendField(std::string& out, std::string_view field) {
  if (!FieldNeedsQuotes(field)) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

namespace {

// Writes all of data, going on after short writes; false with errno set on a failure.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The 4096-byte output buffer in front of the file: the file receives full blocks, and the
// rest at the final flush. After a failed write nothing more is written.
class BlockWriter {
 public:
  explicit BlockWriter(int fd) : fd_(fd) {}

  bool Append(std::string_view s) {
    while (!s.empty()) {
      if (failed_) return false;
      const size_t n = std::min(s.size(), kBufferBytes - used_);
      std::memcpy(buf_ + used_, s.data(), n);
      used_ += n;
      s.remove_prefix(n);
      if (used_ == kBufferBytes) WriteBuffered();
    }
    return !failed_;
  }

  bool Flush() {
    if (!failed_ && used_ > 0) WriteBuffered();
    return !failed_;
  }

  int Errno() const { return errno_; }

 private:
  void WriteBuffered() {
    if (!WriteAll(fd_, buf_, used_)) {
      failed_ = true;
      errno_ = errno;
    }
    used_ = 0;
  }

  int fd_;
  bool failed_ = false;
  int errno_ = 0;
  size_t used_ = 0;
  char buf_[kBufferBytes];
};

void AppendLine(std::string& row, std::span<const std::string_view> fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) row.push_back(',');
    AppendField(row, fields[i]);
  }
  row.push_back('\n');
}

// One flow's line: the key, the identity texts and features 1 to 33.
void AppendFlowLine(std::string& row, const SavedFlow& flow) {
  const common::FlowFeatures f = common::FlowData(*flow.record);
  const std::string_view texts[] = {flow.key, f.SrcIP, f.DstIP, f.Protocol, f.SrcPort, f.DstPort};
  for (size_t i = 0; i < std::size(texts); ++i) {
    if (i != 0) row.push_back(',');
    AppendField(row, texts[i]);
  }
  const auto numbers = common::FeatureVector(f);
  for (int k = 0; k < common::kNumStatFeatures; ++k) {
    row.push_back(',');
    AppendNumber(row, numbers[k]);  // digits, sign and point: never quoted
  }
  row.push_back('\n');
}

// Creates a new file beside path: "<path>.tmp-XXXXXX", mode 0666 less the umask.
int CreateSibling(const std::string& path, std::string& tmpPath) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static uint64_t counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t x = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 20) ^
                 (static_cast<uint64_t>(::getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15ULL);
    tmpPath = path + ".tmp-";
    for (int i = 0; i < 6; ++i) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      tmpPath.push_back(kChars[(x >> 33) % (sizeof kChars - 1)]);
    }
    int fd;
    do {
      fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::optional<SaveError> WriteStatsFile(std::span<const SavedFlow> flowSave, std::string_view name) {
  // Error texts name the .csv path the user knows, not the new file's temporary name.
  const std::string path = std::string(name) + ".csv";

  // A file that could not be opened for reading and writing in place stays as it is and
  // the save fails as creating it would (a directory of that name, a read-only file).
  int probe;
  do {
    probe = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (probe < 0 && errno == EINTR);
  if (probe >= 0) {
    ::close(probe);
  } else if (errno != ENOENT) {
    return SaveError{"Cannot create file", common::OpErrorText("open", path, errno)};
  }

  std::string tmpPath;
  const int fd = CreateSibling(path, tmpPath);
  if (fd < 0) return SaveError{"Cannot create file", common::OpErrorText("open", path, errno)};

  const auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(tmpPath.c_str());
    return SaveError{"Cannot write to file", common::OpErrorText(op, path, err)};
  };

  BlockWriter out(fd);
  std::string row;
  row.reserve(1024);
  AppendLine(row, kHeader);
  if (!out.Append(row)) return fail("write", out.Errno());
  for (const SavedFlow& flow : flowSave) {
    row.clear();
    AppendFlowLine(row, flow);
    if (!out.Append(row)) return fail("write", out.Errno());
  }
  if (!out.Flush()) return fail("write", out.Errno());
  // No fsync: the rename after a complete write and close already keeps the previous file
  // whole whatever happens to this process (a failed write, a full disk, a kill); only a
  // crash of the whole system could still lose the new data, and syncing tens of megabytes
  // at every checkpoint would stall the packet intake for that long.
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    ::unlink(tmpPath.c_str());
    return SaveError{"Cannot write to file", common::OpErrorText("close", path, err)};
  }
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpPath.c_str());
    return SaveError{"Cannot write to file",
                     "rename " + tmpPath + " " + path + ": " + common::ReasonText(err)};
  }
  return std::nullopt;
}

void CheckErrorFileSave(std::string_view message, const std::optional<std::string>& error) {
  if (!error) return;
  logger::Fatal(message, logger::ErrorText{*error});
}

void FileSave(std::span<const SavedFlow> flowSave, std::string_view name) {
  if (auto err = WriteStatsFile(flowSave, name)) {
    CheckErrorFileSave(err->message, err->error);
  }
}

}  // namespace fileProcess
