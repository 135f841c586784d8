// The standalone host of a VMFunction called from Python: a VMHost over the
// calling VM's globals, or a fresh host with the builtins when the function
// carries none. Installed into vm_function at module initialisation.
#pragma once

namespace brisel::kiln::vm {

void install_function_host_maker();

}  // namespace brisel::kiln::vm
