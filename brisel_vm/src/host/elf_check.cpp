/*
 * Finds out whether a 64-bit ELF file ends before the data its headers promise.
 * elf_file_truncation() reads the header and then the program header table from the descriptor,
 * and elf_truncation() judges those bytes against the file size without reading anything itself.
 * An empty result covers both a file that passed and one that could not be judged.
 */
#include "brisel_vm/src/host/elf_check.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace brisel::standalone {

std::optional<std::string> elf_truncation(std::string_view head, std::uint64_t size) {
  Elf64_Ehdr eh;
  if (head.size() < EI_NIDENT || std::memcmp(head.data(), ELFMAG, SELFMAG) != 0 ||
      head[EI_CLASS] != ELFCLASS64) {
    return std::nullopt;
  }
  if (head.size() < sizeof eh || size < sizeof eh) return std::string("file too short");
  std::memcpy(&eh, head.data(), sizeof eh);
  if (eh.e_phentsize != sizeof(Elf64_Phdr)) return std::nullopt;  // the loader refuses it
  const std::uint64_t table_end = eh.e_phoff + std::uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr);
  // The offset is tested by itself because a huge one could make the sum wrap to a small number.
  // The last test keeps the copies below inside `head`.
  if (eh.e_phoff > size || table_end > size || table_end > head.size()) return std::string("file too short");
  for (std::uint16_t k = 0; k < eh.e_phnum; ++k) {
    Elf64_Phdr ph;
    std::memcpy(&ph, head.data() + eh.e_phoff + k * sizeof ph, sizeof ph);
    if (ph.p_type != PT_LOAD) continue;
    // Subtracting avoids an overflowing sum: with size 100, offset 60 and length 50, 50 > 40
    // reports the fault.
    if (ph.p_offset > size || ph.p_filesz > size - ph.p_offset) {
      return std::string("ELF load command past end of file");
    }
  }
  return std::nullopt;
}

namespace {

bool read_at(int fd, std::string& into, std::size_t count, std::size_t offset) {
  into.assign(count, '\0');
  std::size_t got = 0;
  // pread may deliver less than asked, so it is repeated until the count or the end of file is
  // reached.
  while (got < count) {
    const ssize_t n = ::pread(fd, into.data() + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  into.resize(got);
  return true;
}

}  // namespace

std::optional<std::string> elf_file_truncation(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::string head;
  if (!read_at(fd, head, sizeof(Elf64_Ehdr), 0)) return std::nullopt;
  if (head.size() == sizeof(Elf64_Ehdr)) {
    // The whole program header table too (at most 65,535 entries).
    Elf64_Ehdr eh;
    std::memcpy(&eh, head.data(), sizeof eh);
    const std::uint64_t table_end = eh.e_phoff + std::uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr);
    if (table_end <= size && !read_at(fd, head, static_cast<std::size_t>(table_end), 0)) return std::nullopt;
  }
  return elf_truncation(head, size);
}

}  // namespace brisel::standalone
