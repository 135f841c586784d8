// The host's table of value builders handed to native plugins (HostApi of
// plugin_abi.h). Every builder returns a new word whose one reference
// belongs to the caller; none needs the interpreter lock, so a plugin may
// call them from any thread during a call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "brisel_vm/src/host/plugin_abi.h"

namespace brisel::standalone {

// The one static table, in slot order; its address is what
// brisel_plugin_init receives.
const HostApi* host_api();

// A str of the bytes decoded as UTF-8, each invalid sequence replaced by
// U+FFFD; null gives the empty str.
std::uint64_t host_new_str(const char* bytes, std::size_t length) noexcept;
// A bytes copy; null gives empty bytes.
std::uint64_t host_new_bytes(const std::uint8_t* bytes, std::size_t length) noexcept;
// A list taking over the items' references; null or 0 gives the empty list.
std::uint64_t host_new_list(const std::uint64_t* items, std::size_t count) noexcept;
// A dict of the pairs in order, consuming keys and values; a key displaced
// by an equal later one releases its value. An unhashable key releases
// every remaining key and value, drops what was built and gives
// BRISEL_INVALID_VALUE. Either pointer null or 0 gives the empty dict.
std::uint64_t host_new_dict(const std::uint64_t* keys, const std::uint64_t* values, std::size_t count) noexcept;
// The text (decoded as for host_new_str, white space trimmed at both ends)
// read as a decimal integer with an optional sign: Int within 47 bits, else
// a new BigInt; null or anything that is not such an integer gives Int 0.
std::uint64_t host_new_bigint(const char* text, std::size_t length) noexcept;

}  // namespace brisel::standalone
