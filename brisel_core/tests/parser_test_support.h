// Helpers for the transformer tests: parse real source text with the
// language grammar, convert it, and show the IR either in its display form
// or in a compact sketch that keeps every value but drops the defaults:
//
//   Op           Name[args]{kw: v}@start:end   (no @ for 0:0, ^tail when set)
//   Call         Call(func)[args]{kw: v}@start:end
//   Ref          name@start:end, or name@- for a generated name (-1, -1)
//   Int String Bool None   31  "x"  true  None
//   Tuple List   (a, b) (a,) ()   [a, b]
//   Program      Program(a, b)
//   Slice        Slice{a, b, c};  Broadcast{target, operator, operand, Kind}
//                with - for an absent target or operand
//   other kinds  their display form, children sketched
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include "grammar/include/brisel_grammar.h"
#include "brisel_core/src/ir/display.h"
#include "brisel_core/src/ir/ir.h"
#include "brisel_core/src/ir/json.h"
#include "brisel_core/src/parser/source_ir.h"
#include "brisel_core/src/parser/transform.h"

namespace brisel::parser::testing {

// A parsed text that keeps its tree for direct builder calls.
class Parsed {
 public:
  explicit Parsed(std::string text) : text_(std::move(text)) {
    parser_ = ts_parser_new();
    ts_parser_set_language(parser_, tree_sitter_brisel());
    tree_ = ts_parser_parse_string(parser_, nullptr, text_.data(), static_cast<std::uint32_t>(text_.size()));
  }
  ~Parsed() {
    ts_tree_delete(tree_);
    ts_parser_delete(parser_);
  }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  TSNode root() const { return ts_tree_root_node(tree_); }
  const std::string& text() const { return text_; }
  bool has_error() const { return ts_node_has_error(root()); }

  // The n-th node (pre-order, 0-based) whose kind name is `kind`; a null
  // node when there is none.
  TSNode find(std::string_view kind, int n = 0) const {
    std::vector<TSNode> stack{root()};
    while (!stack.empty()) {
      TSNode cur = stack.back();
      stack.pop_back();
      if (kind == ts_node_type(cur) && n-- == 0) return cur;
      for (std::uint32_t i = ts_node_child_count(cur); i-- > 0;) stack.push_back(ts_node_child(cur, i));
    }
    return TSNode{};
  }

 private:
  std::string text_;
  TSParser* parser_ = nullptr;
  TSTree* tree_ = nullptr;
};

inline void sketch_into(const ir::IR& node, std::string& out);

inline void sketch_seq(const ir::Nodes& items, std::string& out) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    sketch_into(items[i], out);
  }
}

inline void sketch_kwargs(const ir::KwMap& kw, std::string& out) {
  if (kw.empty()) return;
  out += "{";
  bool first = true;
  for (const auto& e : kw) {
    if (!first) out += ", ";
    first = false;
    out += e.key + ": ";
    sketch_into(e.value, out);
  }
  out += "}";
}

inline void sketch_span(std::uint64_t s, std::uint64_t e, std::string& out) {
  if (s != 0 || e != 0) out += "@" + std::to_string(s) + ":" + std::to_string(e);
}

inline void sketch_into(const ir::IR& node, std::string& out) {
  using ir::Kind;
  switch (node.kind()) {
    case Kind::Int: out += std::to_string(node.get<ir::Int>().value); return;
    case Kind::Bool: out += node.get<ir::Bool>().value ? "true" : "false"; return;
    case Kind::None: out += "None"; return;
    case Kind::String: ir::append_debug_text(out, node.get<ir::String>().value); return;
    case Kind::Ref: {
      const auto& r = node.get<ir::Ref>();
      out += r.name + "@";
      if (r.start == -1 && r.end == -1) out += "-";
      else out += std::to_string(r.start) + ":" + std::to_string(r.end);
      return;
    }
    case Kind::Op: {
      const auto& op = node.get<ir::Op>();
      out += std::string(ir::ir_opcode_name(op.opcode)) + "[";
      sketch_seq(op.args, out);
      out += "]";
      sketch_kwargs(op.kwargs, out);
      sketch_span(op.start_byte, op.end_byte, out);
      if (op.tail) out += "^tail";
      return;
    }
    case Kind::Call: {
      const auto& c = node.get<ir::Call>();
      out += "Call(";
      sketch_into(c.func, out);
      out += ")[";
      sketch_seq(c.args, out);
      out += "]";
      sketch_kwargs(c.kwargs, out);
      sketch_span(c.start_byte, c.end_byte, out);
      if (c.tail) out += "^tail";
      return;
    }
    case Kind::Tuple: {
      const auto& items = node.get<ir::Tuple>().items;
      out += "(";
      sketch_seq(items, out);
      if (items.size() == 1) out += ",";
      out += ")";
      return;
    }
    case Kind::List: out += "["; sketch_seq(node.get<ir::List>().items, out); out += "]"; return;
    case Kind::Program: out += "Program("; sketch_seq(node.get<ir::Program>().items, out); out += ")"; return;
    case Kind::Set: out += "Set["; sketch_seq(node.get<ir::Set>().items, out); out += "]"; return;
    case Kind::PatternOr: out += "PatternOr["; sketch_seq(node.get<ir::PatternOr>().items, out); out += "]"; return;
    case Kind::PatternTuple:
      out += "PatternTuple[";
      sketch_seq(node.get<ir::PatternTuple>().items, out);
      out += "]";
      return;
    case Kind::PatternLiteral:
      out += "PatternLiteral(";
      sketch_into(node.get<ir::PatternLiteral>().value, out);
      out += ")";
      return;
    case Kind::Slice: {
      const auto& s = node.get<ir::Slice>();
      out += "Slice{";
      sketch_into(s.start, out);
      out += ", ";
      sketch_into(s.stop, out);
      out += ", ";
      sketch_into(s.step, out);
      out += "}";
      return;
    }
    case Kind::Broadcast: {
      const auto& b = node.get<ir::Broadcast>();
      out += "Broadcast{";
      if (b.target) sketch_into(*b.target, out);
      else out += "-";
      out += ", ";
      sketch_into(b.operator_, out);
      out += ", ";
      if (b.operand) sketch_into(*b.operand, out);
      else out += "-";
      out += ", " + std::string(ir::broadcast_type_name(b.broadcast_type)) + "}";
      return;
    }
    case Kind::Dict: {
      out += "Dict[";
      bool first = true;
      for (const auto& e : node.get<ir::Dict>().entries) {
        if (!first) out += ", ";
        first = false;
        out += "(";
        sketch_into(e.key, out);
        out += ", ";
        sketch_into(e.value, out);
        out += ")";
      }
      out += "]";
      return;
    }
    default:
      ir::ir_debug_fmt(node, out);
      return;
  }
}

inline std::string sketch(const ir::IR& node) {
  std::string out;
  sketch_into(node, out);
  return out;
}

// The sketch of each statement of a whole text, joined by "; ", or
// "error: <text>". A text with syntax errors is itself a test failure
// unless `allow_syntax_errors`.
inline std::string sketch_source(std::string_view source, bool allow_syntax_errors = false) {
  auto r = source_to_ir(source, allow_syntax_errors);
  if (!r) return "error: " + r.error();
  const auto& items = r->get<ir::Program>().items;
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += "; ";
    sketch_into(items[i], out);
  }
  return out;
}

// The display form of a whole text's Program, or "error: <text>".
inline std::string display_source(std::string_view source) {
  auto r = source_to_ir(source);
  if (!r) return "error: " + r.error();
  return ir::ir_debug_string(*r);
}

inline std::string json_source(std::string_view source) {
  auto r = source_to_ir(source);
  if (!r) return "error: " + r.error();
  std::string out;
  ir::serialize_ir_json(*r, out);
  return out;
}

struct SketchCase {
  const char* source;
  const char* expected;
};

inline void expect_sketches(const std::vector<SketchCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(sketch_source(c.source), c.expected) << "source: " << c.source;
  }
}

}  // namespace brisel::parser::testing
