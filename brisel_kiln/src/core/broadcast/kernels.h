// Numeric kernels of the broadcast fast paths (namespace
// brisel::kiln::core::broadcast): element OP scalar over a contiguous vector
// of signed 64-bit integers or doubles, giving a new vector of the same
// length. Nothing here knows Python.
//
// Every kernel gives exactly what Python's operator gives for each element
// or declines (an empty optional): a zero divisor, an integer result outside
// 64 bits, a float power that Python would raise on or answer with a complex
// number, an integer quotient whose operands are not exact doubles. The bulk
// runs on SSE2 (baseline x86-64) two 64-bit lanes at a time where the
// operation has a vector form; the remainder runs element by element, and
// both forms give the same bits (no fused multiply-add, no reordering).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel::kiln::core::broadcast {

enum class ArithOp : std::uint8_t { Add, Sub, Mul, TrueDiv, FloorDiv, Mod, Pow };
enum class CompareOp : std::uint8_t { Lt, Le, Gt, Ge, Eq, Ne };

// The operator texts the fast paths know: "+" "-" "*" "/" "//" "%" "**"
// and "<" "<=" ">" ">=" "==" "!="; every other text is neither.
std::optional<ArithOp> arith_op_from_text(std::string_view text);
std::optional<CompareOp> compare_op_from_text(std::string_view text);

// Integers up to this magnitude are exact as doubles.
inline constexpr std::int64_t kMaxExactDoubleInt = std::int64_t{1} << 53;

// The kernels' result vectors leave their elements uninitialised when made
// with a length (every kernel writes each one before it is read): zeroing
// them first was a pass over the memory of its own.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using IntVector = std::vector<std::int64_t, UninitAllocator<std::int64_t>>;
using FloatVector = std::vector<double, UninitAllocator<double>>;
// One byte per element, 1 where the comparison holds.
using MaskVector = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

// + - * // % ** on integers (TrueDiv is i64_truediv_scalar's).
std::optional<IntVector> i64_arith_scalar(ArithOp op, std::span<const std::int64_t> x, std::int64_t s);
// x / s as Python divides ints: declines for s = 0 and for any operand
// beyond 2**53 in magnitude, where the doubles would not be exact.
std::optional<FloatVector> i64_truediv_scalar(std::span<const std::int64_t> x, std::int64_t s);
// Floor division; declines for s = 0 and for -2**63 // -1.
std::optional<IntVector> i64_floordiv_scalar(std::span<const std::int64_t> x, std::int64_t s);
// Exact powers; declines for s < 0 and for any power outside 64 bits.
std::optional<IntVector> i64_pow_scalar(std::span<const std::int64_t> x, std::int64_t s);

// + - * / // % ** on doubles as Python's float operators compute them.
std::optional<FloatVector> f64_arith_scalar(ArithOp op, std::span<const double> x, double s);
// Floored remainder with the sign of s; declines for a zero s.
std::optional<FloatVector> f64_mod_scalar(std::span<const double> x, double s);
// Python's float power; declines where Python raises (zero base with a
// negative exponent, overflow) or gives a complex number (negative base,
// fractional exponent).
std::optional<FloatVector> f64_pow_scalar(std::span<const double> x, double s);

// Comparisons: signed on integers, IEEE on doubles (false with a NaN, except
// "!=", which is true with a NaN).
MaskVector i64_compare_scalar(CompareOp op, std::span<const std::int64_t> x, std::int64_t s);
MaskVector f64_compare_scalar(CompareOp op, std::span<const double> x, double s);
MaskVector i64_ne_scalar(std::span<const std::int64_t> x, std::int64_t s);
MaskVector f64_ne_scalar(std::span<const double> x, double s);

}  // namespace brisel::kiln::core::broadcast
