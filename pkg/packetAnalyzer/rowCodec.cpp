/*
 * Packs a flow's key and report row into consecutive bytes and reads them back. PackRow writes the
 * key, then the texts, then the values through PackValues; UnpackRow and UnpackValues take them
 * off in that same order. The bytes carry no field tags, so both sides must walk the same slots
 * with the same kinds, and a change to one needs the matching change in the other.
 */
#include "pkg/packetAnalyzer/rowCodec.h"

#include <cstring>

#include "pkg/slots/slots.h"

namespace packetAnalyzer::rowCodec {

// For example, 300 leaves as 0xAC (its low seven bits, 44, with the top bit set) and then 0x02.
uint8_t* PutVarint(uint8_t* out, uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<uint8_t>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<uint8_t>(v);
  return out;
}

void PutVarint(std::string& out, uint64_t v) {
  uint8_t bytes[kMaxVarintBytes];
  const uint8_t* end = PutVarint(bytes, v);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(end - bytes));
}

// Stops only at a byte below 0x80, so p must stand at the start of a number written by PutVarint.
uint64_t GetVarint(const uint8_t*& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return v;
  }
}

namespace {

uint8_t* PutBytes(uint8_t* out, std::string_view bytes) {
  std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

uint8_t* PackValues(uint8_t* out, const ml::ReportRow& row) {
  uint64_t previousTime = 0;
  bool timeBefore = false;
  for (int slot = ml::ReportRow::kFirstValueSlot; slot < slots::kNumLabels; ++slot) {
    const common::FlowValue& v = row.values[slot - ml::ReportRow::kFirstValueSlot];
    switch (slots::kKinds[slot]) {
      case slots::Kind::Real: {
        // Copied bytewise because out has no particular alignment here; the bit pattern survives
        // exactly.
        std::memcpy(out, &v.real, sizeof v.real);
        out += sizeof v.real;
        break;
      }
      case slots::Kind::Timestamp: {
        const uint64_t t = static_cast<uint64_t>(v.integer);
        // The difference wraps like the times' own arithmetic would not: it is undone exactly.
        out = PutVarint(out, Zigzag(static_cast<int64_t>(timeBefore ? t - previousTime : t)));
        previousTime = t;
        timeBefore = true;
        break;
      }
      default:
        out = PutVarint(out, Zigzag(v.integer));
        break;
    }
  }
  return out;
}

// Values of slots from kNumLabels on are not in the packed form and stay as the caller left them.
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

size_t MaxPackedBytes(std::string_view key, const ml::ReportRow& row) {
  size_t texts = 0;
  for (std::string_view text : row.texts) texts += text.size();
  // One number for the key's length, two for each text (length and place) and one for each value;
  // a real's eight bytes fit within its ten.
  return key.size() + texts + kMaxVarintBytes * (1 + 2 * row.texts.size() + row.values.size());
}

uint8_t* PackRow(uint8_t* out, std::string_view key, const ml::ReportRow& row) {
  out = PutVarint(out, key.size());
  out = PutBytes(out, key);
  for (std::string_view text : row.texts) {
    const size_t at = text.empty() ? 0 : key.find(text);
    if (at != std::string_view::npos) {
      out = PutVarint(out, uint64_t{text.size()} << 1);
      out = PutVarint(out, at);
    } else {
      out = PutVarint(out, (uint64_t{text.size()} << 1) | 1);
      out = PutBytes(out, text);
    }
  }
  return PackValues(out, row);
}

void PackRow(std::string& out, std::string_view key, const ml::ReportRow& row) {
  const size_t at = out.size();
  out.resize(at + MaxPackedBytes(key, row));
  // Taken after the resize, which may move the buffer; for the same reason key and row.texts must
  // not view out.
  uint8_t* start = reinterpret_cast<uint8_t*>(out.data()) + at;
  out.resize(at + static_cast<size_t>(PackRow(start, key, row) - start));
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
