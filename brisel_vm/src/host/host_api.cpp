/*
 * Builds standalone values from raw C pointers and lengths and returns each as its bare 64-bit
 * word. host_api() hands out one constant table of the builder functions. Item, key and value
 * words read from the arrays are taken over by the call, so the caller must not release them
 * afterwards. Null input gives an empty value or zero; only the dict builder can return
 * BRISEL_INVALID_VALUE, for a key that cannot be hashed.
 */
#include "brisel_vm/src/host/host_api.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmp.h>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/value/boxes.h"
#include "brisel_vm/src/collections/dict.h"
#include "brisel_vm/src/collections/value_key.h"
#include "brisel_vm/src/value/blocks.h"

namespace brisel::standalone {
namespace host_api_detail {

// The text of `length` bytes, repaired where it is not UTF-8.
std::string decoded(const char* bytes, std::size_t length) {
  const std::string_view raw(bytes, length);
  return is_valid_utf8(raw) ? std::string(raw) : to_valid_utf8(raw);
}

// True for an optional sign followed by at least one ASCII digit and
// nothing else (the integer library alone would skip inner white space).
bool is_decimal(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Filled by position, so the order must match the members of HostApi.
const HostApi kHostApi = {
    &host_new_str, &host_new_bytes, &host_new_list, &host_new_dict, &host_new_bigint,
};

}  // namespace host_api_detail

const HostApi* host_api() { return &host_api_detail::kHostApi; }

std::uint64_t host_new_str(const char* bytes, std::size_t length) noexcept {
  if (!bytes) return make_str({}).bits;
  return make_str(host_api_detail::decoded(bytes, length)).bits;
}

std::uint64_t host_new_bytes(const std::uint8_t* bytes, std::size_t length) noexcept {
  if (!bytes) return make_bytes(nullptr, 0).bits;
  return make_bytes(bytes, length).bits;
}

std::uint64_t host_new_list(const std::uint64_t* items, std::size_t count) noexcept {
  std::vector<PureValue> words;
  if (items && count) {
    words.reserve(count);
    for (std::size_t i = 0; i < count; ++i) words.push_back(PureValue::from_bits(items[i]));
  }
  return make_list(std::move(words)).bits;
}

std::uint64_t host_new_dict(const std::uint64_t* keys, const std::uint64_t* values, std::size_t count) noexcept {
  // The reference owner frees the half-built dict on the early return below; release() hands it to
  // the caller on success.
  PureRef out(make_dict());
  if (!keys || !values) return out.release().bits;
  PureDict* map = dict_block(out.get());
  map->map.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const PureValue key = PureValue::from_bits(keys[i]);
    PureResult<ValueKey> hashable = ValueKey::from_value(key);
    // The key word is given up whether or not hashing worked, so the failure path has only the
    // value of this pair left to release. If pair 1 of 3 fails, its value and both words of pair 2
    // are released here, and pair 0 goes with the dict.
    decref(key);
    if (!hashable) {
      decref(PureValue::from_bits(values[i]));
      for (std::size_t j = i + 1; j < count; ++j) {
        decref(PureValue::from_bits(keys[j]));
        decref(PureValue::from_bits(values[j]));
      }
      return BRISEL_INVALID_VALUE;
    }
    map->insert(std::move(*hashable), PureValue::from_bits(values[i]));
  }
  return out.release().bits;
}

std::uint64_t host_new_bigint(const char* text, std::size_t length) noexcept {
  if (!text) return PureValue::int47(0).bits;
  const std::string whole = host_api_detail::decoded(text, length);
  std::string digits(trim_unicode_whitespace(whole));
  if (!host_api_detail::is_decimal(digits)) return PureValue::int47(0).bits;
  // GMP takes a leading minus but no plus, so "+12" becomes "12".
  if (digits.front() == '+') digits.erase(0, 1);
  mpz_t z;
  if (mpz_init_set_str(z, digits.c_str(), 10) != 0) {
    // mpz_init_set_str initializes z even when it fails, so it must be cleared here too.
    mpz_clear(z);
    return PureValue::int47(0).bits;
  }
  // Int within 47 bits (z cleared), else a BigInt block that takes z over.
  return value::int_value_from_mpz(z).bits;
}

}  // namespace brisel::standalone
