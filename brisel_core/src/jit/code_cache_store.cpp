/*
 * Turns machine code into self-describing blobs and back, and keeps them as files named by
 * namespace and key. encode_code_blob writes the header, code and hash in the order
 * decode_code_blob reads them, so a layout change must touch both. load_cached_code joins the two
 * halves: it fetches a blob, decodes it against the requested key and drops it if that fails.
 */
#include "brisel_core/src/jit/code_cache_store.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "brisel_core/src/encoding/compact.h"
#include "brisel_core/src/jit/backend/backend_version.h"
#include "brisel_core/src/jit/cache_files.h"
#include "brisel_core/src/jit/runtime_entry.h"
#include "brisel_core/src/jit/trace_codec.h"

namespace brisel::jit {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'B', 'J', 'I', 'T'};
constexpr std::size_t kHashBytes = 16;

// decode_code_blob rejects a blob naming any import outside this list. A runtime entry point that
// generated code starts to use must be added here, or its blobs are deleted at every load.
bool known_import(std::string_view name) {
  for (const char* n : {kUnboxIntName, kUnboxFloatName, kCallBuiltinName, kMemoLookupName, kMemoStoreName, kFloatTypeName,
                        kIntTypeName, kSmallIntRunName, kLoopHeadsName})
    if (name == n) return true;
  return false;
}

}  // namespace

std::string jit_cache_namespace(const std::string& backend_version) {
  std::string v = backend_version;
  for (char& c : v) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) c = '_';
  }
  // Versions that differ only in punctuation share a namespace: "1.2" and "1-2" both become "1_2".
  // The unaltered version inside the blob still tells them apart.
  return fmt::format("jit_nv{}_cl{}_", kJitFormatVersion, v);
}

CodeCacheStore::CodeCacheStore(std::string dir_) : dir(std::move(dir_)), ns(jit_cache_namespace(backend::backend_version())) {}

std::string CodeCacheStore::file_name(std::span<const std::uint8_t> key) const {
  std::string name = ns;
  // Two digits per byte keep names unambiguous: the bytes 01 23 give "0123", where unpadded digits
  // would give "123", the same as 12 03.
  for (std::uint8_t b : key) name += fmt::format("{:02x}", b);
  return name;
}

std::optional<std::vector<std::uint8_t>> CodeCacheStore::get(std::span<const std::uint8_t> key) const {
  return read_cache_file(dir, file_name(key));
}

void CodeCacheStore::insert(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) const {
  // The result is dropped: a failed write costs only a later miss.
  write_cache_file(dir, file_name(key), value);
}

void CodeCacheStore::remove(std::span<const std::uint8_t> key) const { remove_cache_file(dir, file_name(key)); }

void CodeCacheStore::remove_stale_entries() const {
  if (!cache_dir_trusted(dir)) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Names are copied because readdir may overwrite its entry on the next call, and files are
  // removed only after the scan, so the directory does not change under it.
  std::vector<std::string> doomed;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.starts_with("jit_native_") || (name.starts_with("jit_nv") && !name.starts_with(ns)))
      doomed.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : doomed) remove_cache_file(dir, name);
}

std::vector<std::uint8_t> encode_code_blob(std::span<const std::uint8_t> key, const backend::MachineCode& code) {
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  encoding::Encoder e(out);
  e.varint(kJitFormatVersion);
  e.text(backend::backend_version());
  e.bytes(key);
  e.varint(code.bytes.size());
  e.varint(code.entry);
  e.length(code.imports.size());
  for (const backend::ImportSlot& s : code.imports) {
    e.text(s.name);
    e.varint(s.offset);
  }
  out.insert(out.end(), code.bytes.begin(), code.bytes.end());
  // The hash covers everything before it, magic included, and is appended last, so decoding can
  // split it off by its fixed size.
  const std::vector<std::uint8_t> hash = content_hash(out);
  out.insert(out.end(), hash.begin(), hash.end());
  return out;
}

std::optional<backend::MachineCode> decode_code_blob(std::span<const std::uint8_t> blob,
                                                     std::span<const std::uint8_t> key) {
  // At least 4 + 16 = 20 bytes are needed; with fewer, the subtraction below could wrap or the
  // magic comparison read past the body.
  if (blob.size() < kMagic.size() + kHashBytes) return std::nullopt;
  const std::span<const std::uint8_t> body = blob.first(blob.size() - kHashBytes);
  const std::vector<std::uint8_t> want = content_hash(body);
  if (!std::equal(want.begin(), want.end(), blob.end() - kHashBytes)) return std::nullopt;
  if (!std::equal(kMagic.begin(), kMagic.end(), body.begin())) return std::nullopt;
  encoding::Decoder d(body.subspan(kMagic.size()));
  auto format = d.varint();
  if (!format || *format != kJitFormatVersion) return std::nullopt;
  auto version = d.text();
  if (!version || *version != backend::backend_version()) return std::nullopt;
  auto stored_key = d.bytes();
  // Both ranges are given with their ends, so a stored key that is merely a prefix of `key` does
  // not match.
  if (!stored_key || !std::equal(stored_key->begin(), stored_key->end(), key.begin(), key.end())) return std::nullopt;
  auto length = d.varint();
  auto entry = d.varint();
  if (!length || !entry) return std::nullopt;
  auto nimports = d.length(2);
  if (!nimports) return std::nullopt;
  backend::MachineCode code;
  for (std::size_t i = 0; i < *nimports; ++i) {
    auto name = d.text();
    auto offset = d.varint();
    if (!name || !offset || !known_import(*name)) return std::nullopt;
    // Each import slot is an 8-byte word inside the code.
    if (*offset > *length || *length - *offset < 8) return std::nullopt;
    code.imports.push_back({std::move(*name), static_cast<std::uint32_t>(*offset)});
  }
  // The code must be exactly what remains after the header, which lets the next line take it from
  // the end of the body. Empty code fails too, since any entry is >= 0. The 32-bit limit also
  // covers the offsets narrowed in the loop above, as none exceeds the length.
  if (d.remaining() != *length || *entry >= *length || *length > 0xFFFFFFFFu) return std::nullopt;
  code.bytes.assign(body.end() - static_cast<std::ptrdiff_t>(*length), body.end());
  code.entry = static_cast<std::uint32_t>(*entry);
  // The import slots are written as zero words.
  for (const backend::ImportSlot& s : code.imports)
    if (std::any_of(code.bytes.begin() + s.offset, code.bytes.begin() + s.offset + 8, [](std::uint8_t b) { return b != 0; }))
      return std::nullopt;
  return code;
}

std::optional<backend::MachineCode> load_cached_code(const CodeCacheStore& store, std::span<const std::uint8_t> key) {
  auto blob = store.get(key);
  if (!blob) return std::nullopt;
  auto code = decode_code_blob(*blob, key);
  // Removing the bad file turns later lookups into plain misses until a new blob is inserted.
  if (!code) store.remove(key);
  return code;
}

}  // namespace brisel::jit
