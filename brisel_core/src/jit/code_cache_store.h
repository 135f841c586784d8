// The code cache: machine code of compiled traces, one file per key in the
// user cache directory, under a namespace of the JIT format version and the
// back end's version ("jit_nv118_cl{version}_" then the key in lowercase
// hex), so that another build never reuses it and clears it away.
//
// A stored value is a checked blob, never trusted as found: a header
// (magic, format, back-end version, the key, code length, entry, the import
// table) and the XXH3-128 hash of all of it. A blob that does not decode,
// whose key is not the one asked for, whose hash differs or whose imports or
// entry lie outside the code is a miss and is deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brisel_core/src/jit/backend/machine_code.h"

namespace brisel::jit {

// "jit_nv{format}_cl{version}_" with every character of `backend_version`
// that is no ASCII letter or digit made "_".
std::string jit_cache_namespace(const std::string& backend_version);

struct CodeCacheStore {
  explicit CodeCacheStore(std::string dir);

  std::string dir;
  std::string ns;

  std::string file_name(std::span<const std::uint8_t> key) const;
  std::optional<std::vector<std::uint8_t>> get(std::span<const std::uint8_t> key) const;
  void insert(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) const;
  void remove(std::span<const std::uint8_t> key) const;
  // Deletes the files of other namespaces and names beginning "jit_native_".
  void remove_stale_entries() const;
};

std::vector<std::uint8_t> encode_code_blob(std::span<const std::uint8_t> key, const backend::MachineCode& code);
// The code of a blob stored under `key`, when every check holds.
std::optional<backend::MachineCode> decode_code_blob(std::span<const std::uint8_t> blob,
                                                     std::span<const std::uint8_t> key);

// Machine code for `key`, from the store when a checked blob is there (a
// bad one is deleted), else nothing.
std::optional<backend::MachineCode> load_cached_code(const CodeCacheStore& store, std::span<const std::uint8_t> key);

}  // namespace brisel::jit
