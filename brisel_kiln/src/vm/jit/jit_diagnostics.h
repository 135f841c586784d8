// The JIT's diagnostic lines: "[JIT] " and the text on standard error, only
// while the VM's trace switch is on (the caller tests it).
#pragma once

#include <string_view>

namespace brisel::kiln::vm {

void jit_line(std::string_view text);

}  // namespace brisel::kiln::vm
