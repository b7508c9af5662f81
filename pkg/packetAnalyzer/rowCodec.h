// The packed form of a saved flow's report row, as the checkpoint's snapshot holds it: a few
// hundred bytes per flow instead of the row's texts and 45 values.
//
// A row is its key text (length and bytes), its five identity texts, each as its length and
// either its place in the key text (where the identity texts normally are) or its own bytes,
// and its values: reals as their eight bytes, the integer kinds as variable-length numbers
// (zigzag, seven bits a byte), a time after the first as its difference to the time before
// (so that the flow's latest time takes the bytes of its duration).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/ml/classifier.h"

namespace packetAnalyzer::rowCodec {

// The most bytes a variable-length number takes (64 bits, seven a byte).
inline constexpr size_t kMaxVarintBytes = 10;

// Appends v, seven bits a byte, the lowest first; the top bit of a byte says another follows.
void PutVarint(std::string& out, uint64_t v);
// Writes v so at out (room for kMaxVarintBytes); returns its end.
uint8_t* PutVarint(uint8_t* out, uint64_t v);
// Reads the number at p and moves p past it.
uint64_t GetVarint(const uint8_t*& p);

// Signed numbers of small magnitude as small unsigned ones: 0, -1, 1, -2, ... become
// 0, 1, 2, 3, ...
constexpr uint64_t Zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ (v < 0 ? ~uint64_t{0} : uint64_t{0});
}
constexpr int64_t Unzigzag(uint64_t u) { return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1)); }

// Appends the packed row: key and row.texts are copied, so out holds all the row reads.
void PackRow(std::string& out, std::string_view key, const ml::ReportRow& row);
// The most bytes the packed row can take.
size_t MaxPackedBytes(std::string_view key, const ml::ReportRow& row);
// Writes the packed row at out (room for MaxPackedBytes); returns its end.
uint8_t* PackRow(uint8_t* out, std::string_view key, const ml::ReportRow& row);
// Reads the row packed at p: key and row.texts become views of the packed bytes. Returns the
// end of the packed row.
const uint8_t* UnpackRow(const uint8_t* p, std::string_view& key, ml::ReportRow& row);

}  // namespace packetAnalyzer::rowCodec
