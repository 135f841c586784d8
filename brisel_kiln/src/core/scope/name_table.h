// The process's table of scope names: each distinct text gets one small id
// for the life of the process, so that a scope keys its bindings and its
// frames' name sets by a number instead of a string. Ids are dense (0, 1,
// 2, ...), so a scope can index by them directly.
//
//   NameId x = intern_name("x");          // the same id on every call
//   name_text(x) == "x"                  // a reference that stays valid
//
// Interning takes a lock; reading a text back does not (the texts live in
// chunks that never move), and any thread may do either.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brisel::kiln::core {

using NameId = std::uint32_t;

NameId intern_name(std::string_view text);
const std::string& name_text(NameId id);

}  // namespace brisel::kiln::core
