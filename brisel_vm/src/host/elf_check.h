// The size check of a plugin library file before it is loaded. The system
// loader maps each loadable segment of the file; a segment that reaches past
// the file's end is mapped all the same, and the first touch of it kills
// the process with SIGBUS inside dlopen. A truncated file is refused first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::standalone {

// Nothing when the file's program headers and loadable segments lie within
// its `size` bytes (or it is no 64-bit ELF file: the loader then reports
// that itself); otherwise the loader's words for the fault ("file too
// short", "ELF load command past end of file"). `head` holds the file's
// first bytes, through its program header table when the file holds it.
std::optional<std::string> elf_truncation(std::string_view head, std::uint64_t size);

// The same check of an open file descriptor; errors reading it are left to
// the loader.
std::optional<std::string> elf_file_truncation(int fd);

}  // namespace brisel::standalone
