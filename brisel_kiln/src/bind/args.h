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

namespace brisel::kiln::bind {

class Signature {
 public:
  static constexpr int kMaxParams = 24;

  // `qualname` names the callable in messages ("Counter.add"); `params` is
  // the parenthesised parameter list ("(amount, times=1)", "()").
  Signature(const char* qualname, const char* params);
  Signature(const Signature&) = delete;
  Signature& operator=(const Signature&) = delete;

  const char* qualname() const { return qualname_; }
  // The parameter list as given, with its parentheses.
  const std::string& text() const { return text_; }
  int count() const { return count_; }
  int required() const { return required_; }
  const char* name(int i) const { return names_.c_str() + name_at_[static_cast<std::size_t>(i)]; }
  bool has_star() const { return star_; }
  bool has_kwstar() const { return kwstar_; }
  // False when the parameter list could not be read; type creation then
  // fails with SystemError naming the callable.
  bool valid() const { return valid_; }

 private:
  const char* qualname_;
  std::string text_;
  // The parameters' names, each ended by a NUL, and where each starts: a
  // few hundred signatures are made when the module loads, and a string
  // per possible parameter made each one most of a kilobyte to build and
  // to fault in.
  std::string names_;
  std::array<std::uint16_t, kMaxParams> name_at_{};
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
