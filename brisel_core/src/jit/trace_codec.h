// The stored form of a Trace: the compact binary encoding (encoding/compact.h)
// of the format version, a version text and the record's fields in their
// order, with `scope_stores` last. Shared by the persistent trace cache and
// the code cache's keys.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/jit/trace.h"

namespace brisel::jit {

// The format version: it names and heads every trace cache file and is part
// of the code cache's namespace. Changing the layout of traces or trace
// operations means changing it.
inline constexpr std::uint64_t kJitFormatVersion = 118;

void encode_trace(std::vector<std::uint8_t>& out, std::string_view version_key, const Trace& trace);

struct StoredTrace {
  std::uint64_t format = 0;
  std::string version_key;
  Trace trace;
};

// The header first: a reader that finds another format or version key stops
// there (the rest may be of another layout). Bytes after the last item are
// left unread; `end` says where it stopped.
Result<StoredTrace, std::string> decode_trace(std::span<const std::uint8_t> input, std::size_t* end = nullptr);

}  // namespace brisel::jit
