// The debug display of an input: its analysed IR in the pretty multi-line
// form of the IR's display, and the bytecode each top-level statement
// compiles to. Nothing is run.
#include <string_view>

#include <fmt/format.h>

#include "brisel_core/src/ir/display.h"
#include "brisel_core/src/vm/opcode.h"
#include "brisel_kiln/src/pipeline/compile.h"
#include "brisel_kiln/src/vm/frame/code_object.h"
#include "brisel_repl/src/executor/engine.h"
#include "brisel_repl/src/executor/python_lock.h"

namespace brisel::repl {
namespace debug_listing_detail {

// The one-line display form spread over lines: every bracket that holds
// something opens an indented block, each item ends with a comma on its
// own line. Quoted texts are copied as they are.
std::string pretty(std::string_view flat) {
  std::string out;
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 4, ' ');
  };
  auto is_close = [](char c) { return c == ')' || c == ']' || c == '}'; };
  for (std::size_t i = 0; i < flat.size(); ++i) {
    const char c = flat[i];
    if (c == '"') {
      const std::size_t start = i++;
      while (i < flat.size() && flat[i] != '"') i += flat[i] == '\\' ? 2 : 1;
      out.append(flat.substr(start, i - start + 1));
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      // "{ }" of a struct body and "[]" / "{}" of an empty list or map.
      std::size_t j = i + 1;
      while (j < flat.size() && flat[j] == ' ') ++j;
      if (j < flat.size() && is_close(flat[j])) {
        out += c;
        out += flat[j];
        i = j;
        continue;
      }
      out += c;
      ++depth;
      newline();
      if (i + 1 < flat.size() && flat[i + 1] == ' ') ++i;
      continue;
    }
    if (is_close(c)) {
      if (!out.empty() && out.back() == ' ') out.pop_back();
      out += ',';
      --depth;
      newline();
      out += c;
      continue;
    }
    if (c == ',' && i + 1 < flat.size() && flat[i + 1] == ' ') {
      out += ',';
      newline();
      ++i;
      continue;
    }
    if (c == ' ' && i + 1 < flat.size() && is_close(flat[i + 1])) continue;
    out += c;
  }
  return out;
}

// The code block of one compiled node, up to and including its "Names:"
// line (without the line feed that ends it).
Result<std::string, std::string> code_block(const ir::IR& node) {
  auto code = kiln::pipeline::compile_pipeline_ir(node);
  if (!code) return unexpected("Compilation error: " + code.error());
  const kiln::vm::CodeObject& c = **code;
  std::string out = "Instructions:\n";
  for (std::size_t i = 0; i < c.bytecode.size(); ++i) {
    out += fmt::format("  {:3}: Instruction {{ op: {}, arg: {} }}\n", i, vm::opcode_name(c.bytecode[i].opcode),
                       c.bytecode[i].arg);
  }
  out += fmt::format("\nConstants: {} values\n", c.constants.size());
  out += "Names: ";
  ir::append_debug_text_list(out, c.names);
  out += '\n';
  return out;
}

}  // namespace debug_listing_detail

Result<std::string, std::string> ReplExecutor::debug_listing(const std::string& code) {
  using namespace debug_listing_detail;
  Engine& e = *engine_;
  BRISEL_TRY(analysed, front_end(e, code));
  PythonLock lock;
  if (auto ready = ensure_context(e); !ready) return unexpected("Failed to initialize context: " + ready.error());
  std::string out = "=== IR (after semantic analysis) ===\n" + pretty(ir::ir_debug_string(analysed)) + "\n\n";
  out += "=== Bytecode ===\n";
  const auto* program = analysed.as<ir::Program>();
  if (program && !program->items.empty()) {
    for (std::size_t k = 0; k < program->items.size(); ++k) {
      if (program->items[k].is<ir::None>()) continue;
      BRISEL_TRY(block, code_block(program->items[k]));
      out += fmt::format("Statement #{}\n", k + 1) + block + "\n";
    }
  } else {
    BRISEL_TRY(block, code_block(analysed));
    out += block;
  }
  return out;
}

}  // namespace brisel::repl
