/*
 * Turns finished machine code into a callable function. load writes the import addresses, found
 * through resolve_export, into its own copy of the bytes, and only then allocates a block, so a
 * failed lookup leaves nothing to release. The copy is written through rw, and the returned
 * address is based on rx.
 */
#include "brisel_core/src/jit/backend/code_memory.h"

#include <dlfcn.h>

#include <cstring>

#include <asmjit/core.h>
#include <fmt/format.h>

namespace brisel::jit::backend {

namespace aj = asmjit;

struct CodeMemory::Impl {
  aj::JitAllocator allocator;
  std::vector<void*> blocks;
  // This body runs before the members are destroyed, so the allocator still exists when its blocks
  // go back.
  ~Impl() {
    for (void* p : blocks) allocator.release(p);
  }
};

CodeMemory::CodeMemory() : impl_(std::make_unique<Impl>()) {}
CodeMemory::~CodeMemory() = default;

Result<JitFn, std::string> CodeMemory::load(const MachineCode& code) {
  if (code.bytes.empty() || code.entry >= code.bytes.size()) return unexpected(std::string("no machine code to load"));
  std::vector<std::uint8_t> bytes = code.bytes;
  for (const ImportSlot& imp : code.imports) {
    // The first test must precede the subtraction, which is unsigned and would wrap. With 16
    // bytes, offset 8 passes, while offset 12 fails with 4 bytes left.
    if (imp.offset > bytes.size() || bytes.size() - imp.offset < 8 || imp.offset % 8 != 0)
      return unexpected(fmt::format("import slot of {} lies outside the code", imp.name));
    BRISEL_TRY(address, resolve_export(imp.name));
    std::uint64_t word = reinterpret_cast<std::uintptr_t>(address);
    std::memcpy(bytes.data() + imp.offset, &word, sizeof word);
  }
  void* rx = nullptr;
  void* rw = nullptr;
  aj::Error err = impl_->allocator.alloc(&rx, &rw, bytes.size());
  if (err != aj::kErrorOk)
    return unexpected(fmt::format("cannot allocate executable memory: {}", aj::DebugUtils::errorAsString(err)));
  {
    aj::VirtMem::ProtectJitReadWriteScope scope(rw, bytes.size());
    std::memcpy(rw, bytes.data(), bytes.size());
  }
  aj::VirtMem::flushInstructionCache(rx, bytes.size());
  impl_->blocks.push_back(rx);
  return reinterpret_cast<JitFn>(static_cast<std::uint8_t*>(rx) + code.entry);
}

Result<void*, std::string> resolve_export(std::string_view name) {
  std::string symbol(name);
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&resolve_export), &info) != 0 && info.dli_fname) {
    // RTLD_NOLOAD: only a handle on the image that is already there. The
    // main program is not found by its file name; its symbols are in the
    // process-wide search below.
    if (void* own = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD)) {
      void* address = dlsym(own, symbol.c_str());
      // Drops only the reference that dlopen just added; the image holds this very function, so it
      // stays mapped and the address remains valid.
      dlclose(own);
      if (address) return address;
    }
  }
  if (void* address = dlsym(RTLD_DEFAULT, symbol.c_str())) return address;
  return unexpected(fmt::format("no exported function {}", symbol));
}

}  // namespace brisel::jit::backend
