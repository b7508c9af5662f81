#include "pkg/packetAnalyzer/rowCodec.h"

#include <cstring>

#include "pkg/slots/slots.h"

namespace packetAnalyzer::rowCodec {

void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

uint64_t GetVarint(const uint8_t*& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return v;
  }
}

namespace {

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
        PutVarint(out, Zigzag(static_cast<int64_t>(timeBefore ? t - previousTime : t)));
        previousTime = t;
        timeBefore = true;
        break;
      }
      default:
        PutVarint(out, Zigzag(v.integer));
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
        const uint64_t d = static_cast<uint64_t>(Unzigzag(GetVarint(p)));
        const uint64_t t = timeBefore ? previousTime + d : d;
        v.integer = static_cast<int64_t>(t);
        previousTime = t;
        timeBefore = true;
        break;
      }
      default:
        v.integer = Unzigzag(GetVarint(p));
        break;
    }
  }
  return p;
}

}  // namespace

void PackRow(std::string& out, std::string_view key, const ml::ReportRow& row) {
  PutVarint(out, key.size());
  out.append(key);
  for (std::string_view text : row.texts) {
    const size_t at = text.empty() ? 0 : key.find(text);
    if (at != std::string_view::npos) {
      PutVarint(out, uint64_t{text.size()} << 1);
      PutVarint(out, at);
    } else {
      PutVarint(out, (uint64_t{text.size()} << 1) | 1);
      out.append(text);
    }
  }
  PackValues(out, row);
}

const uint8_t* UnpackRow(const uint8_t* p, std::string_view& key, ml::ReportRow& row) {
  const size_t keySize = GetVarint(p);
  key = std::string_view(reinterpret_cast<const char*>(p), keySize);
  p += keySize;
  for (std::string_view& text : row.texts) {
    const uint64_t head = GetVarint(p);
    const size_t size = head >> 1;
    if ((head & 1) == 0) {
      text = key.substr(GetVarint(p), size);
    } else {
      text = std::string_view(reinterpret_cast<const char*>(p), size);
      p += size;
    }
  }
  return UnpackValues(p, row);
}

}  // namespace packetAnalyzer::rowCodec
