#include "pkg/packetAnalyzer/checkpoint.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "pkg/fileProcess/fileProcess.h"
#include "pkg/packetAnalyzer/flowUpdate.h"
#include "pkg/slots/slots.h"

namespace packetAnalyzer {

namespace {

using slots::Key;

static_assert(fileProcess::kNumNumberColumns == slots::kNumStatFeatures);

bool Qualifies(const common::FlowRecord& r) {
  return r.Integer(Key("flowLength")) >= kMinPackets && r.Duration(Key("flowDuration")) >= 0;
}

// --- the packed row ----------------------------------------------------------------------
//
// A row is its key text (length and bytes), its five identity texts, each as its length and
// either its place in the key text (where the identity texts normally are) or its own bytes,
// and its 36 values: reals as their eight bytes, the integer kinds as variable-length
// numbers (zigzag, seven bits a byte), a time after the first as its difference to the time
// before (so that the flow's latest time takes the bytes of its duration).

void PutNumber(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

uint64_t GetNumber(const uint8_t*& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return v;
  }
}

uint64_t Zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ (v < 0 ? ~uint64_t{0} : uint64_t{0});
}
int64_t Unzigzag(uint64_t u) { return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1)); }

// The row's values in their packed form, after its texts.
void PackValues(std::string& out, const ml::ReportRow& row) {
  uint64_t previousTime = 0;
  bool timeBefore = false;
  for (int slot = ml::ReportRow::kFirstValueSlot; slot < slots::kNumLabels; ++slot) {
    const common::FlowValue& v = row.values[slot - ml::ReportRow::kFirstValueSlot];
    switch (slots::kKinds[slot]) {
      case slots::Kind::Real: {
        char bytes[sizeof(double)];
        std::memcpy(bytes, &v.real, sizeof bytes);
        out.append(bytes, sizeof bytes);
        break;
      }
      case slots::Kind::Timestamp: {
        const uint64_t t = static_cast<uint64_t>(v.integer);
        // The difference wraps like the times' own arithmetic would not: it is undone exactly.
        PutNumber(out, Zigzag(static_cast<int64_t>(timeBefore ? t - previousTime : t)));
        previousTime = t;
        timeBefore = true;
        break;
      }
      default:
        PutNumber(out, Zigzag(v.integer));
        break;
    }
  }
}

const uint8_t* UnpackValues(const uint8_t* p, ml::ReportRow& row) {
  uint64_t previousTime = 0;
  bool timeBefore = false;
  for (int slot = ml::ReportRow::kFirstValueSlot; slot < slots::kNumLabels; ++slot) {
    common::FlowValue& v = row.values[slot - ml::ReportRow::kFirstValueSlot];
    switch (slots::kKinds[slot]) {
      case slots::Kind::Real:
        std::memcpy(&v.real, p, sizeof v.real);
        p += sizeof v.real;
        break;
      case slots::Kind::Timestamp: {
        const uint64_t d = static_cast<uint64_t>(Unzigzag(GetNumber(p)));
        const uint64_t t = timeBefore ? previousTime + d : d;
        v.integer = static_cast<int64_t>(t);
        previousTime = t;
        timeBefore = true;
        break;
      }
      default:
        v.integer = Unzigzag(GetNumber(p));
        break;
    }
  }
  return p;
}

}  // namespace

uint8_t* CheckpointSnapshot::Allocate(size_t bytes) {
  if (blocks_.empty() || blockSize_ - blockUsed_ < bytes) {
    blockSize_ = bytes > kBlockBytes ? bytes : kBlockBytes;
    blocks_.emplace_back(new uint8_t[blockSize_]);
    blockBytes_ += blockSize_;
    blockUsed_ = 0;
  }
  uint8_t* at = blocks_.back().get() + blockUsed_;
  blockUsed_ += bytes;
  return at;
}

void CheckpointSnapshot::AddRow(std::string_view key, const ml::ReportRow& row) {
  thread_local std::string packed;
  packed.clear();
  PutNumber(packed, key.size());
  packed.append(key);
  for (std::string_view text : row.texts) {
    const size_t at = text.empty() ? 0 : key.find(text);
    if (at != std::string_view::npos) {
      PutNumber(packed, uint64_t{text.size()} << 1);
      PutNumber(packed, at);
    } else {
      PutNumber(packed, (uint64_t{text.size()} << 1) | 1);
      packed.append(text);
    }
  }
  PackValues(packed, row);
  if (rows_.size() == rows_.capacity()) {  // before the bytes: nothing is taken when this fails
    rows_.reserve(rows_.empty() ? 1024 : rows_.size() * 2);
  }
  uint8_t* at = Allocate(packed.size());
  std::copy(packed.begin(), packed.end(), at);
  rows_.push_back(at);
}

void CheckpointSnapshot::Row(size_t i, std::string_view& key, ml::ReportRow& row) const {
  const uint8_t* p = rows_[i];
  const size_t keySize = GetNumber(p);
  key = std::string_view(reinterpret_cast<const char*>(p), keySize);
  p += keySize;
  for (std::string_view& text : row.texts) {
    const uint64_t head = GetNumber(p);
    const size_t size = head >> 1;
    if ((head & 1) == 0) {
      text = key.substr(GetNumber(p), size);
    } else {
      text = std::string_view(reinterpret_cast<const char*>(p), size);
      p += size;
    }
  }
  UnpackValues(p, row);
}

CheckpointSnapshot TakeSnapshot(Analyzer& a) {
  CheckpointSnapshot s;
  // The flows that qualify now, in the table's order, enter flowSave once.
  for (Flow& flow : a.flowDict.Flows()) {
    if (!Qualifies(flow.record)) continue;
    if (!flow.Saved()) {
      a.flowSave.push_back(&flow);
      flow.saveIndex = static_cast<uint32_t>(a.flowSave.size() - 1);
    }
    s.reported.push_back(flow.saveIndex);
  }
  s.ReserveRows(a.flowSave.size());
  std::string key;
  for (const Flow* flow : a.flowSave) {
    key.clear();
    AppendTupleText(key, flow->key);
    s.AddRow(key, ml::ReportRowOf(flow->record));
  }
  s.flows = a.flowDict.Size();
  s.packets = a.numPackets;
  s.fileName = std::string(kOutputDirectory) + "/" + a.fname + "_flow_stats";
  return s;
}

void WriteCheckpoint(const CheckpointSnapshot& s, const ml::Model& model) {
  std::string_view key;
  ml::ReportRow row;
  {
    logger::Batch batch;
    for (const uint32_t i : s.reported) {
      s.Row(i, key, row);
      ml::LogFlowReport(batch, key, row, ml::Classify(model, ml::FeatureVectorOf(row)));
    }
  }  // every report line is written before the file

  ml::Features x;
  fileProcess::FileSave(
      s.Rows(),
      [&](size_t i) {
        s.Row(i, key, row);
        x = ml::FeatureVectorOf(row);
        return fileProcess::StatsRow{
            key, row.texts, std::span<const double>(x).first<fileProcess::kNumNumberColumns>()};
      },
      s.fileName);
}

void Checkpoint(Analyzer& a) { WriteCheckpoint(TakeSnapshot(a), a.model); }

}  // namespace packetAnalyzer
