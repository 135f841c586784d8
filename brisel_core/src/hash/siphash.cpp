/*
 * Computes a keyed 64-bit hash over bytes that may arrive in pieces of any size. The constructor
 * mixes the key into four state words, write gathers bytes into 8-byte blocks and mixes in each
 * full one, and finish closes a copy of the state, so writing may go on afterwards. Integers are
 * split into bytes low end first, so the host's byte order does not matter.
 */
#include "brisel_core/src/hash/siphash.h"

#include <bit>

namespace brisel::hash {
namespace siphash_detail {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace siphash_detail

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

void SipHasher13::write(const void* data, std::size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += len;
  while (len > 0) {
    // ntail_ is 0 to 7 here, so the shift is at most 56.
    tail_ |= static_cast<std::uint64_t>(*p) << (8 * ntail_);
    ++p;
    --len;
    if (++ntail_ == 8) {
      v3_ ^= tail_;
      siphash_detail::sip_round(v0_, v1_, v2_, v3_);
      v0_ ^= tail_;
      tail_ = 0;
      ntail_ = 0;
      // Whole blocks straight from the input.
      while (len >= 8) {
        std::uint64_t m = 0;
        for (int i = 0; i < 8; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        v3_ ^= m;
        siphash_detail::sip_round(v0_, v1_, v2_, v3_);
        v0_ ^= m;
        p += 8;
        len -= 8;
      }
    }
  }
}

void SipHasher13::write_u32(std::uint32_t v) {
  unsigned char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  write(b, 4);
}

void SipHasher13::write_u64(std::uint64_t v) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  write(b, 8);
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The top byte holds the length modulo 256 and the 0 to 7 pending bytes lie below it. A 9-byte
  // input thus ends with 0x09 on top and its last byte at the bottom.
  std::uint64_t b = ((length_ & 0xFF) << 56) | tail_;
  v3 ^= b;
  siphash_detail::sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) siphash_detail::sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(const void* data, std::size_t len, std::uint64_t k0, std::uint64_t k1) {
  SipHasher13 h(k0, k1);
  h.write(data, len);
  return h.finish();
}

}  // namespace brisel::hash
