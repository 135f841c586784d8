#include "brisel_sys/sys_values.h"

#include <unistd.h>

#include <climits>
#include <cstring>

extern char** environ;

namespace brisel::sys {
namespace values_detail {

int saved_argc = 0;
char** saved_argv = nullptr;

// The C runtime calls the functions of .init_array with the process's
// argument count, vector and environment, also for a library loaded later;
// the vector lives as long as the process.
void capture_arguments(int argc, char** argv, char**) {
  saved_argc = argc;
  saved_argv = argv;
}
__attribute__((section(".init_array"), used)) void (*const capture_entry)(int, char**, char**) = &capture_arguments;

}  // namespace values_detail

std::vector<std::string> process_arguments() {
  std::vector<std::string> out;
  for (int i = 0; i < values_detail::saved_argc && values_detail::saved_argv; ++i) {
    const char* arg = values_detail::saved_argv[i];
    out.emplace_back(arg ? arg : "");
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> environment_pairs() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text(*entry);
    if (text.size() < 2) continue;
    const std::size_t eq = text.find('=', 1);
    if (eq == std::string::npos) continue;
    out.emplace_back(text.substr(0, eq), text.substr(eq + 1));
  }
  return out;
}

bool executable_path(std::string& out) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return false;
  out.assign(buf, static_cast<std::size_t>(n));
  return true;
}

std::uint64_t processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n <= 0 ? 1 : static_cast<std::uint64_t>(n);
}

}  // namespace brisel::sys
