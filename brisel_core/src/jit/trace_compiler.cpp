/*
 * Compiles a trace to callable code, going through the code cache first. compile rejects
 * unsuitable traces, derives a content key, then either takes cached machine code or generates and
 * caches it; both paths end in executable memory owned by the compiler. The key must cover every
 * input that changes the generated code, or a lookup would return code built for something else.
 */
#include "brisel_core/src/jit/trace_compiler.h"

#include <fmt/format.h>

#include "brisel_core/src/common/version.h"
#include "brisel_core/src/jit/cache_files.h"
#include "brisel_core/src/jit/codegen.h"
#include "brisel_core/src/jit/trace_codec.h"

namespace brisel::jit {

namespace {

// The code cache key: the hash of everything the generated code depends on.
std::vector<std::uint8_t> code_key(const Trace& trace, bool is_function, std::uint64_t memo_id,
                                   std::span<const CalleeBody> callees) {
  std::vector<std::uint8_t> bytes;
  encode_trace(bytes, kVersion, trace);
  // The callees' traces may be emitted in place: the code depends on them.
  for (const CalleeBody& c : callees) {
    // The name goes in even when the callee has no trace, and the zero byte ends it: a callee "f"
    // without a trace adds 66 00 in hex.
    bytes.insert(bytes.end(), c.name.begin(), c.name.end());
    bytes.push_back(0);
    if (c.trace) encode_trace(bytes, kVersion, *c.trace);
  }
  bytes.push_back(is_function ? 1 : 0);
  bool memo = false;
  // Without a CallSelf the memo id stays out of the key, so the same trace under two memo ids
  // shares one entry.
  for (const TraceOp& op : trace.ops) memo = memo || op.kind == TraceOpKind::CallSelf;
  // The memo id is part of a recursive function's code.
  if (is_function && memo)
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(memo_id >> (8 * i)));
  return content_hash(bytes);
}

}  // namespace

bool trace_compilable(const Trace& trace) {
  if (trace.iterations == 0) return false;
  for (const TraceOp& op : trace.ops)
    if (op.kind == TraceOpKind::Fallback) return false;
  return true;
}

TraceCompiler::TraceCompiler(std::string cache_dir) : cache_store_(std::move(cache_dir)) {
  cache_store_.remove_stale_entries();
}

Result<CompiledTrace, std::string> TraceCompiler::compile(const Trace& trace, std::uint64_t code_id,
                                                          std::uint64_t memo_id, std::span<const CalleeBody> callees) {
  if (!trace_compilable(trace)) return unexpected(std::string("Trace is not compilable"));
  // Counted before the function name check and the cache lookup, so failed compilations and cache
  // hits use up a number too. Code id 7, loop start 12 and version 3 give "trace_7_12_v3".
  ++version;
  const bool is_function = trace.kind == TraceKind::Function;
  CompiledTrace out;
  if (is_function) {
    if (!trace.function_name) return unexpected(std::string("Function trace missing func_id"));
    out.name = fmt::format("trace_{}_v{}", *trace.function_name, version);
  } else {
    out.name = fmt::format("trace_{}_{}_v{}", code_id, trace.loop_start, version);
  }
  const std::vector<std::uint8_t> key = code_key(trace, is_function, memo_id, callees);
  std::optional<backend::MachineCode> code = load_cached_code(cache_store_, key);
  if (code) {
    ++cache_hits;
  } else {
    BRISEL_TRY(built, build_trace_code(trace, memo_id, callees));
    // Tested before the insert, so that empty code is not cached.
    if (built.bytes.empty()) return unexpected(std::string("No compiled code after compile_with_cache"));
    cache_store_.insert(key, encode_code_blob(key, built));
    code = std::move(built);
  }
  auto fn = memory_.load(*code);
  if (!fn) return unexpected(fmt::format("Failed to finalize: {}", fn.error()));
  out.fn = *fn;
  return out;
}

}  // namespace brisel::jit
