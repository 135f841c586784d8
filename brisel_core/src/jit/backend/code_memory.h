// Executable memory for machine code (machine_code.h): each load copies the
// bytes into fresh executable memory, fills the import slots with the
// addresses of the named exported functions, and hands back the function.
// Everything loaded stays mapped until the CodeMemory is destroyed; whoever
// holds the functions must not call them after that.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/jit/backend/machine_code.h"

namespace brisel::jit::backend {

class CodeMemory {
 public:
  CodeMemory();
  ~CodeMemory();
  CodeMemory(const CodeMemory&) = delete;
  CodeMemory& operator=(const CodeMemory&) = delete;

  Result<JitFn, std::string> load(const MachineCode& code);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The address of an exported function by name, looked up in the image that
// holds this code first (an extension module's symbols are local to it, so
// the process-wide search does not see them), then in the process.
Result<void*, std::string> resolve_export(std::string_view name);

}  // namespace brisel::jit::backend
