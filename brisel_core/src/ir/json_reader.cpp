// The IR JSON reader: recursive descent over the tokens of json::Reader,
// building nodes as it goes; the depth budget bounds the recursion.
//
// Errors about a value that was read (wrong kind, out of range, unknown
// name, duplicate or missing member, short arrays) are positioned where the
// reader stands when they are raised. A few are raised without a position
// of their own (the bare-string form of a variant with a payload, "Dict
// entry must be [key, value]", and the member and length errors of the
// containers); the innermost enclosing array, keyword map or named-field
// payload gives them its position after it has looked for its closing
// bracket.
#include <cstdint>
#include <limits>
#include <span>

#include "brisel_core/src/ir/display.h"
#include "brisel_core/src/ir/json.h"
#include "brisel_core/src/ir/walk.h"
#include "brisel_core/src/json/float_text.h"

namespace brisel::ir {

namespace {

// Turns JSON text into an owned IR tree in one pass. A node is a bare name or a one-member object,
// and the member name picks the Kind that decides how the value after it is read. Scalars, arrays,
// keyword maps and named-field payloads each have their own routine, and those that hold children
// call back into the node routine. They share one json::Reader, whose position and depth count
// carry the state between them, so each routine must leave the position just after what it read.
// Failures travel up as results, and partly built nodes are dropped on the way.
template <class T>
using IrRead = Result<T, json::Error>;
using IrStatus = Result<void, json::Error>;

constexpr std::string_view kIrJsonEofValue = "EOF while parsing a value";
constexpr std::string_view kIrJsonEofObject = "EOF while parsing an object";

Unexpected<json::Error> ir_json_fail(json::Error e) { return unexpected(std::move(e)); }
// The two zeros mean that the error has no position yet. An enclosing array_at_bracket or
// object_at_brace supplies one through positioned().
json::Error ir_json_bare(std::string message) { return json::Error{std::move(message), 0, 0}; }

std::string ir_json_one_of(std::span<const std::string_view> names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string ir_json_unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return "unknown variant `" + std::string(name) + "`, expected " + ir_json_one_of(names);
}

// For a token of the wrong kind, such as a string where a number belongs. A token of the right
// kind whose value does not fit uses ir_json_invalid_value instead.
std::string ir_json_invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string ir_json_invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

// Signed and unsigned integers are printed from their own members, so both ranges come out
// exactly. A Float leaves the switch and is formatted by the JSON float writer.
std::string ir_json_number_found(const json::Number& n) {
  switch (n.kind) {
    case json::Number::Kind::UInt: return "integer `" + std::to_string(n.u) + "`";
    case json::Number::Kind::Int: return "integer `" + std::to_string(n.i) + "`";
    case json::Number::Kind::Float: break;
  }
  std::string out = "floating point `";
  json::append_json_float(out, n.d);
  out += '`';
  return out;
}

// Takes an int because the reader's lookahead gives -1 at the end of the input, which must not
// count as a number.
bool ir_json_is_number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// Exact, case-sensitive search. Callers turn the index into an enum value, so the order of the
// name table must match the order of the enum it names.
std::optional<unsigned> ir_json_lookup(std::string_view name, std::span<const std::string_view> names) {
  for (unsigned i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// The fields that may be missing from the object form. The list must agree with the cases in
// field_value that go through optional(). Fields such as `tail` or `start_byte` are required
// although IrJsonFields gives them defaults.
bool ir_json_optional_field(Field f) {
  return f == Field::PatternStructVariant || f == Field::BroadcastTarget ||
         f == Field::BroadcastOperand;
}

// The fields read so far of a named-field payload.
struct IrJsonFields {
  // The slots are shared between kinds: Op and Call both use args, kwargs, tail and the offsets.
  // One instance serves one payload, and build() moves the slots of its kind out.
  IROpCode opcode = IROpCode::Nop;
  Nodes args;
  KwMap kwargs;
  bool tail = false;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  IR func;
  // Holds the `name` of a PatternStruct or the `enum_name` of a PatternEnum.
  std::string name;
  std::optional<std::string> variant;
  std::vector<std::string> texts;
  std::string variant_name;
  // Start, stop and step, in that order.
  IR slice[3];
  OptionalIR target;
  IR op;
  OptionalIR operand;
  BroadcastType broadcast_type = BroadcastType::Binary;
};

// Works on a reader owned by the caller, which must outlive this object. It keeps no parse state
// of its own beyond a string buffer, so the caller can go on reading from the same json::Reader
// after a node.
class IrJsonReader {
 public:
  explicit IrJsonReader(json::Reader& r) : r_(r) {}

  // A node (any of the 26 variant forms).
  IrRead<IR> node() {
    const int c = r_.skip_whitespace();
    if (c == -1) return ir_json_fail(r_.error_past(std::string(kIrJsonEofValue)));
    if (c == '"') {
      r_.advance();
      BRISEL_TRY(name, r_.string_body(scratch_));
      const auto index = ir_json_lookup(name, kind_names());
      if (!index) return ir_json_fail(r_.error_here(ir_json_unknown_variant(name, kind_names())));
      // Relies on kind_names() being in variant order: index 19 is PatternWildcard, as in the
      // enum.
      const Kind k = static_cast<Kind>(*index);
      if (k == Kind::None) return IR();
      if (k == Kind::PatternWildcard) return IR(PatternWildcard{});
      // The wording follows the shape of the payload that should have been there. The bare string
      // "Int" gives "invalid type: unit variant, expected newtype variant", and "Op" gives "struct
      // variant" instead.
      const char* expected = has_named_fields(k) ? "struct variant"
                             : k == Kind::Ref        ? "tuple variant"
                                                     : "newtype variant";
      return ir_json_fail(ir_json_bare(ir_json_invalid_type("unit variant", expected)));
    }
    // A JSON null ends up here too: it is not a node. A None child is written as the string
    // "None", and null is accepted only where optional() looks for it first.
    if (c != '{') return ir_json_fail(r_.error_past("expected value"));
    BRISEL_TRY(k, tag_object_open(kind_names()));
    auto payload_node = payload(static_cast<Kind>(k));
    // The result is held back until the tag object has closed, so a good payload followed by a bad
    // ending still fails as a whole.
    if (!payload_node) return payload_node;
    BRISEL_TRY_VOID(tag_object_close());
    return payload_node;
  }

 private:
  // ---- the one-member tag objects of nodes, opcodes and broadcast types

  // At `{`: opens the object and reads the member name, which must be one
  // of `names`, and the colon after it.
  IrRead<unsigned> tag_object_open(std::span<const std::string_view> names) {
    // Every nested node that is not a bare string passes through here, and this is what bounds the
    // recursion. An Op inside another Op's args costs three levels: the tag object, the field
    // payload and the args array. With a budget of 127, 42 Ops nested this way use 126.
    BRISEL_TRY_VOID(r_.enter_container());
    r_.advance();
    const int c = r_.skip_whitespace();
    if (c == -1) return ir_json_fail(r_.error_past(std::string(kIrJsonEofObject)));
    if (c == '}') return ir_json_fail(r_.error_past("expected value"));
    if (c != '"') return ir_json_fail(r_.error_past("key must be a string"));
    r_.advance();
    BRISEL_TRY(name, r_.string_body(scratch_));
    const auto index = ir_json_lookup(name, names);
    if (!index) return ir_json_fail(r_.error_here(ir_json_unknown_variant(name, names)));
    // The index is taken before the colon is read, as nothing after this point needs the name
    // text.
    const unsigned found = *index;
    BRISEL_TRY_VOID(r_.object_colon());
    return found;
  }

  // After the member's value: the object must close here.
  IrStatus tag_object_close() {
    r_.leave_container();
    const int c = r_.skip_whitespace();
    if (c == '}') {
      r_.advance();
      return {};
    }
    if (c == -1) return ir_json_fail(r_.error_here(std::string(kIrJsonEofObject)));
    // A comma is refused here as well, so {"Int":5,"Int":6} fails after the first member: a tag
    // object holds exactly one.
    return ir_json_fail(r_.error_here("expected value"));
  }

  // An opcode or broadcast type: "Name" or {"Name":null}; the index in `names`.
  IrRead<unsigned> unit_name(std::span<const std::string_view> names) {
    const int c = r_.skip_whitespace();
    if (c == -1) return ir_json_fail(r_.error_past(std::string(kIrJsonEofValue)));
    if (c == '"') {
      r_.advance();
      BRISEL_TRY(name, r_.string_body(scratch_));
      const auto index = ir_json_lookup(name, names);
      if (!index) return ir_json_fail(r_.error_here(ir_json_unknown_variant(name, names)));
      return *index;
    }
    if (c != '{') return ir_json_fail(r_.error_past("expected value"));
    // The object form of a name uses the same tag routines as a node, so it also takes one level
    // of the depth budget while it is open.
    auto index = tag_object_open(names);
    if (!index) return index;
    BRISEL_TRY_VOID(unit());
    BRISEL_TRY_VOID(tag_object_close());
    return index;
  }

  // ---- scalars

  // The error for a value of the wrong kind at the reader's position (after
  // whitespace, not at the end): scalars are consumed first, brackets not.
  json::Error wrong_kind(std::string_view expected) {
    std::string found;
    const int c = r_.peek();
    if (c == 'n' || c == 't' || c == 'f') {
      r_.advance();
      // The first letter is already consumed, so only the rest of the literal is checked. If it is
      // misspelt, that syntax error is returned instead of the type error, and malformed numbers
      // and strings are treated the same way.
      const std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
      if (auto s = r_.literal_rest(rest); !s) return std::move(s).error();
      found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
    } else if (ir_json_is_number_start(c)) {
      auto n = r_.number();
      if (!n) return std::move(n).error();
      found = ir_json_number_found(*n);
    } else if (c == '"') {
      r_.advance();
      auto s = r_.string_body(scratch_);
      if (!s) return std::move(s).error();
      found = "string ";
      append_debug_text(found, *s);
    } else if (c == '[') {
      found = "sequence";
    } else if (c == '{') {
      found = "map";
    } else {
      return r_.error_past("expected value");
    }
    return r_.error_here(ir_json_invalid_type(found, expected));
  }

  // Skips whitespace; at the end of the input, the EOF error.
  IrStatus value_start(int& c) {
    c = r_.skip_whitespace();
    if (c == -1) return ir_json_fail(r_.error_past(std::string(kIrJsonEofValue)));
    return {};
  }

  // An integer token checked against [lo, hi] (as a signed or unsigned range).
  template <class T>
  IrRead<T> integer(std::string_view expected) {
    int c;
    // Rules out the end of the input first, because wrong_kind expects a character to be there.
    BRISEL_TRY_VOID(value_start(c));
    if (!ir_json_is_number_start(c)) return ir_json_fail(wrong_kind(expected));
    BRISEL_TRY(n, r_.number());
    switch (n.kind) {
      case json::Number::Kind::UInt:
        // The bound is compared as unsigned, so for std::uint8_t 255 passes and 256 falls through
        // to the "invalid value" error. For std::int64_t, 9223372036854775808 is one too many and
        // is refused rather than wrapped.
        if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n.u);
        break;
      case json::Number::Kind::Int:
        // No range check is made on this path. The one signed type requested here is std::int64_t,
        // and a narrower one would need a check. For unsigned types the branch compiles away, so
        // -1 as a byte reports "invalid value: integer `-1`, expected u8".
        if constexpr (std::is_signed_v<T>) return static_cast<T>(n.i);
        break;
      case json::Number::Kind::Float:
        // A Float token is a type error whatever its value; it is not rounded or truncated to an
        // integer.
        return ir_json_fail(r_.error_here(ir_json_invalid_type(ir_json_number_found(n), expected)));
    }
    return ir_json_fail(r_.error_here(ir_json_invalid_value(ir_json_number_found(n), expected)));
  }

  IrRead<double> real() {
    int c;
    BRISEL_TRY_VOID(value_start(c));
    // null is refused too, so the null that the writers emit for a non-finite float does not read
    // back: it gives "invalid type: null, expected f64".
    if (!ir_json_is_number_start(c)) return ir_json_fail(wrong_kind("f64"));
    BRISEL_TRY(n, r_.number());
    return n.as_double();
  }

  IrRead<bool> boolean() {
    int c;
    BRISEL_TRY_VOID(value_start(c));
    if (c != 't' && c != 'f') return ir_json_fail(wrong_kind("a boolean"));
    r_.advance();
    BRISEL_TRY_VOID(r_.literal_rest(c == 't' ? "rue" : "alse"));
    return c == 't';
  }

  IrRead<std::string> text() {
    int c;
    BRISEL_TRY_VOID(value_start(c));
    if (c != '"') return ir_json_fail(wrong_kind("a string"));
    r_.advance();
    BRISEL_TRY(s, r_.string_body(scratch_));
    // Copies the text out, because scratch_ is handed to the next string read.
    return std::string(s);
  }

  IrStatus unit() {
    int c;
    if (auto s = value_start(c); !s) return s;
    if (c != 'n') return ir_json_fail(wrong_kind("unit"));
    r_.advance();
    return r_.literal_rest("ull");
  }

  // null gives nothing; anything else is read by `read`.
  template <class T, class F>
  IrRead<T> optional(F&& read) {
    // One character of lookahead is enough, since no node or string starts with `n`. At the end of
    // the input the test fails and `read` reports the EOF error.
    if (r_.skip_whitespace() == 'n') {
      r_.advance();
      BRISEL_TRY_VOID(r_.literal_rest("ull"));
      return T();
    }
    BRISEL_TRY(v, read());
    return T(std::move(v));
  }

  // ---- containers

  // An array read by `body(next)`, where next() tells whether an element
  // follows. A failure of the body is positioned after the closing check.
  template <class Body>
  IrStatus array(std::string_view expected, Body&& body) {
    int c;
    if (auto s = value_start(c); !s) return s;
    if (c != '[') return ir_json_fail(wrong_kind(expected));
    return array_at_bracket(body);
  }

  // Expects the reader to stand on `[`. It is separate from array() because named_fields has
  // already looked at the bracket to choose between its two forms.
  template <class Body>
  IrStatus array_at_bracket(Body& body) {
    if (auto s = r_.enter_container(); !s) return s;
    r_.advance();
    // Belongs to this one array, so a nested array starts with its own flag and does not disturb
    // the separator handling of the outer one.
    bool first = true;
    auto next = [&]() -> IrRead<bool> { return r_.array_has_next(first); };
    IrStatus ret = body(next);
    r_.leave_container();
    // Runs even when the body failed, because the position given to a bare error is taken after
    // this check. The body's error takes precedence and the closing error is then dropped. When
    // the body stops early with success, as ref() does after three elements, this check is what
    // meets a surplus element.
    IrStatus end = r_.array_end();
    if (!ret) return ir_json_fail(r_.positioned(std::move(ret).error()));
    return end;
  }

  // An object read by `body(next_key)`, where next_key(key) reads the next
  // member name, or tells that the object ends.
  template <class Body>
  IrStatus object(std::string_view expected, Body&& body) {
    int c;
    if (auto s = value_start(c); !s) return s;
    if (c != '{') return ir_json_fail(wrong_kind(expected));
    return object_at_brace(body);
  }

  // The object counterpart of array_at_bracket, with the same order of steps: enter, body, leave,
  // closing check, then the body's error before the closing one. Expects the reader to stand on
  // `{`.
  template <class Body>
  IrStatus object_at_brace(Body& body) {
    if (auto s = r_.enter_container(); !s) return s;
    r_.advance();
    bool first = true;
    // Reads the key but not the colon. The bodies call object_colon() themselves, which lets
    // named_fields report a duplicate member before going on to its value.
    auto next_key = [&](std::string& key) -> IrRead<bool> { return r_.object_next_key(first, key); };
    IrStatus ret = body(next_key);
    r_.leave_container();
    IrStatus end = r_.object_end();
    if (!ret) return ir_json_fail(r_.positioned(std::move(ret).error()));
    return end;
  }

  // A JSON array whose elements `read_one` reads, one by one, into a vector.
  template <class T, class ReadOne>
  IrRead<std::vector<T>> sequence_of(ReadOne read_one) {
    // Filled by the body through the capture. If any element fails, the elements read so far are
    // dropped with it.
    std::vector<T> out;
    auto s = array("a sequence", [&](auto& next) -> IrStatus {
      while (true) {
        BRISEL_TRY(more, next());
        if (!more) return {};
        BRISEL_TRY(item, read_one());
        out.push_back(std::move(item));
      }
    });
    if (!s) return ir_json_fail(std::move(s).error());
    return out;
  }

  IrRead<Nodes> node_array() { return sequence_of<IR>([&] { return node(); }); }
  IrRead<std::vector<std::uint8_t>> byte_array() {
    return sequence_of<std::uint8_t>([&] { return integer<std::uint8_t>("u8"); });
  }
  IrRead<std::vector<std::string>> text_array() { return sequence_of<std::string>([&] { return text(); }); }

  IrRead<KwMap> kwargs() {
    KwMap out;
    auto s = object("a map", [&](auto& next_key) -> IrStatus {
      std::string key;
      while (true) {
        BRISEL_TRY(more, next_key(key));
        if (!more) return {};
        if (auto c = r_.object_colon(); !c) return c;
        BRISEL_TRY(n, node());
        // The key is copied because the same string receives the next member name. A repeated key
        // is not an error: {"a":X,"b":Y,"a":Z} gives a=Z, b=Y, with `a` still first, and X is
        // dropped with the unused result.
        kwargs_insert_full(out, key, std::move(n));
      }
    });
    if (!s) return ir_json_fail(std::move(s).error());
    return out;
  }

  IrRead<IR> ref() {
    Ref out;
    auto s = array("tuple variant IR::Ref", [&](auto& next) -> IrStatus {
      // Exactly three elements: name, start, end. ["x",4] stops at i = 2 with "invalid length 2,
      // expected tuple variant IR::Ref with 3 elements".
      for (int i = 0; i < 3; ++i) {
        BRISEL_TRY(more, next());
        if (!more) {
          return ir_json_fail(ir_json_bare("invalid length " + std::to_string(i) +
                                           ", expected tuple variant IR::Ref with 3 elements"));
        }
        if (i == 0) {
          BRISEL_TRY(t, text());
          out.name = std::move(t);
        } else {
          BRISEL_TRY(v, integer<std::int64_t>("i64"));
          (i == 1 ? out.start : out.end) = v;
        }
      }
      return {};
    });
    if (!s) return ir_json_fail(std::move(s).error());
    return IR(std::move(out));
  }

  IrRead<IR> dict() {
    // Entries are first read as plain node arrays of any length and turned into pairs only after
    // the outer array has closed. A syntax error later in the array is therefore reported ahead of
    // an earlier entry of the wrong length.
    std::vector<Nodes> entries;
    auto s = array("a sequence", [&](auto& next) -> IrStatus {
      while (true) {
        BRISEL_TRY(more, next());
        if (!more) return {};
        BRISEL_TRY(entry, node_array());
        entries.push_back(std::move(entry));
      }
    });
    if (!s) return ir_json_fail(std::move(s).error());
    Dict out;
    out.entries.reserve(entries.size());
    for (Nodes& e : entries) {
      // Both shorter and longer entries are refused, so the two accesses below stay in range.
      // Equal keys are not compared or merged; the entries keep their document order.
      if (e.size() != 2) return ir_json_fail(ir_json_bare("Dict entry must be [key, value]"));
      out.entries.push_back(DictEntry{std::move(e[0]), std::move(e[1])});
    }
    return IR(std::move(out));
  }

  // ---- named-field payloads

  IrStatus field_value(Field f, IrJsonFields& out) {
    // Moves a successful result into its slot, or passes the error on and leaves the slot
    // untouched.
    auto store = [](auto r, auto& slot) -> IrStatus {
      if (!r) return ir_json_fail(std::move(r).error());
      slot = std::move(*r);
      return {};
    };
    switch (f) {
      case Field::OpOpcode: {
        BRISEL_TRY(i, unit_name(ir_opcode_names()));
        // Opcodes start at 1 while the name table starts at 0, so index 0 becomes opcode 1 and
        // index 79 becomes opcode 80.
        out.opcode = static_cast<IROpCode>(i + 1);
        return {};
      }
      case Field::OpArgs:
      case Field::CallArgs: return store(node_array(), out.args);
      case Field::OpKwargs:
      case Field::CallKwargs: return store(kwargs(), out.kwargs);
      case Field::OpTail:
      case Field::CallTail: return store(boolean(), out.tail);
      case Field::OpStartByte:
      case Field::CallStartByte: return store(integer<std::uint64_t>("u64"), out.start_byte);
      case Field::OpEndByte:
      case Field::CallEndByte: return store(integer<std::uint64_t>("u64"), out.end_byte);
      case Field::CallFunc: return store(node(), out.func);
      case Field::PatternStructName:
      case Field::PatternEnumEnumName: return store(text(), out.name);
      case Field::PatternStructVariant:
        return store(optional<std::optional<std::string>>([&] { return text(); }), out.variant);
      case Field::PatternStructFields: return store(text_array(), out.texts);
      case Field::PatternEnumVariantName: return store(text(), out.variant_name);
      case Field::SliceStart: return store(node(), out.slice[0]);
      case Field::SliceStop: return store(node(), out.slice[1]);
      case Field::SliceStep: return store(node(), out.slice[2]);
      case Field::BroadcastTarget:
        return store(optional<OptionalIR>([&] { return node(); }), out.target);
      case Field::BroadcastOperator: return store(node(), out.op);
      case Field::BroadcastOperand:
        return store(optional<OptionalIR>([&] { return node(); }), out.operand);
      case Field::BroadcastKind: {
        BRISEL_TRY(i, unit_name(broadcast_type_names()));
        // Unlike opcodes, broadcast types are used without an offset: the table index is the enum
        // value.
        out.broadcast_type = static_cast<BroadcastType>(i);
        return {};
      }
      default: return {};
    }
  }

  // Moves the collected slots into the payload, so `f` must not be used again. The constructor
  // arguments differ in order: Op takes `tail` before the offsets, Call after them.
  static IR build(Kind k, IrJsonFields& f) {
    switch (k) {
      case Kind::Op:
        return Op(f.opcode, std::move(f.args), std::move(f.kwargs), f.tail, f.start_byte, f.end_byte);
      case Kind::Call:
        return Call(std::move(f.func), std::move(f.args), std::move(f.kwargs), f.start_byte,
                    f.end_byte, f.tail);
      case Kind::PatternStruct:
        return PatternStruct{std::move(f.name), std::move(f.variant), std::move(f.texts)};
      case Kind::PatternEnum: return PatternEnum{std::move(f.name), std::move(f.variant_name)};
      case Kind::Slice:
        return Slice{std::move(f.slice[0]), std::move(f.slice[1]), std::move(f.slice[2])};
      // Stands for Broadcast, the one remaining kind that payload() sends to named_fields. A new
      // named-field kind needs a case of its own above, or it would be built as a Broadcast.
      default: {
        Broadcast b;
        b.target = std::move(f.target);
        b.operator_ = std::move(f.op);
        b.operand = std::move(f.operand);
        b.broadcast_type = f.broadcast_type;
        return b;
      }
    }
  }

  IrRead<IR> named_fields(Kind k) {
    // This list drives both forms: its order gives the meaning of array positions, and its names
    // are matched against object members.
    const std::span<const Field> fields = ir_fields(k);
    const std::string variant = "struct variant IR::" + std::string(kind_name(k));
    IrJsonFields out;
    int c;
    BRISEL_TRY_VOID(value_start(c));
    IrStatus s;
    if (c == '[') {
      auto body = [&](auto& next) -> IrStatus {
        // The array form needs an element for every field, optional ones included: an absent
        // Broadcast target is written as null, not left out. A surplus element is left for the
        // closing check in array_at_bracket.
        for (std::size_t i = 0; i < fields.size(); ++i) {
          BRISEL_TRY(more, next());
          if (!more) {
            return ir_json_fail(ir_json_bare("invalid length " + std::to_string(i) + ", expected " +
                                             variant + " with " + std::to_string(fields.size()) +
                                             " elements"));
          }
          if (auto v = field_value(fields[i], out); !v) return v;
        }
        return {};
      };
      s = array_at_bracket(body);
    } else if (c == '{') {
      auto body = [&](auto& next_key) -> IrStatus {
        // Indexed like `fields`, so it must be at least as long as the longest field list. Op and
        // Call have six fields each.
        bool seen[8] = {};
        std::string key;
        while (true) {
          BRISEL_TRY(more, next_key(key));
          if (!more) break;
          std::size_t i = 0;
          while (i < fields.size() && ir_field_name(fields[i]) != key) ++i;
          if (i == fields.size()) {  // unknown member: checked and dropped
            if (auto colon = r_.object_colon(); !colon) return colon;
            if (auto skip = r_.skip_value(); !skip) return skip;
            continue;
          }
          // Stricter than kwargs(), where a repeated key replaces the earlier value. Unknown
          // members may repeat, since they are skipped before this test.
          if (seen[i]) return ir_json_fail(ir_json_bare("duplicate field `" + key + "`"));
          if (auto colon = r_.object_colon(); !colon) return colon;
          if (auto v = field_value(fields[i], out); !v) return v;
          seen[i] = true;
        }
        // Reports the first missing field in field order, not in document order. A Slice with only
        // `start` names `stop`, even though `step` is missing too.
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (!seen[i] && !ir_json_optional_field(fields[i])) {
            return ir_json_fail(ir_json_bare("missing field `" + std::string(ir_field_name(fields[i])) + "`"));
          }
        }
        return {};
      };
      s = object_at_brace(body);
    } else {
      return ir_json_fail(r_.positioned(wrong_kind(variant)));
    }
    if (!s) return ir_json_fail(std::move(s).error());
    return build(k, out);
  }

  // ---- payloads by variant

  IrRead<IR> payload(Kind k) {
    // Builds the node from a successful read and passes an error through unchanged, so each case
    // below only names its reader and its payload type.
    auto wrap = [](auto r, auto make) -> IrRead<IR> {
      if (!r) return ir_json_fail(std::move(r).error());
      return make(std::move(*r));
    };
    switch (k) {
      case Kind::Int: return wrap(integer<std::int64_t>("i64"), [](std::int64_t v) { return IR(Int{v}); });
      case Kind::Float: return wrap(real(), [](double v) { return IR(Float{v}); });
      case Kind::String: return wrap(text(), [](std::string v) { return IR(String{std::move(v)}); });
      case Kind::Decimal: return wrap(text(), [](std::string v) { return IR(Decimal{std::move(v)}); });
      case Kind::Imaginary:
        return wrap(text(), [](std::string v) { return IR(Imaginary{std::move(v)}); });
      case Kind::Identifier:
        return wrap(text(), [](std::string v) { return IR(Identifier{std::move(v)}); });
      case Kind::PatternVar:
        return wrap(text(), [](std::string v) { return IR(PatternVar{std::move(v)}); });
      case Kind::Bytes:
        return wrap(byte_array(), [](std::vector<std::uint8_t> v) { return IR(Bytes{std::move(v)}); });
      case Kind::Bool: return wrap(boolean(), [](bool v) { return IR(Bool{v}); });
      case Kind::None:
      case Kind::PatternWildcard: {
        // Accepts the object spelling of the two kinds without data, such as {"None":null}; any
        // value other than null is an error.
        BRISEL_TRY_VOID(unit());
        return k == Kind::None ? IR() : IR(PatternWildcard{});
      }
      case Kind::List: return wrap(node_array(), [](Nodes v) { return IR(List{std::move(v)}); });
      case Kind::Program: return wrap(node_array(), [](Nodes v) { return IR(Program{std::move(v)}); });
      case Kind::Tuple: return wrap(node_array(), [](Nodes v) { return IR(Tuple{std::move(v)}); });
      case Kind::Set: return wrap(node_array(), [](Nodes v) { return IR(Set{std::move(v)}); });
      case Kind::PatternOr: return wrap(node_array(), [](Nodes v) { return IR(PatternOr{std::move(v)}); });
      case Kind::PatternTuple:
        return wrap(node_array(), [](Nodes v) { return IR(PatternTuple{std::move(v)}); });
      case Kind::Dict: return dict();
      // The payload is a node itself, with no array around it, so each nested PatternLiteral costs
      // just one level of the depth budget.
      case Kind::PatternLiteral: return wrap(node(), [](IR v) { return IR(PatternLiteral{std::move(v)}); });
      case Kind::Ref: return ref();
      case Kind::Op:
      case Kind::Call:
      case Kind::PatternStruct:
      case Kind::PatternEnum:
      case Kind::Slice:
      case Kind::Broadcast: return named_fields(k);
    }
    // Every Kind has a returning case above, so this line only gives the function a result after
    // the switch.
    return IR();
  }

  json::Reader& r_;
  // One buffer serves the string reads at all nesting levels. Text obtained through it has to be
  // used or copied before another string is read.
  std::string scratch_;
};

}  // namespace

// Does not look at what follows the node, so it can be used in the middle of a larger document.
Result<IR, json::Error> deserialize_ir_variant(json::Reader& reader) {
  IrJsonReader r(reader);
  return r.node();
}

Result<IR, json::Error> deserialize_ir_json(std::string_view text) {
  json::Reader reader(text);
  auto node = deserialize_ir_variant(reader);
  if (!node) return node;
  // Whitespace may follow the node, but anything else fails the whole read and drops the finished
  // tree: {"Int":5} 6 gives "trailing characters".
  if (reader.skip_whitespace() != -1) return unexpected(reader.error_past("trailing characters"));
  return node;
}

}  // namespace brisel::ir
