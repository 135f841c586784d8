// What the system module offers, read from the process: the arguments, the
// environment, the executable path and the processor count, with the
// module's fixed texts. Both faces of the module (Python module and native
// plugin) take their values from here.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace brisel::sys {

inline constexpr const char* kProtocol = "cpp";
inline constexpr const char* kVersion = "0.1.2";
inline constexpr const char* kPlatform = "linux";

// The process arguments as the C runtime handed them to the process, raw
// bytes (callers decode them as UTF-8 with replacement).
std::vector<std::string> process_arguments();
// The environment in the order the system lists it, each entry split at
// the first "=" that is not its first character; entries without one, or
// shorter than two bytes, are left out.
std::vector<std::pair<std::string, std::string>> environment_pairs();
// The path of the running executable, or nothing when it cannot be read.
bool executable_path(std::string& out);
// Processors online; 1 when the system does not say.
std::uint64_t processor_count();

}  // namespace brisel::sys
