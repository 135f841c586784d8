/*
 * Matches the actual arguments of one call to the parameters of a Signature. Both entry points
 * drive one ArgBinder in the same order: positional values, then each keyword pair, then a closing
 * check for surplus and missing arguments. The first failure sets a Python exception and ends the
 * binding. Slots hold borrowed references, so the caller's arguments must outlive the BoundArgs.
 */
#include "brisel_kiln/src/bind/args.h"

#include <string_view>
#include <vector>

namespace brisel::kiln::bind {
namespace args_detail {

// Only a count of exactly 1 stays singular; 0 takes the "s" as 2 does.
std::string plural(long n, const char* word) {
  std::string s = std::to_string(n) + " " + word;
  if (n != 1) s += "s";
  return s;
}

}  // namespace args_detail

// The slots are borrowed and need no release. Either pointer is null when the signature has no
// such parameter or binding stopped before making it.
BoundArgs::~BoundArgs() {
  Py_XDECREF(star_);
  Py_XDECREF(kwstar_);
}

// Shared by both call forms once positional values and keyword pairs are
// known.
struct ArgBinder {
  const Signature& sig;
  BoundArgs& out;
  // Kept for finish(): surplus values are reported only after the keywords, so a bad keyword is
  // the error shown when a call has both.
  Py_ssize_t given_positional = 0;

  bool fail(const std::string& tail) {
    std::string msg = std::string(sig.qualname()) + "() " + tail;
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }

  bool positional(PyObject* const* args, Py_ssize_t nargs) {
    given_positional = nargs;
    Py_ssize_t take = nargs < sig.count() ? nargs : sig.count();
    for (Py_ssize_t i = 0; i < take; ++i) out.slots_[static_cast<std::size_t>(i)] = args[i];
    if (sig.has_star()) {
      Py_ssize_t extra = nargs - take;
      // With 2 parameters and 5 values, take is 2 and the tuple gets 3; with no surplus it is an
      // empty tuple, not null.
      out.star_ = PyTuple_New(extra > 0 ? extra : 0);
      if (!out.star_) return false;
      for (Py_ssize_t i = 0; i < extra; ++i) {
        // PyTuple_SET_ITEM steals a reference and args only lends them.
        Py_INCREF(args[take + i]);
        PyTuple_SET_ITEM(out.star_, i, args[take + i]);
      }
    }
    // Made before any keyword is read, because keyword() stores into it unchecked.
    if (sig.has_kwstar()) {
      out.kwstar_ = PyDict_New();
      if (!out.kwstar_) return false;
    }
    return true;
  }

  bool keyword(PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) return fail("keywords must be strings");
    for (int i = 0; i < sig.count(); ++i) {
      const std::string_view name = sig.name(i);
      if (PyUnicode_EqualToUTF8AndSize(key, name.data(), static_cast<Py_ssize_t>(name.size()))) {
        // Filled either by position or by an earlier keyword of the same name.
        if (out.slots_[static_cast<std::size_t>(i)]) {
          return fail(std::string("got multiple values for argument '").append(name) + "'");
        }
        out.slots_[static_cast<std::size_t>(i)] = value;
        return true;
      }
    }
    if (sig.has_kwstar()) return PyDict_SetItem(out.kwstar_, key, value) == 0;
    const char* text = PyUnicode_AsUTF8(key);
    if (!text) return false;
    return fail(std::string("got an unexpected keyword argument '") + text + "'");
  }

  bool finish() {
    if (given_positional > sig.count() && !sig.has_star()) {
      std::string takes;
      bool plural = true;
      // A range is worded in the plural, a single count only when it is not 1: "takes 1 positional
      // argument but 2 were given".
      if (sig.required() < sig.count()) {
        takes = "from " + std::to_string(sig.required()) + " to " + std::to_string(sig.count());
      } else {
        takes = std::to_string(sig.count());
        plural = sig.count() != 1;
      }
      return fail("takes " + takes + " positional argument" + (plural ? "s" : "") + " but " +
                  std::to_string(given_positional) + (given_positional == 1 ? " was" : " were") +
                  " given");
    }
    // A valid Signature has no required parameter after a default, so the indexes below required()
    // are exactly the required ones.
    std::vector<std::string_view> missing;
    for (int i = 0; i < sig.required(); ++i)
      if (!out.slots_[static_cast<std::size_t>(i)]) missing.push_back(sig.name(i));
    if (missing.empty()) return true;
    std::string names;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      // Two names give 'a' and 'b'; three give 'a', 'b', and 'c'.
      if (i > 0) {
        if (missing.size() == 2) names += " and ";
        else if (i + 1 == missing.size()) names += ", and ";
        else names += ", ";
      }
      names.append("'").append(missing[i]).append("'");
    }
    return fail("missing " + args_detail::plural(static_cast<long>(missing.size()), "required positional argument") +
                ": " + names);
  }
};

bool bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               BoundArgs& out) {
  ArgBinder b{sig, out};
  // Strips the flag bit that a vectorcall caller may set in the count.
  Py_ssize_t npos = PyVectorcall_NARGS(nargs);
  if (!b.positional(args, npos)) return false;
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    // Keyword values follow the positional ones in args, in the order of kwnames.
    for (Py_ssize_t i = 0; i < nkw; ++i)
      if (!b.keyword(PyTuple_GET_ITEM(kwnames, i), args[npos + i])) return false;
  }
  return b.finish();
}

bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, BoundArgs& out) {
  ArgBinder b{sig, out};
  Py_ssize_t npos = args ? PyTuple_GET_SIZE(args) : 0;
  if (!b.positional(args ? reinterpret_cast<PyTupleObject*>(args)->ob_item : nullptr, npos)) return false;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value))
      if (!b.keyword(key, value)) return false;
  }
  return b.finish();
}

}  // namespace brisel::kiln::bind
