// Compiling parsed source with the standalone compiler and reading the code
// back as one line of text, for the compiler tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gmp.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/parser/source_ir.h"
#include "brisel_core/src/value/boxes.h"
#include "brisel_core/src/vm/opcode.h"
#include "brisel_vm/src/collections/list.h"
#include "brisel_vm/src/compiler/pure_compiler.h"
#include "brisel_vm/src/value/blocks.h"

namespace compiler_test {

namespace ir = brisel::ir;
namespace vm = brisel::vm;
using brisel::standalone::PureCode;
using brisel::standalone::PureCompiler;
using brisel::standalone::PureTag;
using brisel::standalone::PureValue;
using ir::IROpCode;

// `functions`, the unit's function list, names the functions constants index.
inline std::string show_constant(PureValue v, const std::vector<PureCode>* functions = nullptr) {
  namespace sa = brisel::standalone;
  if (v.is_float()) return fmt::format("{}", v.as_double());
  auto items = [&](const PureValue* p, std::size_t n, const char* open, const char* close) {
    std::string out = open;
    for (std::size_t i = 0; i < n; ++i) out += (i ? ", " : "") + show_constant(p[i], functions);
    return out + close;
  };
  switch (v.tag()) {
    case PureTag::Nil: return "nil";
    case PureTag::Bool: return v.as_bool() ? "true" : "false";
    case PureTag::Int: return std::to_string(v.as_int());
    case PureTag::Str: return fmt::format("\"{}\"", sa::str_block(v)->view());
    case PureTag::BigInt: {
      char* digits = mpz_get_str(nullptr, 10, brisel::value::bigint_mpz(brisel::value::Value::from_bits(v.bits)));
      std::string out = fmt::format("big {}", digits);
      void (*free_fn)(void*, std::size_t);
      mp_get_memory_functions(nullptr, nullptr, &free_fn);
      free_fn(digits, std::char_traits<char>::length(digits) + 1);
      return out;
    }
    case PureTag::Tuple: return items(sa::tuple_block(v)->items, sa::tuple_block(v)->count, "(", ")");
    case PureTag::List: return items(sa::list_block(v)->items, sa::list_block(v)->len(), "[", "]");
    case PureTag::FuncIndex:
      if (functions && v.index() < functions->size()) return "fn " + (*functions)[v.index()].name;
      return sa::pure_type_name(v);
    default: return sa::pure_type_name(v);
  }
}

// One line per unit: "Name arg; Name arg; ...". Constants, names and slots
// print as what they index; packed arguments in hex; CallMethod as its
// count and method name; MakeFunction as the name it binds ("-" for none)
// and "+n" for n defaults pushed ahead of the code.
inline std::string disassemble(const PureCode& code, const std::vector<PureCode>* functions = nullptr) {
  std::string out;
  for (const auto& ins : code.bytecode) {
    if (!out.empty()) out += "; ";
    const auto& info = vm::opcode_info(ins.opcode);
    out += info.name;
    switch (info.arg) {
      case vm::VMArg::None: break;
      case vm::VMArg::Const: out += " " + show_constant(code.constants[ins.arg], functions); break;
      case vm::VMArg::Name: out += " " + code.names[ins.arg]; break;
      case vm::VMArg::Slot: out += " " + code.varnames[ins.arg]; break;
      case vm::VMArg::Packed:
        if (ins.opcode == vm::VMOpCode::CallMethod) {
          out += fmt::format(" {} {}", vm::call_method_positional(ins.arg), code.names[vm::call_method_name(ins.arg)]);
        } else if (ins.opcode == vm::VMOpCode::MakeFunction) {
          const auto self = vm::make_function_self_name(ins.arg);
          out += " " + (self ? code.names[self - 1] : std::string("-"));
          if (const auto n = vm::make_function_pushed_defaults(ins.arg)) out += fmt::format(" +{}", n);
        } else {
          out += fmt::format(" {:#x}", ins.arg);
        }
        break;
      default: out += fmt::format(" {}", ins.arg); break;
    }
  }
  return out;
}

inline ir::IR parse(std::string_view source) {
  auto r = brisel::parser::source_to_ir(source);
  EXPECT_TRUE(r) << source << ": " << (r ? "" : r.error());
  return r ? std::move(*r) : ir::IR();
}

// The disassembly, after checking the bounds the finishing step recorded.
inline std::string compiled(const ir::IR& program) {
  PureCompiler c;
  auto unit = c.compile(program);
  if (!unit) return "error " + unit.error().display();
  EXPECT_TRUE(unit->code.bounds.in_range());
  EXPECT_TRUE(unit->code.bounds.stack_exact) << disassemble(unit->code);
  return disassemble(unit->code);
}

inline std::string error_of(const ir::IR& program) {
  PureCompiler c;
  auto unit = c.compile(program);
  if (unit) return "compiled " + disassemble(unit->code);
  return unit.error().display();
}

inline ir::IR op(IROpCode code, ir::Nodes args) { return ir::Op(code, std::move(args)); }
inline ir::IR ref(std::string name) { return ir::Ref{std::move(name), -1, -1}; }
inline ir::IR program(ir::IR node) { return ir::Program{ir::nodes(std::move(node))}; }

}  // namespace compiler_test
