#include "brisel_kiln/src/vm/host/function_host.h"

#include <memory>
#include <optional>
#include <utility>

#include "brisel_kiln/src/vm/core/run.h"
#include "brisel_kiln/src/vm/host/install_builtins.h"
#include "brisel_kiln/src/vm/host/vm_host.h"
#include "brisel_kiln/src/vm/py_interop/vm_function.h"

namespace brisel::kiln::vm {
namespace function_host_detail {

// The host pair owns the VMHost: the call drops it through the table's
// release.
std::optional<Host> make_function_host(std::shared_ptr<Globals> globals, PyObject* context) {
  std::unique_ptr<VMHost> host = globals ? host_with_globals(std::move(globals)) : install_builtins(nullptr, 0);
  if (!host) return std::nullopt;
  if (context) host->set_context(context);
  return as_host(host.release());
}

brisel::Result<Value, VMError> run(VM& vm, SharedCode code, std::vector<Value> args, const Host& host,
                                   SharedScope closure) {
  return run_standalone(vm, std::move(code), std::move(args), host, std::move(closure));
}

const StandaloneRunner kFunctionRunner{&make_function_host, &run};

}  // namespace function_host_detail

void install_function_runner() { install_standalone_runner(&function_host_detail::kFunctionRunner); }

}  // namespace brisel::kiln::vm
