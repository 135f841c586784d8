// The trace compiler: from a finished Trace to a callable JitFn. It owns the
// executable memory of everything it compiled (kept for its lifetime) and
// the code cache, which gives machine code for a trace whose content was
// compiled before, in this process or an earlier one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/jit/backend/code_memory.h"
#include "brisel_core/src/jit/code_cache_store.h"
#include "brisel_core/src/jit/codegen.h"
#include "brisel_core/src/jit/trace.h"

namespace brisel::jit {

struct CompiledTrace {
  backend::JitFn fn = nullptr;
  // "trace_{code id}_{loop start}_v{n}" or "trace_{function}_v{n}".
  std::string name;
};

// Not compilable: no recorded iteration, or a Fallback.
bool trace_compilable(const Trace& trace);

class TraceCompiler {
 public:
  // The code cache over `cache_dir`, with the files of other builds removed.
  explicit TraceCompiler(std::string cache_dir);

  // `code_id` names loop traces; `memo_id` keys a function trace's memo
  // entries (memo_cache.h); `callees` are the traces of the compiled
  // functions that a loop trace calls (codegen.h), part of its code.
  Result<CompiledTrace, std::string> compile(const Trace& trace, std::uint64_t code_id, std::uint64_t memo_id,
                                             std::span<const CalleeBody> callees = {});

  // Compilations that got past the compilability test.
  std::uint64_t version = 0;
  // Machine code that came from the code cache.
  std::uint64_t cache_hits = 0;

 private:
  backend::CodeMemory memory_;
  CodeCacheStore cache_store_;
};

}  // namespace brisel::jit
