// Result<T, E>: a value or an error, the way failures travel through the
// native core up to the Python boundary (nothing unwinds across it).
//
//   Result<int, std::string> parse(std::string_view s) {
//     if (s.empty()) return unexpected(std::string("empty"));
//     return 42;
//   }
//   Result<int, std::string> twice(std::string_view s) {
//     BRISEL_TRY(n, parse(s));        // returns parse's error, else n is the int
//     BRISEL_TRY_VOID(check(n));      // returns check's error, if any
//     return 2 * n;
//   }
//
// The error of the inner result must convert to the error type of the
// enclosing function's result.
//
// Result<void, E> carries only the error. Accessing the value of an error
// result (or the error of a value result) is a programming error; it is
// checked with assert in debug builds.
#pragma once

#include <cassert>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace brisel {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& value) : ok_(true) { new (&value_) T(value); }
  Result(T&& value) : ok_(true) { new (&value_) T(std::move(value)); }
  template <class G>
  Result(Unexpected<G> e) : ok_(false) {
    new (&error_) E(std::move(e.error));
  }

  Result(const Result& other)
    requires std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E>
      : ok_(other.ok_) {
    if (ok_) new (&value_) T(other.value_);
    else new (&error_) E(other.error_);
  }
  Result(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                  std::is_nothrow_move_constructible_v<E>)
      : ok_(other.ok_) {
    if (__builtin_expect(ok_, 1)) new (&value_) T(std::move(other.value_));
    else take_error(other);
  }
  Result& operator=(const Result& other)
    requires std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E>
  {
    if (this != &other) {
      destroy();
      ok_ = other.ok_;
      if (ok_) new (&value_) T(other.value_);
      else new (&error_) E(other.error_);
    }
    return *this;
  }
  Result& operator=(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                             std::is_nothrow_move_constructible_v<E>) {
    if (this != &other) {
      destroy();
      ok_ = other.ok_;
      if (ok_) new (&value_) T(std::move(other.value_));
      else new (&error_) E(std::move(other.error_));
    }
    return *this;
  }
  ~Result() {
    if (__builtin_expect(ok_, 1)) value_.~T();
    else drop_error();
  }

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }

  T& value() & { assert(ok_); return value_; }
  const T& value() const& { assert(ok_); return value_; }
  T&& value() && { assert(ok_); return std::move(value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok_); return error_; }
  const E& error() const& { assert(!ok_); return error_; }
  E&& error() && { assert(!ok_); return std::move(error_); }

 private:
  void destroy() {
    if (ok_) value_.~T();
    else error_.~E();
  }
  // The error's side of moving and dropping, out of line: a result that
  // travels through several returns is small code on its usual way.
  __attribute__((noinline)) void take_error(Result& other) noexcept(std::is_nothrow_move_constructible_v<E>) {
    new (&error_) E(std::move(other.error_));
  }
  __attribute__((noinline)) void drop_error() { error_.~E(); }

  bool ok_;
  union {
    T value_;
    E error_;
  };
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Unexpected<G> e) : error_(std::in_place, std::move(e.error)) {}

  bool has_value() const { return !error_; }
  explicit operator bool() const { return !error_; }

  E& error() & { assert(error_); return *error_; }
  const E& error() const& { assert(error_); return *error_; }
  E&& error() && { assert(error_); return std::move(*error_); }

 private:
  // Holds an error only on failure, so E need not be default-constructible.
  std::optional<E> error_;
};

}  // namespace brisel

// Unwraps `expr` (a Result) into a new variable `var`, or returns its error
// from the enclosing function.
#define BRISEL_TRY(var, expr)                                          \
  auto var##_result_ = (expr);                                         \
  if (!var##_result_) return ::brisel::unexpected(std::move(var##_result_).error()); \
  auto var = std::move(*var##_result_)

// Returns the error of `expr` (a Result of any value type) from the
// enclosing function; the value, if any, is dropped.
#define BRISEL_TRY_VOID(expr)                                                        \
  do {                                                                               \
    auto brisel_try_result_ = (expr);                                                \
    if (!brisel_try_result_) return ::brisel::unexpected(std::move(brisel_try_result_).error()); \
  } while (0)
