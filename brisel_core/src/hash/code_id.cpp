/*
 * Hashes the name, a 0xFF separator and the parameter count into a copy of the hasher, leaving h_
 * unchanged.
 */
#include "brisel_core/src/hash/code_id.h"

#include <cstdio>

namespace brisel::hash {

std::string FunctionHashBuilder::finish(std::string_view name, std::uint64_t nargs) {
  SipHasher13 h = h_;
  h.write(name);
  h.write_u8(0xFF);
  h.write_u64(nargs);
  char buf[24];
  std::snprintf(buf, sizeof buf, "fn_%llx", static_cast<unsigned long long>(h.finish()));
  return buf;
}

}  // namespace brisel::hash
