#include "brisel_kiln/src/vm/host/function_host.h"

#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "brisel_kiln/src/vm/core/run.h"
#include "brisel_kiln/src/vm/host/install_builtins.h"
#include "brisel_kiln/src/vm/host/vm_host.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"

namespace brisel::kiln::vm {
namespace function_host_detail {

// A host over a given map, as host_with_globals makes it, kept on the
// thread between calls (the next call gives it its own map and context):
// making one costs a call more than its run of a small function.
thread_local std::unique_ptr<VMHost> spare_host;

// The host pair owns the VMHost: the call gives it up through `done`.
std::optional<Host> make_function_host(std::shared_ptr<Globals> globals, PyObject* context) {
  std::unique_ptr<VMHost> host;
  if (globals && spare_host) {
    host = std::move(spare_host);
    host->globals = std::move(globals);
  } else {
    host = globals ? host_with_globals(std::move(globals)) : install_builtins(nullptr, 0);
  }
  if (!host) return std::nullopt;
  if (context) host->set_context(context);
  return as_host(host.release());
}

// Whether the host is still as host_with_globals made it, but for its map
// and context (a run may have switched ND settings or made workers).
bool as_made_over_globals(const VMHost& host) {
  return !host.policy && !host.import_loader && !host.worker_pool && host.nd_memoize &&
         host.nd_mode == kNdModeSequential;
}

void done_with_function_host(Host host) {
  auto* vm_host = static_cast<VMHost*>(host.object);
  // The builtins' host (no map given) owns its import loader: dropped.
  if (spare_host || !as_made_over_globals(*vm_host)) {
    host.release();
    return;
  }
  vm_host->globals.reset();
  vm_host->set_context(nullptr);
  spare_host.reset(vm_host);
}

brisel::Result<Value, VMError> run(VM& vm, SharedCode code, std::span<const Value> args, const Host& host,
                                   SharedScope closure) {
  return run_standalone(vm, std::move(code), args, host, std::move(closure));
}

const StandaloneRunner kFunctionRunner{&make_function_host, &run, &done_with_function_host};

}  // namespace function_host_detail

void install_function_runner() { install_standalone_runner(&function_host_detail::kFunctionRunner); }

}  // namespace brisel::kiln::vm
