/*
 * Builds the one-line text of an IR tree by appending to a caller's string. ir_debug_fmt hands a
 * DisplayVisitor to walk_ir, which drives the traversal, while the visitor's hooks add names,
 * separators, brackets and scalar values as the walk reaches them. The output is well formed only
 * if opening and closing hooks agree on which kinds and shapes get brackets. Quoting and float
 * text sit in the free append functions, which the visitor uses for its scalars and other displays
 * can call directly.
 */
#include "brisel_core/src/ir/display.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <utf8proc.h>

#include "brisel_core/src/common/text.h"
#include "brisel_core/src/ir/walk.h"
#include "brisel_core/src/json/float_text.h"

namespace brisel::ir {

namespace {

// -4 and 15 bound the decimal exponents that are written positionally: 1e-4 and 1e15 stay
// positional, while 1e16 and 1.5e-7 take the exponent form.
constexpr json::FloatTextStyle kDisplayFloatStyle{-4, 15, false};

// Decides whether a code point is shown as itself. ASCII is settled without a table lookup. The
// plain space is accepted up front because the ASCII range test would refuse it; other spaces,
// such as U+00A0 in category ZS, are refused and end up escaped.
bool display_is_printable(std::uint32_t cp) {
  if (cp == ' ') return true;
  if (cp < 0x80) return cp > 0x20 && cp < 0x7F;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

template <class Int>
void display_append_int(std::string& out, Int v) {
  // A 64-bit integer takes at most 20 characters including its sign, so the conversion has room
  // for any such value.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

struct DisplayVisitor : WalkVisitor {
  std::string& out;
  explicit DisplayVisitor(std::string& o) : out(o) {}

  void enter(const IR& n) {
    out += kind_name(n.kind());
    // These two kinds print as a bare name without brackets; leave must skip the same kinds or the
    // brackets would not balance.
    if (n.is<None>() || n.is<PatternWildcard>()) return;
    out += has_named_fields(n.kind()) ? " { " : "(";
  }

  void field(const IR& n, Field f) {
    const Kind k = n.kind();
    // The separator goes in front of a field unless it is the first of its kind, so nothing trails
    // the last one.
    if (f != ir_fields(k).front()) out += ", ";
    if (has_named_fields(k)) {
      out += ir_field_name(f);
      out += ": ";
    }
    // Shapes that hold children get just their opening text here; item and field_end write the
    // rest as the walk goes on. An absent optional child is finished at once as None. Only Scalar
    // leaves the switch and is written whole.
    switch (ir_field_shape(k, f)) {
      case FieldShape::Nodes:
      case FieldShape::Pairs: out += '['; return;
      case FieldShape::Kwargs: out += '{'; return;
      case FieldShape::Node: return;
      case FieldShape::OptionalNode: out += ir_field_optional(n, f) ? "Some(" : "None"; return;
      case FieldShape::Scalar: break;
    }
    scalar(n, f);
  }

  void scalar(const IR& n, Field f) {
    switch (f) {
      case Field::Value:
        switch (n.kind()) {
          case Kind::Int: display_append_int(out, n.get<Int>().value); return;
          case Kind::Float: append_debug_float(out, n.get<Float>().value); return;
          case Kind::Bool: out += n.get<Bool>().value ? "true" : "false"; return;
          case Kind::String: append_debug_text(out, n.get<String>().value); return;
          case Kind::Decimal: append_debug_text(out, n.get<Decimal>().value); return;
          case Kind::Imaginary: append_debug_text(out, n.get<Imaginary>().value); return;
          case Kind::Identifier: append_debug_text(out, n.get<Identifier>().name); return;
          case Kind::PatternVar: append_debug_text(out, n.get<PatternVar>().name); return;
          // Bytes print as decimal numbers, so the two bytes 0x61 0x00 give [97, 0].
          case Kind::Bytes: {
            out += '[';
            bool first = true;
            for (std::uint8_t b : n.get<Bytes>().value) {
              if (!first) out += ", ";
              first = false;
              display_append_int(out, static_cast<unsigned>(b));
            }
            out += ']';
            return;
          }
          default: return;
        }
      case Field::OpOpcode: out += ir_opcode_name(n.get<Op>().opcode); return;
      case Field::OpTail: out += n.get<Op>().tail ? "true" : "false"; return;
      case Field::OpStartByte: display_append_int(out, n.get<Op>().start_byte); return;
      case Field::OpEndByte: display_append_int(out, n.get<Op>().end_byte); return;
      case Field::CallTail: out += n.get<Call>().tail ? "true" : "false"; return;
      case Field::CallStartByte: display_append_int(out, n.get<Call>().start_byte); return;
      case Field::CallEndByte: display_append_int(out, n.get<Call>().end_byte); return;
      case Field::RefName: append_debug_text(out, n.get<Ref>().name); return;
      case Field::RefStart: display_append_int(out, n.get<Ref>().start); return;
      case Field::RefEnd: display_append_int(out, n.get<Ref>().end); return;
      case Field::PatternStructName: append_debug_text(out, n.get<PatternStruct>().name); return;
      // An absent variant prints None and an empty one Some(""), so the two stay distinct.
      case Field::PatternStructVariant: {
        const auto& v = n.get<PatternStruct>().variant;
        if (!v) {
          out += "None";
          return;
        }
        out += "Some(";
        append_debug_text(out, *v);
        out += ')';
        return;
      }
      case Field::PatternStructFields:
        append_debug_text_list(out, n.get<PatternStruct>().fields);
        return;
      case Field::PatternEnumEnumName: append_debug_text(out, n.get<PatternEnum>().enum_name); return;
      case Field::PatternEnumVariantName:
        append_debug_text(out, n.get<PatternEnum>().variant_name);
        return;
      case Field::BroadcastKind:
        out += broadcast_type_name(n.get<Broadcast>().broadcast_type);
        return;
      default: return;
    }
  }

  // Runs before element i of a field. A keyword entry prints as "key": node. A pair opens a
  // parenthesis here, pair_middle adds its comma and item_end closes it, so two pairs give [(k1,
  // v1), (k2, v2)].
  void item(const IR& n, Field f, std::size_t i) {
    if (i > 0) out += ", ";
    const FieldShape shape = ir_field_shape(n.kind(), f);
    if (shape == FieldShape::Kwargs) {
      append_debug_text(out, ir_field_kwargs(n, f)[i].key);
      out += ": ";
    } else if (shape == FieldShape::Pairs) {
      out += '(';
    }
  }
  void pair_middle(const IR&, Field, std::size_t) { out += ", "; }
  void item_end(const IR& n, Field f, std::size_t) {
    if (ir_field_shape(n.kind(), f) == FieldShape::Pairs) out += ')';
  }
  void field_end(const IR& n, Field f) {
    switch (ir_field_shape(n.kind(), f)) {
      case FieldShape::Nodes:
      case FieldShape::Pairs: out += ']'; break;
      case FieldShape::Kwargs: out += '}'; break;
      case FieldShape::OptionalNode:
        // Only a present child had Some( opened for it in field; None has nothing to close.
        if (ir_field_optional(n, f)) out += ')';
        break;
      default: break;
    }
  }
  void leave(const IR& n) {
    if (n.is<None>() || n.is<PatternWildcard>()) return;
    out += has_named_fields(n.kind()) ? " }" : ")";
  }
};

}  // namespace

void append_debug_text(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint32_t cp = next_code_point(text, i);
    // `continue` inside these cases goes on with the enclosing while loop, so a character with a
    // short escape never reaches the printable test below.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (display_is_printable(cp)) {
      append_utf8(out, cp);
    } else {
      char buf[8];
      const auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out += '}';
    }
  }
  out += '"';
}

void append_debug_text_list(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug_text(out, texts[i]);
  }
  out += ']';
}

void append_debug_float(std::string& out, double value) {
  // NaN and the infinities are spelled here, so only finite values reach append_float_text.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    json::append_float_text(out, value, kDisplayFloatStyle);
  }
}

void ir_debug_fmt(const IR& node, std::string& out) {
  // The visitor keeps a reference to `out`, so the text lands after whatever the string already
  // holds.
  DisplayVisitor v(out);
  walk_ir(node, v);
}

std::string ir_debug_string(const IR& node) {
  std::string out;
  ir_debug_fmt(node, out);
  return out;
}

}  // namespace brisel::ir
