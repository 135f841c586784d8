// Helpers for the semantic-stage tests: IR from real source text, and the
// sketch of a tree (parser_test_support.h) with a Program's statements
// joined by "; ".
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/parser/source_ir.h"
#include "brisel_core/tests/parser_test_support.h"

namespace brisel::semantic::testing {

// The IR of a source text; a text that does not convert fails the test and
// gives an empty Program.
inline ir::IR parse(std::string_view source) {
  auto r = parser::source_to_ir(source);
  if (!r) {
    ADD_FAILURE() << "source does not convert: " << source << ": " << r.error();
    return ir::IR(ir::Program{});
  }
  return std::move(*r);
}

inline std::string sketch(const ir::IR& node) {
  if (const auto* program = node.as<ir::Program>()) {
    std::string out;
    for (std::size_t i = 0; i < program->items.size(); ++i) {
      if (i) out += "; ";
      out += parser::testing::sketch(program->items[i]);
    }
    return out;
  }
  return parser::testing::sketch(node);
}

// The first statement of a parsed Program.
inline ir::IR& first_statement(ir::IR& program) { return program.get<ir::Program>().items.at(0); }
inline const ir::IR& first_statement(const ir::IR& program) { return program.get<ir::Program>().items.at(0); }

}  // namespace brisel::semantic::testing
