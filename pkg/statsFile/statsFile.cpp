#include "pkg/statsFile/statsFile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "logger/logger.h"
#include "pkg/common/osError.h"
#include "pkg/common/whiteSpace.h"
#include "pkg/slots/slots.h"
#include "pkg/statsFile/internal.h"
#include "platform/descriptor.h"
#include "platform/writeAll.h"
#include "textform/textform.h"

namespace statsFile {

namespace {

// The header: the key column, then the slots of the columns under their names.
constexpr std::array<std::string_view, kNumColumns> MakeHeader() {
  std::array<std::string_view, kNumColumns> header{};
  size_t i = 0;
  header[i++] = slots::kKeyColumn;
  for (const int slot : slots::kColumnSlots) header[i++] = slots::kNames[slot];
  return header;
}
constexpr std::array<std::string_view, kNumColumns> kHeader = MakeHeader();

// The six-decimal form of a number.
void AppendSixDecimals(std::string& out, double v) {
  char buf[textform::kMaxFixed6Bytes];
  out.append(buf, textform::PutFixed6(buf, v));
}

}  // namespace

// Whether a field must be enclosed in double quotes: it holds a comma, a double quote, a
// carriage return or a line feed, it is exactly "\.", or it starts with a white-space
// character. An empty field never is.
bool FieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  for (char c : field) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return common::StartsWithWhiteSpace(field);
}

std::vector<std::string> FormatRow(std::span<const RowValue> row) {
  std::vector<std::string> out;
  out.reserve(row.size());
  for (const RowValue& v : row) {
    if (const auto* text = std::get_if<std::string_view>(&v)) {
      out.emplace_back(*text);
    } else {
      std::string number;
      AppendSixDecimals(number, std::get<double>(v));
      out.push_back(std::move(number));
    }
  }
  return out;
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

// The 4096-byte output buffer in front of the file: the file receives full blocks, and the
// rest at the final flush. After a failed write nothing more is written. Lines are made in
// place in room behind the buffer (Room, then Commit), and each full block is written on its
// own as it fills.
class BlockWriter {
 public:
  explicit BlockWriter(int fd) : fd_(fd) {}
  // Room for bytes at the end of what is buffered.
  char* Room(size_t bytes) {
    if (room_.size() < used_ + bytes) room_.resize(used_ + bytes);
    return room_.data() + used_;
  }
  // The bytes made at Room's place up to end join the buffer; full blocks go to the file.
  bool Commit(const char* end) {
    used_ = static_cast<size_t>(end - room_.data());
    size_t written = 0;
    while (!failed_ && used_ - written >= kBufferBytes) {
      WriteBlock(std::string_view(room_.data() + written, kBufferBytes));
      written += kBufferBytes;
    }
    if (written > 0) {
      std::memmove(room_.data(), room_.data() + written, used_ - written);
      used_ -= written;
    }
    return !failed_;
  }
  bool Append(std::string_view s) {
    char* at = Room(s.size());
    std::memcpy(at, s.data(), s.size());
    return Commit(at + s.size());
  }
  bool Flush() {
    if (!failed_ && used_ > 0) WriteBlock(std::string_view(room_.data(), used_));
    used_ = 0;
    return !failed_;
  }
  int Errno() const { return errno_; }

 private:
  void WriteBlock(std::string_view block) {
    if (!platform::WriteAll(fd_, block)) {
      failed_ = true;
      errno_ = errno;
    }
  }

  int fd_;
  bool failed_ = false;
  int errno_ = 0;
  size_t used_ = 0;
  std::vector<char> room_ = std::vector<char>(2 * kBufferBytes);
};

// Writes a field at p as AppendField would append it (room for 2 + twice its bytes).
char* PutField(char* p, std::string_view field) {
  if (!FieldNeedsQuotes(field)) {
    std::memcpy(p, field.data(), field.size());
    return p + field.size();
  }
  *p++ = '"';
  for (char c : field) {
    if (c == '"') *p++ = '"';
    *p++ = c;
  }
  *p++ = '"';
  return p;
}

void AppendLine(std::string& row, std::span<const std::string_view> fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) row.push_back(',');
    AppendField(row, fields[i]);
  }
  row.push_back('\n');
}

// One flow's line, made in the writer's room: the key, the identity texts and the statistics.
bool PutFlowLine(BlockWriter& out, const StatsRow& row) {
  size_t most = 2 + 2 * row.key.size() + 1 + row.numbers.size() * (1 + textform::kMaxFixed6Bytes);
  for (std::string_view text : row.texts) most += 1 + 2 + 2 * text.size();
  char* p = PutField(out.Room(most), row.key);
  for (std::string_view text : row.texts) {
    *p++ = ',';
    p = PutField(p, text);
  }
  for (double number : row.numbers) {
    *p++ = ',';
    p = textform::PutFixed6(p, number);  // digits, sign, point: never quoted
  }
  *p++ = '\n';
  return out.Commit(p);
}

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The directory of path: everything before its last slash ("." when it has none).
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A name for the new file beside path that no file has yet: "<path>.tmp-XXXXXX" when that
// fits a directory entry, otherwise the short "<directory>/.tmp-XXXXXX".
std::string TempPath(const std::string& path, const std::string& directory) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static uint64_t counter = 0;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t x = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 20) ^
               (static_cast<uint64_t>(::getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15ULL);
  const size_t slash = path.rfind('/');
  const size_t base = path.size() - (slash == std::string::npos ? 0 : slash + 1);
  std::string tmp = base + 11 <= NAME_MAX ? path + ".tmp-" : directory + "/.tmp-";
  for (int i = 0; i < 6; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    tmp.push_back(kChars[(x >> 33) % (sizeof kChars - 1)]);
  }
  return tmp;
}

// The new file being written: without a name until it is complete (O_TMPFILE), or, where the
// file system cannot do that, under a temporary name.
// Removed again (its name, if it has one, and its descriptor) unless Kept.
struct NewFile {
  platform::Descriptor fd;
  std::string tmpPath;  // the temporary name, once it has one

  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() { RemoveName(); }
  void RemoveName() {
    if (!tmpPath.empty()) ::unlink(tmpPath.c_str());
    tmpPath.clear();
  }
  // Renamed into place: the name is the file's now.
  void Kept() { tmpPath.clear(); }
};

// Creates the new file in directory, mode 0666 less the umask; false with errno set on a
// failure.
bool CreateNewFile(const std::string& path, const std::string& directory, NewFile& f) {
  // An unnamed file is linked in through /proc/self/fd, or by root with AT_EMPTY_PATH.
  if (::geteuid() == 0 || ::access("/proc/self/fd", X_OK) == 0) {
    f.fd.fd = OpenRetrying(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (f.fd.fd >= 0) return true;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    f.tmpPath = TempPath(path, directory);
    f.fd.fd = OpenRetrying(f.tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (f.fd.fd >= 0) return true;
    f.tmpPath.clear();
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

// Gives an unnamed new file a temporary name beside path, just before it is renamed over it.
bool LinkNewFile(const std::string& path, const std::string& directory, NewFile& f) {
  char procPath[32];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", f.fd.fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string tmp = TempPath(path, directory);
    int rc = ::linkat(AT_FDCWD, procPath, AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW);
    if (rc != 0 && errno != EEXIST) {
      rc = ::linkat(f.fd.fd, "", AT_FDCWD, tmp.c_str(), AT_EMPTY_PATH);
    }
    if (rc == 0) {
      f.tmpPath = tmp;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

// The header and every flow's line through the 4096-byte buffer; false with errno set when
// a write fails (the bytes before it have reached the file).
bool WriteRows(int fd, size_t count, const RowSource& rowAt) {
  BlockWriter out(fd);
  std::string row;
  row.reserve(1024);
  AppendLine(row, kHeader);
  bool ok = out.Append(row);
  for (size_t i = 0; ok && i < count; ++i) ok = PutFlowLine(out, rowAt(i));
  if (ok) ok = out.Flush();
  if (!ok) errno = out.Errno();
  return ok;
}

// The plain write of the existing file, for a directory that refuses a new file or the
// rename: truncated, written, closed, each step checked.
std::optional<SaveError> RewriteInPlace(platform::Descriptor& existing, size_t count,
                                        const RowSource& rowAt, const std::string& path) {
  int rc;
  do {
    rc = ::ftruncate(existing.fd, 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return SaveError{"Cannot create file", common::OpErrorText("open", path, errno)};
  if (!WriteRows(existing.fd, count, rowAt)) {
    return SaveError{"Cannot write to file", common::OpErrorText("write", path, errno)};
  }
  if (::close(existing.Release()) != 0 && errno != EINTR) {
    return SaveError{"Cannot write to file", common::OpErrorText("close", path, errno)};
  }
  return std::nullopt;
}

// Whether a refusal by the directory (a new file or a rename in it) leaves the in-place
// rewrite of a writable existing file.
bool DirectoryRefused(int err) { return err == EACCES || err == EPERM; }

}  // namespace

std::optional<SaveError> WriteStatsFile(std::span<const StatsRow> rows, std::string_view name) {
  return WriteStatsFile(
      rows.size(), [rows](size_t i) { return rows[i]; }, name);
}

std::optional<SaveError> WriteStatsFile(size_t count, const RowSource& rowAt,
                                        std::string_view name) {
  // Error texts name the .csv path the user knows, not the new file's temporary name.
  const std::string path = std::string(name) + ".csv";
  const std::string directory = DirectoryOf(path);

  // What stands at the path now. A regular file is opened for reading and writing without
  // following a link: one that cannot be stays as it is and the save fails as creating it
  // would (a read-only file); one that can is rewritten in place should the directory refuse
  // the new file, and its permission bits (and, for root, its owner) pass to the new file.
  // A directory is refused like an open of it. Anything else of that name (a link, a FIFO,
  // a device) is never opened: the new file replaces it.
  platform::Descriptor existing;
  struct stat old {};
  if (::lstat(path.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) {
      return SaveError{"Cannot create file", common::OpErrorText("open", path, EISDIR)};
    }
    if (S_ISREG(old.st_mode)) {
      existing.fd =
          OpenRetrying(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (existing.fd < 0 && errno != ELOOP && errno != ENOENT) {
        return SaveError{"Cannot create file", common::OpErrorText("open", path, errno)};
      }
      if (existing.fd >= 0 && (::fstat(existing.fd, &old) != 0 || !S_ISREG(old.st_mode))) {
        ::close(existing.Release());
      }
    }
  } else if (errno != ENOENT) {
    return SaveError{"Cannot create file", common::OpErrorText("open", path, errno)};
  }

  NewFile fresh;
  if (!CreateNewFile(path, directory, fresh)) {
    const int err = errno;
    if (existing.fd >= 0 && DirectoryRefused(err))
      return RewriteInPlace(existing, count, rowAt, path);
    return SaveError{"Cannot create file", common::OpErrorText("open", path, err)};
  }
  if (existing.fd >= 0) {
    // Failing to pass the owner on is not worth a failed save; failing to pass the bits on
    // could widen who may read the flows, so then the old file is rewritten in place.
    if (::geteuid() == 0) {
      (void)::fchown(fresh.fd.fd, old.st_uid, old.st_gid);
    } else if (old.st_gid != ::getegid()) {
      (void)::fchown(fresh.fd.fd, static_cast<uid_t>(-1), old.st_gid);
    }
    if (::fchmod(fresh.fd.fd, old.st_mode & 0777) != 0) {
      fresh.RemoveName();
      return RewriteInPlace(existing, count, rowAt, path);
    }
  }

  if (!WriteRows(fresh.fd.fd, count, rowAt)) {
    const int err = errno;
    return SaveError{"Cannot write to file", common::OpErrorText("write", path, err)};
  }
  if (fresh.tmpPath.empty() && !LinkNewFile(path, directory, fresh)) {
    const int err = errno;
    if (existing.fd >= 0 && DirectoryRefused(err))
      return RewriteInPlace(existing, count, rowAt, path);
    return SaveError{"Cannot create file", common::OpErrorText("open", path, err)};
  }
  // No fsync: the rename after a complete write and close already keeps the previous file
  // whole whatever happens to this process (a failed write, a full disk, a kill); only a
  // crash of the whole system could still lose the new data, and syncing tens of megabytes
  // at every checkpoint would hold up the next checkpoint and the end of the run that long.
  if (::close(fresh.fd.Release()) != 0 && errno != EINTR) {
    const int err = errno;
    return SaveError{"Cannot write to file", common::OpErrorText("close", path, err)};
  }
  if (::rename(fresh.tmpPath.c_str(), path.c_str()) != 0) {
    const int err = errno;
    const std::string tmpPath = fresh.tmpPath;
    fresh.RemoveName();
    // A sticky directory holding another user's file refuses the rename, not the write.
    if (existing.fd >= 0 && DirectoryRefused(err))
      return RewriteInPlace(existing, count, rowAt, path);
    return SaveError{"Cannot write to file",
                     "rename " + tmpPath + " " + path + ": " + common::ReasonText(err)};
  }
  fresh.Kept();
  return std::nullopt;
}

void CheckErrorFileSave(std::string_view message, const std::optional<std::string>& error) {
  if (!error) return;
  logger::Fatal(message, logger::ErrorText{*error});
}

}  // namespace statsFile
