/*
 * Turns a Trace into compact bytes and back. encode_trace and decode_trace must walk the same
 * fields in the same order, since nothing in the stream names a field: a change to one needs the
 * matching change to the other. Both hand each operation to a helper that asks trace_op_info for
 * the payload shape, so the operation table decides which members of a TraceOp are stored.
 * Decoding stops at the first failed read and returns its message; whether the trace fits a
 * particular loop is left to the caller.
 */
#include "brisel_core/src/jit/trace_codec.h"

#include "brisel_core/src/encoding/compact.h"

namespace brisel::jit {

namespace {

using encoding::Decoder;
using encoding::Encoder;

// Writes the variant index, then just the fields of the op's payload shape. Other members are not
// stored and come back as their defaults, so an op with a stray value in an unused field would not
// compare equal after a round trip.
void encode_op(Encoder& e, const TraceOp& op) {
  e.variant_index(static_cast<std::uint32_t>(op.kind));
  switch (trace_op_info(op.kind).payload) {
    case TracePayload::None: break;
    case TracePayload::Int: e.signed_int(op.value); break;
    case TracePayload::Float: e.f64(op.float_value); break;
    case TracePayload::Slot:
    case TracePayload::Target:
    case TracePayload::NumArgs: e.varint(op.operand); break;
    case TracePayload::NameValue:
      e.text(op.name);
      e.signed_int(op.value);
      break;
    // Opcodes are numbered from 1; the stored number is one less.
    case TracePayload::Opcode: e.varint(op.code == 0 ? 0 : op.code - 1u); break;
    case TracePayload::FuncNumArgs:
      e.text(op.name);
      e.varint(op.operand);
      break;
    case TracePayload::BuiltinArgs:
      e.byte(op.code);
      // The count is cut to one byte. call_builtin_pure takes it as a byte, so ops built there
      // lose nothing.
      e.byte(static_cast<std::uint8_t>(op.operand));
      break;
  }
}

// Unwraps a read into a new variable, or returns its message from the enclosing function. It
// expands to several statements and declares two names, so it needs a braced scope in a switch
// case and cannot be the body of an unbraced if.
#define BRISEL_DECODE(var, expr)                                      \
  auto var##_r = (expr);                                              \
  if (!var##_r) return unexpected(var##_r.error().message());         \
  auto var = std::move(*var##_r)

Result<TraceOp, std::string> decode_op(Decoder& d) {
  // The count bounds the index that is read. The bound matters because trace_op_info indexes its
  // table without a check of its own.
  BRISEL_DECODE(index, d.variant_index(kTraceOpCount));
  TraceOp op = TraceOp::plain(static_cast<TraceOpKind>(index));
  switch (trace_op_info(op.kind).payload) {
    case TracePayload::None: break;
    case TracePayload::Int: {
      BRISEL_DECODE(v, d.signed_int());
      op.value = v;
      break;
    }
    case TracePayload::Float: {
      BRISEL_DECODE(v, d.f64());
      op.float_value = v;
      break;
    }
    case TracePayload::Slot:
    case TracePayload::Target:
    case TracePayload::NumArgs: {
      BRISEL_DECODE(v, d.varint());
      op.operand = v;
      break;
    }
    case TracePayload::NameValue: {
      BRISEL_DECODE(name, d.text());
      BRISEL_DECODE(v, d.signed_int());
      op.name = std::move(name);
      op.value = v;
      break;
    }
    case TracePayload::Opcode: {
      BRISEL_DECODE(v, d.varint());
      // 254 is the largest stored number that fits: 254 + 1 = 255, while 255 + 1 would wrap to 0
      // in the byte. Opcode 59, for example, is stored as 58 and becomes 59 again here.
      if (v > 254) return unexpected(std::string("fallback opcode out of range"));
      op.code = static_cast<std::uint8_t>(v + 1);
      break;
    }
    case TracePayload::FuncNumArgs: {
      BRISEL_DECODE(name, d.text());
      BRISEL_DECODE(v, d.varint());
      op.name = std::move(name);
      op.operand = v;
      break;
    }
    case TracePayload::BuiltinArgs: {
      BRISEL_DECODE(id, d.byte());
      BRISEL_DECODE(n, d.byte());
      op.code = id;
      op.operand = n;
      break;
    }
  }
  return op;
}

}  // namespace

// Each list is preceded by its length, which tells the reader where the next field begins.
// code_key calls this repeatedly on one vector to join several traces, and TraceDiskCache::store
// puts a hash directly behind the output.
void encode_trace(std::vector<std::uint8_t>& out, std::string_view version_key, const Trace& t) {
  Encoder e(out);
  e.varint(kJitFormatVersion);
  e.text(version_key);
  e.variant_index(static_cast<std::uint32_t>(t.kind));
  e.varint(t.loop_start);
  // The tag is written in both cases, so that an absent name stays distinct from an empty one.
  e.optional_tag(t.function_name.has_value());
  if (t.function_name) e.text(*t.function_name);
  e.varint(t.param_count);
  e.length(t.ops.size());
  for (const TraceOp& op : t.ops) encode_op(e, op);
  e.length(t.offsets.size());
  for (std::uint64_t o : t.offsets) e.varint(o);
  e.length(t.slots.size());
  for (std::uint64_t s : t.slots) e.varint(s);
  e.varint(t.local_count);
  e.boolean(t.int_only);
  e.varint(t.iterations);
  e.length(t.scope_inputs.size());
  for (const ScopeInput& s : t.scope_inputs) {
    e.text(s.name);
    e.signed_int(s.value);
    e.varint(s.slot);
  }
  e.length(t.name_guards.size());
  for (const NameGuard& g : t.name_guards) {
    e.text(g.name);
    e.varint(g.value);
  }
  e.length(t.function_slots.size());
  for (const FunctionSlot& f : t.function_slots) {
    e.varint(f.slot);
    e.varint(f.value);
  }
  e.length(t.scope_stores.size());
  for (const ScopeStore& s : t.scope_stores) {
    e.text(s.name);
    e.varint(s.slot);
  }
}

// `end` is written on success only; after an error it keeps the caller's value.
Result<StoredTrace, std::string> decode_trace(std::span<const std::uint8_t> input, std::size_t* end) {
  Decoder d(input);
  StoredTrace out;
  BRISEL_DECODE(format, d.varint());
  out.format = format;
  BRISEL_DECODE(key, d.text());
  out.version_key = std::move(key);
  // Another format still counts as success, but with a default Trace, so callers must compare
  // `format` before they use the trace. `end` then lies just behind the version key. The key
  // itself is not compared here; TraceDiskCache::load does that.
  if (out.format != kJitFormatVersion) {
    if (end) *end = d.position();
    return out;
  }
  Trace& t = out.trace;
  BRISEL_DECODE(kind, d.variant_index(2));
  t.kind = static_cast<TraceKind>(kind);
  BRISEL_DECODE(start, d.varint());
  t.loop_start = start;
  BRISEL_DECODE(has_name, d.optional_tag());
  if (has_name) {
    BRISEL_DECODE(name, d.text());
    t.function_name = std::move(name);
  }
  BRISEL_DECODE(params, d.varint());
  t.param_count = params;
  // The argument follows the fewest encoded fields an item can have: 1 for an operation without
  // payload, an offset or a slot, 3 for a scope input, 2 for the pairs further down. It has to
  // change when an item gains or loses a field.
  BRISEL_DECODE(nops, d.length(1));
  t.ops.reserve(nops);
  for (std::size_t i = 0; i < nops; ++i) {
    auto op = decode_op(d);
    if (!op) return unexpected(std::move(op.error()));
    t.ops.push_back(std::move(*op));
  }
  BRISEL_DECODE(noffsets, d.length(1));
  for (std::size_t i = 0; i < noffsets; ++i) {
    BRISEL_DECODE(o, d.varint());
    t.offsets.push_back(o);
  }
  BRISEL_DECODE(nslots, d.length(1));
  for (std::size_t i = 0; i < nslots; ++i) {
    BRISEL_DECODE(s, d.varint());
    t.slots.push_back(s);
  }
  BRISEL_DECODE(locals, d.varint());
  t.local_count = locals;
  BRISEL_DECODE(int_only, d.boolean());
  t.int_only = int_only;
  BRISEL_DECODE(iterations, d.varint32());
  t.iterations = iterations;
  BRISEL_DECODE(ninputs, d.length(3));
  for (std::size_t i = 0; i < ninputs; ++i) {
    BRISEL_DECODE(name, d.text());
    BRISEL_DECODE(v, d.signed_int());
    BRISEL_DECODE(s, d.varint());
    t.scope_inputs.push_back({std::move(name), v, s});
  }
  BRISEL_DECODE(nguards, d.length(2));
  for (std::size_t i = 0; i < nguards; ++i) {
    BRISEL_DECODE(name, d.text());
    BRISEL_DECODE(v, d.varint());
    t.name_guards.push_back({std::move(name), v});
  }
  BRISEL_DECODE(nfslots, d.length(2));
  for (std::size_t i = 0; i < nfslots; ++i) {
    BRISEL_DECODE(s, d.varint());
    BRISEL_DECODE(v, d.varint());
    t.function_slots.push_back({s, v});
  }
  BRISEL_DECODE(nstores, d.length(2));
  for (std::size_t i = 0; i < nstores; ++i) {
    BRISEL_DECODE(name, d.text());
    BRISEL_DECODE(s, d.varint());
    t.scope_stores.push_back({std::move(name), s});
  }
  if (end) *end = d.position();
  return out;
}

#undef BRISEL_DECODE

}  // namespace brisel::jit
