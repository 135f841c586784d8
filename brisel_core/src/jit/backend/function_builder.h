// A narrow builder of one JitFn-shaped function (machine_code.h) over the
// x86-64 code generator: typed values (64-bit integers and doubles) held in
// virtual registers that the register allocator places, blocks with typed
// parameters, compare-and-branch, calls of imports and of the function
// itself. Nothing else of the JIT sees the code generator.
//
//   FunctionBuilder b;
//   Block head = b.new_block({Type::I64});
//   Value n = b.param_values();  ...  b.jump(head, {n});
//   b.switch_to(head);  ...  b.ret(r);
//   BRISEL_TRY(code, b.finish());
//
// The entry block is current from the start. Every block must end with
// jump, branch or ret before another one is switched to, and every block
// that is jumped to must get code. A value may be used in the block that
// defined it and in the blocks it dominates; block parameters carry values
// along loops. Misuse (an operand of the wrong type, a wrong argument count,
// an unfinished block) does not stop the builder's caller: the first fault
// is kept, later calls do nothing, and finish() returns its text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brisel_core/src/common/result.h"
#include "brisel_core/src/jit/backend/machine_code.h"

namespace brisel::jit::backend {

enum class Type : std::uint8_t { I64, F64 };
std::string_view type_name(Type type);

// Whether this machine runs AVX, which the float arithmetic then uses.
bool host_has_avx();

struct Value {
  std::uint32_t id = 0;
  Type type = Type::I64;
};

struct Block {
  std::uint32_t id = 0;
};

struct Import {
  std::uint32_t id = 0;
};

// Signed integer comparisons, then the unsigned ones (below, at or above:
// a negative number is above every non-negative one).
enum class Cmp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, Ult, Uge };
// Float comparisons: the ordered ones are false when either side is NaN,
// Ne is true then.
enum class FCmp : std::uint8_t { Lt, Le, Gt, Ge, Eq, Ne };

class FunctionBuilder {
 public:
  FunctionBuilder();
  ~FunctionBuilder();
  FunctionBuilder(const FunctionBuilder&) = delete;
  FunctionBuilder& operator=(const FunctionBuilder&) = delete;

  // The function's two parameters: the array's address, and the depth
  // sign-extended from 32 bits.
  Value values_param() const;
  Value depth_param() const;

  Block entry_block() const;
  Block new_block(std::span<const Type> params);
  Block new_block(std::initializer_list<Type> params) { return new_block(std::span<const Type>(params.begin(), params.size())); }
  std::vector<Value> block_params(Block block) const;
  // A block rarely entered (a failure exit): a branch goes on straight
  // through on its other way, and the moves into this block's parameters
  // go out of line, after the code.
  void set_cold(Block block);
  void switch_to(Block block);

  Value iconst(std::int64_t v);
  // The value of an iconst value; nothing for every other value.
  std::optional<std::int64_t> constant_of(Value v) const;
  Value fconst(double v);
  // The current place, in a block that dominates every later one (the
  // entry's way into a loop): hoisted_fconst loads its constant there, so
  // that a loop keeps it in a register instead of reading it every turn.
  void set_hoist_point();
  Value hoisted_fconst(double v);  // fconst where no hoist point was set
  Value iadd(Value a, Value b);
  Value isub(Value a, Value b);
  Value imul(Value a, Value b);
  // The 64-bit product and 1 when the exact product does not fit 64 bits.
  struct Product {
    Value value;
    Value overflow;
  };
  Product imul_overflow(Value a, Value b);
  // Remainder truncated toward zero (the sign of a). b must not be 0 (the
  // caller tests it); b = -1 gives 0 for every a, INT64_MIN included
  // (`not_minus_one`: the caller knows b is not -1).
  Value srem(Value a, Value b, bool not_minus_one = false);
  // Quotient truncated toward zero. b must not be 0 (the caller tests it);
  // b = -1 gives -a for every a, INT64_MIN included (wrapping).
  Value sdiv(Value a, Value b);
  Value ineg(Value a);
  Value iand(Value a, Value b);
  Value ixor(Value a, Value b);
  Value ior(Value a, Value b);
  Value ishl(Value a, unsigned count);
  Value isar(Value a, unsigned count);  // arithmetic shift right
  Value ishr(Value a, unsigned count);  // logical shift right
  // 1 or 0, computed only where something reads the value (a branch on it
  // compares again instead).
  Value icmp(Cmp cmp, Value a, Value b);
  Value fcmp(FCmp cmp, Value a, Value b);
  // cmp(a, b) ? x : y (x and y of one type).
  Value select(Cmp cmp, Value a, Value b, Value x, Value y);
  Value fadd(Value a, Value b);
  Value fsub(Value a, Value b);
  Value fmul(Value a, Value b);
  Value fdiv(Value a, Value b);  // IEEE division: b = 0 gives an infinity or NaN (callers test b first)
  Value fsqrt(Value a);          // a < 0 gives NaN (callers test a first)
  Value bits_to_f64(Value a);  // the same 64 bits, as a double
  // The integer's value as a double (rounded to nearest when inexact).
  // `settled`: a float value computed well before (a constant loaded on
  // entry) whose register the conversion may take its unused upper lane
  // from, instead of clearing its own.
  Value itof(Value a, std::optional<Value> settled = std::nullopt);
  Value f64_to_bits(Value a);
  // The bits of a, or `nan_word` when a is a NaN.
  Value f64_to_bits_or(Value a, std::int64_t nan_word);

  Value load(Value address, std::int32_t offset);  // a 64-bit word
  Value load_f64(Value address, std::int32_t offset);  // the same word as a double
  Value load_u32(Value address, std::int32_t offset);  // a 32-bit word, zero-extended
  // The word at base + (index << shift) + offset (shift 0 to 3), in one
  // instruction.
  Value load_indexed(Value base, Value index, unsigned shift, std::int32_t offset);
  void store(Value address, std::int32_t offset, Value v);  // an I64's word or an F64's bits
  // The address of a fresh 8-byte aligned area of `words` words in the
  // function's frame.
  Value stack_area(std::uint32_t words);

  // An exported function called through an import slot. Declaring a name
  // again with the same signature gives the same import; with another
  // signature it fails (an error text, the builder stays usable).
  Result<Import, std::string> declare_import(std::string_view name, std::span<const Type> params,
                                             std::optional<Type> result);
  Result<Import, std::string> declare_import(std::string_view name, std::initializer_list<Type> params,
                                             std::optional<Type> result) {
    return declare_import(name, std::span<const Type>(params.begin(), params.size()), result);
  }
  // The word an import slot holds: the address of the exported symbol
  // itself (a data symbol's address, for comparisons), never called.
  Value import_word(Import import);
  // The result value; for an import without result, a value not to be used.
  Value call(Import import, std::span<const Value> args);
  Value call(Import import, std::initializer_list<Value> args) { return call(import, std::span<const Value>(args.begin(), args.size())); }
  // A call of the function being built: (values, depth) -> word.
  Value call_self(Value values, Value depth);
  // A call of another function of the same shape at the address `fn`.
  Value call_indirect(Value fn, Value values, Value depth);

  void jump(Block target, std::span<const Value> args);
  void jump(Block target, std::initializer_list<Value> args) { jump(target, std::span<const Value>(args.begin(), args.size())); }
  // if cmp(a, b) go to taken, else to other; each with its arguments. On
  // whether a comparison result or a product's overflow is non-zero (Ne or
  // Eq against iconst(0)) it tests the comparison or the flag itself.
  void branch(Cmp cmp, Value a, Value b, Block taken, std::span<const Value> taken_args, Block other,
              std::span<const Value> other_args);
  // The same on the word at address + offset, compared where it lies.
  void branch_load(Cmp cmp, Value address, std::int32_t offset, Value b, Block taken, std::span<const Value> taken_args,
                   Block other, std::span<const Value> other_args);
  // Takes one from the word at address + offset where it lies, then goes
  // to `zero` when it became 0, else to `other` (two instructions: a
  // counter kept in memory costs no register).
  void branch_count_down(Value address, std::int32_t offset, Block zero, std::span<const Value> zero_args, Block other,
                         std::span<const Value> other_args);
  // if the float comparison cmp(a, b) holds go to taken, else to other.
  void fbranch(FCmp cmp, Value a, Value b, Block taken, std::span<const Value> taken_args, Block other,
               std::span<const Value> other_args);
  void ret(Value word);

  // The first fault so far, if any.
  const std::optional<std::string>& error() const;

  // Allocates registers and assembles; the builder is spent afterwards.
  Result<MachineCode, std::string> finish();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisel::jit::backend
