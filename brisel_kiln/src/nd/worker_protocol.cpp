/*
 * Turns worker requests and replies into payload bytes and back, and puts the length prefix on a
 * payload before it goes down a pipe. Each put_ function has a read_ twin that takes the same
 * parts in the same order; the bytes carry no field names, so a change to one side must be made to
 * the other. One encoder or decoder is handed down through the nested calls, and its position is
 * the only state they share. Decoding stops at the first error, which goes up unchanged to
 * decode_request or decode_reply.
 */
#include "brisel_kiln/src/nd/worker_protocol.h"

#include "brisel_core/src/encoding/compact.h"

namespace brisel::kiln::nd {
namespace worker_protocol_detail {

using encoding::DecodeErrorKind;
using encoding::Decoder;
using encoding::Encoder;
using freeze::FrozenFormatError;
using ::brisel::vm::TypeSpec;
namespace td = ::brisel::vm::type_desc;

template <class T>
using Decoded = Result<T, FrozenFormatError>;

// The shared decoder's errors in the words of the frozen format.
FrozenFormatError format_error(const encoding::DecodeError& e) {
  // InvalidVariant leaves the switch for the last return, which also answers for a kind not listed
  // here.
  switch (e.kind) {
    case DecodeErrorKind::Truncated:
    case DecodeErrorKind::InvalidLength: return {"Hit the end of buffer, expected more data"};
    case DecodeErrorKind::OverlongVarint:
      return {"Found a varint that didn't terminate. Is the usize too big for this platform?"};
    case DecodeErrorKind::InvalidBool: return {"Found a bool that wasn't 0 or 1"};
    case DecodeErrorKind::InvalidUtf8: return {"Tried to parse invalid utf-8"};
    case DecodeErrorKind::InvalidVariant: break;
  }
  return {"Failed to decode: the variant index names no message"};
}

// Lets BRISEL_TRY be used on decoder calls in functions that return Decoded: the value is moved
// out, and an error is first put into the frozen format's words.
template <class T>
Decoded<T> read(encoding::DecodeResult<T> r) {
  if (!r) return unexpected(format_error(r.error()));
  return std::move(*r);
}

// A frozen value in the middle of a message: decoded from the rest of the
// input, the decoder moved past it.
Decoded<FrozenValue> read_frozen(std::span<const std::uint8_t> input, Decoder& d) {
  // `input` must be the whole span that `d` was built on, since d.position() is used as an offset
  // into it. With the decoder at 5 and a value of 3 bytes, decoding starts at input[5], `used`
  // becomes 3, and three byte() calls leave the decoder at 8, on the next part of the message.
  std::size_t used = 0;
  BRISEL_TRY(v, freeze::decode_frozen(input.subspan(d.position()), &used));
  for (std::size_t i = 0; i < used; ++i) BRISEL_TRY_VOID(read(d.byte()));
  return v;
}

void put_frozen(const FrozenValue& v, Encoder& e) { freeze::encode_frozen(v, e.buffer()); }

void put_texts(const std::vector<std::string>& texts, Encoder& e) {
  e.length(texts.size());
  for (const auto& t : texts) e.text(t);
}

Decoded<std::vector<std::string>> read_texts(Decoder& d) {
  BRISEL_TRY(n, read(d.length()));
  std::vector<std::string> out;
  // The vector grows only as texts are really decoded, so a large count in a bad message reserves
  // no memory by itself.
  for (std::size_t i = 0; i < n; ++i) {
    BRISEL_TRY(t, read(d.text()));
    out.push_back(std::move(t));
  }
  return out;
}

void put_named(const NamedValues& values, Encoder& e) {
  e.length(values.size());
  for (const auto& [name, v] : values) {
    e.text(name);
    put_frozen(v, e);
  }
}

Decoded<NamedValues> read_named(std::span<const std::uint8_t> input, Decoder& d) {
  // An entry is a name and a frozen value, two parts, which is the 2 given to length.
  BRISEL_TRY(n, read(d.length(2)));
  NamedValues out;
  for (std::size_t i = 0; i < n; ++i) {
    BRISEL_TRY(name, read(d.text()));
    BRISEL_TRY(v, read_frozen(input, d));
    out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

// The variant's index goes first and tells read_type which parts follow. An index with no branch
// below, such as that of "any", is the whole encoding. A union of two "any" types is written as
// index 3, length 2, index 0, index 0.
void put_type(const TypeSpec& t, Encoder& e) {
  e.variant_index(static_cast<std::uint32_t>(t.index()));
  auto seq = [&](const std::vector<TypeSpec>& ts) {
    e.length(ts.size());
    for (const auto& x : ts) put_type(x, e);
  };
  if (auto* p = t.get_if<td::Primitive>()) e.byte(p->kind);
  else if (auto* n = t.get_if<td::Named>()) e.text(n->name);
  else if (auto* u = t.get_if<td::Union>()) seq(u->members);
  else if (auto* c = t.get_if<td::Container>()) {
    e.byte(c->kind);
    seq(c->params);
  } else if (auto* g = t.get_if<td::Generic>()) {
    e.text(g->name);
    seq(g->params);
  } else if (auto* f = t.get_if<td::Callable>()) {
    e.varint(f->count);
  }
}

Decoded<TypeSpec> read_type(Decoder& d, std::size_t depth) {
  // Checked before anything is read, so nested input cannot drive the recursion past the limit.
  // The outermost type has depth 0 and each parameter or member list adds one; depth
  // kMaxFrozenDepth itself is still accepted.
  if (depth > freeze::kMaxFrozenDepth) return unexpected(FrozenFormatError{"type nested too deeply"});
  auto seq = [&]() -> Decoded<std::vector<TypeSpec>> {
    BRISEL_TRY(n, read(d.length()));
    std::vector<TypeSpec> out;
    for (std::size_t i = 0; i < n; ++i) {
      BRISEL_TRY(t, read_type(d, depth + 1));
      out.push_back(std::move(t));
    }
    return out;
  };
  // The case numbers are the positions of the alternatives in TypeSpec, as put_type writes
  // t.index(). A new alternative needs a larger count here and a case of its own, because index 6
  // is read by the default branch.
  BRISEL_TRY(index, read(d.variant_index(7)));
  switch (index) {
    case 0: return TypeSpec::any();
    case 1: {
      BRISEL_TRY(k, read(d.byte()));
      return TypeSpec(td::Primitive{k});
    }
    case 2: {
      BRISEL_TRY(name, read(d.text()));
      return TypeSpec::named(std::move(name));
    }
    case 3: {
      BRISEL_TRY(members, seq());
      return TypeSpec::union_of(std::move(members));
    }
    case 4: {
      // The kind comes before the parameters in the bytes, though td::Container takes them the
      // other way round.
      BRISEL_TRY(k, read(d.byte()));
      BRISEL_TRY(params, seq());
      return TypeSpec(td::Container{std::move(params), k});
    }
    case 5: {
      BRISEL_TRY(name, read(d.text()));
      BRISEL_TRY(params, seq());
      return TypeSpec::generic(std::move(name), std::move(params));
    }
    default: {
      BRISEL_TRY(count, read(d.varint32()));
      return TypeSpec::callable(count);
    }
  }
}

void put_function(const ExportedFunction& f, Encoder& e) {
  e.text(f.name);
  e.bytes(f.body);
  put_texts(f.params, e);
  e.boolean(f.is_static);
}

Decoded<ExportedFunction> read_function(Decoder& d) {
  ExportedFunction f;
  BRISEL_TRY(name, read(d.text()));
  BRISEL_TRY(body, read(d.bytes()));
  BRISEL_TRY(params, read_texts(d));
  BRISEL_TRY(is_static, read(d.boolean()));
  f.name = std::move(name);
  f.body = std::move(body);
  f.params = std::move(params);
  f.is_static = is_static;
  return f;
}

void put_struct(const StructDef& s, Encoder& e) {
  e.text(s.name);
  e.length(s.fields.size());
  for (const FieldDef& f : s.fields) {
    e.text(f.name);
    e.boolean(f.has_default);
    // Written even when has_default is false, so that read_struct can read a value for every field
    // without a condition.
    put_frozen(f.default_value, e);
    put_type(f.type, e);
  }
  e.length(s.methods.size());
  for (const auto& m : s.methods) put_function(m, e);
}

Decoded<StructDef> read_struct(std::span<const std::uint8_t> input, Decoder& d) {
  StructDef s;
  BRISEL_TRY(name, read(d.text()));
  s.name = std::move(name);
  // The 4 matches the parts of a field: name, default flag, default value and type. The methods'
  // count below uses 4 for name, body, parameters and static flag.
  BRISEL_TRY(nfields, read(d.length(4)));
  for (std::size_t i = 0; i < nfields; ++i) {
    FieldDef f;
    BRISEL_TRY(fname, read(d.text()));
    BRISEL_TRY(has_default, read(d.boolean()));
    BRISEL_TRY(def, read_frozen(input, d));
    BRISEL_TRY(type, read_type(d, 0));
    f.name = std::move(fname);
    f.has_default = has_default;
    f.default_value = std::move(def);
    f.type = std::move(type);
    s.fields.push_back(std::move(f));
  }
  BRISEL_TRY(nmethods, read(d.length(4)));
  for (std::size_t i = 0; i < nmethods; ++i) {
    BRISEL_TRY(m, read_function(d));
    s.methods.push_back(std::move(m));
  }
  return s;
}

void put_task(const WorkerTask& t, Encoder& e) {
  e.bytes(t.body);
  put_named(t.captures, e);
  put_texts(t.params, e);
  put_frozen(t.seed, e);
  e.length(t.structs.size());
  for (const auto& s : t.structs) put_struct(s, e);
  put_named(t.globals, e);
}

Decoded<WorkerTask> read_task(std::span<const std::uint8_t> input, Decoder& d) {
  // The reads must stay in put_task's order; the assignments at the end may come in any order,
  // since the parts are already held in locals.
  WorkerTask t;
  BRISEL_TRY(body, read(d.bytes()));
  BRISEL_TRY(captures, read_named(input, d));
  BRISEL_TRY(params, read_texts(d));
  BRISEL_TRY(seed, read_frozen(input, d));
  BRISEL_TRY(nstructs, read(d.length()));
  for (std::size_t i = 0; i < nstructs; ++i) {
    BRISEL_TRY(s, read_struct(input, d));
    t.structs.push_back(std::move(s));
  }
  BRISEL_TRY(globals, read_named(input, d));
  t.body = std::move(body);
  t.captures = std::move(captures);
  t.params = std::move(params);
  t.seed = std::move(seed);
  t.globals = std::move(globals);
  return t;
}

}  // namespace worker_protocol_detail

// Shutdown and Ping are their index alone; only a task has more. The index is the alternative's
// place in WorkerRequest, so reordering that variant changes what decode_request understands.
void encode_request(const WorkerRequest& request, std::vector<std::uint8_t>& out) {
  encoding::Encoder e(out);
  e.variant_index(static_cast<std::uint32_t>(request.index()));
  if (const auto* task = std::get_if<WorkerTask>(&request)) worker_protocol_detail::put_task(*task, e);
}

void encode_reply(const WorkerReply& reply, std::vector<std::uint8_t>& out) {
  encoding::Encoder e(out);
  e.variant_index(static_cast<std::uint32_t>(reply.index()));
  // The value goes straight into `out`, the vector the encoder was given, and so must come after
  // the index.
  if (const auto* ok = std::get_if<ReplyOk>(&reply)) freeze::encode_frozen(ok->value, out);
  else if (const auto* err = std::get_if<ReplyErr>(&reply)) e.text(err->message);
}

Result<WorkerReply, freeze::FrozenFormatError> decode_reply(std::span<const std::uint8_t> payload) {
  using namespace worker_protocol_detail;
  encoding::Decoder d(payload);
  // Replies are numbered 0 for Ok, 1 for Err and 2 for Pong, the order encode_reply gets from
  // reply.index().
  BRISEL_TRY(index, read(d.variant_index(3)));
  if (index == 0) {
    BRISEL_TRY(v, read_frozen(payload, d));
    return WorkerReply(ReplyOk{std::move(v)});
  }
  if (index == 1) {
    BRISEL_TRY(text, read(d.text()));
    return WorkerReply(ReplyErr{std::move(text)});
  }
  return WorkerReply(ReplyPong{});
}

Result<WorkerRequest, freeze::FrozenFormatError> decode_request(std::span<const std::uint8_t> payload) {
  using namespace worker_protocol_detail;
  encoding::Decoder d(payload);
  BRISEL_TRY(index, read(d.variant_index(3)));
  if (index == 1) return WorkerRequest(RequestShutdown{});
  if (index == 2) return WorkerRequest(RequestPing{});
  // What remains is index 0, the task.
  BRISEL_TRY(task, read_task(payload, d));
  return WorkerRequest(std::move(task));
}

std::vector<std::uint8_t> frame_of(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + 4);
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Lowest byte first, as frame_length in the worker code reads it. The length counts the payload
  // without these four bytes: 300 bytes give 44, 1, 0, 0.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string reply_debug_text(const WorkerReply& reply) {
  if (const auto* ok = std::get_if<ReplyOk>(&reply)) return "Ok(" + freeze::debug_text(ok->value) + ")";
  if (const auto* err = std::get_if<ReplyErr>(&reply)) {
    std::string out = "Err(\"";
    for (char c : err->message) {
      // Only quotes and backslashes are escaped, so the message a"b shows as Err("a\"b"), while a
      // line break is passed on as it is.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\")";
  }
  return "Pong";
}

}  // namespace brisel::kiln::nd
