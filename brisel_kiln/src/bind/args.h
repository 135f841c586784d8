// Argument binding with the interpreter's own wording.
//
// A `Signature` is written once per callable, as its text signature without
// `$self`, and serves both the documentation (the text signature Python
// shows) and the binding of actual arguments:
//
//   const bind::Signature add_sig("Counter.add", "(amount, times=1)");
//
//   PyObject* counter_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
//                         PyObject* kwnames) {
//     bind::BoundArgs a;
//     if (!bind::bind_fast(add_sig, args, nargs, kwnames, a)) return nullptr;
//     auto amount = bind::to_i64(a[0], "amount");      // a[1] is null: not given
//     ...
//   }
//
// Parameters are positional-or-keyword; `*name` collects surplus positional
// arguments into a tuple (then every keyword is unexpected unless `**name`
// is present) and `**name` collects unknown keywords into a dict. A default
// is any text after "=" ("..." for one the signature does not spell out);
// the binder only needs to know that there is one.
//
// Errors are TypeErrors worded as for Python functions, naming the callable
// by the qualified name of the Signature: "Counter.add() missing 1 required
// positional argument: 'amount'", "... takes from 1 to 2 positional
// arguments but 3 were given", "... got an unexpected keyword argument 'x'",
// "... got multiple values for argument 'amount'". Counts leave out `self`,
// as the text signature does.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace brisel::kiln::bind {

namespace args_detail {

// The parameter reading below works on plain indices into the text: GCC
// evaluates a constructor that calls string_view's members at compile time
// only where it must (constexpr, constinit), and otherwise leaves it to run
// when the module loads.

constexpr bool is_param_space(char c) { return c == ' ' || c == '\n' || c == '\t'; }

constexpr bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// [begin, end) of `s` without the blanks at either end.
constexpr void trim(const char* s, std::size_t& begin, std::size_t& end) {
  while (begin < end && is_param_space(s[begin])) ++begin;
  while (end > begin && is_param_space(s[end - 1])) --end;
}

// The end of the parameter that starts at `start`: the next comma before
// `end` that is not inside quotes or brackets (defaults such as
// filename="<input>, x" or allow=[a, b]), or `end`.
constexpr std::size_t param_end(const char* s, std::size_t start, std::size_t end) {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = start; i < end; ++i) {
    const char c = s[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return end;
}

}  // namespace args_detail

// A Signature is read when it is made, and it can be made at compile time:
// the few hundred of them at namespace scope are constant-initialised, so
// loading the module runs no code for them. The parameter names are kept as
// places in the parameter text, which therefore must outlive the Signature
// (the callers pass string literals).
class Signature {
 public:
  static constexpr int kMaxParams = 24;
  // `qualname` names the callable in messages ("Counter.add"); `params` is
  // the parenthesised parameter list ("(amount, times=1)", "()").
  constexpr Signature(const char* qualname, const char* params) : qualname_(qualname), text_(params) { read(); }
  Signature(const Signature&) = delete;
  Signature& operator=(const Signature&) = delete;

  constexpr const char* qualname() const { return qualname_; }
  // The parameter list as given, with its parentheses.
  constexpr const char* text() const { return text_; }
  constexpr int count() const { return count_; }
  constexpr int required() const { return required_; }
  constexpr std::string_view name(int i) const {
    const auto at = static_cast<std::size_t>(i);
    return std::string_view(text_ + name_at_[at], name_size_[at]);
  }
  constexpr bool has_star() const { return star_; }
  constexpr bool has_kwstar() const { return kwstar_; }
  // False when the parameter list could not be read; type creation then
  // fails with SystemError naming the callable.
  constexpr bool valid() const { return valid_; }

 private:
  constexpr void read() {
    const char* s = text_;
    std::size_t begin = 0;
    std::size_t end = 0;
    while (s[end] != '\0') ++end;
    args_detail::trim(s, begin, end);
    if (end - begin < 2 || s[begin] != '(' || s[end - 1] != ')') {
      valid_ = false;
      return;
    }
    ++begin;  // inside the parentheses
    --end;
    std::size_t b = begin;
    std::size_t e = end;
    args_detail::trim(s, b, e);
    if (b == e) return;  // no parameter: "()" or blanks between the parentheses
    bool seen_default = false;
    for (std::size_t start = begin;;) {
      const std::size_t stop = args_detail::param_end(s, start, end);
      std::size_t tb = start;
      std::size_t te = stop;
      args_detail::trim(s, tb, te);
      if (tb == te || kwstar_) {
        valid_ = false;
        return;
      }
      if (te - tb >= 2 && s[tb] == '*' && s[tb + 1] == '*') {
        kwstar_ = true;
      } else if (s[tb] == '*') {
        if (star_) valid_ = false;
        star_ = true;
      } else {
        if (star_) {  // keyword-only parameters are not used by this layer
          valid_ = false;
          return;
        }
        std::size_t n = tb;
        while (n < te && args_detail::is_ident_char(s[n])) ++n;
        std::size_t rb = n;
        std::size_t re = te;
        args_detail::trim(s, rb, re);
        if (n == tb || n - tb > 0xFF || tb > 0xFFFF || (rb < re && s[rb] != '=') || count_ >= kMaxParams) {
          valid_ = false;
          return;
        }
        const bool has_default = rb < re;
        if (!has_default && seen_default) {
          valid_ = false;
          return;
        }
        seen_default = seen_default || has_default;
        name_at_[static_cast<std::size_t>(count_)] = static_cast<std::uint16_t>(tb);
        name_size_[static_cast<std::size_t>(count_)] = static_cast<std::uint8_t>(n - tb);
        ++count_;
        if (!has_default) required_ = count_;
      }
      if (stop == end) return;
      start = stop + 1;
    }
  }

  const char* qualname_;
  const char* text_;
  // Where each parameter's name starts in the text, and its length.
  std::array<std::uint16_t, kMaxParams> name_at_{};
  std::array<std::uint8_t, kMaxParams> name_size_{};
  int count_ = 0;
  int required_ = 0;
  bool star_ = false;
  bool kwstar_ = false;
  bool valid_ = true;
};

// The arguments of one call, matched to the parameters of a Signature.
class BoundArgs {
 public:
  BoundArgs() = default;
  BoundArgs(const BoundArgs&) = delete;
  BoundArgs& operator=(const BoundArgs&) = delete;
  ~BoundArgs();

  // Parameter i (borrowed), or null when it was not given.
  PyObject* operator[](int i) const { return slots_[static_cast<std::size_t>(i)]; }
  // Parameter i, or `fallback` when it was not given.
  PyObject* get(int i, PyObject* fallback) const {
    PyObject* v = slots_[static_cast<std::size_t>(i)];
    return v ? v : fallback;
  }
  bool given(int i) const { return slots_[static_cast<std::size_t>(i)] != nullptr; }
  // The `*name` tuple (empty when nothing was collected); null without one.
  PyObject* star() const { return star_; }
  // The `**name` dict (empty when nothing was collected); null without one.
  PyObject* kwstar() const { return kwstar_; }

 private:
  friend struct ArgBinder;
  std::array<PyObject*, Signature::kMaxParams> slots_{};
  PyObject* star_ = nullptr;
  PyObject* kwstar_ = nullptr;
};

// Vectorcall form (METH_FASTCALL | METH_KEYWORDS). False with a TypeError set.
bool bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               BoundArgs& out);
// Tuple-and-dict form (`__new__`, `__call__`). `kwargs` may be null.
bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, BoundArgs& out);

}  // namespace brisel::kiln::bind
