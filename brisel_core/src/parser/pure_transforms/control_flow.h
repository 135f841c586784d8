// Control flow: blocks, if/elif/else, loops, try/except/finally, raise,
// return, break, continue, and the `with` statement, which is desugared
// into hidden locals, __enter__/__exit__ calls and two nested OpTry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brisel_core/src/parser/utils.h"

namespace brisel::parser {

IrResult transform_block(TSNode node, std::string_view source);
IrResult transform_if_expr(TSNode node, std::string_view source);
IrResult transform_elif_clause(TSNode node, std::string_view source);
IrResult transform_else_clause(TSNode node, std::string_view source);
IrResult transform_while_stmt(TSNode node, std::string_view source);
IrResult transform_for_stmt(TSNode node, std::string_view source);
IrResult transform_try_stmt(TSNode node, std::string_view source);
IrResult transform_raise_stmt(TSNode node, std::string_view source);
IrResult transform_return_stmt(TSNode node, std::string_view source);
IrResult transform_break_stmt(TSNode node, std::string_view source);
IrResult transform_continue_stmt(TSNode node, std::string_view source);
IrResult transform_with_stmt(TSNode node, std::string_view source);

// Parts that the try and with builders read for each clause and binding.
// The handler tuple [List of type names, binding String or None, block].
IrResult transform_except_clause(TSNode node, std::string_view source);
// The IR of a finally clause's block.
IrResult transform_finally_clause(TSNode node, std::string_view source);
struct WithBinding {
  std::string name;
  ir::IR value;
};
PResult<WithBinding> read_with_binding(TSNode node, std::string_view source);

// var.method(args...) with the var as a hidden Ref.
ir::IR make_method_call(std::string_view var, std::string_view method, ir::Nodes args,
                        std::uint64_t start, std::uint64_t end);
// var = value, with the var as a hidden Ref.
ir::IR make_hidden_assign(std::string_view var, ir::IR value, std::uint64_t start, std::uint64_t end);

}  // namespace brisel::parser
