/*
 * Keeps loop traces on disk, one file for each code id and offset. store writes the encoded trace
 * followed by a hash of those bytes; load reverses this, and a trace leaves it only after the
 * format, version key, hash and fit to the requested loop have been checked in that order.
 */
#include "brisel_core/src/jit/trace_disk_cache.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "brisel_core/src/jit/cache_files.h"
#include "brisel_core/src/jit/trace_codec.h"
#include "brisel_core/src/jit/trace_recorder.h"
#include "brisel_core/src/vm/opcode.h"

namespace brisel::jit {

namespace {

// Must equal the length of content_hash's result: load compares the whole result against the bytes
// behind the trace, having made sure of just this many.
constexpr std::size_t kHashBytes = 16;
// Scope names take the slots after the locals; a trace reads few of them.
constexpr std::uint64_t kExtraSlots = 256;

}  // namespace

// The widths are minimums: code id 31 and offset 10 give "jit_v118_000000000000001f_00000a", and
// an offset above ffffff makes the name longer.
std::string trace_cache_file_name(std::uint64_t code_id, std::uint64_t offset) {
  return fmt::format("jit_v{}_{:016x}_{:06x}", kJitFormatVersion, code_id, offset);
}

bool loaded_trace_valid(const Trace& t, std::uint64_t offset, std::uint64_t local_count) {
  if (t.kind != TraceKind::Loop || t.loop_start != offset || t.local_count != local_count) return false;
  if (t.ops.size() > kMaxTraceOps || t.offsets.size() != t.ops.size()) return false;
  // With 3 locals the bound is 259, so slots 0 to 258 pass.
  const std::uint64_t bound = local_count + kExtraSlots;
  auto in = [&](std::uint64_t slot) { return slot < bound; };
  if (!std::all_of(t.slots.begin(), t.slots.end(), in)) return false;
  for (const TraceOp& op : t.ops) {
    const TracePayload p = trace_op_info(op.kind).payload;
    if (p == TracePayload::Slot && !in(op.operand)) return false;
    // A stored Fallback is accepted if its byte is an opcode, although trace_compilable later
    // refuses a trace that contains one.
    if (op.kind == TraceOpKind::Fallback && !brisel::vm::is_opcode_byte(op.code)) return false;
  }
  for (const ScopeInput& s : t.scope_inputs)
    if (!in(s.slot)) return false;
  for (const FunctionSlot& f : t.function_slots)
    if (!in(f.slot)) return false;
  for (const ScopeStore& s : t.scope_stores)
    if (!in(s.slot)) return false;
  return true;
}

void TraceDiskCache::store(std::uint64_t code_id, std::uint64_t offset, const Trace& trace) const {
  std::vector<std::uint8_t> bytes;
  encode_trace(bytes, version_key, trace);
  const std::vector<std::uint8_t> hash = content_hash(bytes);
  bytes.insert(bytes.end(), hash.begin(), hash.end());
  write_cache_file(dir, trace_cache_file_name(code_id, offset), bytes);
}

std::optional<Trace> TraceDiskCache::load(std::uint64_t code_id, std::uint64_t offset,
                                          std::uint64_t local_count) const {
  const std::string name = trace_cache_file_name(code_id, offset);
  const auto bytes = read_cache_file(dir, name);
  if (!bytes) return std::nullopt;
  std::size_t end = 0;
  auto stored = decode_trace(*bytes, &end);
  if (!stored) return std::nullopt;
  // This has to come before the hash test: for another format decode_trace stops after the header,
  // so `end` would not mark where the hash begins.
  if (stored->format != kJitFormatVersion || stored->version_key != version_key) {
    remove_cache_file(dir, name);
    return std::nullopt;
  }
  const std::span<const std::uint8_t> all(*bytes);
  // The size test runs first because first(end) and the comparison need that many bytes to exist.
  const bool hash_holds = all.size() >= end + kHashBytes && [&] {
    const std::vector<std::uint8_t> want = content_hash(all.first(end));
    return std::equal(want.begin(), want.end(), all.begin() + static_cast<std::ptrdiff_t>(end));
  }();
  // A matching hash shows that the bytes are as written, not that the trace belongs to this offset
  // and local count, hence the second test.
  if (!hash_holds || !loaded_trace_valid(stored->trace, offset, local_count)) {
    remove_cache_file(dir, name);
    return std::nullopt;
  }
  return std::move(stored->trace);
}

std::uint64_t jit_cache_stats(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    // The prefix has no version number, so files of other formats count too.
    if (!name.starts_with("jit_v")) continue;
    struct stat st{};
    // lstat does not follow symbolic links, so a link to a regular file is not counted.
    if (::lstat(cache_path(dir, std::string(name)).c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace brisel::jit
