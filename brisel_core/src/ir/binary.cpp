/*
 * Converts an IR tree to the compact binary form and back. Two writers give the same bytes:
 * DirectWriter recurses over the payloads near the root and hands deeper subtrees to
 * BinaryVisitor, which walk_ir drives. BinaryReader parses the result, first a node's kind, then
 * its fields in the order the writers put them down. Fields carry no names or ids, so a change to
 * an order, a count or a flag has to be made in all three. encode_definition joins a body and its
 * parameters into one sequence, which DefinitionSource builds on first use and keeps.
 */
#include "brisel_core/src/ir/binary.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "brisel_core/src/encoding/compact.h"
#include "brisel_core/src/ir/walk.h"

namespace brisel::ir {

namespace {

// Writes only what stands between nodes: enter puts down the kind, field a scalar or the count
// before the children, and item whatever precedes a single element. The children's own bytes come
// from the walk reaching them in turn.
struct BinaryVisitor : WalkVisitor {
  encoding::Encoder& e;
  explicit BinaryVisitor(encoding::Encoder& enc) : e(enc) {}

  void enter(const IR& n) { e.variant_index(static_cast<std::uint32_t>(n.kind())); }

  void field(const IR& n, Field f) {
    switch (f) {
      case Field::Value:
        switch (n.kind()) {
          case Kind::Int: e.signed_int(n.get<Int>().value); return;
          case Kind::Float: e.f64(n.get<Float>().value); return;
          case Kind::Bool: e.boolean(n.get<Bool>().value); return;
          case Kind::String: e.text(n.get<String>().value); return;
          case Kind::Decimal: e.text(n.get<Decimal>().value); return;
          case Kind::Imaginary: e.text(n.get<Imaginary>().value); return;
          case Kind::Identifier: e.text(n.get<Identifier>().name); return;
          case Kind::PatternVar: e.text(n.get<PatternVar>().name); return;
          case Kind::Bytes: e.bytes(n.get<Bytes>().value); return;
          case Kind::Dict: e.length(n.get<Dict>().entries.size()); return;
          case Kind::PatternLiteral: return;
          default: e.length(ir_field_nodes(n, f).size()); return;  // node sequences
        }
      // An opcode is stored as its value minus one, so value 1 takes the byte 0; op_node adds the
      // one back.
      case Field::OpOpcode: e.varint(static_cast<unsigned>(n.get<Op>().opcode) - 1); return;
      case Field::OpArgs:
      case Field::CallArgs: e.length(ir_field_nodes(n, f).size()); return;
      case Field::OpKwargs:
      case Field::CallKwargs: e.length(ir_field_kwargs(n, f).size()); return;
      case Field::OpTail: e.boolean(n.get<Op>().tail); return;
      case Field::OpStartByte: e.varint(n.get<Op>().start_byte); return;
      case Field::OpEndByte: e.varint(n.get<Op>().end_byte); return;
      case Field::CallStartByte: e.varint(n.get<Call>().start_byte); return;
      case Field::CallEndByte: e.varint(n.get<Call>().end_byte); return;
      case Field::CallTail: e.boolean(n.get<Call>().tail); return;
      case Field::RefName: e.text(n.get<Ref>().name); return;
      case Field::RefStart: e.signed_int(n.get<Ref>().start); return;
      case Field::RefEnd: e.signed_int(n.get<Ref>().end); return;
      case Field::PatternStructName: e.text(n.get<PatternStruct>().name); return;
      case Field::PatternStructVariant: {
        const auto& v = n.get<PatternStruct>().variant;
        // The flag has to come first, since pattern_struct_node decides from it whether a text
        // follows.
        e.optional_tag(v.has_value());
        if (v) e.text(*v);
        return;
      }
      case Field::PatternStructFields: {
        const auto& fields = n.get<PatternStruct>().fields;
        e.length(fields.size());
        for (const auto& s : fields) e.text(s);
        return;
      }
      case Field::PatternEnumEnumName: e.text(n.get<PatternEnum>().enum_name); return;
      case Field::PatternEnumVariantName: e.text(n.get<PatternEnum>().variant_name); return;
      case Field::BroadcastTarget:
      // Only the presence flag is written here; when it is 1, the node itself follows as the walk
      // goes on.
      case Field::BroadcastOperand: e.optional_tag(ir_field_optional(n, f) != nullptr); return;
      case Field::BroadcastKind:
        e.byte(static_cast<std::uint8_t>(n.get<Broadcast>().broadcast_type));
        return;
      // These fields hold exactly one node that is always there, so nothing stands before its
      // kind.
      case Field::CallFunc:
      case Field::SliceStart:
      case Field::SliceStop:
      case Field::SliceStep:
      case Field::BroadcastOperator: return;
    }
  }

  void item(const IR& n, Field f, std::size_t i) {
    switch (ir_field_shape(n.kind(), f)) {
      // A keyword's key goes before its value node. A dict pair is written as a sequence of its
      // own, hence a count of 2 before each pair, which dict_node checks.
      case FieldShape::Kwargs: e.text(ir_field_kwargs(n, f)[i].key); break;
      case FieldShape::Pairs: e.length(2); break;
      default: break;
    }
  }
};

using encoding::DecodeError;
using encoding::DecodeErrorKind;
using encoding::Decoder;
using encoding::DecodeResult;

// Reads nodes back in the visitor's order. Recursive, with the depth
// bounded, since each level is one node of a definition's body.
struct BinaryReader {
  Decoder& d;

  Unexpected<DecodeError> fail(DecodeErrorKind kind, std::size_t at) { return unexpected(DecodeError{kind, at}); }

  // Every item gets the same depth, because depth counts nesting and not nodes. If one item fails,
  // the items read so far are dropped and the error is passed up.
  DecodeResult<Nodes> nodes(std::size_t depth) {
    // A node takes at least its kind byte, so a count above the number of bytes left fails before
    // reserve can allocate for it.
    BRISEL_TRY(n, d.length(1));
    Nodes out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      BRISEL_TRY(item, node(depth));
      out.push_back(std::move(item));
    }
    return out;
  }

  DecodeResult<KwMap> kwargs(std::size_t depth) {
    // An entry takes at least two bytes, one for the key's length and one for the value's kind:
    // with 5 bytes left, a count of 3 is refused.
    BRISEL_TRY(n, d.length(2));
    KwMap out = kwargs_with_capacity(n);
    for (std::size_t i = 0; i < n; ++i) {
      BRISEL_TRY(key, d.text());
      BRISEL_TRY(value, node(depth));
      kwargs_insert_full(out, std::move(key), std::move(value));
    }
    return out;
  }

  DecodeResult<OptionalIR> optional(std::size_t depth) {
    BRISEL_TRY(present, d.optional_tag());
    if (!present) return OptionalIR();
    BRISEL_TRY(n, node(depth));
    return OptionalIR(std::move(n));
  }

  // One node: the depth check and the kind, then the kind's own reader
  // (each a frame of its own, so that a deep tree's chain of frames holds
  // only the readers on its path).
  DecodeResult<IR> node(std::size_t depth) {
    const std::size_t at = d.position();
    // The root has depth 0, so no path can hold more than kMaxBinaryIrDepth nodes. The test comes
    // before the recursion, so that input cannot drive the C stack without limit. A tree that is
    // too deep is reported as InvalidLength at the offset of the node that went over.
    if (depth >= kMaxBinaryIrDepth) return fail(DecodeErrorKind::InvalidLength, at);
    BRISEL_TRY(index, d.variant_index(kKindCount));
    // The cast relies on variant_index having refused indexes from kKindCount up. The depth is
    // raised here alone, so the readers below pass theirs on unchanged.
    return payload(static_cast<Kind>(index), depth + 1);
  }

  // Serves the kinds whose whole payload is one text; T must be constructible from that single
  // string.
  template <class T>
  [[gnu::noinline]] DecodeResult<IR> text_node() {
    BRISEL_TRY(v, d.text());
    return IR(T{std::move(v)});
  }

  template <class T>
  [[gnu::noinline]] DecodeResult<IR> seq_node(std::size_t depth) {
    BRISEL_TRY(v, nodes(depth));
    return IR(T{std::move(v)});
  }

  [[gnu::noinline]] DecodeResult<IR> scalar_node(Kind kind) {
    switch (kind) {
      case Kind::Int: {
        BRISEL_TRY(v, d.signed_int());
        return IR(Int{v});
      }
      case Kind::Float: {
        BRISEL_TRY(v, d.f64());
        return IR(Float{v});
      }
      case Kind::Bool: {
        BRISEL_TRY(v, d.boolean());
        return IR(Bool{v});
      }
      case Kind::PatternWildcard: return IR(PatternWildcard{});
      // payload sends just five kinds here, so what is left is None, which like PatternWildcard
      // has no bytes after its kind.
      default: return IR(None{});
    }
  }

  [[gnu::noinline]] DecodeResult<IR> bytes_node() {
    BRISEL_TRY(v, d.bytes());
    return IR(Bytes{std::move(v)});
  }

  [[gnu::noinline]] DecodeResult<IR> dict_node(std::size_t depth) {
    // A pair takes at least three bytes: its count of 2, the key's kind and the value's kind. Ten
    // bytes left therefore allow at most 3 pairs.
    BRISEL_TRY(n, d.length(3));
    Dict out;
    out.entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Taken before the count is read, so that a wrong count is reported where the pair began and
      // not after it.
      const std::size_t pair_at = d.position();
      BRISEL_TRY(two, d.length(1));
      if (two != 2) return fail(DecodeErrorKind::InvalidLength, pair_at);
      BRISEL_TRY(key, node(depth));
      BRISEL_TRY(value, node(depth));
      // Pairs keep the order of the input, and a repeated key stays as a separate entry.
      out.entries.push_back(DictEntry{std::move(key), std::move(value)});
    }
    return IR(std::move(out));
  }

  [[gnu::noinline]] DecodeResult<IR> literal_node(std::size_t depth) {
    BRISEL_TRY(v, node(depth));
    return IR(PatternLiteral{std::move(v)});
  }

  [[gnu::noinline]] DecodeResult<IR> op_node(std::size_t depth) {
    const std::size_t code_at = d.position();
    BRISEL_TRY(code, d.varint32());
    // The largest 32-bit code is turned away first, because adding one would wrap it to 0. Any
    // other number that names no opcode yields an empty result and fails at code_at.
    auto opcode = code < 0xFFFFFFFFu ? ir_opcode_from_value(code + 1) : std::nullopt;
    if (!opcode) return fail(DecodeErrorKind::InvalidVariant, code_at);
    Op op;
    op.opcode = *opcode;
    BRISEL_TRY(args, nodes(depth));
    op.args = std::move(args);
    BRISEL_TRY(kw, kwargs(depth));
    op.kwargs = std::move(kw);
    // In an Op the tail flag comes before the two offsets; in a Call it comes after them. The
    // reads must keep this difference, or the flag would be taken from an offset's byte.
    BRISEL_TRY(tail, d.boolean());
    BRISEL_TRY(start, d.varint());
    BRISEL_TRY(end, d.varint());
    op.tail = tail;
    op.start_byte = start;
    op.end_byte = end;
    return IR(std::move(op));
  }

  [[gnu::noinline]] DecodeResult<IR> ref_node() {
    BRISEL_TRY(name, d.text());
    BRISEL_TRY(start, d.signed_int());
    BRISEL_TRY(end, d.signed_int());
    return IR(Ref{std::move(name), start, end});
  }

  [[gnu::noinline]] DecodeResult<IR> call_node(std::size_t depth) {
    Call c;
    BRISEL_TRY(func, node(depth));
    c.func = std::move(func);
    BRISEL_TRY(args, nodes(depth));
    c.args = std::move(args);
    BRISEL_TRY(kw, kwargs(depth));
    c.kwargs = std::move(kw);
    BRISEL_TRY(start, d.varint());
    BRISEL_TRY(end, d.varint());
    BRISEL_TRY(tail, d.boolean());
    c.start_byte = start;
    c.end_byte = end;
    c.tail = tail;
    return IR(std::move(c));
  }

  [[gnu::noinline]] DecodeResult<IR> pattern_struct_node() {
    PatternStruct p;
    BRISEL_TRY(name, d.text());
    p.name = std::move(name);
    BRISEL_TRY(has_variant, d.optional_tag());
    if (has_variant) {
      BRISEL_TRY(variant, d.text());
      p.variant = std::move(variant);
    }
    // The fields are bare texts without a kind, each at least one length byte long, hence the
    // minimum of 1.
    BRISEL_TRY(n, d.length(1));
    for (std::size_t i = 0; i < n; ++i) {
      BRISEL_TRY(field, d.text());
      p.fields.push_back(std::move(field));
    }
    return IR(std::move(p));
  }

  [[gnu::noinline]] DecodeResult<IR> pattern_enum_node() {
    BRISEL_TRY(enum_name, d.text());
    BRISEL_TRY(variant_name, d.text());
    return IR(PatternEnum{std::move(enum_name), std::move(variant_name)});
  }

  [[gnu::noinline]] DecodeResult<IR> slice_node(std::size_t depth) {
    Slice s;
    // No presence flag precedes start, stop or step, so each must be a full node, unlike the
    // target and operand of a Broadcast.
    BRISEL_TRY(start, node(depth));
    s.start = std::move(start);
    BRISEL_TRY(stop, node(depth));
    s.stop = std::move(stop);
    BRISEL_TRY(step, node(depth));
    s.step = std::move(step);
    return IR(std::move(s));
  }

  [[gnu::noinline]] DecodeResult<IR> broadcast_node(std::size_t depth) {
    Broadcast b;
    BRISEL_TRY(target, optional(depth));
    b.target = std::move(target);
    BRISEL_TRY(op, node(depth));
    b.operator_ = std::move(op);
    BRISEL_TRY(operand, optional(depth));
    b.operand = std::move(operand);
    const std::size_t kind_at = d.position();
    BRISEL_TRY(kind, d.byte());
    // The range is tested before the cast, so broadcast_type is never set to a value at or above
    // kBroadcastTypeCount.
    if (kind >= kBroadcastTypeCount) return fail(DecodeErrorKind::InvalidVariant, kind_at);
    b.broadcast_type = static_cast<BroadcastType>(kind);
    return IR(std::move(b));
  }

  // The depth passed in is already that of the children. Kinds without child nodes ignore it.
  DecodeResult<IR> payload(Kind kind, std::size_t depth) {
    switch (kind) {
      case Kind::Int:
      case Kind::Float:
      case Kind::Bool:
      case Kind::None:
      case Kind::PatternWildcard: return scalar_node(kind);
      case Kind::String: return text_node<String>();
      case Kind::Decimal: return text_node<Decimal>();
      case Kind::Imaginary: return text_node<Imaginary>();
      case Kind::Identifier: return text_node<Identifier>();
      case Kind::PatternVar: return text_node<PatternVar>();
      case Kind::Bytes: return bytes_node();
      case Kind::List: return seq_node<List>(depth);
      case Kind::Program: return seq_node<Program>(depth);
      case Kind::Tuple: return seq_node<Tuple>(depth);
      case Kind::Set: return seq_node<Set>(depth);
      case Kind::PatternOr: return seq_node<PatternOr>(depth);
      case Kind::PatternTuple: return seq_node<PatternTuple>(depth);
      case Kind::Dict: return dict_node(depth);
      case Kind::PatternLiteral: return literal_node(depth);
      case Kind::Op: return op_node(depth);
      case Kind::Ref: return ref_node();
      case Kind::Call: return call_node(depth);
      case Kind::PatternStruct: return pattern_struct_node();
      case Kind::PatternEnum: return pattern_enum_node();
      case Kind::Slice: return slice_node(depth);
      case Kind::Broadcast: return broadcast_node(depth);
    }
    return IR(None{});
  }
};

}  // namespace

// Bytes after the node are left unread, so the caller can go on decoding from there or test at_end
// itself.
encoding::DecodeResult<IR> deserialize_ir_binary(encoding::Decoder& in) { return BinaryReader{in}.node(0); }

encoding::DecodeResult<Nodes> deserialize_ir_binary_seq(encoding::Decoder& in) { return BinaryReader{in}.nodes(0); }

namespace {

// Writes the bytes BinaryVisitor writes, straight from the payloads: the
// compiler writes the IR of every function definition it compiles, and the
// generic walk pays a field table, a shape test and a frame for each field
// of each node. Below kDirectDepth levels the generic walk (an explicit
// stack) writes the subtree, so a tree of any depth is written without
// exhausting the C stack; each node's bytes do not depend on where it lies.
struct DirectWriter {
  // Depths 0 to 199 are written by recursion; a node at depth 200 is the first to go to walk_ir
  // with its whole subtree.
  static constexpr unsigned kDirectDepth = 200;

  // The bytes go straight into `out` past `used`, which grows (doubling)
  // only when an item would not fit: a vector's push_back per byte tested
  // the capacity for each. `finish` cuts `out` to what was written.
  std::vector<std::uint8_t>& out;
  // The true end of the data. Between calls out may be longer, with filler behind this point. It
  // starts at the vector's present size, so earlier content is kept and new bytes follow it.
  std::size_t used;

  explicit DirectWriter(std::vector<std::uint8_t>& o) : out(o), used(o.size()) {}

  // Makes n bytes writable but does not advance used; the caller does that once it knows how many
  // it wrote. The pointer is good only until the next call, since resize may move the buffer. An
  // empty vector asked for 1 byte grows to 257, and when those are full the next such request
  // makes it 514.
  std::uint8_t* room(std::size_t n) {
    if (out.size() - used < n) out.resize(std::max(2 * out.size(), used + n + 256));
    return out.data() + used;
  }
  void finish() { out.resize(used); }

  void byte(std::uint8_t b) {
    *room(1) = b;
    ++used;
  }
  void boolean(bool b) { byte(b ? 1 : 0); }
  void varint(std::uint64_t value) {
    // Ten bytes are the longest a 64-bit varint can be, so one request up front spares the loop
    // any capacity test.
    std::uint8_t* p = room(10);
    std::size_t k = 0;
    while (value >= 0x80) {
      p[k++] = static_cast<std::uint8_t>(value | 0x80);
      value >>= 7;
    }
    p[k++] = static_cast<std::uint8_t>(value);
    used += k;
  }
  void signed_int(std::int64_t value) { varint(encoding::zigzag_encode(value)); }
  void blob(const void* data, std::size_t size) {
    varint(size);
    // The zero count is already the whole item, and an empty container's data() may be null, which
    // memcpy must not be given.
    if (size == 0) return;
    std::memcpy(room(size), data, size);
    used += size;
  }
  void text(std::string_view t) { blob(t.data(), t.size()); }
  void f64(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    std::uint8_t* p = room(8);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    used += 8;
  }

  // Most counts, kinds and opcodes fit one byte.
  void small(std::uint64_t value) {
    // Below 0x80 the single byte is exactly what varint would write, so the shortcut does not
    // change the format.
    if (value < 0x80) {
      byte(static_cast<std::uint8_t>(value));
    } else {
      varint(value);
    }
  }

  // A List of Int 5 and Int -1 becomes List's kind, 2, Int's kind, 10, Int's kind, 1, since signed
  // values are zigzag-mapped.
  void seq(const Nodes& items, unsigned depth) {
    small(items.size());
    for (const IR& item : items) node(item, depth);
  }

  // Entries go out in the map's own iteration order. The key is a bare text without a kind, as
  // only the value is a node.
  void kwargs(const KwMap& map, unsigned depth) {
    small(map.size());
    for (const KwEntry& entry : map) {
      text(entry.key);
      node(entry.value, depth);
    }
  }

  void node(const IR& n, unsigned depth) {
    if (depth >= kDirectDepth) {
      // The Encoder appends at the vector's end, so the filler past used must be cut off first or
      // it would end up between this node and the bytes before it.
      finish();
      encoding::Encoder e(out);
      BinaryVisitor v(e);
      walk_ir(n, v);
      // The walk has lengthened out without going through room, so used must catch up; otherwise
      // the next item would overwrite the subtree.
      used = out.size();
      return;
    }
    const unsigned below = depth + 1;
    small(static_cast<std::uint32_t>(n.kind()));
    switch (n.kind()) {
      case Kind::Int: signed_int(n.get<Int>().value); return;
      case Kind::Float: f64(n.get<Float>().value); return;
      case Kind::Bool: boolean(n.get<Bool>().value); return;
      case Kind::None:
      case Kind::PatternWildcard: return;
      case Kind::String: text(n.get<String>().value); return;
      case Kind::Decimal: text(n.get<Decimal>().value); return;
      case Kind::Imaginary: text(n.get<Imaginary>().value); return;
      case Kind::Identifier: text(n.get<Identifier>().name); return;
      case Kind::PatternVar: text(n.get<PatternVar>().name); return;
      case Kind::Bytes: blob(n.get<Bytes>().value.data(), n.get<Bytes>().value.size()); return;
      case Kind::List: seq(n.get<List>().items, below); return;
      case Kind::Program: seq(n.get<Program>().items, below); return;
      case Kind::Tuple: seq(n.get<Tuple>().items, below); return;
      case Kind::Set: seq(n.get<Set>().items, below); return;
      case Kind::PatternOr: seq(n.get<PatternOr>().items, below); return;
      case Kind::PatternTuple: seq(n.get<PatternTuple>().items, below); return;
      case Kind::Dict: {
        const auto& entries = n.get<Dict>().entries;
        small(entries.size());
        for (const DictEntry& entry : entries) {
          // The pair's own count, the same 2 that BinaryVisitor::item writes and dict_node
          // demands.
          small(2);
          node(entry.key, below);
          node(entry.value, below);
        }
        return;
      }
      case Kind::PatternLiteral: node(n.get<PatternLiteral>().value, below); return;
      case Kind::Op: {
        const Op& op = n.get<Op>();
        small(static_cast<unsigned>(op.opcode) - 1);
        seq(op.args, below);
        kwargs(op.kwargs, below);
        boolean(op.tail);
        small(op.start_byte);
        small(op.end_byte);
        return;
      }
      case Kind::Ref: {
        const Ref& ref = n.get<Ref>();
        text(ref.name);
        signed_int(ref.start);
        signed_int(ref.end);
        return;
      }
      case Kind::Call: {
        const Call& call = n.get<Call>();
        node(call.func, below);
        seq(call.args, below);
        kwargs(call.kwargs, below);
        small(call.start_byte);
        small(call.end_byte);
        boolean(call.tail);
        return;
      }
      case Kind::PatternStruct: {
        const PatternStruct& p = n.get<PatternStruct>();
        text(p.name);
        boolean(p.variant.has_value());
        if (p.variant) text(*p.variant);
        small(p.fields.size());
        for (const auto& field : p.fields) text(field);
        return;
      }
      case Kind::PatternEnum: {
        const PatternEnum& p = n.get<PatternEnum>();
        text(p.enum_name);
        text(p.variant_name);
        return;
      }
      case Kind::Slice: {
        const Slice& sl = n.get<Slice>();
        node(sl.start, below);
        node(sl.stop, below);
        node(sl.step, below);
        return;
      }
      case Kind::Broadcast: {
        const Broadcast& b = n.get<Broadcast>();
        boolean(b.target.has_value());
        if (b.target) node(*b.target, below);
        node(b.operator_, below);
        boolean(b.operand.has_value());
        if (b.operand) node(*b.operand, below);
        // A raw byte and not a varint, to match the byte() read in broadcast_node.
        byte(static_cast<std::uint8_t>(b.broadcast_type));
        return;
      }
    }
  }
};

}  // namespace

// Appends the node after whatever out already holds. Until finish has run, the vector is longer
// than its data, so nothing else may append to it in between.
void serialize_ir_binary(const IR& node, std::vector<std::uint8_t>& out) {
  DirectWriter w(out);
  w.node(node, 0);
  w.finish();
}

// The leading 2 makes the result a sequence that deserialize_ir_binary_seq can read back, body
// first and parameters second. The two calls can follow each other on one vector because each ends
// with it cut to its data.
std::shared_ptr<const std::vector<std::uint8_t>> encode_definition(const IR& body, const IR& params) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  encoding::Encoder(*bytes).length(2);
  serialize_ir_binary(body, *bytes);
  serialize_ir_binary(params, *bytes);
  return bytes;
}

std::shared_ptr<const std::vector<std::uint8_t>> DefinitionSource::bytes() const {
  // Several threads may ask at the same time: one encodes while the others wait, and then all get
  // the same buffer. If the encoding throws, the flag stays unset and the next call tries again.
  // Both body_ and params_ must be set by the first call, as they are dereferenced here.
  std::call_once(once_, [this] { bytes_ = encode_definition(*body_, *params_); });
  return bytes_;
}

// Writes the count and then each node as a root of its own at depth 0, which is how
// BinaryReader::nodes(0) reads them. An empty span gives the single byte 0.
void serialize_ir_binary_seq(std::span<const IR> nodes, std::vector<std::uint8_t>& out) {
  encoding::Encoder(out).length(nodes.size());
  for (const IR& n : nodes) serialize_ir_binary(n, out);
}

}  // namespace brisel::ir
