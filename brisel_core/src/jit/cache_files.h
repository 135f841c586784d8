// The file handling both JIT caches share. The cache directory is the
// user's own: it is created 0700, and a directory or file that another user
// owns or that others could write to is never read from, since what it
// holds becomes executable code. Files are written under a unique temporary
// name (created exclusively, never beginning "jit_") and moved into place
// with a rename, so that readers see whole files only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brisel::jit {

// `dir` joined with `name`.
std::string cache_path(const std::string& dir, const std::string& name);

// Creates `dir` (and missing parents) with mode 0700; true when it then is
// a directory this user owns that no one else can write to.
bool ensure_cache_dir(const std::string& dir);
// The same test without creating anything.
bool cache_dir_trusted(const std::string& dir);

// The whole file, when it is a regular file (not a link) this user owns and
// no one else can write to, in a trusted directory; else nothing.
std::optional<std::vector<std::uint8_t>> read_cache_file(const std::string& dir, const std::string& name);

// Writes `bytes` as `name` in `dir` (created as above) through a unique
// temporary file and a rename; false when anything failed (the temporary
// file is then removed).
bool write_cache_file(const std::string& dir, const std::string& name, std::span<const std::uint8_t> bytes);

void remove_cache_file(const std::string& dir, const std::string& name);

// The XXH3-128 hash of `bytes`, 16 bytes, high half first.
std::vector<std::uint8_t> content_hash(std::span<const std::uint8_t> bytes);

}  // namespace brisel::jit
