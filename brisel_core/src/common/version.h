// Version of the Brisel native core; equals the package's `brisel._version`.
#pragma once

namespace brisel {

inline constexpr const char* kVersion = "0.1.2";

}  // namespace brisel
