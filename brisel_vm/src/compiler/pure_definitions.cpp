// The standalone compiler's hooks for matches, assignments, functions and
// definitions (construct_patterns.h, construct_functions.h,
// construct_definitions.h).
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "brisel_core/src/encoding/compact.h"
#include "brisel_core/src/ir/binary.h"
#include "brisel_core/src/vm/constant_dedup.h"
#include "brisel_vm/src/compiler/pure_compiler.h"
#include "brisel_vm/src/value/blocks.h"

namespace brisel::standalone {

std::optional<std::uint32_t> PureCoreTraits::definition_defaults(const PureValue& descriptor) {
  if (!descriptor.has_tag(PureTag::Tuple)) return std::nullopt;
  const auto* t = tuple_block(descriptor);
  // Index 2 is tried first, and index 3 only if index 2 holds no Int from 0 to 0xFFFFFFFF. A
  // descriptor with 1 at index 2 gives 1 at once; one with a tuple there goes on to index 3.
  // Floats are ruled out before the tag is read, as in pure_key().
  for (std::uint64_t i : {2u, 3u}) {
    if (i >= t->count) break;
    const PureValue n = t->items[i];
    if (!n.is_float() && n.has_tag(PureTag::Int) && n.as_int() >= 0 && n.as_int() <= 0xFFFFFFFF)
      return static_cast<std::uint32_t>(n.as_int());
  }
  return std::nullopt;
}

bool PureCompiler::is_pure_lambda_call(const ir::IR& in) {
  const auto* call = in.as<ir::Call>();
  if (!call || call->args.size() != 1) return false;
  // The callee has to be a Ref node; an Identifier or String spelling the same name does not
  // match.
  const auto* callee = call->func.as<ir::Ref>();
  return callee && callee->name == "pure" && is_op(call->args[0], ir::IROpCode::OpLambda);
}

PureCompiler::Status PureCompiler::compile_function(vm::FunctionBodyRequest<PureCompiler>& request, PureValue& out) {
  // The nested body gets a core and non-local exit stacks of its own; the
  // enclosing ones are put back whether the body compiled or not.
  PureCore enclosing = std::exchange(core_, PureCore());
  auto finally_entries = std::exchange(finally_stack_, {});
  auto exits = std::exchange(exit_stack_, {});
  Status status = vm::compile_function_body(*this, request);
  std::optional<PureCode> code;
  // Must run while `core_` is still the nested one. The status is examined only after the
  // enclosing state is back, and once that check passes `code` is known to be filled. `depth_` and
  // `functions_` are not swapped: nested bodies count toward the same depth limit and share one
  // function list.
  if (status) code = vm::finish_code(core_);
  core_ = std::move(enclosing);
  finally_stack_ = std::move(finally_entries);
  exit_stack_ = std::move(exits);
  BRISEL_TRY_VOID(std::move(status));

  code->vararg_idx = static_cast<std::int32_t>(request.params.vararg_idx);
  code->is_pure = request.is_pure;
  // The definition's own IR, [body, parameter list], for rebuilding the
  // function elsewhere: written now, or when first asked for if the unit's
  // tree is kept.
  if (keep_) {
    // The source gets `keep_` along with pointers to the body and parameter list.
    code->definition = std::make_shared<const ir::DefinitionSource>(keep_, request.body, request.param_list);
  } else {
    code->encoded_body = ir::encode_definition(*request.body, *request.param_list);
  }

  // Keeps the index within 32 bits, so the cast below cannot cut it short.
  if (functions_.size() >= 0xFFFFFFFFu) return fail(vm::ErrorKind::SyntaxError, "too many functions in one unit");
  // An inner function is appended while its outer one is still compiling: with g defined inside f,
  // g gets index 0 and f index 1.
  functions_.push_back(std::move(*code));
  out = PureValue::func_index(static_cast<std::uint32_t>(functions_.size() - 1));
  return {};
}

namespace {

PureValue descriptor_value(vm::Descriptor<PureValue>&& d) {
  using K = vm::Descriptor<PureValue>::Kind;
  switch (d.kind) {
    case K::Text: return make_str(d.text);
    case K::Bool: return PureValue::boolean(d.flag);
    case K::Int: return PureValue::from_i64(d.number);
    case K::Nil: return PureValue::nil();
    // Takes the word out and leaves the optional empty, so the descriptor no longer holds what the
    // result now carries. The optional must be filled.
    case K::Word: return *std::exchange(d.word, std::nullopt);
    case K::Tuple:
    case K::List: {
      std::vector<PureValue> items;
      items.reserve(d.items.size());
      // Children are built first and in order, then handed over as one vector.
      for (auto& item : d.items) items.push_back(descriptor_value(std::move(item)));
      return d.kind == K::Tuple ? make_tuple(std::move(items)) : make_list(std::move(items));
    }
  }
  return PureValue::nil();
}

}  // namespace

PureCompiler::Status PureCompiler::descriptor_constant(vm::Descriptor<PureValue>&& descriptor, std::uint32_t& index) {
  index = core_.add_const(descriptor_value(std::move(descriptor)));
  return {};
}

namespace {

std::uint64_t mix_key(std::uint64_t h, std::uint64_t x) {
  // The result depends on the order of mixing, so tuples with swapped items normally get different
  // keys. Unsigned arithmetic wraps, which is intended in a hash.
  h ^= x + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

// Equal constants must get equal keys, while unequal ones may collide and are told apart by
// same_constant(). Changes here must keep that first rule.
std::uint64_t pure_key(PureValue v, int depth) {
  if (v.is_float()) return vm::float_constant_key(v.as_double());
  switch (v.tag()) {
    case PureTag::Str: return mix_key(8, std::hash<std::string_view>{}(str_block(v)->view()));
    case PureTag::Tuple: {
      const auto* t = tuple_block(v);
      std::uint64_t h = mix_key(11, t->count);
      // Bounds the work on large or deeply nested tuples: (1, 2, 3) and (1, 2, 4) share a key, and
      // a tuple two levels down adds only its length.
      if (depth < 2) {
        for (std::uint64_t i = 0; i < t->count && i < 2; ++i) h = mix_key(h, pure_key(t->items[i], depth + 1));
      }
      return h;
    }
    case PureTag::List: return mix_key(9, list_block(v)->len());
    case PureTag::Bytes:
    case PureTag::Dict:
    case PureTag::Set:
    case PureTag::BigInt:
    // These kinds are keyed by tag alone, so two byte strings of any length collide.
    case PureTag::Extended: return static_cast<std::uint64_t>(v.tag());
    default: return v.bits;  // equal only as the same word
  }
}

}  // namespace

std::uint64_t PureCoreTraits::constant_key(const PureValue& v) { return pure_key(v, 0); }

}  // namespace brisel::standalone
