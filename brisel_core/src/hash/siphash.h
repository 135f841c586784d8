// SipHash-1-3: one compression round per 8-byte block, three finalisation
// rounds, a 128-bit key given as two 64-bit halves. Streaming: the result
// depends only on the concatenation of the bytes written. With the all-zero
// key it equals CPython's bytes hash under PYTHONHASHSEED=0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brisel::hash {

class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(const void* data, std::size_t len);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  void write_u8(std::uint8_t b) { write(&b, 1); }
  void write_u32(std::uint32_t v);  // little-endian
  void write_u64(std::uint64_t v);  // little-endian

  // The hash of everything written so far (the state is not consumed).
  std::uint64_t finish() const;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;      // pending bytes, little-endian
  std::size_t ntail_ = 0;       // how many bytes of tail_ are used
  std::uint64_t length_ = 0;    // total bytes written
};

// One-shot convenience.
std::uint64_t siphash13(const void* data, std::size_t len, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace brisel::hash
