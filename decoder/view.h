// Internal to the decoder: a bounds-checked window on the bytes of one packet, and the
// fixed-size headers taken from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace decoder {

// N bytes of a window, taken after one check that they are all there (View::Take): its reads
// name positions fixed when compiled, checked against N then, so that they need no check when
// they run.
template <uint32_t N>
class Header {
 public:
  Header() = default;

  template <uint32_t At>
  uint8_t U8() const {
    static_assert(At < N);
    return data_[At];
  }
  template <uint32_t At>
  uint16_t U16() const {  // network byte order
    static_assert(At + 2 <= N);
    return static_cast<uint16_t>(data_[At] << 8 | data_[At + 1]);
  }
  // Copies the M bytes from At into to.
  template <uint32_t At, size_t M>
  void Bytes(std::array<uint8_t, M>& to) const {
    static_assert(At + M <= N);
    for (size_t i = 0; i < M; ++i) to[i] = data_[At + i];
  }

 private:
  friend class View;
  explicit Header(const uint8_t* data) : data_(data) {}

  const uint8_t* data_ = nullptr;
};

// A window of a packet's bytes that knows where it stands in the packet. Every read names
// its position inside the window and fails, leaving the value alone, when the bytes are not
// there; windows cut from a window never reach past it.
class View {
 public:
  View() = default;
  View(const uint8_t* data, uint32_t size, uint32_t offset)
      : data_(data), size_(size), offset_(offset) {}

  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Position of the window's first byte in the packet.
  uint32_t offset() const { return offset_; }

  [[nodiscard]] bool U8(uint32_t at, uint8_t& v) const {
    if (at >= size_) return false;
    v = data_[at];
    return true;
  }
  [[nodiscard]] bool U16(uint32_t at, uint16_t& v) const {  // network byte order
    if (size_ < 2 || at > size_ - 2) return false;
    v = static_cast<uint16_t>(data_[at] << 8 | data_[at + 1]);
    return true;
  }
  [[nodiscard]] bool U32(uint32_t at, uint32_t& v) const {  // network byte order
    if (size_ < 4 || at > size_ - 4) return false;
    v = static_cast<uint32_t>(data_[at]) << 24 | static_cast<uint32_t>(data_[at + 1]) << 16 |
        static_cast<uint32_t>(data_[at + 2]) << 8 | data_[at + 3];
    return true;
  }
  [[nodiscard]] bool U32LE(uint32_t at, uint32_t& v) const {
    if (size_ < 4 || at > size_ - 4) return false;
    v = static_cast<uint32_t>(data_[at + 3]) << 24 | static_cast<uint32_t>(data_[at + 2]) << 16 |
        static_cast<uint32_t>(data_[at + 1]) << 8 | data_[at];
    return true;
  }
  // Copies n bytes from at into to.
  [[nodiscard]] bool Bytes(uint32_t at, uint8_t* to, uint32_t n) const {
    if (n > size_ || at > size_ - n) return false;
    for (uint32_t i = 0; i < n; ++i) to[i] = data_[at + i];
    return true;
  }

  // The N bytes from at as a header, when they are all there.
  template <uint32_t N>
  [[nodiscard]] bool Take(uint32_t at, Header<N>& header) const {
    if (N > size_ || at > size_ - N) return false;
    header = Header<N>(data_ + at);
    return true;
  }

  // The bytes from `from` to the end (empty when from is past the end).
  View From(uint32_t from) const {
    if (from >= size_) return View(data_ + size_, 0, offset_ + size_);
    return View(data_ + from, size_ - from, offset_ + from);
  }
  // The first n bytes (all of them when there are fewer).
  View First(uint32_t n) const { return View(data_, n < size_ ? n : size_, offset_); }

 private:
  const uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t offset_ = 0;
};

}  // namespace decoder
