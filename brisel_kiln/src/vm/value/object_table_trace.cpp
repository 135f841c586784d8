// The object table's trace ledger: one traced object's events on stderr.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include "brisel_core/src/common/text.h"
#include "brisel_kiln/src/vm/value/object_table.h"

namespace brisel::kiln::vm {
namespace ledger_detail {

// A name that does not demangle, such as a plain C function's, is returned as the symbol table
// spells it.
std::string frame_symbol(const Dl_info& info) {
  if (!info.dli_sname) return "<unknown>";
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string out = (status == 0 && demangled) ? demangled : info.dli_sname;
  std::free(demangled);
  return out;
}

// A write may take only part of the text, so the loop advances by what was accepted and retries
// when a signal interrupts it. On any other error it returns false, and part of the text may
// already be out.
bool write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace ledger_detail

// Accepts hex digits in either case after any number of "0x" prefixes and one optional "+". "0x1f"
// gives 1, then (1 << 4) | 15 = 31. An uppercase "0X" fails at the X, and a bare prefix counts as
// empty.
std::optional<std::uint64_t> parse_trace_pointer(std::string_view text) {
  while (text.substr(0, 2) == "0x") text.remove_prefix(2);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (n >> 60) return std::nullopt;  // the next digit would overflow
    n = (n << 4) | d;
  }
  return n;
}

TraceLedger& trace_ledger() {
  // Never deleted, so tables destroyed during static destruction can still reach the ledger.
  static TraceLedger* ledger = new TraceLedger();
  return *ledger;
}

void TraceLedger::read_environment() {
  const char* raw = std::getenv("BRISEL_TABLE_TRACE_PTR");
  if (!raw || !brisel::is_valid_utf8(raw)) return;
  if (auto n = parse_trace_pointer(raw)) arm(*n);
}

void TraceLedger::read_environment_once() {
  // Must run before the lock below is taken: read_environment may call arm, which locks the same
  // non-recursive mutex.
  std::call_once(env_once_, [this] { read_environment(); });
  std::lock_guard<std::mutex> lock(state_mutex_);
  env_read_.store(true, std::memory_order_release);
  const bool quiet = !armed_.load(std::memory_order_relaxed);
  quiet_.store(quiet, std::memory_order_release);
  for (ObjectTable* table : tables_) table->set_traced(!quiet);
}

// Address 0 disarms. Even then the tables stay traced until the environment has been read, since
// it may still name an address.
void TraceLedger::arm(std::uint64_t address) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  traced_.store(address, std::memory_order_relaxed);
  armed_.store(address != 0, std::memory_order_relaxed);
  const bool quiet = env_read_.load(std::memory_order_relaxed) && address == 0;
  quiet_.store(quiet, std::memory_order_release);
  for (ObjectTable* table : tables_) table->set_traced(!quiet);
}

void TraceLedger::attach(ObjectTable* table) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  tables_.push_back(table);
  // Registering and setting the flag under one lock means a concurrent arm cannot leave the new
  // table with a stale setting.
  table->set_traced(!quiet_.load(std::memory_order_relaxed));
}

void TraceLedger::detach(ObjectTable* table) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::erase(tables_, table);
}

void TraceLedger::set_label(std::string_view label) {
  std::lock_guard<std::mutex> lock(label_mutex_);
  label_.assign(label);
}

std::string TraceLedger::label() {
  std::lock_guard<std::mutex> lock(label_mutex_);
  return label_;
}

// The whole event is built first and handed over as one string, which makes interleaving with
// other stderr output less likely.
bool TraceLedger::print_event(const char* event, std::uint32_t handle) {
  std::string text = "TBLT ";
  text += event;
  text += " idx=";
  text += std::to_string(handle);
  text += " at [";
  text += label();
  text += "]\n";
  text += ledger_stack_text();
  text += "\n";
  return ledger_detail::write_all(STDERR_FILENO, text);
}

std::string ledger_stack_text() {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(n) * 2);
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    bool found = ::dladdr(frames[i], &info) != 0;
    char location[64];
    // Offsets are relative to the module's load base: a frame at 0x5010 in a module loaded at
    // 0x5000 prints +0x10. With no module found the base is 0, so the absolute address is printed.
    std::uintptr_t base = found ? reinterpret_cast<std::uintptr_t>(info.dli_fbase) : 0;
    std::snprintf(location, sizeof location, "+0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i]) - base));
    lines.push_back("  " + std::to_string(i) + ": " + (found ? ledger_detail::frame_symbol(info) : "<unknown>"));
    lines.push_back(std::string("             at ") + (found && info.dli_fname ? info.dli_fname : "??") + location);
  }
  const bool wide = std::getenv("BRISEL_TABLE_TRACE_WIDE") != nullptr;
  std::string out;
  std::size_t taken = 0;
  for (const std::string& line : lines) {
    // Limits count lines, not frames. Each frame has two, so wide output covers at most 30 frames,
    // while the narrow filter tests each line separately and may keep just one of a pair.
    if (wide ? taken >= 60 : taken >= 8) break;
    if (!wide && line.find("brisel") == std::string::npos) continue;
    if (taken++) out += "\n";
    out += line;
  }
  return out;
}

}  // namespace brisel::kiln::vm
