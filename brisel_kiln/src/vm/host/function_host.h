// The run of a VMFunction called from Python: a VMHost over the calling VM's
// globals, or a fresh host with the builtins when the function carries none,
// and the frame driver's standalone entry. Installed into vm_function at
// module initialisation (the class sits below the loops it runs on).
#pragma once

namespace brisel::kiln::vm {

void install_function_runner();

}  // namespace brisel::kiln::vm
