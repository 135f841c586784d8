// The persistent trace cache: loop traces that compiled, one file per loop
// in the user cache directory, so that a later run compiles a hot loop at
// once instead of recording it again. A file holds the stored form of the
// trace as recorded (trace_codec.h) and the content hash of that form.
//
// Failures are never reported: a file that cannot be read or decoded is a
// miss (it stays); a file of another format, version key, or whose hash or
// content does not hold up is a miss and is deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "brisel_core/src/jit/trace.h"

namespace brisel::jit {

// "jit_v118_{code id:016x}_{offset:06x}".
std::string trace_cache_file_name(std::uint64_t code_id, std::uint64_t offset);

// Whether a trace read back from a file may be compiled for a loop at
// `offset` of code with `local_count` locals: within the recorder's limits,
// a loop trace whose every slot lies near the locals.
bool loaded_trace_valid(const Trace& trace, std::uint64_t offset, std::uint64_t local_count);

struct TraceDiskCache {
  std::string dir;
  std::string version_key;

  void store(std::uint64_t code_id, std::uint64_t offset, const Trace& trace) const;
  std::optional<Trace> load(std::uint64_t code_id, std::uint64_t offset, std::uint64_t local_count) const;
};

// The number of regular files in `dir` whose name begins "jit_v"; 0 when
// it cannot be read.
std::uint64_t jit_cache_stats(const std::string& dir);

}  // namespace brisel::jit
