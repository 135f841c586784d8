// Reading and replacing the value of a str key (or of an int key given by
// its value) in an exact dict where it lies in the dict's own table,
// without the lookup and the insertion of PyDict_SetItem: a counter update
// (`d[k] = d.get(k, 0) + 1`) finds its entry once and writes the new value
// into it.
//
// Design decision: the table's layout is CPython 3.13's (Objects/
// dictobject.c and Include/internal/pycore_dict.h of that version, the one
// the extension modules are built for), mirrored here because the
// interpreter's internal headers do not compile outside its own build. The
// lookup walks the same probe sequence as the interpreter's own lookup of a
// str in a table of str keys, and answers only what it can tell by the
// key's identity: an entry holding that very object, or an empty index
// reached with no entry of the same hash on the way (the key is then
// absent). Anything else (a split or general table, an equal str that is
// another object, a dict with watchers, another version of Python or a
// free-threaded build) is left to the public API, so every answer is the
// one the public lookup gives. A replacement does what the interpreter's
// own replacement of an existing key's value does: the value stored, the
// dict's version tag moved (by the interpreter's increment, its watcher and
// mutation bits kept), the old value dropped; the keys, their order and
// their version are untouched. Only values whose drop runs no Python code
// (ints) are replaced here, so nothing can observe the dict between the
// lookup and the store.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace brisel::kiln::vm {

#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
inline constexpr bool kDictEntriesKnown = true;
#else
inline constexpr bool kDictEntriesKnown = false;
#endif

namespace dict_entries_detail {

// The head of a dict's keys object and its str entries, as 3.13 lays them out.
struct KeysHead {
  Py_ssize_t dk_refcnt;
  std::uint8_t dk_log2_size;
  std::uint8_t dk_log2_index_bytes;
  std::uint8_t dk_kind;
  std::uint32_t dk_version;
  Py_ssize_t dk_usable;
  Py_ssize_t dk_nentries;
  char dk_indices[8];
};
static_assert(offsetof(KeysHead, dk_version) == 12 && offsetof(KeysHead, dk_indices) == 32);
struct StrEntry {
  PyObject* key;
  PyObject* value;
};
// An entry of a general table (DICT_KEYS_GENERAL): the key's hash kept.
struct GeneralEntry {
  Py_hash_t hash;
  PyObject* key;
  PyObject* value;
};
inline constexpr std::uint8_t kKindGeneral = 0;  // DICT_KEYS_GENERAL
inline constexpr std::uint8_t kKindStr = 1;  // DICT_KEYS_UNICODE
inline constexpr int kPerturbShift = 5;
// The version tag's low bits are the watchers' (8) and the watched
// mutation count's (4); the version proper counts above them.
inline constexpr std::uint64_t kWatcherMask = 0xFF;
inline constexpr std::uint64_t kVersionIncrement = std::uint64_t{1} << 12;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline std::uint64_t& version_tag(PyDictObject* dict) { return dict->ma_version_tag; }
#pragma GCC diagnostic pop

}  // namespace dict_entries_detail

enum class StrKeyLookup : std::uint8_t { Found, Absent, Undecided, MayRunCode };

// find_str_slot's answer: `value` the found entry's value slot (Found
// only), returned in registers where the lookup is inlined.
struct StrKeySlot {
  PyObject** value;
  StrKeyLookup where;
};

namespace dict_entries_detail {

// Whether two exact strs hold the same text: their lengths, kinds and
// code units, as the interpreter's lookup compares a key it meets. Out of
// line: the probes are inlined into the interpreter's loop, whose
// registers a compare of its own would take.
__attribute__((noinline)) inline bool same_text(PyObject* a, PyObject* b) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  if (PyUnicode_GET_LENGTH(b) != n) return false;
  const int kind = PyUnicode_KIND(a);
  if (PyUnicode_KIND(b) != kind) return false;
  const auto* p = static_cast<const unsigned char*>(PyUnicode_DATA(a));
  const auto* q = static_cast<const unsigned char*>(PyUnicode_DATA(b));
  const std::size_t bytes = static_cast<std::size_t>(n) * static_cast<std::size_t>(kind);
  // A key is mostly a few characters: compared here, not by a call.
  if (bytes > 16) return std::memcmp(p, q, bytes) == 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

// The probe of find_str_slot over indices of one width: the same
// sequence, with the width's test made once for the whole probe.
template <bool by_text, class Index>
__attribute__((always_inline)) inline StrKeySlot probe_str_entry(const Index* indices, StrEntry* entries,
                                                                 std::size_t mask, PyObject* key, Py_hash_t hash) {
  std::size_t perturb = static_cast<std::size_t>(hash);
  std::size_t i = perturb & mask;
  for (;;) {
    const std::int64_t ix = indices[i];
    if (__builtin_expect(ix >= 0, 1)) {
      StrEntry& e = entries[ix];
      if (e.key == key) return {&e.value, StrKeyLookup::Found};
      if (reinterpret_cast<PyASCIIObject*>(e.key)->hash == hash) {
        // Another str of the same hash is compared as the interpreter's own
        // lookup compares two strs (every key of a table of strs is an
        // exact str): no code runs. The inline probe leaves that to
        // find_str_slot_by_text.
        if (!by_text) return {nullptr, StrKeyLookup::Undecided};
        if (same_text(e.key, key)) return {&e.value, StrKeyLookup::Found};
      }
    } else if (ix == -1) {  // DKIX_EMPTY; a deleted entry's index is -2
      return {nullptr, StrKeyLookup::Absent};
    }
    perturb >>= kPerturbShift;
    i = (i * 5 + perturb + 1) & mask;
  }
}

// probe_str_entry over 4- or 8-byte indices (`width` 2 or 3).
__attribute__((noinline)) inline StrKeySlot probe_wide_str_entry(const char* indices, int width, StrEntry* entries,
                                                                 std::size_t mask, PyObject* key, Py_hash_t hash) {
  if (width == 2) return probe_str_entry<false>(reinterpret_cast<const std::int32_t*>(indices), entries, mask, key, hash);
  return probe_str_entry<false>(reinterpret_cast<const std::int64_t*>(indices), entries, mask, key, hash);
}

// The keys table of an exact dict where find_str_slot may read it: a
// combined table of strs; null for any other (the answer `*where`).
inline const KeysHead* str_table_of(PyObject* dict, StrKeyLookup* where) {
  auto* d = reinterpret_cast<PyDictObject*>(dict);
  *where = StrKeyLookup::Undecided;
  if (d->ma_values != nullptr) return nullptr;
  const auto* keys = reinterpret_cast<const KeysHead*>(d->ma_keys);
  if (keys->dk_kind != kKindStr) {
    *where = StrKeyLookup::MayRunCode;
    return nullptr;
  }
  return keys;
}

}  // namespace dict_entries_detail

// find_str_slot where the inline probe could not tell: a key without its
// hash yet (given it, as the lookup itself gives it: a str's hash runs no
// code and cannot fail) or a str of the same hash in the table, compared
// by text. Undecided only where the layout is not known.
__attribute__((noinline)) inline StrKeySlot find_str_slot_by_text(PyObject* dict, PyObject* key) {
  using namespace dict_entries_detail;
  if constexpr (!kDictEntriesKnown) {
    return {nullptr, StrKeyLookup::Undecided};
  } else {
    StrKeyLookup where;
    const KeysHead* keys = str_table_of(dict, &where);
    if (!keys) return {nullptr, where};
    // A str's kept hash is what the hash call would answer; only a key
    // without one yet is given it by the call.
    const Py_hash_t kept = reinterpret_cast<PyASCIIObject*>(key)->hash;
    const Py_hash_t hash = kept != -1 ? kept : PyObject_Hash(key);
    const char* indices = keys->dk_indices;
    auto* entries = reinterpret_cast<StrEntry*>(const_cast<char*>(indices) +
                                                (std::size_t{1} << keys->dk_log2_index_bytes));
    const std::size_t mask = (std::size_t{1} << keys->dk_log2_size) - 1;
    switch (keys->dk_log2_index_bytes - keys->dk_log2_size) {
      case 0: return probe_str_entry<true>(reinterpret_cast<const std::int8_t*>(indices), entries, mask, key, hash);
      case 1: return probe_str_entry<true>(reinterpret_cast<const std::int16_t*>(indices), entries, mask, key, hash);
      case 2: return probe_str_entry<true>(reinterpret_cast<const std::int32_t*>(indices), entries, mask, key, hash);
      default: return probe_str_entry<true>(reinterpret_cast<const std::int64_t*>(indices), entries, mask, key, hash);
    }
  }
}

// Where the value of `key` (an exact str; `hash` its kept hash, or -1 when
// it has none yet) lies in `dict` (an exact dict): Found with the entry's
// value slot, Absent when the dict holds no key equal to it, Undecided for
// find_str_slot_by_text or the public API to answer (a key without its
// hash, an equal str that is another object), and MayRunCode when the
// dict's table holds keys of other types, whose comparison with the key
// (an `__eq__`) the public lookup might run. No Python code runs and
// nothing is changed. Where the layout is not known, the answer is
// Undecided. Inlined into the interpreter's loop, it makes no call (a call
// here costs that loop a register).
__attribute__((always_inline)) inline StrKeySlot find_str_slot(PyObject* dict, PyObject* key, Py_hash_t hash) {
  using namespace dict_entries_detail;
  if constexpr (!kDictEntriesKnown) {
    return {nullptr, StrKeyLookup::Undecided};
  } else {
    auto* d = reinterpret_cast<PyDictObject*>(dict);
    if (d->ma_values != nullptr) return {nullptr, StrKeyLookup::Undecided};
    const auto* keys = reinterpret_cast<const KeysHead*>(d->ma_keys);
    if (keys->dk_kind != kKindStr) return {nullptr, StrKeyLookup::MayRunCode};
    if (hash == -1) return {nullptr, StrKeyLookup::Undecided};
    const char* indices = keys->dk_indices;
    auto* entries = reinterpret_cast<StrEntry*>(const_cast<char*>(indices) +
                                                (std::size_t{1} << keys->dk_log2_index_bytes));
    const std::size_t mask = (std::size_t{1} << keys->dk_log2_size) - 1;
    // Tables of up to 32,768 entries have 1- or 2-byte indices, probed
    // here; wider ones out of line.
    StrKeySlot at;
    switch (keys->dk_log2_index_bytes - keys->dk_log2_size) {
      case 0:
        at = probe_str_entry<false>(reinterpret_cast<const std::int8_t*>(indices), entries, mask, key, hash);
        break;
      case 1:
        at = probe_str_entry<false>(reinterpret_cast<const std::int16_t*>(indices), entries, mask, key, hash);
        break;
      default:
        at = probe_wide_str_entry(indices, keys->dk_log2_index_bytes - keys->dk_log2_size, entries, mask, key,
                                  hash);
        break;
    }
    return at;
  }
}

namespace dict_entries_detail {

// The value of an exact int of at most two digits in `*n`; false for a
// wider one (whose value no key of find_int_slot has).
__attribute__((always_inline)) inline bool narrow_int_value(PyObject* obj, std::int64_t* n) {
  const _PyLongValue& v = reinterpret_cast<PyLongObject*>(obj)->long_value;
  const std::uintptr_t digits = v.lv_tag >> _PyLong_NON_SIZE_BITS;
  if (digits > 2) return false;
  std::int64_t m = digits == 0 ? 0 : static_cast<std::int64_t>(v.ob_digit[0]);
  if (digits == 2) m |= static_cast<std::int64_t>(v.ob_digit[1]) << PyLong_SHIFT;
  *n = (v.lv_tag & 2) ? -m : m;
  return true;
}

// The probe of find_int_slot over indices of one width. In a table of
// strs a str of the same hash is never equal to an int (their comparison
// is the interpreter's own and says no); in a general table an exact int
// of the same hash is compared by value, and a key of any other type of
// the same hash leaves the answer to the public API.
template <class Index>
__attribute__((always_inline)) inline StrKeySlot probe_int_entry(const Index* indices, char* entries,
                                                                 bool general, std::size_t mask, std::int64_t key,
                                                                 Py_hash_t hash) {
  std::size_t perturb = static_cast<std::size_t>(hash);
  std::size_t i = perturb & mask;
  for (;;) {
    const std::int64_t ix = indices[i];
    if (__builtin_expect(ix >= 0, 1)) {
      if (general) {
        GeneralEntry& e = reinterpret_cast<GeneralEntry*>(entries)[ix];
        if (e.hash == hash) {
          std::int64_t n;
          if (Py_TYPE(e.key) != &PyLong_Type) {
            if (Py_TYPE(e.key) != &PyUnicode_Type) return {nullptr, StrKeyLookup::MayRunCode};
          } else if (narrow_int_value(e.key, &n) && n == key) {
            return {&e.value, StrKeyLookup::Found};
          }
        }
      }
    } else if (ix == -1) {  // DKIX_EMPTY; a deleted entry's index is -2
      return {nullptr, StrKeyLookup::Absent};
    }
    perturb >>= kPerturbShift;
    i = (i * 5 + perturb + 1) & mask;
  }
}

__attribute__((noinline)) inline StrKeySlot probe_wide_int_entry(const char* indices, int width, char* entries,
                                                                 bool general, std::size_t mask, std::int64_t key,
                                                                 Py_hash_t hash) {
  if (width == 2) {
    return probe_int_entry(reinterpret_cast<const std::int32_t*>(indices), entries, general, mask, key, hash);
  }
  return probe_int_entry(reinterpret_cast<const std::int64_t*>(indices), entries, general, mask, key, hash);
}

}  // namespace dict_entries_detail

// The hash Python gives the int `n` (|n| below 2^61 - 1, where it is the
// value itself, but for -1, whose hash is -2).
__attribute__((always_inline)) inline Py_hash_t small_int_hash(std::int64_t n) {
  return n == -1 ? -2 : static_cast<Py_hash_t>(n);
}

// Where the value of the int `key` (|key| below 2^60) lies in `dict` (an
// exact dict), as find_str_slot answers for a str: Found with the entry's
// value slot (an exact int key of that value), Absent when no key of the
// dict is equal to it, MayRunCode where a key of another type with the
// same hash would be compared with it, Undecided for the public API
// (a split table, an unknown layout). No Python code runs and nothing is
// changed.
__attribute__((always_inline)) inline StrKeySlot find_int_slot(PyObject* dict, std::int64_t key) {
  using namespace dict_entries_detail;
  if constexpr (!kDictEntriesKnown) {
    return {nullptr, StrKeyLookup::Undecided};
  } else {
    auto* d = reinterpret_cast<PyDictObject*>(dict);
    if (d->ma_values != nullptr) return {nullptr, StrKeyLookup::Undecided};
    const auto* keys = reinterpret_cast<const KeysHead*>(d->ma_keys);
    if (keys->dk_kind != kKindStr && keys->dk_kind != kKindGeneral) return {nullptr, StrKeyLookup::Undecided};
    const bool general = keys->dk_kind == kKindGeneral;
    const Py_hash_t hash = small_int_hash(key);
    const char* indices = keys->dk_indices;
    char* entries = const_cast<char*>(indices) + (std::size_t{1} << keys->dk_log2_index_bytes);
    const std::size_t mask = (std::size_t{1} << keys->dk_log2_size) - 1;
    switch (keys->dk_log2_index_bytes - keys->dk_log2_size) {
      case 0:
        return probe_int_entry(reinterpret_cast<const std::int8_t*>(indices), entries, general, mask, key, hash);
      case 1:
        return probe_int_entry(reinterpret_cast<const std::int16_t*>(indices), entries, general, mask, key, hash);
      default:
        return probe_wide_int_entry(indices, keys->dk_log2_index_bytes - keys->dk_log2_size, entries, general, mask,
                                    key, hash);
    }
  }
}

// Whether the exact dict `dict` holds a key equal to the exact str `str`
// (borrowed), or with `str` null to the Int `n`: 1 or 0, answered from the
// dict's table where no comparison could run Python code (find_str_slot,
// find_int_slot; a table of strs whose key has no hash yet asks the public
// lookup, which hashes a str and compares strs only); -1 for the public
// API to decide.
__attribute__((always_inline)) inline int dict_holds_key(PyObject* dict, PyObject* str, std::int64_t n) {
  if (!str) {
    const StrKeyLookup where = find_int_slot(dict, n).where;
    return where == StrKeyLookup::Found ? 1 : where == StrKeyLookup::Absent ? 0 : -1;
  }
  const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(str)->hash;
  const StrKeySlot at = find_str_slot(dict, str, hash);
  if (at.where == StrKeyLookup::Found) return 1;
  if (at.where == StrKeyLookup::Absent) return 0;
  if (at.where == StrKeyLookup::Undecided) {
    const StrKeyLookup where = find_str_slot_by_text(dict, str).where;
    if (where == StrKeyLookup::Found) return 1;
    if (where == StrKeyLookup::Absent) return 0;
  }
  return -1;
}

// find_str_entry for the callers outside the interpreter's loop, by one
// probe that compares an equal str of another object by text (a constant
// of one function looking up the key another function's constant made)
// instead of the inline probe first.
inline StrKeyLookup find_str_entry_by_text(PyObject* dict, PyObject* key, PyObject*** value) {
  StrKeySlot at = find_str_slot_by_text(dict, key);
  if (at.where == StrKeyLookup::Undecided) at = find_str_slot(dict, key, reinterpret_cast<PyASCIIObject*>(key)->hash);
  if (at.where == StrKeyLookup::Found) *value = at.value;
  return at.where;
}

// find_str_slot with the value slot in `*value` (set where Found).
__attribute__((always_inline)) inline StrKeyLookup find_str_entry(PyObject* dict, PyObject* key, Py_hash_t hash,
                                                                  PyObject*** value) {
  const StrKeySlot at = find_str_slot(dict, key, hash);
  if (at.where == StrKeyLookup::Found) *value = at.value;
  return at.where;
}

// Whether a value of `dict` may be replaced in place: no watcher is told of
// its changes.
__attribute__((always_inline)) inline bool dict_unwatched(PyObject* dict) {
  return (dict_entries_detail::version_tag(reinterpret_cast<PyDictObject*>(dict)) &
          dict_entries_detail::kWatcherMask) == 0;
}

// What the interpreter does to `dict` (unwatched) when one of its values
// is replaced by another object: its version tag moves.
__attribute__((always_inline)) inline void note_dict_value_replaced(PyObject* dict) {
  dict_entries_detail::version_tag(reinterpret_cast<PyDictObject*>(dict)) += dict_entries_detail::kVersionIncrement;
}

// The value slot `slot` of an unwatched dict (find_str_entry's) takes
// `value` (a new reference, which it keeps); the old value is dropped
// last, as the interpreter's own replacement drops it, so that code its
// drop runs sees the dict with the new value.
__attribute__((always_inline)) inline void replace_entry_value(PyObject* dict, PyObject** slot, PyObject* value) {
  PyObject* old = *slot;
  if (old == value) {
    Py_DECREF(value);  // the interpreter stores nothing and keeps the version
    return;
  }
  *slot = value;
  note_dict_value_replaced(dict);
  Py_DECREF(old);
}

// Whether `dict` may take `value` without being given to the cycle
// collector: it is tracked already, or the value is no collected object
// (the interpreter's store tracks an untracked dict that takes one).
__attribute__((always_inline)) inline bool dict_takes_untracked(PyObject* dict, PyObject* value) {
  return !PyType_IS_GC(Py_TYPE(value)) || PyObject_GC_IsTracked(dict);
}

// The next entry of a dict's key, value or item iterator, read where it
// lies in the dict's table, as the iterator's own step reads it (CPython
// 3.13's dictiterobject and its `__next__`, mirrored as the table is
// above). `at` is where the step would stop: Entry with the key and value
// (borrowed: the dict holds them) and the position behind it, End where the
// iterator is done or about to be, or Refused where only the iterator's own
// step can answer (a split table, a dict that changed size or keys under
// it, an unknown layout). Nothing is changed: take_dict_iter_entry or
// end_dict_iter then do what the step would.
enum class DictIterAt : std::uint8_t { Entry, End, Refused };
struct DictIterEntry {
  PyObject* key;
  PyObject* value;
  Py_ssize_t next;
  DictIterAt at;
};

namespace dict_entries_detail {
struct DictIterHead {
  PyObject_HEAD
  PyDictObject* di_dict;  // null once the iterator is done
  Py_ssize_t di_used;
  Py_ssize_t di_pos;
  PyObject* di_result;
  Py_ssize_t len;
};
}  // namespace dict_entries_detail

// Whether `type` is one of the dict's iterators (keys, values or items).
inline bool is_dict_iter_type(PyTypeObject* type) {
  return type == &PyDictIterKey_Type || type == &PyDictIterValue_Type || type == &PyDictIterItem_Type;
}

__attribute__((always_inline)) inline DictIterEntry peek_dict_iter(PyObject* iter) {
  using namespace dict_entries_detail;
  if constexpr (!kDictEntriesKnown) {
    return {nullptr, nullptr, 0, DictIterAt::Refused};
  } else {
    auto* it = reinterpret_cast<DictIterHead*>(iter);
    PyDictObject* const d = it->di_dict;
    if (d == nullptr) return {nullptr, nullptr, 0, DictIterAt::End};
    // A changed size is the step's RuntimeError; a split table is read in
    // another order.
    if (it->di_used != d->ma_used || d->ma_values != nullptr) return {nullptr, nullptr, 0, DictIterAt::Refused};
    const auto* keys = reinterpret_cast<const KeysHead*>(d->ma_keys);
    char* const entries = const_cast<char*>(keys->dk_indices) + (std::size_t{1} << keys->dk_log2_index_bytes);
    const Py_ssize_t n = keys->dk_nentries;
    Py_ssize_t i = it->di_pos;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    if (keys->dk_kind == kKindStr) {
      const StrEntry* e = reinterpret_cast<const StrEntry*>(entries) + i;
      while (i < n && e->value == nullptr) ++e, ++i;
      if (i < n) key = e->key, value = e->value;
    } else if (keys->dk_kind == kKindGeneral) {
      const GeneralEntry* e = reinterpret_cast<const GeneralEntry*>(entries) + i;
      while (i < n && e->value == nullptr) ++e, ++i;
      if (i < n) key = e->key, value = e->value;
    } else {
      return {nullptr, nullptr, 0, DictIterAt::Refused};
    }
    if (!key) return {nullptr, nullptr, 0, DictIterAt::End};
    // An entry more than the iterator expects is the step's RuntimeError.
    if (it->len == 0) return {nullptr, nullptr, 0, DictIterAt::Refused};
    return {key, value, i + 1, DictIterAt::Entry};
  }
}

// The iterator stepped past the entry peek_dict_iter found.
__attribute__((always_inline)) inline void take_dict_iter_entry(PyObject* iter, const DictIterEntry& entry) {
  auto* it = reinterpret_cast<dict_entries_detail::DictIterHead*>(iter);
  it->di_pos = entry.next;
  --it->len;
}

// The iterator done, as its step leaves it at its end: it lets go of the
// dict (whose drop may run code).
inline void end_dict_iter(PyObject* iter) {
  auto* it = reinterpret_cast<dict_entries_detail::DictIterHead*>(iter);
  PyDictObject* const d = it->di_dict;
  if (!d) return;
  it->di_dict = nullptr;
  Py_DECREF(d);
}

}  // namespace brisel::kiln::vm
