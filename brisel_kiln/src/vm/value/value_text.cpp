/*
 * Turns a value word into the short text users see, and an exception record into its debug form.
 * Both append to the caller's string without clearing it, so a message can be built up in place. A
 * word is tested as a float first, then by tag, then against the canary and function tests, and
 * whatever is left prints as raw bits.
 */
#include "brisel_kiln/src/vm/value/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

#include <gmp.h>

#include "brisel_core/src/ir/display.h"
#include "brisel_core/src/value/boxes.h"

namespace brisel::kiln::vm {

namespace {

void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  // The fixed form of the shortest round-trip digits: 400 characters hold
  // the longest finite double written out in full.
  char buf[400];
  // to_chars writes no terminating zero, so the text is taken up to r.ptr. 1e21 comes out as a 1
  // with 21 zeros, 2.0 as "2".
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void append_index(std::string& out, const char* prefix, value::Value v) {
  out += prefix;
  out += std::to_string(v.index());
}

}  // namespace

void display_value(std::string& out, value::Value v) {
  using value::Tag;
  if (v.is_float()) {
    append_float(out, v.as_double());
    return;
  }
  switch (value::word_tag(v.bits)) {
    case static_cast<unsigned>(Tag::Int):
      out += std::to_string(v.as_int());
      return;
    case static_cast<unsigned>(Tag::Bool):
      out += v.as_bool() ? "true" : "false";
      return;
    case static_cast<unsigned>(Tag::Nil):
      out += "nil";
      return;
    case static_cast<unsigned>(Tag::Symbol):
      append_index(out, "sym#", v);
      return;
    case static_cast<unsigned>(Tag::PyObj):
      append_index(out, "pyobj#", v);
      return;
    case static_cast<unsigned>(Tag::Struct):
      append_index(out, "struct#", v);
      return;
    case static_cast<unsigned>(Tag::BigInt): {
      // Given a null buffer, GMP allocates the digits with its current allocator, so they must go
      // back through GMP's matching free function. That function wants the block size: "123" takes
      // 4 bytes with its terminator.
      std::unique_ptr<char, void (*)(char*)> digits(mpz_get_str(nullptr, 10, value::bigint_mpz(v)), [](char* p) {
        void (*free_fn)(void*, std::size_t);
        mp_get_memory_functions(nullptr, nullptr, &free_fn);
        free_fn(p, std::char_traits<char>::length(p) + 1);
      });
      out += digits.get();
      out += 'n';
      return;
    }
    default:
      break;
  }
  if (v.bits == value::kCanaryWord) {
    out += "INVALID(canary)";
    return;
  }
  if (v.is_vmfunc()) {
    append_index(out, "vmfunc#", v);
    return;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "\?\?\?(0x%llx)", static_cast<unsigned long long>(v.bits));
  out += buf;
}

std::string display_value(value::Value v) {
  std::string out;
  display_value(out, v);
  return out;
}

// VMError::debug writes this same layout itself, inside parentheses, so the two must change
// together.
void debug_exception_info(std::string& out, const constants::ExceptionInfo& info) {
  out += "ExceptionInfo { type_name: ";
  brisel::ir::append_debug_text(out, info.type_name);
  out += ", message: ";
  brisel::ir::append_debug_text(out, info.message);
  out += ", mro: ";
  brisel::ir::append_debug_text_list(out, info.mro);
  out += " }";
}

}  // namespace brisel::kiln::vm
