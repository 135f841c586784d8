// Calls for both compilers (construct_compiler.h): every form a call takes
// in the input is reduced to a callee, positional arguments, keyword
// arguments and the tail mark, and emitted by `compile_call`.
#pragma once

#include <string>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/vm/construct_compiler.h"
#include "brisel_core/src/vm/opcode.h"

namespace brisel::vm {

inline constexpr std::uint64_t kMaxMethodArgs = 0xFFFF;
inline constexpr std::uint64_t kMaxMethodNameIndex = 0xFFFF;
inline constexpr std::uint64_t kMaxKwPositional = 0xFFFFFF;
inline constexpr std::uint64_t kMaxKeywords = 0xFF;
inline constexpr std::uint64_t kMaxCallArgs = 0xFFFFFFFF;

namespace construct_detail {

// A count that does not fit its instruction field is a compile error: the
// instruction is never emitted with a truncated field.
template <ConstructCompiler C>
typename C::Status check_limit(C& c, std::uint64_t n, std::uint64_t limit, std::string_view what) {
  if (n <= limit) return {};
  return c.fail(ErrorKind::SyntaxError,
                "too many " + std::string(what) + ": " + std::to_string(n) + " (at most " + std::to_string(limit) + ")");
}

}  // namespace construct_detail

// `args` from index `first` on are the positional arguments; `kwargs` is a
// range of entries with `key` (text) and `value` (an input item), in the
// order of evaluation and of the names constant.
//
// Forms: receiver, args, CallMethod n | (k << 16) when the callee reads an
// attribute and the call has neither keywords nor the tail mark; callee,
// args, Call n or TailCall n; callee, args, keyword values, names tuple,
// CallKw (n << 8) | m.
template <ConstructCompiler C, class Keywords>
typename C::Status compile_call(C& c, const typename C::Input& callee, const typename C::Elements& args,
                                std::size_t first, const Keywords& kwargs, bool tail) {
  using construct_detail::check_limit;
  auto& core = c.core();
  const std::uint64_t positional = args.size() > first ? args.size() - first : 0;
  const std::uint64_t keywords = kwargs.size();

  if (!tail && keywords == 0 && c.is_op(callee, ir::IROpCode::GetAttr)) {
    typename C::Elements attr{};
    BRISEL_TRY_VOID(c.operands(callee, attr));
    std::optional<std::string> name;
    if (attr.size() >= 2) name = c.name_of(attr[1]);
    if (name) {
      BRISEL_TRY_VOID(check_limit(c, positional, kMaxMethodArgs, "positional arguments for a method call"));
      BRISEL_TRY_VOID(c.compile_node(attr[0]));
      for (std::size_t i = first; i < args.size(); ++i) BRISEL_TRY_VOID(c.compile_node(args[i]));
      const std::uint32_t k = core.name_index(*name);
      BRISEL_TRY_VOID(check_limit(c, k, kMaxMethodNameIndex, "names for a method call (name index)"));
      core.emit(VMOpCode::CallMethod, *pack_call_method(k, positional));
      return {};
    }
  }

  if (keywords == 0) {
    BRISEL_TRY_VOID(check_limit(c, positional, kMaxCallArgs, "positional arguments"));
  } else {
    BRISEL_TRY_VOID(check_limit(c, positional, kMaxKwPositional, "positional arguments for a keyword call"));
    BRISEL_TRY_VOID(check_limit(c, keywords, kMaxKeywords, "keyword arguments"));
  }
  BRISEL_TRY_VOID(c.compile_node(callee));
  for (std::size_t i = first; i < args.size(); ++i) BRISEL_TRY_VOID(c.compile_node(args[i]));
  if (keywords == 0) {
    core.emit(tail ? VMOpCode::TailCall : VMOpCode::Call, static_cast<std::uint32_t>(positional));
    return {};
  }
  std::vector<std::string> names;
  names.reserve(keywords);
  for (const auto& entry : kwargs) {
    names.emplace_back(entry.key);
    BRISEL_TRY_VOID(c.compile_node(entry.value));
  }
  BRISEL_TRY_VOID(c.load_names_tuple(names));
  core.emit(VMOpCode::CallKw, *pack_call_kw(positional, keywords));
  return {};
}

// The IR operation `Call`: operand 0 is the callee, the rest the positional
// arguments.
template <ConstructCompiler C, class Keywords>
typename C::Status compile_call_op(C& c, const typename C::Elements& operands, const Keywords& kwargs, bool tail) {
  if (operands.size() == 0) return fail_arg_count(c, "call", 1, 0);
  return compile_call(c, operands[0], operands, 1, kwargs, tail);
}

}  // namespace brisel::vm
