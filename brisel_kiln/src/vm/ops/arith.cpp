#include "brisel_kiln/src/vm/ops/arith.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <gmp.h>

#include "brisel_core/src/arith/arith.h"
#include "brisel_core/src/arith/bigint_room.h"
#include "brisel_core/src/value/boxes.h"
#include "brisel_kiln/src/vm/value/convert.h"
#include "brisel_kiln/src/vm/enums/enum_registry.h"
#include "brisel_kiln/src/vm/value/error_convert.h"
#include "brisel_kiln/src/vm/value/object_table.h"
#include "brisel_kiln/src/vm/value/owned_value.h"
#include "brisel_kiln/src/vm/py_interop/python_calls.h"
#include "brisel_kiln/src/vm/ops/calls.h"
#include "brisel_kiln/src/vm/structs/struct_operators.h"
#include "brisel_kiln/src/vm/structs/struct_registry.h"
#include "brisel_kiln/src/vm/value/value.h"
#include "brisel_kiln/src/vm/value/value_hooks.h"

namespace brisel::kiln::vm {
namespace arith_ops_detail {

using arith::ArithOutcome;

constexpr const char* kIntZeroDivision = "integer division or modulo by zero";
constexpr const char* kIntTooLarge = "int too large to convert to float";

bool integral(Value v) { return v.is_int() || v.is_bigint(); }
// A float, or an Int taken as a double.
bool float_like(Value v) { return v.is_float() || v.is_int(); }
bool real(Value v) { return v.is_float() || integral(v); }

// Initialises `z` with the integer value of an Int or BigInt word.
void mpz_of(mpz_ptr z, Value v) {
  if (v.is_int()) mpz_init_set_si(z, v.as_int());
  else mpz_init_set(z, value::bigint_mpz(v));
}

bool is_zero_integer(Value v) { return v.is_int() ? v.as_int() == 0 : mpz_sgn(value::bigint_mpz(v)) == 0; }

VMError overflow_error(const char* message) {
  PyErr_SetString(PyExc_OverflowError, message);
  return vm_error_from_pending_pyerr();
}

// The double of a real word; a big integer beyond the double range is the
// OverflowError Python raises for the same conversion.
Result<double, VMError> to_double(Value v) {
  if (v.is_float()) return v.as_double();
  if (v.is_int()) return static_cast<double>(v.as_int());
  const double d = value::mpz_to_double(value::bigint_mpz(v));
  if (!std::isfinite(d)) return brisel::unexpected(overflow_error(kIntTooLarge));
  return d;
}

// A float operand meets a big integer beyond the double range.
bool float_meets_huge_bigint(Value a, Value b) {
  auto huge = [](Value v) {
    return v.is_bigint() && !std::isfinite(value::mpz_to_double(value::bigint_mpz(v)));
  };
  return (a.is_float() && huge(b)) || (b.is_float() && huge(a));
}

Value float_result(double d) { return Value::from_double(d); }

VMError arith_error(const ArithOutcome& o) {
  if (o.kind == ArithOutcome::Kind::ZeroDivision) return VMError::zero_division(o.message);
  if (o.kind == ArithOutcome::Kind::NoMemory) return VMError::out_of_memory(o.message);
  return VMError::type_error(o.message);
}

// Exact true division of two integers, correctly rounded: the quotient is
// scaled to 55 or 56 significant bits, a remainder sets the lowest bit, and
// the conversion to double then rounds once.
Result<Value, VMError> integer_truediv(Value a, Value b) {
  if (is_zero_integer(b)) return brisel::unexpected(VMError::zero_division("division by zero"));
  if (is_zero_integer(a)) {
    const bool negative = (a.is_int() ? a.as_int() < 0 : false) != (b.is_int() ? b.as_int() < 0 : mpz_sgn(value::bigint_mpz(b)) < 0);
    return float_result(negative ? -0.0 : 0.0);
  }
  mpz_t x, y, q, r;
  mpz_of(x, a);
  mpz_of(y, b);
  const bool negative = (mpz_sgn(x) < 0) != (mpz_sgn(y) < 0);
  mpz_abs(x, x);
  mpz_abs(y, y);
  const long shift = 55 - (static_cast<long>(mpz_sizeinbase(x, 2)) - static_cast<long>(mpz_sizeinbase(y, 2)));
  if (shift > 0) mpz_mul_2exp(x, x, static_cast<mp_bitcnt_t>(shift));
  else if (shift < 0) mpz_mul_2exp(y, y, static_cast<mp_bitcnt_t>(-shift));
  mpz_init(q);
  mpz_init(r);
  mpz_tdiv_qr(q, r, x, y);
  std::uint64_t bits = mpz_get_ui(q);  // 55 or 56 bits
  if (mpz_sgn(r) != 0) bits |= 1;
  mpz_clear(x);
  mpz_clear(y);
  mpz_clear(q);
  mpz_clear(r);
  const double d = std::ldexp(static_cast<double>(bits), static_cast<int>(-shift));
  if (!std::isfinite(d)) {
    return brisel::unexpected(overflow_error("integer division result too large for a double"));
  }
  return float_result(negative ? -d : d);
}

Value int_result(std::int64_t n) { return value::int_value_from_i64(n); }

std::int64_t floor_div_i64(std::int64_t x, std::int64_t y) {
  std::int64_t q = x / y;
  const std::int64_t r = x % y;
  if (r != 0 && ((r < 0) != (y < 0))) --q;
  return q;
}
std::int64_t floor_mod_i64(std::int64_t x, std::int64_t y) {
  std::int64_t r = x % y;
  if (r != 0 && ((r < 0) != (y < 0))) r += y;
  return r;
}

// FloorDiv / Mod native rules; none when the pair has none.
std::optional<Result<Value, VMError>> floor_div_mod(bool mod, Value a, Value b) {
  if (a.is_int() && b.is_int()) {
    const std::int64_t y = b.as_int();
    if (y == 0) return brisel::unexpected(VMError::zero_division(kIntZeroDivision));
    return int_result(mod ? floor_mod_i64(a.as_int(), y) : floor_div_i64(a.as_int(), y));
  }
  if (integral(a) && integral(b)) {
    Value r;
    if (!arith::int_binary(mod ? arith::WideOp::Mod : arith::WideOp::FloorDiv, a, b, &r)) {
      return brisel::unexpected(VMError::zero_division(kIntZeroDivision));
    }
    return r;
  }
  if (float_like(a) && float_like(b)) {
    const double x = a.is_float() ? a.as_double() : static_cast<double>(a.as_int());
    const double y = b.is_float() ? b.as_double() : static_cast<double>(b.as_int());
    if (y == 0.0) {
      return brisel::unexpected(VMError::zero_division(mod ? "float modulo by zero" : "float floor division by zero"));
    }
    return float_result(mod ? arith::py_float_mod(x, y) : arith::py_float_floordiv(x, y));
  }
  return std::nullopt;
}

// The bound on integer results: 2^32 bits (512 MiB). GMP aborts the process
// when a number outgrows its size field or an allocation fails, so a power
// or shift whose result could pass this fails before it starts.
constexpr std::uint64_t kMaxIntBits = std::uint64_t{1} << 32;
constexpr const char* kTooManyDigits = "too many digits in integer";
constexpr const char* kNoRoom = "integer result too large for the memory available";

// Bits of |v| for an Int or BigInt word (0 for zero).
std::uint64_t magnitude_bits(Value v) {
  if (v.is_int()) {
    const std::int64_t x = v.as_int();
    const std::uint64_t m = x < 0 ? 0 - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
    return m == 0 ? 0 : 64 - static_cast<std::uint64_t>(__builtin_clzll(m));
  }
  mpz_srcptr z = value::bigint_mpz(v);
  return mpz_sgn(z) == 0 ? 0 : mpz_sizeinbase(z, 2);
}

bool is_odd_integer(Value v) { return v.is_int() ? (v.as_int() & 1) != 0 : mpz_odd_p(value::bigint_mpz(v)); }
bool is_negative_integer(Value v) { return v.is_int() ? v.as_int() < 0 : mpz_sgn(value::bigint_mpz(v)) < 0; }

// a ** b for Int words, exponent 0..64, in machine integers; none on overflow.
std::optional<std::int64_t> small_int_pow(std::int64_t base, std::int64_t exp) {
  std::int64_t result = 1;
  while (true) {
    if (exp & 1) {
      if (__builtin_mul_overflow(result, base, &result)) return std::nullopt;
    }
    exp >>= 1;
    if (exp == 0) return result;
    if (__builtin_mul_overflow(base, base, &base)) return std::nullopt;
  }
}

Value big_pow(Value base, unsigned long exp) {
  mpz_t z;
  mpz_of(z, base);
  mpz_pow_ui(z, z, exp);
  return value::int_value_from_mpz(z);
}

// base ** exp for integers, exp >= 0 past the machine-word paths: exact for
// the bases whose powers stay small (0, 1, -1), OverflowError where the
// result would pass kMaxIntBits.
Result<Value, VMError> exact_int_pow(Value base, Value exp) {
  const std::uint64_t bits = magnitude_bits(base);
  if (bits == 0) return Value::int47(is_zero_integer(exp) ? 1 : 0);
  if (bits == 1) {  // 1 or -1
    const bool negative = is_negative_integer(base) && is_odd_integer(exp);
    return Value::int47(negative ? -1 : 1);
  }
  // |base| >= 2 is below 2^bits, so the result needs at most bits * exp.
  if (!exp.is_int() || static_cast<std::uint64_t>(exp.as_int()) >= kMaxIntBits / bits) {
    return brisel::unexpected(overflow_error(kTooManyDigits));
  }
  if (!arith::bigint_room(bits * static_cast<std::uint64_t>(exp.as_int()))) {
    return brisel::unexpected(VMError::out_of_memory(kNoRoom));
  }
  return big_pow(base, static_cast<unsigned long>(exp.as_int()));
}

Result<Value, VMError> float_pow(Value a, Value b) {
  BRISEL_TRY(x, to_double(a));
  BRISEL_TRY(y, to_double(b));
  return float_result(std::pow(x, y));
}

bool to_complex(Value v, double* re, double* im) {
  if (v.is_complex()) {
    *re = value::complex_box(v)->re;
    *im = value::complex_box(v)->im;
    return true;
  }
  if (!real(v)) return false;
  *re = v.is_float() ? v.as_double() : v.is_int() ? static_cast<double>(v.as_int())
                                                   : value::mpz_to_double(value::bigint_mpz(v));
  *im = 0.0;
  return true;
}

std::optional<Result<Value, VMError>> pow_native(Value a, Value b) {
  if (a.is_complex() || b.is_complex()) {
    double x, y, c, d;
    if (!to_complex(a, &x, &y) || !to_complex(b, &c, &d)) return std::nullopt;
    if (c == 0.0 && d == 0.0) return value::complex_value(1.0, 0.0);
    if (x != 0.0 || y != 0.0) {
      const double r = std::hypot(x, y), t = std::atan2(y, x);
      const double m = std::exp(c * std::log(r) - d * t), p = c * t + d * std::log(r);
      return value::complex_value(m * std::cos(p), m * std::sin(p));
    }
    if (d == 0.0 && c > 0.0) return value::complex_value(0.0, 0.0);
    return brisel::unexpected(VMError::zero_division("0.0 to a negative or complex power"));
  }
  if (a.is_int() && b.is_int()) {
    const std::int64_t e = b.as_int();
    if (e < 0) return float_pow(a, b);
    if (e == 0) return Value::int47(1);
    if (e <= 64) {
      if (auto r = small_int_pow(a.as_int(), e); r && value::fits_int47(*r)) return Value::int47(*r);
    }
    return exact_int_pow(a, b);
  }
  if (integral(a) && integral(b) && !is_negative_integer(b)) return exact_int_pow(a, b);
  if (real(a) && real(b)) return float_pow(a, b);
  return std::nullopt;
}

bool compare_doubles(BinaryOp op, double x, double y) {
  switch (op) {
    case BinaryOp::Lt: return x < y;
    case BinaryOp::Le: return x <= y;
    case BinaryOp::Gt: return x > y;
    default: return x >= y;
  }
}

bool compare_sign(BinaryOp op, int c) {
  switch (op) {
    case BinaryOp::Lt: return c < 0;
    case BinaryOp::Le: return c <= 0;
    case BinaryOp::Gt: return c > 0;
    default: return c >= 0;
  }
}

std::optional<bool> order_native(BinaryOp op, Value a, Value b) {
  if (integral(a) && integral(b)) {
    if (a.is_int() && b.is_int()) return compare_sign(op, (a.as_int() > b.as_int()) - (a.as_int() < b.as_int()));
    int c;
    if (a.is_int()) c = -mpz_cmp_si(value::bigint_mpz(b), a.as_int());
    else if (b.is_int()) c = mpz_cmp_si(value::bigint_mpz(a), b.as_int());
    else c = mpz_cmp(value::bigint_mpz(a), value::bigint_mpz(b));
    return compare_sign(op, c);
  }
  if (float_like(a) && float_like(b)) {
    const double x = a.is_float() ? a.as_double() : static_cast<double>(a.as_int());
    const double y = b.is_float() ? b.as_double() : static_cast<double>(b.as_int());
    return compare_doubles(op, x, y);
  }
  return std::nullopt;
}

std::optional<Value> bitwise_native(BinaryOp op, Value a, Value b) {
  if (a.is_int() && b.is_int()) {
    const std::int64_t x = a.as_int(), y = b.as_int();
    switch (op) {
      case BinaryOp::BAnd: return Value::int47(x & y);
      case BinaryOp::BOr: return Value::int47(x | y);
      default: return Value::int47(x ^ y);
    }
  }
  if (!integral(a) || !integral(b)) return std::nullopt;
  mpz_t x, y;
  mpz_of(x, a);
  mpz_of(y, b);
  switch (op) {
    case BinaryOp::BAnd: mpz_and(x, x, y); break;
    case BinaryOp::BOr: mpz_ior(x, x, y); break;
    default: mpz_xor(x, x, y); break;
  }
  mpz_clear(y);
  return value::int_value_from_mpz(x);
}

// a << b and a >> b for integers; none for other operands. A negative count
// is Python's ValueError; a left shift past kMaxIntBits its OverflowError; a
// right shift past the number's bits leaves its sign.
std::optional<Result<Value, VMError>> shift_native(bool left, Value a, Value b) {
  if (a.is_int() && b.is_int() && static_cast<std::uint64_t>(b.as_int()) < 64) {
    const std::int64_t x = a.as_int();
    const std::int64_t s = b.as_int();
    if (!left) return Value::int47(x >> s);
    std::int64_t r;
    if (s < 63 && !__builtin_mul_overflow(x, std::int64_t{1} << s, &r)) return int_result(r);
  }
  if (!integral(b) || !integral(a)) return std::nullopt;
  if (is_negative_integer(b)) return brisel::unexpected(VMError::value_error("negative shift count"));
  const std::uint64_t a_bits = magnitude_bits(a);
  if (a_bits == 0) return Value::int47(0);
  if (!b.is_int() || static_cast<std::uint64_t>(b.as_int()) > kMaxIntBits) {
    if (left) return brisel::unexpected(overflow_error(kTooManyDigits));
    return Value::int47(is_negative_integer(a) ? -1 : 0);
  }
  const std::int64_t s = b.as_int();
  if (left && a_bits + static_cast<std::uint64_t>(s) > kMaxIntBits) {
    return brisel::unexpected(overflow_error(kTooManyDigits));
  }
  if (left && !arith::bigint_room(a_bits + static_cast<std::uint64_t>(s))) {
    return brisel::unexpected(VMError::out_of_memory(kNoRoom));
  }
  mpz_t z;
  mpz_of(z, a);
  if (left) mpz_mul_2exp(z, z, static_cast<mp_bitcnt_t>(s));
  else mpz_fdiv_q_2exp(z, z, static_cast<mp_bitcnt_t>(s));
  return value::int_value_from_mpz(z);
}

StructOperator struct_op_of(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return StructOperator::Add;
    case BinaryOp::Sub: return StructOperator::Sub;
    case BinaryOp::Mul: return StructOperator::Mul;
    case BinaryOp::Div: return StructOperator::Div;
    case BinaryOp::FloorDiv: return StructOperator::FloorDiv;
    case BinaryOp::Mod: return StructOperator::Mod;
    case BinaryOp::Pow: return StructOperator::Pow;
    case BinaryOp::Eq: return StructOperator::Eq;
    case BinaryOp::Ne: return StructOperator::Ne;
    case BinaryOp::Lt: return StructOperator::Lt;
    case BinaryOp::Le: return StructOperator::Le;
    case BinaryOp::Gt: return StructOperator::Gt;
    case BinaryOp::Ge: return StructOperator::Ge;
    case BinaryOp::BAnd: return StructOperator::BAnd;
    case BinaryOp::BOr: return StructOperator::BOr;
    case BinaryOp::BXor: return StructOperator::BXor;
    case BinaryOp::LShift: return StructOperator::LShift;
    case BinaryOp::RShift: return StructOperator::RShift;
  }
  return StructOperator::Add;
}

// Operator methods are VM functions; a method's frame becomes current with
// the call's arguments in its first local slots. Entering one is the call
// machinery's frame entry (ops/calls), reached through the function-table
// hooks of vm/value/value_hooks.h; without a function table no struct type has a
// method the lookups accept, so this is reached only with one installed.
Result<Value, VMError> enter_struct_operator(VM& vm, Frame& caller, StructOperatorCall call) {
  StructRegistry* registry = vm.struct_registry.get();
  // The method reads the module's names from the scope, and the return
  // into the module frame takes them back from there.
  write_back_outermost_frame(vm, nullptr, caller);
  auto drop_args = [&](std::uint8_t from) {
    for (std::uint8_t i = from; i < call.argc; ++i) release_owned_value(call.args[i], registry);
  };
  if (!call.method) {
    drop_args(0);
    return brisel::unexpected(VMError::type_error("operator method missing"));
  }
  // A method of this VM's function table runs in a frame of this VM, whose
  // return value is the operator's result, as a method call runs: no VM of
  // its own, no copy of the struct registry. For the negated form the
  // caller takes the negated truth of that value when the frame returns.
  if (auto entered = enter_method_function(vm, call.method, std::span<const Value>(call.args, call.argc))) {
    if (!*entered) return brisel::unexpected(std::move(entered->error()));
    if (call.negate) {
      Frame& method = vm.frames.top();
      method.discard_result = true;
      method.negate_result = true;
      method.hot_caller = false;
    }
    return kEnteredMethod;
  }
  // Any other method is called as a Python callable: a VMFunction runs on a
  // VM of its own that shares this VM's function and struct tables.
  PyObject* tuple = PyTuple_New(call.argc);
  if (!tuple) {
    drop_args(0);
    return brisel::unexpected(vm_error_from_pending_pyerr());
  }
  for (std::uint8_t i = 0; i < call.argc; ++i) {
    PyObject* o = value_to_py(call.args[i]);
    release_owned_value(call.args[i], registry);
    if (!o) {
      drop_args(i + 1);
      Py_DECREF(tuple);
      return brisel::unexpected(vm_error_from_pending_pyerr());
    }
    PyTuple_SET_ITEM(tuple, i, o);
  }
  PyObject* out = PyObject_Call(call.method, tuple, nullptr);
  Py_DECREF(tuple);
  if (!out) return brisel::unexpected(vm_error_from_pending_pyerr());
  if (call.negate) {
    const int truth = PyObject_IsTrue(out);
    Py_DECREF(out);
    if (truth < 0) return brisel::unexpected(vm_error_from_pending_pyerr());
    return Value::boolean(truth == 0);
  }
  std::optional<Value> v = value_from_py_taking(out);
  if (!v) return brisel::unexpected(vm_error_from_pending_pyerr());
  return *v;
}

// The struct tier of a binary operator: left's method, then the reflected
// one on the right.
std::optional<StructOperatorCall> find_binary_method(VM& vm, BinaryOp op, Value a, Value b) {
  if (!a.is_struct() && !b.is_struct()) return std::nullopt;
  const StructRegistry* registry = vm.struct_registry.get();
  if (!registry) return std::nullopt;
  const StructOperator sop = struct_op_of(op);
  if (auto call = find_struct_operator(*registry, a, b, sop)) return call;
  return find_reflected_struct_operator(*registry, a, b, sop);
}

HostBinaryOp host_op_of(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return HostBinaryOp::Add;
    case BinaryOp::Sub: return HostBinaryOp::Sub;
    case BinaryOp::Mul: return HostBinaryOp::Mul;
    case BinaryOp::Div: return HostBinaryOp::TrueDiv;
    case BinaryOp::FloorDiv: return HostBinaryOp::FloorDiv;
    case BinaryOp::Mod: return HostBinaryOp::Mod;
    case BinaryOp::Pow: return HostBinaryOp::Pow;
    case BinaryOp::Lt: return HostBinaryOp::Lt;
    case BinaryOp::Le: return HostBinaryOp::Le;
    case BinaryOp::Gt: return HostBinaryOp::Gt;
    default: return HostBinaryOp::Ge;
  }
}

// The Python calls consume PyObj handles; the rest stays with the loop.
void release_unconsumed(VM& vm, Value a, Value b) {
  if (!a.is_pyobj()) release_owned_value(a, vm.struct_registry.get());
  if (!b.is_pyobj()) release_owned_value(b, vm.struct_registry.get());
}

Result<Value, VMError> host_tier(VM& vm, const Host& host, BinaryOp op, Value a, Value b) {
  HostResult<Value> r = host.call_object(host_op_of(op), a, b);
  release_unconsumed(vm, a, b);
  return r;
}

Result<Value, VMError> operator_function_tier(VM& vm, std::string_view name, Value a, Value b) {
  HostResult<Value> r = call_operator_function(name, a, b);
  release_unconsumed(vm, a, b);
  return r;
}

// Python's rich comparison of the converted values, as a Bool.
Result<Value, VMError> python_compare(Value a, Value b, int op) {
  PyObject* x = value_to_py(a);
  PyObject* y = x ? value_to_py(b) : nullptr;
  const int r = y ? PyObject_RichCompareBool(x, y, op) : -1;
  Py_XDECREF(x);
  Py_XDECREF(y);
  if (r < 0) return brisel::unexpected(vm_error_from_pending_pyerr());
  return Value::boolean(r != 0);
}

bool same_boxed_word(Value a, Value b) { return a == b && !a.is_float() && !a.is_pyobj(); }

// Equality of two values (or inequality), without struct methods.
Result<Value, VMError> generic_equality(Value a, Value b, bool not_equal) {
  if (same_boxed_word(a, b)) return Value::boolean(!not_equal);
  const std::uint8_t n = arith::numeric_eq(a, b);
  if (n != 2) return Value::boolean((n == 1) != not_equal);
  return python_compare(a, b, not_equal ? Py_NE : Py_EQ);
}

// The pairs of instances an equality is inside of, each with its next field,
// the first few in place: comparing a struct with a few nested ones
// allocates nothing.
class PairStack {
 public:
  struct Pair {
    std::uint32_t a, b;
    std::uint32_t next;
  };
  bool empty() const { return size_ == 0; }
  Pair& top() { return size_ <= kInPlace ? inplace_[size_ - 1] : spilled_.back(); }
  void push(std::uint32_t a, std::uint32_t b) {
    if (size_ < kInPlace) inplace_[size_] = {a, b, 0};
    else spilled_.push_back({a, b, 0});
    ++size_;
  }
  void pop() {
    if (size_ > kInPlace) spilled_.pop_back();
    --size_;
  }

 private:
  static constexpr std::size_t kInPlace = 8;
  Pair inplace_[kInPlace];
  std::vector<Pair> spilled_;
  std::size_t size_ = 0;
};

// Field by field in declaration order, the nested structs entered from a
// work list, so a long chain costs no native stack. Past the first few
// pairs, a pair met again (a cycle, or an instance shared) counts as equal
// while it is being compared, so two cyclic graphs compare in finite time.
Result<bool, VMError> struct_equal_walk(const StructRegistry& registry, Value a, Value b) {
  constexpr std::size_t kPairsBeforeSeen = 32;
  PairStack stack;
  std::unique_ptr<std::unordered_set<std::uint64_t>> seen;
  std::size_t entered = 0;
  std::uint32_t x = a.index(), y = b.index();
  for (;;) {
    // A pair to enter: x and y.
    const StructInstance* p = registry.instance(x);
    const StructInstance* q = registry.instance(y);
    if (!p || !q || p->type_id != q->type_id) return false;
    bool met = false;
    if (++entered > kPairsBeforeSeen) [[unlikely]] {
      if (!seen) seen = std::make_unique<std::unordered_set<std::uint64_t>>();
      met = !seen->insert((std::uint64_t{x} << 32) | y).second;
    }
    if (!met) stack.push(x, y);
    // Fields until the next pair of structs, or the end.
    for (bool descend = false; !descend;) {
      if (stack.empty()) return true;
      PairStack::Pair& top = stack.top();
      p = registry.instance(top.a);
      q = registry.instance(top.b);
      while (p && q && top.next < std::min(p->fields.size(), q->fields.size())) {
        const Value fa = p->fields[top.next], fb = q->fields[top.next];
        ++top.next;
        if (fa.is_struct() && fb.is_struct()) {
          x = fa.index();
          y = fb.index();
          descend = true;
          break;
        }
        BRISEL_TRY(eq, generic_equality(fa, fb, false));
        if (!eq.as_bool()) return false;
        // Read again: a comparison through Python can run VM code that
        // adds instances (and moves the slots).
        p = registry.instance(top.a);
        q = registry.instance(top.b);
      }
      if (!p || !q) return false;
      if (!descend) stack.pop();
    }
  }
}

// The same comparison, nested structs a few levels deep by plain calls (no
// work list to set up for the common shallow struct); what lies deeper
// goes to the walk.
Result<bool, VMError> struct_equal(const StructRegistry& registry, Value a, Value b, unsigned depth = 0) {
  constexpr unsigned kCallDepth = 8;
  const StructInstance* x = registry.instance(a.index());
  const StructInstance* y = registry.instance(b.index());
  if (!x || !y || x->type_id != y->type_id) return false;
  for (std::size_t i = 0; i < std::min(x->fields.size(), y->fields.size()); ++i) {
    const Value fa = x->fields[i], fb = y->fields[i];
    if (fa.is_struct() && fb.is_struct()) {
      BRISEL_TRY(nested, depth < kCallDepth ? struct_equal(registry, fa, fb, depth + 1)
                                            : struct_equal_walk(registry, fa, fb));
      if (!nested) return false;
    } else if (!same_boxed_word(fa, fb)) {
      const std::uint8_t n = arith::numeric_eq(fa, fb);
      if (n == 0) return false;
      if (n == 1) continue;
      BRISEL_TRY(eq, python_compare(fa, fb, Py_EQ));
      if (!eq.as_bool()) return false;
    } else {
      continue;
    }
    // Read again after a comparison that could call out: Python can run VM
    // code that adds instances (moving the slots) or drops these.
    x = registry.instance(a.index());
    y = registry.instance(b.index());
    if (!x || !y) return false;
  }
  return true;
}

Result<Value, VMError> equality(VM& vm, Frame& frame, BinaryOp op, Value a, Value b) {
  const bool not_equal = op == BinaryOp::Ne;
  StructRegistry* registry = vm.struct_registry.get();
  if (a.is_struct() && registry) {
    EqualityPlan plan = plan_struct_equality(*registry, a, b, not_equal);
    if (auto* call = std::get_if<StructOperatorCall>(&plan)) return enter_struct_operator(vm, frame, *call);
    if (auto* fields = std::get_if<FieldWiseEquality>(&plan)) {
      auto eq = struct_equal(*registry, a, b);
      release_owned_value(a, registry);
      release_owned_value(b, registry);
      if (!eq) return brisel::unexpected(std::move(eq.error()));
      return Value::boolean(*eq != fields->negate);
    }
  }
  // A struct whose type defines no equality and a plain word (None, a
  // number, an enum variant, a function) are unequal: decided here, without
  // converting the struct (with all it reaches, a list's whole tail) to Python.
  if (registry && a.is_struct() != b.is_struct()) {
    const Value s = a.is_struct() ? a : b;
    const Value other = a.is_struct() ? b : a;
    if (!other.is_pyobj() && std::holds_alternative<GenericEquality>(
                                 plan_struct_equality(*registry, s, other, not_equal))) {
      release_owned_value(a, registry);
      release_owned_value(b, registry);
      return Value::boolean(not_equal);
    }
  }
  auto r = generic_equality(a, b, not_equal);
  release_owned_value(a, registry);
  release_owned_value(b, registry);
  return r;
}

Result<Value, VMError> numeric_binary(BinaryOp op, Value a, Value b, bool& unsupported) {
  unsupported = false;
  if (float_meets_huge_bigint(a, b) && op != BinaryOp::FloorDiv && op != BinaryOp::Mod) {
    return brisel::unexpected(overflow_error(kIntTooLarge));
  }
  ArithOutcome o;
  switch (op) {
    case BinaryOp::Add: o = arith::arith_add(a, b); break;
    case BinaryOp::Sub: o = arith::arith_sub(a, b); break;
    case BinaryOp::Mul: o = arith::arith_mul(a, b); break;
    case BinaryOp::Div:
      if (integral(a) && integral(b) && (a.is_bigint() || b.is_bigint())) return integer_truediv(a, b);
      o = arith::arith_truediv(a, b);
      break;
    case BinaryOp::FloorDiv:
    case BinaryOp::Mod: {
      auto r = floor_div_mod(op == BinaryOp::Mod, a, b);
      if (r) return std::move(*r);
      unsupported = true;
      return Value::nil();
    }
    case BinaryOp::Pow: {
      auto r = pow_native(a, b);
      if (r) return std::move(*r);
      unsupported = true;
      return Value::nil();
    }
    default: unsupported = true; return Value::nil();
  }
  if (o.ok()) return o.value;
  if (o.kind != ArithOutcome::Kind::TypeError) return brisel::unexpected(arith_error(o));
  unsupported = true;
  return Value::nil();
}

}  // namespace arith_ops_detail

OpResult binary_operator(VM& vm, Frame& frame, const Host& host, BinaryOp op, Value a, Value b) {
  using namespace arith_ops_detail;
  StructRegistry* registry = vm.struct_registry.get();
  auto done = [&](OpResult r) {
    release_owned_value(a, registry);
    release_owned_value(b, registry);
    return r;
  };
  switch (op) {
    case BinaryOp::Eq:
    case BinaryOp::Ne: return equality(vm, frame, op, a, b);
    case BinaryOp::Lt:
    case BinaryOp::Le:
    case BinaryOp::Gt:
    case BinaryOp::Ge: {
      if (a.is_struct() && registry) {
        const StructOperator sop = struct_op_of(op);
        if (auto call = find_struct_operator(*registry, a, b, sop)) return enter_struct_operator(vm, frame, *call);
        if (auto call = find_reflected_struct_operator(*registry, a, b, sop)) {
          return enter_struct_operator(vm, frame, *call);
        }
      }
      if (auto r = order_native(op, a, b)) return done(Value::boolean(*r));
      return host_tier(vm, host, op, a, b);
    }
    case BinaryOp::BAnd:
    case BinaryOp::BOr:
    case BinaryOp::BXor: {
      if (auto r = bitwise_native(op, a, b)) return done(*r);
      if (auto call = find_binary_method(vm, op, a, b)) return enter_struct_operator(vm, frame, *call);
      const char* name = op == BinaryOp::BAnd ? "and_" : op == BinaryOp::BOr ? "or_" : "xor";
      return operator_function_tier(vm, name, a, b);
    }
    case BinaryOp::LShift:
    case BinaryOp::RShift: {
      const bool left = op == BinaryOp::LShift;
      if (auto r = shift_native(left, a, b)) return done(*r);
      if (auto call = find_binary_method(vm, op, a, b)) return enter_struct_operator(vm, frame, *call);
      return done(brisel::unexpected(
          VMError::type_error(left ? "unsupported operand type(s) for <<" : "unsupported operand type(s) for >>")));
    }
    default: break;
  }
  // Add, Sub, Mul and Pow compute first; Div, FloorDiv and Mod ask a struct first.
  const bool struct_first = op == BinaryOp::Div || op == BinaryOp::FloorDiv || op == BinaryOp::Mod;
  if (struct_first) {
    if (auto call = find_binary_method(vm, op, a, b)) return enter_struct_operator(vm, frame, *call);
  }
  bool unsupported = false;
  OpResult r = numeric_binary(op, a, b, unsupported);
  if (!unsupported) return done(std::move(r));
  if (!struct_first) {
    if (auto call = find_binary_method(vm, op, a, b)) return enter_struct_operator(vm, frame, *call);
  }
  return host_tier(vm, host, op, a, b);
}

OpResult unary_operator(VM& vm, Frame& frame, UnaryOp op, Value v) {
  using namespace arith_ops_detail;
  StructRegistry* registry = vm.struct_registry.get();
  if (op == UnaryOp::Neg) {
    if (v.is_complex()) {
      const value::ComplexBox* c = value::complex_box(v);
      Value r = value::complex_value(-c->re, -c->im);
      value_release(v);
      return r;
    }
    if (v.is_int()) return int_result(-v.as_int());
    if (v.is_float()) return Value::from_bits(v.bits ^ 0x8000000000000000ull);
    if (v.is_bigint()) {
      mpz_t z;
      mpz_init(z);
      mpz_neg(z, value::bigint_mpz(v));
      value_release(v);
      return value::int_value_from_mpz(z);
    }
  } else if (op == UnaryOp::BNot) {
    if (v.is_int()) return Value::int47(~v.as_int());
    if (v.is_bigint()) {
      mpz_t z;
      mpz_init(z);
      mpz_com(z, value::bigint_mpz(v));
      value_release(v);
      return value::int_value_from_mpz(z);
    }
  }
  const StructOperator sop = op == UnaryOp::Neg ? StructOperator::Neg
                             : op == UnaryOp::Pos ? StructOperator::Pos
                                                  : StructOperator::BNot;
  if (v.is_struct() && registry) {
    if (auto call = find_unary_struct_operator(*registry, v, sop)) return enter_struct_operator(vm, frame, *call);
  }
  if (op == UnaryOp::Pos) {
    release_owned_value(v, registry);
    return brisel::unexpected(VMError::type_error("bad operand type for unary +: struct"));
  }
  PyObject* obj = value_to_py(v);
  release_owned_value(v, registry);
  if (!obj) return brisel::unexpected(vm_error_from_pending_pyerr());
  PyObject* result = nullptr;
  if (op == UnaryOp::Neg) {
    result = PyObject_CallMethod(obj, "__neg__", nullptr);
  } else {
    PyObject* module = PyImport_ImportModule("operator");
    if (module) {
      result = PyObject_CallMethod(module, "invert", "O", obj);
      Py_DECREF(module);
    }
  }
  Py_DECREF(obj);
  if (!result) return brisel::unexpected(vm_error_from_pending_pyerr());
  std::optional<Value> out = value_from_py_taking(result);
  if (!out) return brisel::unexpected(vm_error_from_pending_pyerr());
  return *out;
}

OpResult typed_operator(TypedOp op, Value a, Value b) {
  using namespace arith_ops_detail;
  ArithOutcome o;
  switch (op) {
    case TypedOp::Add: o = arith::arith_add(a, b); break;
    case TypedOp::Sub: o = arith::arith_sub(a, b); break;
    case TypedOp::Mul: o = arith::arith_mul(a, b); break;
    case TypedOp::Div: o = arith::arith_truediv(a, b); break;
  }
  release_owned_value(a);
  release_owned_value(b);
  if (!o.ok()) return brisel::unexpected(arith_error(o));
  return o.value;
}

OpResult membership(VM& vm, Frame& frame, const Host& host, Value item, Value container, bool negate) {
  using namespace arith_ops_detail;
  StructRegistry* registry = vm.struct_registry.get();
  if (container.is_struct() && registry) {
    // op_in / op_not_in, the container first.
    const StructOperator sop = StructOperator::In;
    if (!negate) {
      if (auto call = find_unary_struct_operator(*registry, container, sop)) {
        call->args[1] = item;
        call->argc = 2;
        return enter_struct_operator(vm, frame, *call);
      }
    }
  }
  HostResult<Value> r = host.is_true(item, container);
  release_owned_value(item, registry);
  release_owned_value(container, registry);
  if (!r) return r;
  if (!negate) return *r;
  const int t = immediate_truth(*r);
  if (t >= 0) return Value::boolean(t == 0);
  auto truth = python_truth(*r);
  value_release(*r);
  if (!truth) return brisel::unexpected(std::move(truth.error()));
  return Value::boolean(!*truth);
}

Result<bool, VMError> python_truth(Value v) {
  if (v.is_bigint()) return mpz_sgn(value::bigint_mpz(v)) != 0;
  if (v.is_complex()) {
    const value::ComplexBox* c = value::complex_box(v);
    return c->re != 0.0 || c->im != 0.0;
  }
  if (!v.is_symbol() && !v.is_pyobj()) return value_truthy(v);
  PyObject* obj = value_to_py(v);
  const int truth = obj ? PyObject_IsTrue(obj) : -1;
  Py_XDECREF(obj);
  if (truth < 0) return brisel::unexpected(vm_error_from_pending_pyerr());
  return truth != 0;
}

bool to_bool(Value v) {
  if (v.is_float()) return (v.bits & 0x7FFFFFFFFFFFFFFFull) != 0;
  if (v.is_int()) return value::word_payload(v.bits) != 0;
  if (v.is_bool()) return v.as_bool();
  if (v.is_nil()) return false;
  if (v.is_bigint()) return mpz_sgn(value::bigint_mpz(v)) != 0;
  if (v.is_complex()) {
    const value::ComplexBox* c = value::complex_box(v);
    return c->re != 0.0 || c->im != 0.0;
  }
  return true;
}

namespace arith_ops_detail {

std::string symbol_type_name(VM& vm, std::uint32_t id) {
  if (vm.enum_registry) {
    if (auto ref = vm.enum_registry->variant_of_symbol(id); ref && ref->enum_id < vm.enum_registry->enums.size()) {
      return vm.enum_registry->enums[ref->enum_id].name;
    }
  }
  const std::string* text = vm.symbol_table.name(id);
  if (!text) return "symbol";
  const auto dot = text->find('.');
  if (dot == std::string::npos) return "symbol";
  return text->substr(0, dot);
}

std::string py_type_name(PyObject* obj) {
  PyTypeObject* t = Py_TYPE(obj);
  if (t == &PyBool_Type) return "bool";
  if (PyLong_Check(obj)) return "int";
  if (PyFloat_Check(obj)) return "float";
  if (PyUnicode_Check(obj)) return "string";
  if (PyList_Check(obj)) return "list";
  if (PyTuple_Check(obj)) return "tuple";
  if (PyDict_Check(obj)) return "dict";
  if (PyAnySet_Check(obj)) return "set";
  if (obj == Py_None) return "nil";
  if (const StructObjectOps* ops = struct_object_ops(); ops && ops->is_instance && ops->is_instance(obj)) {
    StructObjectOps::Snapshot snap;
    if (ops->snapshot && ops->snapshot(obj, &snap)) {
      for (PyObject* f : snap.fields) Py_DECREF(f);
      return snap.type_name;
    }
    PyErr_Clear();
    return "object";
  }
  if (PyCallable_Check(obj)) return "function";
  PyObject* name = PyType_GetQualName(t);
  std::string out = "object";
  if (name) {
    if (const char* s = PyUnicode_AsUTF8(name)) out = s;
    Py_DECREF(name);
  }
  if (PyErr_Occurred()) PyErr_Clear();
  return out;
}

std::string type_name(VM& vm, Value v) {
  if (v.is_float()) return "float";
  switch (static_cast<value::Tag>(value::word_tag(v.bits))) {
    case value::Tag::Int:
    case value::Tag::BigInt: return "int";
    case value::Tag::Bool: return "bool";
    case value::Tag::Nil: return "nil";
    case value::Tag::Symbol: return symbol_type_name(vm, v.index());
    case value::Tag::Struct: {
      const StructRegistry* registry = vm.struct_registry.get();
      const StructInstance* inst = registry ? registry->instance(v.index()) : nullptr;
      const StructType* type = inst ? registry->type(inst->type_id) : nullptr;
      return type ? type->name : "object";
    }
    case value::Tag::VmFunc: return "function";
    case value::Tag::PyObj: {
      PyObject* obj = value_to_py(v);
      if (!obj) {
        PyErr_Clear();  // only a message's word
        return "object";
      }
      std::string out = py_type_name(obj);
      Py_DECREF(obj);
      return out;
    }
    default: return "object";
  }
}

}  // namespace arith_ops_detail

namespace {

// The type names every run asks for most, each one interned str made on
// first use and kept: `typeof` hands out handles of it, so that a name
// costs no text of its own and compares with another by identity.
enum class FixedName : std::uint8_t { Int, Float, Bool, Nil, Function, String, List, Tuple, Dict, Set, Count };

static_assert(static_cast<std::size_t>(FixedName::Count) == kFixedTypeNames);

// The names made so far, kept for good.
PyObject* made_fixed_names[kFixedTypeNames] = {};

PyObject* fixed_name_object(FixedName which) {
  static constexpr const char* kTexts[] = {"int", "float", "bool", "nil", "function",
                                           "string", "list", "tuple", "dict", "set"};
  static_assert(std::size(kTexts) == static_cast<std::size_t>(FixedName::Count));
  PyObject*& slot = made_fixed_names[static_cast<std::size_t>(which)];
  if (!slot) {
    slot = PyUnicode_InternFromString(kTexts[static_cast<std::size_t>(which)]);
    if (!slot) PyErr_Clear();  // the general road makes the name itself
  }
  return slot;
}

// The fixed name of `v`'s type, if it has one (py_type_name's answers for
// the exact types).
std::optional<FixedName> fixed_name_of(Value v) {
  if (v.is_float()) return FixedName::Float;
  switch (static_cast<value::Tag>(value::word_tag(v.bits))) {
    case value::Tag::Int:
    case value::Tag::BigInt: return FixedName::Int;
    case value::Tag::Bool: return FixedName::Bool;
    case value::Tag::Nil: return FixedName::Nil;
    case value::Tag::VmFunc: return FixedName::Function;
    case value::Tag::PyObj: {
      ObjectTable* table = made_object_table();
      // Asked by the loops, attached to the interpreter, for a value they
      // hold: no lock for the peek.
#ifdef Py_GIL_DISABLED
      PyObject* obj = table ? table->peek(v.index()) : nullptr;
#else
      PyObject* obj = table ? table->peek_attached(v.index()) : nullptr;
#endif
      if (!obj) return std::nullopt;
      PyTypeObject* t = Py_TYPE(obj);
      if (t == &PyUnicode_Type) return FixedName::String;
      if (t == &PyDict_Type) return FixedName::Dict;
      if (t == &PyList_Type) return FixedName::List;
      if (t == &PyTuple_Type) return FixedName::Tuple;
      if (t == &PyLong_Type) return FixedName::Int;
      if (t == &PyFloat_Type) return FixedName::Float;
      if (t == &PyBool_Type) return FixedName::Bool;
      if (t == &PySet_Type || t == &PyFrozenSet_Type) return FixedName::Set;
      if (obj == Py_None) return FixedName::Nil;
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// A new handle of the fixed name of `v`'s type, `v` left as it is, and
// the name's ordinal put in `*ordinal`.
std::uint64_t fixed_name_word_for(Value v, int* ordinal) {
  const std::optional<FixedName> which = fixed_name_of(v);
  PyObject* name = which ? fixed_name_object(*which) : nullptr;
  if (!name) return value::kNoValue;
  *ordinal = static_cast<int>(*which);
  const std::optional<Value> word = handle_value_taking(Py_NewRef(name));
  if (!word) {
    PyErr_Clear();  // no slot: the general road meets the same want of memory
    return value::kNoValue;
  }
  return word->bits;
}

// fixed_type_name_word, the name's ordinal put in `*ordinal`.
std::uint64_t fixed_type_name_word_of(Value v, StructRegistry* registry, int* ordinal) {
  const std::uint64_t word = fixed_name_word_for(v, ordinal);
  if (word != value::kNoValue) release_owned_value(v, registry);
  return word;
}

}  // namespace

std::uint64_t fixed_type_name_of_held(Value v, int* ordinal) { return fixed_name_word_for(v, ordinal); }

std::uint64_t fixed_type_name_word(Value v, StructRegistry* registry) {
  int ordinal;
  return fixed_type_name_word_of(v, registry, &ordinal);
}

bool fixed_type_name_in_place(Value* slot, StructRegistry* registry, int* ordinal) {
  const std::uint64_t word = fixed_type_name_word_of(*slot, registry, ordinal);
  if (word == value::kNoValue) return false;
  *slot = Value::from_bits(word);
  return true;
}

OpResult type_of(VM& vm, Value v) {
  if (const std::uint64_t word = fixed_type_name_word(v, vm.struct_registry.get()); word != value::kNoValue) {
    return Value::from_bits(word);
  }
  const std::string name = arith_ops_detail::type_name(vm, v);
  release_owned_value(v, vm.struct_registry.get());
  PyObject* s = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (!s) return brisel::unexpected(vm_error_from_pending_pyerr());
  std::optional<Value> out = value_from_py_taking(s);
  if (!out) return brisel::unexpected(vm_error_from_pending_pyerr());
  return *out;
}

}  // namespace brisel::kiln::vm
