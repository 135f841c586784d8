// Whether an exact set holds an exact str or an Int, read in the set's own
// table: `x in seen` without the public lookup's conversion of an Int to a
// key object, and without its comparisons, which could run Python code.
//
// Design decision: the probe is CPython 3.13's own lookup of a key in a set
// (Objects/setobject.c of that version, the one the extension modules are
// built for: linear runs of LINEAR_PROBES entries, then the perturbed
// jump), over the table the public header lays out (setentry). It answers
// only what it can tell without a comparison that could run code: an
// entry holding the key itself or an equal exact str or exact int of the
// same hash (found), or an unused entry reached with no entry of another
// type of the same hash on the way (absent). Anything else, another version
// of Python or a free-threaded build, is left to the public API.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "brisel_kiln/src/vm/ops/dict_entries.h"

namespace brisel::kiln::vm {

#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
inline constexpr bool kSetEntriesKnown = true;
#else
inline constexpr bool kSetEntriesKnown = false;
#endif

namespace set_entries_detail {

inline constexpr std::size_t kLinearProbes = 9;  // LINEAR_PROBES
inline constexpr int kPerturbShift = 5;          // PERTURB_SHIFT

// Two exact strs are equal: the same length, kind and code units.
inline bool same_text(PyObject* a, PyObject* b) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}

}  // namespace set_entries_detail

// Whether the exact set or frozenset `set` holds a key equal to the exact
// str `str` (borrowed), or with `str` null to the Int `n` (|n| below 2^60):
// 1 or 0; -1 for the public API to decide. No Python code runs; the str's
// hash is made where it has none yet (a str's own, which runs no code).
inline int set_holds_key(PyObject* set, PyObject* str, std::int64_t n) {
  using namespace set_entries_detail;
  if constexpr (!kSetEntriesKnown) {
    return -1;
  } else {
    Py_hash_t hash;
    if (str) {
      hash = reinterpret_cast<PyASCIIObject*>(str)->hash;
      if (hash == -1) {
        hash = PyObject_Hash(str);
        if (hash == -1) {
          PyErr_Clear();
          return -1;
        }
      }
    } else {
      hash = small_int_hash(n);
    }
    auto* so = reinterpret_cast<PySetObject*>(set);
    const std::size_t mask = static_cast<std::size_t>(so->mask);
    setentry* const table = so->table;
    std::size_t perturb = static_cast<std::size_t>(hash);
    std::size_t i = perturb & mask;
    for (;;) {
      setentry* entry = &table[i];
      std::size_t probes = i + kLinearProbes <= mask ? kLinearProbes : 0;
      for (;;) {
        if (entry->key == nullptr) return 0;  // unused (a dummy's hash is -1, never a key's)
        if (entry->hash == hash) {
          PyObject* const key = entry->key;
          if (key == str) return 1;
          PyTypeObject* const t = Py_TYPE(key);
          if (t == &PyUnicode_Type) {
            if (str && same_text(key, str)) return 1;
          } else if (t == &PyLong_Type) {
            std::int64_t m;
            if (!str && dict_entries_detail::narrow_int_value(key, &m) && m == n) return 1;
          } else {
            return -1;  // its comparison is the type's own
          }
        }
        if (probes-- == 0) break;
        ++entry;
      }
      perturb >>= kPerturbShift;
      i = (i * 5 + 1 + perturb) & mask;
    }
  }
}

}  // namespace brisel::kiln::vm
