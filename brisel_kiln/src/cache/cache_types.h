// The value classes every cache shares: `CacheType` (the kind of cached
// content), `CacheKey` (what is cached, with the settings that change it) and
// `CacheEntry` (one stored value with its key text, kind and metadata).
//
// Every cache files its entries under the key text of a CacheKey:
// "brisel:" + type name + ":" + signature, where the signature is what the
// package's `brisel.utils.compute_signature` makes of the build stamp, the
// content, the type and the settings joined by "|". The text is computed
// afresh by every operation (the package may change its build stamp), so
// two keys with equal fields address the same entry in every cache.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::kiln::cache {

enum class CacheType : std::uint8_t { Source = 1, Ast = 2, Bytecode = 3, Result = 4 };

// "source", "ast", "bytecode", "result".
std::string_view cache_type_name(CacheType t);

PyTypeObject* type_object_CacheType();
PyTypeObject* type_object_CacheTypeIterator();
PyTypeObject* type_object_CacheKey();
PyTypeObject* type_object_CacheEntry();

// The process's one object of the member (borrowed), or null with the error.
PyObject* cache_type_object(CacheType t);

// The fields of a key, copied out of a CacheKey or made by a cache itself.
struct KeyFields {
  std::string content;
  CacheType type = CacheType::Source;
  bool optimize = true;
  bool tco_enabled = true;
  std::string module_policy_hash;
};

// The key text of `k`, or nullopt with the Python error of the step that
// failed (an import, an attribute, the build date or the signature call).
std::optional<std::string> compute_key_text(const KeyFields& k);

// The fields of `key`, which must be a CacheKey (TypeError naming `arg`),
// read under a shared borrow ("Already mutably borrowed" while assigned to).
std::optional<KeyFields> key_fields_of(PyObject* key, const char* arg);

// A new CacheEntry, or null with the error. `value` and `metadata` are
// borrowed and held by the entry as they are.
PyObject* make_cache_entry(std::string key, PyObject* value, CacheType type, PyObject* metadata);

// The `value` held by a CacheEntry (borrowed), or null with the error.
PyObject* cache_entry_value(PyObject* entry);

// A quoted literal of the first `limit` bytes of `text` (cut back to a
// character boundary): quotes and backslashes escaped, \t \r \n \0, other
// control, unprintable and combining characters as \u{hex}.
std::string quoted_prefix(std::string_view text, std::size_t limit);

}  // namespace brisel::kiln::cache
