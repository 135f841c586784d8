/*
 * Prints through C stdio with an explicit length, since a string_view need not end in NUL.
 */
#include "brisel_kiln/src/vm/jit/jit_diagnostics.h"

#include <cstdio>

namespace brisel::kiln::vm {

void jit_line(std::string_view text) {
  std::fprintf(stderr, "[JIT] %.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace brisel::kiln::vm
